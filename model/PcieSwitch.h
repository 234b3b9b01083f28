// Inventory::PcieSwitch: one PCIe switch of the inventory.
//
// A switch is an SMBus device (it inherits the component and SMBus attributes and
// their mutators) with its slot, a few settings, and the collections of its GPIO
// pins, PCI bridges, non-transparent devices and unused ports. Switches exist only
// inside an Inventory::PcieSwitchDir, which creates them with pcieSwitchIs.
//
// Invariants:
//   1. slotId and deviceId are fixed for the switch's life; its name is its key in
//      the directory.
//   2. Mutators compare first; a change notifies, in list order, the observers of
//      the switch's list that are PcieSwitch::NotifieeConst. Observers of the base
//      classes stand in the same list and are passed over by these callbacks.
//
// Attributes: INVENTORY_PCIE_SWITCH_ATTRS (model/Attributes.h); the inherited
// ones are their base types'.
//
// OBSERVING (as PcieSwitchDir.h shows): derive from PcieSwitch::NotifieeConst
// and override on<Attribute>() for a scalar (onManaged(), onSlotKind()) and
// on<Attribute>(key) for an element of a collection (onPin(name),
// onUnusedPort(port)), then notifierIs(sw) and isRegisteredNotifieeIs(true).
// Observers of the inherited attributes derive from the base type's
// NotifieeConst (Inventory::Smbus::Device::NotifieeConst, ...).
//
// Threads: not thread-safe; reference counts atomic only when the switch is on.
#pragma once

#include <cstdint>

#include "model/Attributes.h"
#include "model/Collection.h"
#include "model/NonTransparentDevice.h"
#include "runtime/HashMap.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/SmbusDevice.h"

namespace Inventory {

class PcieSwitch : public Smbus::Device {
public:
    class NotifieeConst;
    class Notifiee;
    class _Type;
    class GenericIf_;
    ZEL_ATTR_LOG_INTERFACE()

    // The type object, created on first request (registration/).
    static _Type* _fwkType();
    Zel::ZelType const* fwkType() const override;
    class ZelBridge;
    class ZelUnusedPort;

    using PinMap = Zel::HashMap<GpioPin, GpioPinId, GpioPin>;
    using PinIteratorConst = PinMap::IteratorConst;
    using PinIterator = PinMap::Iterator;
    using BridgeMap = Zel::HashMap<ZelBridge, Zel::Name, PciBridge>;
    using BridgeIteratorConst = BridgeMap::IteratorConst;
    using BridgeIterator = BridgeMap::Iterator;
    using NonTransparentDeviceMap =
        Zel::HashMap<NonTransparentDevice, Zel::Name, NonTransparentDevice>;
    using NonTransparentDeviceIteratorConst = NonTransparentDeviceMap::IteratorConst;
    using NonTransparentDeviceIterator = NonTransparentDeviceMap::Iterator;
    using UnusedPortMap = Zel::HashMap<ZelUnusedPort, unsigned char, unsigned char>;
    using UnusedPortIteratorConst = UnusedPortMap::IteratorConst;
    using UnusedPortIterator = UnusedPortMap::Iterator;
    using UnusedPortTIterator = UnusedPortMap::Iterator;

#include "runtime/AttrListIds.h"
    INVENTORY_PCIE_SWITCH_ATTRS
#include "runtime/AttrListEnd.h"

    PcieSwitch(Zel::Name const& name, Hardware::SmbusDeviceId deviceId, std::uint32_t slotId);
    ~PcieSwitch() override;

    bool managed() const noexcept {
        return managed_;
    }
    void managedIs(bool v);
    bool biosConfig() const noexcept {
        return biosConfig_;
    }
    void biosConfigIs(bool v);
    Zel::String8 const& upstreamBridge() const noexcept {
        return upstreamBridge_;
    }
    void upstreamBridgeIs(Zel::String8 const& v);
    std::uint32_t slotId() const noexcept {
        return slotId_;
    }
    Zel::String8 const& slotKind() const noexcept {
        return slotKind_;
    }
    void slotKindIs(Zel::String8 const& v);

