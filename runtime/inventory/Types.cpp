// Type objects of the base inventory model.
//
// All of them are created together on the first request for any one of them,
// after the runtime's own types, and described from their attribute lists
// (runtime/inventory/Attributes.h) by the runtime's type tables: entity types
// list the counterparts of their base's attributes first, then their own in
// declaration order. Every block here is an expansion of the list of types
// (runtime/inventory/Types.def).
//
// The slots are plain statics that are never destroyed (see runtime/Type.h on
// threads and lifetime).
#include "runtime/inventory/Types.h"
#include "runtime/Builtin.h"
#include "runtime/Exception.h"
#include "runtime/TypeTable.h"
#include "runtime/inventory/ComponentBase.h"
#include "runtime/inventory/Generic.h"
#include "runtime/inventory/GenericValues.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/SmbusDevice.h"
#include "runtime/inventory/Values.h"

namespace Inventory {

namespace {

using Zel::Builtin;
using Zel::TypeTable::Attr;
using Zel::TypeTable::Kind;
using Zel::TypeTable::Row;

// Each type's own attribute rows, `{LIST Row{}}` (Zel::listRows).
#include "runtime/TypeTableRows.h"
#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST) \
    constexpr Attr k##Name##Attrs[] = {INVENTORY_ATTRS(LIST) Attr{}};
#include "runtime/inventory/Types.def"

#include "runtime/AttrListEnd.h"

enum Slot {
#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST) k##Name,
#define INVENTORY_BASE_VALUE(Type, Name, Enclosing, FwkType) k##Name,
#include "runtime/inventory/Types.def"
    // Must stay last, since its value, 17, sizes both arrays. One row too many fails to compile,
    // but a missing row leaves an empty one at the end of kRows.
    kSlotCount
};

// In slot order; a base comes before the types derived from it.
constexpr Row kRows[kSlotCount] = {
#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST) \
    {#Name,                                            \
     #Class,                                           \
     nullptr,                                          \
     &Base::_fwkType,                                  \
     sizeof(Class),                                    \
     Kind::entity,                                     \
     Zel::listRows(k##Name##Attrs)},
#define INVENTORY_BASE_VALUE(Type, Name, Enclosing, FwkType) \
    {#Name, #Type, Enclosing, nullptr, sizeof(Type), Kind::value, {}},
#include "runtime/inventory/Types.def"
};

// The flag is set before the table runs, so that the requests the table makes
// of its own types find their slots instead of starting it again.
Zel::ZelType* gSlot[kSlotCount] = {};
// Is not reset, so a registration that throws is not started again; later requests work with
// whatever slots were filled by then.
bool gBegun = false;

// The entity types make generic objects of their instances (runtime/inventory/Generic.h).
template <class T>
void makesGenericObjects(Slot slot) {
    // The slot must already be filled, as it is dereferenced unchecked. T and slot have to name
    // the same class, which the compiler cannot verify.
    gSlot[slot]->objectCodecIs(genericObjectCodec<T>());
    gSlot[slot]->hasGenericIfSupportIs(true);
}

Zel::ZelType const* baseModelType(Slot slot) {
    if (!gBegun) {
        gBegun = true;
        Zel::TypeTable::typesIs(kRows, gSlot);
        // Values carry their text codec; entity types make generic objects of
        // their instances (runtime/inventory/Generic.h).
#define INVENTORY_BASE_VALUE(Type, Name, Enclosing, FwkType) \
    gSlot[k##Name]->valueCodecIs(Zel::valueCodec<Type>());
#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST) makesGenericObjects<Class>(k##Name);
#include "runtime/inventory/Types.def"
    }
    if (!gSlot[slot])
        Zel::throwInternalException("the base inventory model's type objects failed to register");
    return gSlot[slot];
}

}  // namespace

}  // namespace Inventory

#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST)           \
    Zel::ZelType const* Class::_fwkType() {                      \
        return ::Inventory::baseModelType(::Inventory::k##Name); \
    }                                                            \
    Zel::ZelType const* Class::fwkType() const {                 \
        return _fwkType();                                       \
    }
#define INVENTORY_BASE_VALUE(Type, Name, Enclosing, FwkType)     \
    Zel::ZelType const* FwkType() {                              \
        return ::Inventory::baseModelType(::Inventory::k##Name); \
    }
#include "runtime/inventory/Types.def"
