#include "runtime/inventory/Generic.h"

#include <cassert>
#include <span>

#include "runtime/GenericBinding.h"
#include "runtime/TypeTable.h"
#include "runtime/inventory/ComponentBase.h"
#include "runtime/inventory/GenericValues.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/SmbusDevice.h"

namespace Inventory {

// What EntityGenericIf needs of the table of one class, whatever the class.
struct GenericBinding {
    Zel::TypeTable::TypeFn type;
    // The table's dispatch over the object's entity (of the table's class).
    Zel::GenericPtr (*attributeOp)(EntityGenericIf& g, Zel::GenericIf::AttributeOp const& op,
                                   Zel::GenericConstPtr const& index, Zel::GenericPtr const& value);
    void const* (*voidPtrIs)(EntityGenericIf const& g, Zel::ZelType const* t);
    bool throughBaseType;
};

namespace {

using Smbus::Device;
using Zel::scalar;

// ---- the tables: one row per attribute a type declares itself, and the
// classes between the type and Zel::Entity

template <class T>
struct Table;

template <>
struct Table<ComponentBase> : Zel::GenericTableOf<ComponentBase> {
    using C = ComponentBase;
    static constexpr Row rows[] = {
#define INVENTORY_BIND(attr, Attr, id) {id, #attr, scalar<&C::attr, &C::attr##Is>},
        INVENTORY_COMPONENT_BASE_STRINGS(INVENTORY_BIND)
#undef INVENTORY_BIND
            {C::kRequirementAttr, "requirement", scalar<&C::requirement, &C::requirementIs>},
        {C::kUNumAttr, "uNum", scalar<&C::uNum, &C::uNumIs>},
    };
};

template <>
struct Table<Device> : Zel::GenericTableOf<Device, ComponentBase> {
    static constexpr Row rows[] = {
        {Device::kDeviceIdAttr, "deviceId", scalar<&Device::deviceId>},
        {Device::kUpstreamBusAttr, "upstreamBus",
         scalar<&Device::upstreamBus, &Device::upstreamBusIs>},
        {Device::kAddrSizeAttr, "addrSize", scalar<&Device::addrSize, &Device::addrSizeIs>},
        {Device::kWriteNoStopReadCurrentAttr, "writeNoStopReadCurrent",
         scalar<&Device::writeNoStopReadCurrent, &Device::writeNoStopReadCurrentIs>},
        {Device::kWriteDelayAttr, "writeDelay", scalar<&Device::writeDelay, &Device::writeDelayIs>},
        {Device::kReadDelayAttr, "readDelay", scalar<&Device::readDelay, &Device::readDelayIs>},
        {Device::kBug30005ExtraDelaysAttr, "bug30005ExtraDelays",
         scalar<&Device::bug30005ExtraDelays, &Device::bug30005ExtraDelaysIs>},
        {Device::kBusTimeoutAttr, "busTimeout", scalar<&Device::busTimeout, &Device::busTimeoutIs>},
    };
};

template <>
struct Table<Smbus::Bus> : Zel::GenericTableOf<Smbus::Bus> {
    static constexpr std::span<Row const> rows = {};
};

template <>
struct Table<GpioPin> : Zel::GenericTableOf<GpioPin> {
    static constexpr Row rows[] = {
        {GpioPin::kPinNameAttr, "pinName", scalar<&GpioPin::pinName>},
        {GpioPin::kIdAttr, "id", scalar<&GpioPin::id>},
        {GpioPin::kCountAttr, "count", scalar<&GpioPin::count>},
        {GpioPin::kActiveTypeAttr, "activeType", scalar<&GpioPin::activeType>},
        {GpioPin::kDirectionAttr, "direction", scalar<&GpioPin::direction>},
    };
};

template <>
struct Table<PciComponent> : Zel::GenericTableOf<PciComponent> {
    using C = PciComponent;
    static constexpr Row rows[] = {
        {C::kBusAttr, "bus", scalar<&C::bus, &C::busIs>},
        {C::kDeviceAttr, "device", scalar<&C::device, &C::deviceIs>},
        {C::kFunctionAttr, "function", scalar<&C::function, &C::functionIs>},
    };
};

template <>
struct Table<PciDevice> : Zel::GenericTableOf<PciDevice, PciComponent> {
    static constexpr Row rows[] = {
        {PciDevice::kVendorIdAttr, "vendorId",
         scalar<&PciDevice::vendorId, &PciDevice::vendorIdIs>},
    };
};

template <>
struct Table<PciBridge> : Zel::GenericTableOf<PciBridge, PciComponent> {
    static constexpr Row rows[] = {
        {PciBridge::kSecondaryBusAttr, "secondaryBus",
         scalar<&PciBridge::secondaryBus, &PciBridge::secondaryBusIs>},
    };
};

template <>
struct Table<StandalonePciBridge>
    : Zel::GenericTableOf<StandalonePciBridge, PciBridge, PciComponent> {
    static constexpr Row rows[] = {
        {StandalonePciBridge::kSlotIdAttr, "slotId", scalar<&StandalonePciBridge::slotId>},
    };
};

// ---- one binding per table

template <class T>
Zel::GenericPtr attributeOpOf(EntityGenericIf& g, Zel::GenericIf::AttributeOp const& op,
                              Zel::GenericConstPtr const& index, Zel::GenericPtr const& value) {
    return Zel::tableAttributeOp<Table<T>>(g, static_cast<T*>(g.obj()), op, index, value);
}

template <class T>
void const* voidPtrIsOf(EntityGenericIf const& g, Zel::ZelType const* t) {
    return Zel::tableVoidPtrIs<Table<T>>(g, static_cast<T const*>(g.obj()), t);
}

template <class T>
constexpr GenericBinding kBindingOf{&T::_fwkType, &attributeOpOf<T>, &voidPtrIsOf<T>,
                                    Table<T>::throughBaseType};

// Whether every row names an attribute that type describes, by the name the
// type gives it: the type objects and the tables are written apart.
template <class T>
bool rowsDescribed(Zel::ZelType const* type) {
    for (auto const& row : std::span<Zel::GenericRow<T> const>(Table<T>::rows)) {
        auto const attr = type->attrById(row.id);
        if (!attr || Zel::String8(attr->name()) != Zel::String8(row.name))
            return false;
    }
    return true;
}

// An object of another class, or null, gives a generic object without an
// instance (see the header).
template <class T>
Zel::Ptr<Zel::GenericIf> makeGenericIf([[maybe_unused]] Zel::ZelType const* type,
                                       Zel::PtrInterface* object, bool isConst) {
    assert(type == T::_fwkType() && "object codec attached to another type object");
    assert(rowsDescribed<T>(type) && "generic rows name attributes their type does not describe");
    return Zel::Ptr<Zel::GenericIf>(
        new EntityGenericIf(kBindingOf<T>, dynamic_cast<T*>(object), isConst));
}

}  // namespace

template <class T>
Zel::ObjectCodec const* genericObjectCodec() {
    static constexpr Zel::ObjectCodec codec{&makeGenericIf<T>};
    return &codec;
}

template Zel::ObjectCodec const* genericObjectCodec<ComponentBase>();
template Zel::ObjectCodec const* genericObjectCodec<Smbus::Device>();
template Zel::ObjectCodec const* genericObjectCodec<Smbus::Bus>();
template Zel::ObjectCodec const* genericObjectCodec<GpioPin>();
template Zel::ObjectCodec const* genericObjectCodec<PciComponent>();
template Zel::ObjectCodec const* genericObjectCodec<PciDevice>();
template Zel::ObjectCodec const* genericObjectCodec<PciBridge>();
template Zel::ObjectCodec const* genericObjectCodec<StandalonePciBridge>();

EntityGenericIf::EntityGenericIf(GenericBinding const& binding, Zel::Entity* entity, bool isConst)
    : GenericIfEntity(isConst), binding_(&binding), entity_(entity) {}

EntityGenericIf::~EntityGenericIf() = default;

Zel::ZelType const* EntityGenericIf::type() const {
    return binding_->type();
}

void const* EntityGenericIf::voidPtrIs(Zel::ZelType const* t) const {
    return binding_->voidPtrIs(*this, t);
}

Zel::Ptr<Zel::GenericIf> EntityGenericIf::attributeOp(AttributeOp const& op,
                                                      Zel::Ptr<Zel::GenericIf const> const& index,
                                                      Zel::Ptr<Zel::GenericIf> const& value) {
    checkConst(op);
    return binding_->attributeOp(*this, op, index, value);
}

Zel::Ptr<Zel::GenericIf> EntityGenericIf::clone() const {
    return Zel::Ptr<Zel::GenericIf>(new EntityGenericIf(*binding_, entity_.ptr(), isConst()));
}

Zel::Ptr<Zel::GenericIf> EntityGenericIf::baseGenericIf() const {
    if (!binding_->throughBaseType)
        return nullptr;
    return GenericIfEntity::baseGenericIf();
}

}  // namespace Inventory