    // GPIO pins, keyed by id; a pin's name is the text form of its id.
    Zel::Ptr<GpioPin> pin(GpioPinId id) const {
        return pin_[id];
    }
    std::uint32_t pinCount() const noexcept {
        return pin_.count();
    }
    PinIteratorConst pinIteratorConst() const {
        return PinIteratorConst(&pin_);
    }
    PinIterator pinIterator() {
        return PinIterator(&pin_);
    }
    PinMap const& pinMap() const noexcept {
        return pin_;
    }
    Zel::ValidPtr<GpioPin> pinIs(Zel::String8 const& pinName, GpioPinId id, std::uint8_t count,
                                 GpioPin::ActiveType activeType, GpioPin::Direction direction);
    Zel::Ptr<GpioPin> newPin(Zel::String8 const& pinName, GpioPinId id, std::uint8_t count,
                             GpioPin::ActiveType activeType, GpioPin::Direction direction);
    Zel::Ptr<GpioPin> pinDel(GpioPinId id);
    Zel::Ptr<GpioPin> pinDel(PinIteratorConst const& it);
    void pinDelAll();
    void pinNotify(GpioPinId id);

    // PCI bridges, keyed by name, each held by a ZelBridge record.
    Zel::Ptr<PciBridge> bridge(Zel::Name const& name) const;
    std::uint32_t bridgeCount() const noexcept {
        return bridge_.count();
    }
    BridgeIteratorConst bridgeIteratorConst() const {
        return BridgeIteratorConst(&bridge_);
    }
    BridgeIterator bridgeIterator() {
        return BridgeIterator(&bridge_);
    }
    BridgeMap const& bridgeMap() const noexcept {
        return bridge_;
    }
    Zel::ValidPtr<PciBridge> bridgeIs(Zel::Name const& name);
    Zel::Ptr<ZelBridge> newBridge(Zel::Name const& name);
    Zel::Ptr<PciBridge> bridgeDel(Zel::Name const& name);
    Zel::Ptr<PciBridge> bridgeDel(BridgeIteratorConst const& it);
    void bridgeDelAll();
    void bridgeNotify(Zel::Name const& name);

    // Non-transparent bridge devices, keyed by name.
    Zel::Ptr<NonTransparentDevice> nonTransparentDevice(Zel::Name const& name) const {
        return nonTransparentDevice_[name];
    }
    std::uint32_t nonTransparentDeviceCount() const noexcept {
        return nonTransparentDevice_.count();
    }
    NonTransparentDeviceIteratorConst nonTransparentDeviceIteratorConst() const {
        return NonTransparentDeviceIteratorConst(&nonTransparentDevice_);
    }
    NonTransparentDeviceIterator nonTransparentDeviceIterator() {
        return NonTransparentDeviceIterator(&nonTransparentDevice_);
    }
    NonTransparentDeviceMap const& nonTransparentDeviceMap() const noexcept {
        return nonTransparentDevice_;
    }
    Zel::ValidPtr<NonTransparentDevice> nonTransparentDeviceIs(Zel::Name const& name,
                                                               std::uint8_t window,
                                                               std::uint8_t bar);
    Zel::Ptr<NonTransparentDevice> newNonTransparentDevice(Zel::Name const& name,
                                                           std::uint8_t window, std::uint8_t bar);
    Zel::Ptr<NonTransparentDevice> nonTransparentDeviceDel(Zel::Name const& name);
    Zel::Ptr<NonTransparentDevice> nonTransparentDeviceDel(
        NonTransparentDeviceIteratorConst const& it);
    void nonTransparentDeviceDelAll();
    void nonTransparentDeviceNotify(Zel::Name const& name);

    // Unused ports: port number to value. An absent port reads 0.
    std::uint8_t unusedPort(std::uint8_t port) const;
    std::uint32_t unusedPortCount() const noexcept {
        return unusedPort_.count();
    }
    UnusedPortIteratorConst unusedPortIteratorConst() const {
        return UnusedPortIteratorConst(&unusedPort_);
    }
    UnusedPortIterator unusedPortIterator() {
        return UnusedPortIterator(&unusedPort_);
    }
    UnusedPortMap const& unusedPortMap() const noexcept {
        return unusedPort_;
    }
    void unusedPortIs(std::uint8_t port, std::uint8_t value);
    Zel::Ptr<ZelUnusedPort> newUnusedPort(std::uint8_t port, std::uint8_t value);
    // The removed value; 0 when the port is absent.
    std::uint8_t unusedPortDel(std::uint8_t port);
    std::uint8_t unusedPortDel(UnusedPortIteratorConst const& it);
    void unusedPortDelAll();
    void unusedPortNotify(std::uint8_t port);

