// Inventory::Smbus::Device: a component reached over an SMBus, and the bus.
//
// A device has its SMBus address (deviceId, fixed at construction), the bus it
// hangs from (upstreamBus, a plain reference: the device does not own the bus)
// and the transaction settings of that bus. Mutators compare first and notify
// Smbus::Device::NotifieeConst observers of the device's list only on a change;
// observers of the component base class are passed over by these callbacks.
//
// Attribute identifiers: deviceId 386, upstreamBus 387, addrSize 388,
// writeNoStopReadCurrent 389, writeDelay 390, readDelay 391,
// bug30005ExtraDelays 392, busTimeout 393.
//
// Threads: not thread-safe.
#pragma once

#include "runtime/inventory/ComponentBase.h"

namespace Inventory::Smbus {

// An SMBus segment that devices reference as their upstream bus.
class Bus : public Zel::Entity {
public:
    explicit Bus(Zel::Name const& name) : Zel::Entity(name) {}
    static Zel::ZelType const* _fwkType();
    Zel::ZelType const* fwkType() const override;
    static char const* zelTypeName() noexcept { return "Inventory::Smbus::Bus"; }
};

class Device : public ComponentBase {
public:
    class NotifieeConst;
    class Notifiee;

    static constexpr Zel::AttributeId kDeviceIdAttr = 386;
    static constexpr Zel::AttributeId kUpstreamBusAttr = 387;
    static constexpr Zel::AttributeId kAddrSizeAttr = 388;
    static constexpr Zel::AttributeId kWriteNoStopReadCurrentAttr = 389;
    static constexpr Zel::AttributeId kWriteDelayAttr = 390;
    static constexpr Zel::AttributeId kReadDelayAttr = 391;
    static constexpr Zel::AttributeId kBug30005ExtraDelaysAttr = 392;
    static constexpr Zel::AttributeId kBusTimeoutAttr = 393;

    Device(Zel::Name const& name, Hardware::SmbusDeviceId deviceId);
    ~Device() override;

    Zel::String8 attributeString(Zel::AttributeId id) const override;
    static Zel::ZelType const* _fwkType();
    Zel::ZelType const* fwkType() const override;

    Hardware::SmbusDeviceId deviceId() const noexcept { return deviceId_; }
    Zel::Ptr<Bus> upstreamBus() const noexcept { return upstreamBus_; }
    virtual void upstreamBusIs(Zel::Ptr<Bus> const& bus);
    Hardware::SmbusAddrSize addrSize() const noexcept { return addrSize_; }
    virtual void addrSizeIs(Hardware::SmbusAddrSize v);
    bool writeNoStopReadCurrent() const noexcept { return writeNoStopReadCurrent_; }
    virtual void writeNoStopReadCurrentIs(bool v);
    Hardware::SmbusDelay writeDelay() const noexcept { return writeDelay_; }
    virtual void writeDelayIs(Hardware::SmbusDelay v);
    Hardware::SmbusDelay readDelay() const noexcept { return readDelay_; }
    virtual void readDelayIs(Hardware::SmbusDelay v);
    bool bug30005ExtraDelays() const noexcept { return bug30005ExtraDelays_; }
    virtual void bug30005ExtraDelaysIs(bool v);
    Hardware::SmbusTimeout busTimeout() const noexcept { return busTimeout_; }
    virtual void busTimeoutIs(Hardware::SmbusTimeout v);

    static char const* zelTypeName() noexcept { return "Inventory::Smbus::Device"; }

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
    virtual void onUpstreamBus() {}
    virtual void onAddrSize() {}
    virtual void onWriteNoStopReadCurrent() {}
    virtual void onWriteDelay() {}
    virtual void onReadDelay() {}
    virtual void onBug30005ExtraDelays() {}
    virtual void onBusTimeout() {}
};

class Device::Notifiee : public Device::NotifieeConst {
public:
    Zel::Ptr<Device> notifier() const {
        return Zel::Ptr<Device>(const_cast<Device*>(NotifieeConst::notifier().ptr()));
    }
};

}  // namespace Inventory::Smbus
