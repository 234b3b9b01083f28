/*
 * Binds the inventory entity classes to the runtime's table-driven generic objects. The attribute
 * lists are expanded into one table of rows per class, and a codec per class wraps a given object
 * in the generic object that works from that table. The explicit instantiations at the end emit
 * this code here, where the tables are visible.
 */
#include "runtime/inventory/Generic.h"

#include <cassert>
#include <span>

#include "runtime/GenericEntityImpl.h"
#include "runtime/inventory/ComponentBase.h"
#include "runtime/inventory/GenericValues.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/SmbusDevice.h"

// ---- the tables: one row per attribute a type declares itself, and the
// classes between the type and Zel::Entity

#define INVENTORY_GENERIC_TABLE(T, LIST, ...)                          \
    template <>                                                        \
    struct Zel::GenericTable<T> : Zel::GenericTableOf<T __VA_ARGS__> { \
        static constexpr Row rows[] = {LIST};                          \
    };

#include "runtime/GenericRows.h"
// The macro puts no comma between T and its variadic part, so a type with bases passes an empty
// argument first: ", , Inventory::ComponentBase" becomes GenericTableOf<Inventory::Smbus::Device ,
// Inventory::ComponentBase>. Bases are listed nearest first, as StandalonePciBridge shows.
INVENTORY_GENERIC_TABLE(Inventory::ComponentBase, INVENTORY_COMPONENT_BASE_ATTRS)
INVENTORY_GENERIC_TABLE(Inventory::Smbus::Device, INVENTORY_SMBUS_DEVICE_ATTRS, ,
                        Inventory::ComponentBase)
INVENTORY_GENERIC_TABLE(Inventory::GpioPin, INVENTORY_GPIO_PIN_ATTRS)
INVENTORY_GENERIC_TABLE(Inventory::PciComponent, INVENTORY_PCI_COMPONENT_ATTRS)
INVENTORY_GENERIC_TABLE(Inventory::PciDevice, INVENTORY_PCI_DEVICE_ATTRS, , Inventory::PciComponent)
INVENTORY_GENERIC_TABLE(Inventory::PciBridge, INVENTORY_PCI_BRIDGE_ATTRS, , Inventory::PciComponent)
INVENTORY_GENERIC_TABLE(Inventory::StandalonePciBridge, INVENTORY_STANDALONE_PCI_BRIDGE_ATTRS, ,
                        Inventory::PciBridge, Inventory::PciComponent)
#include "runtime/AttrListEnd.h"
#undef INVENTORY_GENERIC_TABLE

// An SMBus segment declares nothing of its own.
template <>
struct Zel::GenericTable<Inventory::Smbus::Bus> : Zel::GenericTableOf<Inventory::Smbus::Bus> {
    // An array cannot have zero elements, so the empty table is a span instead of the macro's rows
    // array.
    static constexpr std::span<Row const> rows = {};
};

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

// The header declares these instantiations extern, so other files rely on the ones here. A further
// entity class needs a table above, an extern declaration and a line in both lists.
template Zel::ObjectCodec const* genericObjectCodec<ComponentBase>();
template Zel::ObjectCodec const* genericObjectCodec<Smbus::Device>();
template Zel::ObjectCodec const* genericObjectCodec<Smbus::Bus>();
template Zel::ObjectCodec const* genericObjectCodec<GpioPin>();
template Zel::ObjectCodec const* genericObjectCodec<PciComponent>();
template Zel::ObjectCodec const* genericObjectCodec<PciDevice>();
template Zel::ObjectCodec const* genericObjectCodec<PciBridge>();
template Zel::ObjectCodec const* genericObjectCodec<StandalonePciBridge>();

}  // namespace Inventory

template class Zel::TableGenericIf<Inventory::ComponentBase>;
template class Zel::TableGenericIf<Inventory::Smbus::Device>;
template class Zel::TableGenericIf<Inventory::Smbus::Bus>;
template class Zel::TableGenericIf<Inventory::GpioPin>;
template class Zel::TableGenericIf<Inventory::PciComponent>;
template class Zel::TableGenericIf<Inventory::PciDevice>;
template class Zel::TableGenericIf<Inventory::PciBridge>;
template class Zel::TableGenericIf<Inventory::StandalonePciBridge>;