    Zel::Entity* zelChild(Zel::Name const& name) const override;
    Zel::Entity* zelChild(Zel::AttributeId collection, Zel::Name const& name) const override;
    std::uint32_t zelAuditErrors() const override;
    static char const* zelTypeName() noexcept {
        return "Inventory::PcieSwitch";
    }

    // The directory's chain: key and link.
    Zel::Name const& fwkKey() const noexcept {
        return name();
    }
    Zel::HashMapLink& fwkHmLink() noexcept {
        return fwkHmNext_;
    }
    Zel::HashMapLink const& fwkHmLink() const noexcept {
        return fwkHmNext_;
    }

private:
    Zel::Ptr<GpioPin> pinDelElement(GpioPin* pin);
    Zel::Ptr<PciBridge> bridgeDelElement(ZelBridge* record);
    Zel::Ptr<NonTransparentDevice> nonTransparentDeviceDelElement(NonTransparentDevice* device);
    std::uint8_t unusedPortDelElement(ZelUnusedPort* record);

    PinMap pin_;
    BridgeMap bridge_;
    bool managed_ = false;
    bool biosConfig_ = false;
    std::uint32_t slotId_;  // beside the flags: one word for the three
    Zel::String8 upstreamBridge_;
    Zel::String8 slotKind_;
    NonTransparentDeviceMap nonTransparentDevice_;
    UnusedPortMap unusedPort_;
    Zel::HashMapLink fwkHmNext_;
};

// The node of the `bridge` collection: holds at most one bridge, whose name is its
// key. Destroying a record clears its bridge's parent.
class PcieSwitch::ZelBridge : public zel::ChildRecord<PciBridge> {
public:
    Zel::Ptr<PciBridge> bridge() const noexcept { return child(); }
    // The held bridge if it has that name; otherwise a new bridge of that name
    // (a bridge of another name is let go, its parent cleared).
    Zel::ValidPtr<PciBridge> bridgeIs(Zel::Name const& name);
    Zel::Ptr<PciBridge> newBridge(Zel::Name const& name);
    // Lets the held bridge go, clearing its parent; null when there was none.
    Zel::Ptr<PciBridge> bridgeDel() { return releaseChild(); }
};

// The node of the `unusedPort` collection: a port number and its value.
class PcieSwitch::ZelUnusedPort : public Zel::PtrInterface {
public:
    ZelUnusedPort(std::uint8_t port, std::uint8_t value) : port_(port), value_(value) {}
    std::uint8_t fwkKey() const noexcept { return port_; }
    std::uint8_t& value() noexcept { return value_; }
    std::uint8_t value() const noexcept { return value_; }
    Zel::HashMapLink& fwkHmLink() noexcept { return fwkHmNext_; }

private:
    std::uint8_t port_;
    std::uint8_t value_;
    Zel::HashMapLink fwkHmNext_;
};

class PcieSwitch::NotifieeConst : public Smbus::Device::NotifieeConst {
public:
    Zel::Ptr<PcieSwitch const> notifier() const {
        return Zel::Ptr<PcieSwitch const>(dynamic_cast<PcieSwitch const*>(notifierEntity()));
    }
#include "runtime/AttrListCallbacks.h"
    INVENTORY_PCIE_SWITCH_ATTRS
#include "runtime/AttrListEnd.h"
};

class PcieSwitch::Notifiee : public PcieSwitch::NotifieeConst {
public:
    Zel::Ptr<PcieSwitch> notifier() const {
        return Zel::Ptr<PcieSwitch>(const_cast<PcieSwitch*>(NotifieeConst::notifier().ptr()));
    }
};

// The scalar mutators are inline: a change nobody observes costs a compare, a
// store and a test of the observer count.
inline void PcieSwitch::managedIs(bool v) {
    zelScalarIs<NotifieeConst>(managed_, v, kManagedAttr, &NotifieeConst::onManaged);
}
inline void PcieSwitch::biosConfigIs(bool v) {
    zelScalarIs<NotifieeConst>(biosConfig_, v, kBiosConfigAttr, &NotifieeConst::onBiosConfig);
}
inline void PcieSwitch::upstreamBridgeIs(Zel::String8 const& v) {
    zelScalarIs<NotifieeConst>(upstreamBridge_, v, kUpstreamBridgeAttr,
                               &NotifieeConst::onUpstreamBridge);
}
inline void PcieSwitch::slotKindIs(Zel::String8 const& v) {
    zelScalarIs<NotifieeConst>(slotKind_, v, kSlotKindAttr, &NotifieeConst::onSlotKind);
}

}  // namespace Inventory
