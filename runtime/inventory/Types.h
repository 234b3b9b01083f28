// The base model's list of types (runtime/inventory/Types.def) in C++: each
// entity class's base (Zel::DirectBase), and the compile-time check that each
// type's own attribute identifiers are distinct, ascending and inside the
// block of its depth (runtime/AttrList.h).
#pragma once

#include "runtime/AttrList.h"
#include "runtime/inventory/Attributes.h"
#include "runtime/inventory/ComponentBase.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/SmbusDevice.h"

#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST) \
    template <>                                        \
    struct Zel::DirectBase<Class> {                    \
        using type = Base;                             \
    };
#include "runtime/inventory/Types.def"

#include "runtime/AttrListOwnIds.h"
#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST)                                             \
    static_assert(::Zel::attrIdsInBlock({INVENTORY_ATTRS(LIST)}, ::Zel::classDepth<Class>), #Class \
                  ": attribute identifiers not distinct, ascending and in the type's block");
#include "runtime/inventory/Types.def"

#include "runtime/AttrListEnd.h"
