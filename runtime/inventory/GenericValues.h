// The type objects of the base model's value types, for generic values:
// Zel::genericValue(Inventory::GpioPinId(3)) and Zel::genericArg<...> find them
// through Zel::TypeOf.
#pragma once

#include "runtime/GenericValue.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/Values.h"

#define INVENTORY_BASE_VALUE(Type, Name, Enclosing, FwkType) \
    template <>                                              \
    struct Zel::TypeOf<Type> {                               \
        static ZelType const* get() { return FwkType(); }    \
    };
#include "runtime/inventory/Types.def"
