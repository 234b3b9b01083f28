#include "runtime/inventory/Generic.h"

#include <cassert>
#include <span>

#include "runtime/GenericEntityImpl.h"
#include "runtime/inventory/ComponentBase.h"
#include "runtime/inventory/GenericValues.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/SmbusDevice.h"
#include "runtime/inventory/Types.h"

// ---- the tables: one row per attribute a type declares itself, `{LIST Row{}}`
// (Zel::listRows); the classes between a type and Zel::Entity come from the
// bases of the list of types (Zel::DirectBase)

#include "runtime/GenericRows.h"
#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST) \
    ZEL_GENERIC_TABLE(Class, INVENTORY_ATTRS(LIST))
#include "runtime/inventory/Types.def"

#include "runtime/AttrListEnd.h"

namespace Inventory {

namespace {

// An object of another class, or null, gives a generic object without an
// instance (see the header).
template <class T>
Zel::Ptr<Zel::GenericIf> makeGenericIf([[maybe_unused]] Zel::ZelType const* type,
                                       Zel::PtrInterface* object, bool isConst) {
    assert(type == T::_fwkType() && "object codec attached to another type object");
    // The cast also accepts an object of a class derived from T, which is then served through T's
    // table, not its own.
    return Zel::Ptr<Zel::GenericIf>(new EntityGenericIf<T>(dynamic_cast<T*>(object), isConst));
}

}  // namespace

template <class T>
Zel::ObjectCodec const* genericObjectCodec() {
    // One constant codec exists per T, with static storage, so the returned pointer stays valid
    // and needs no release.
    static constexpr Zel::ObjectCodec codec{&makeGenericIf<T>};
    return &codec;
}

}  // namespace Inventory

#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST)                       \
    template Zel::ObjectCodec const* Inventory::genericObjectCodec<Class>(); \
    template class Zel::TableGenericIf<Class>;
#include "runtime/inventory/Types.def"
