// Inventory::Smbus::Device: a component reached over an SMBus, and the bus.
//
// A device has its SMBus address (deviceId, fixed at construction), the bus it
// hangs from (upstreamBus, a plain reference: the device does not own the bus)
// and the transaction settings of that bus. Mutators compare first and notify
// Smbus::Device::NotifieeConst observers of the device's list only on a change;
// observers of the component base class are passed over by these callbacks.
//
// Attributes: INVENTORY_SMBUS_DEVICE_ATTRS (runtime/inventory/Attributes.h).
//
// Threads: not thread-safe.
#pragma once

#include "runtime/inventory/ComponentBase.h"

namespace Inventory::Smbus {

// An SMBus segment that devices reference as their upstream bus.
class Bus : public Zel::Entity {
public:
    explicit Bus(Zel::Name const& name) : Zel::Entity(name) {}
    ZEL_ATTR_LOG_INTERFACE()
    static Zel::ZelType const* _fwkType();
    Zel::ZelType const* fwkType() const override;
    static char const* zelTypeName() noexcept { return "Inventory::Smbus::Bus"; }
};

class Device : public ComponentBase {
public:
    class NotifieeConst;
    class Notifiee;
    ZEL_ATTR_LOG_INTERFACE()

#include "runtime/AttrListIds.h"
    INVENTORY_SMBUS_DEVICE_ATTRS
#include "runtime/AttrListEnd.h"

    Device(Zel::Name const& name, Hardware::SmbusDeviceId deviceId);
    ~Device() override;

    static Zel::ZelType const* _fwkType();
    Zel::ZelType const* fwkType() const override;

    Hardware::SmbusDeviceId deviceId() const noexcept {
        return deviceId_;
    }
    Zel::Ptr<Bus> upstreamBus() const noexcept {
        return upstreamBus_;
    }
    virtual void upstreamBusIs(Zel::Ptr<Bus> const& bus);
    Hardware::SmbusAddrSize addrSize() const noexcept {
        return addrSize_;
    }
    virtual void addrSizeIs(Hardware::SmbusAddrSize v);
    bool writeNoStopReadCurrent() const noexcept {
        return writeNoStopReadCurrent_;
    }
    virtual void writeNoStopReadCurrentIs(bool v);
    Hardware::SmbusDelay writeDelay() const noexcept {
        return writeDelay_;
    }
    virtual void writeDelayIs(Hardware::SmbusDelay v);
    Hardware::SmbusDelay readDelay() const noexcept {
        return readDelay_;
    }
    virtual void readDelayIs(Hardware::SmbusDelay v);
    bool bug30005ExtraDelays() const noexcept {
        return bug30005ExtraDelays_;
    }
    virtual void bug30005ExtraDelaysIs(bool v);
    Hardware::SmbusTimeout busTimeout() const noexcept {
        return busTimeout_;
    }
    virtual void busTimeoutIs(Hardware::SmbusTimeout v);

    static char const* zelTypeName() noexcept {
        return "Inventory::Smbus::Device";
    }

private:
    Hardware::SmbusDeviceId deviceId_;
    Zel::Ptr<Bus> upstreamBus_;
    Hardware::SmbusAddrSize addrSize_ = Hardware::SmbusAddrSize::oneByte;
    bool writeNoStopReadCurrent_ = false;
    Hardware::SmbusDelay writeDelay_ = Hardware::SmbusDelay::delayNone;
    Hardware::SmbusDelay readDelay_ = Hardware::SmbusDelay::delayNone;
    bool bug30005ExtraDelays_ = false;
    Hardware::SmbusTimeout busTimeout_ = Hardware::SmbusTimeout::timeoutDefault;
};

class Device::NotifieeConst : public ComponentBase::NotifieeConst {
public:
    Zel::Ptr<Device const> notifier() const {
        return Zel::Ptr<Device const>(dynamic_cast<Device const*>(notifierEntity()));
    }
#include "runtime/AttrListCallbacks.h"
    INVENTORY_SMBUS_DEVICE_ATTRS
#include "runtime/AttrListEnd.h"
};

class Device::Notifiee : public Device::NotifieeConst {
public:
    Zel::Ptr<Device> notifier() const {
        return Zel::Ptr<Device>(const_cast<Device*>(NotifieeConst::notifier().ptr()));
    }
};

}  // namespace Inventory::Smbus
