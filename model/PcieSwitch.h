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
// Attribute identifiers: pin 514, bridge 515, managed 516, biosConfig 517,
// upstreamBridge 518, slotId 519, slotKind 520, nonTransparentDevice 521,
// unusedPort 522; the inherited ones keep their base types' numbers.
//
// Threads: not thread-safe; reference counts atomic only when the switch is on.
#pragma once

#include <cstdint>

#include "runtime/HashMap.h"
#include "runtime/inventory/SmbusDevice.h"

namespace Inventory {

class PcieSwitch : public Smbus::Device {
  public:
    class NotifieeConst;
    class Notifiee;

    static constexpr Zel::AttributeId kPinAttr = 514;
    static constexpr Zel::AttributeId kBridgeAttr = 515;
    static constexpr Zel::AttributeId kManagedAttr = 516;
    static constexpr Zel::AttributeId kBiosConfigAttr = 517;
    static constexpr Zel::AttributeId kUpstreamBridgeAttr = 518;
    static constexpr Zel::AttributeId kSlotIdAttr = 519;
    static constexpr Zel::AttributeId kSlotKindAttr = 520;
    static constexpr Zel::AttributeId kNonTransparentDeviceAttr = 521;
    static constexpr Zel::AttributeId kUnusedPortAttr = 522;

    PcieSwitch(Zel::Name const& name, Hardware::SmbusDeviceId deviceId, std::uint32_t slotId);
    ~PcieSwitch() override;

    bool managed() const noexcept { return managed_; }
    void managedIs(bool v);
    bool biosConfig() const noexcept { return biosConfig_; }
    void biosConfigIs(bool v);
    Zel::String8 const& upstreamBridge() const noexcept { return upstreamBridge_; }
    void upstreamBridgeIs(Zel::String8 const& v);
    std::uint32_t slotId() const noexcept { return slotId_; }
    Zel::String8 const& slotKind() const noexcept { return slotKind_; }
    void slotKindIs(Zel::String8 const& v);

    Zel::String8 attributeString(Zel::AttributeId id) const override;
    static char const* zelTypeName() noexcept { return "Inventory::PcieSwitch"; }

    // The directory's chain: key and link.
    Zel::Name const& fwkKey() const noexcept { return name(); }
    Zel::HashMapLink& fwkHmLink() noexcept { return fwkHmNext_; }
    Zel::HashMapLink const& fwkHmLink() const noexcept { return fwkHmNext_; }

  private:
    bool managed_ = false;
    bool biosConfig_ = false;
    Zel::String8 upstreamBridge_;
    std::uint32_t slotId_;
    Zel::String8 slotKind_;
    Zel::HashMapLink fwkHmNext_;
};

class PcieSwitch::NotifieeConst : public Smbus::Device::NotifieeConst {
  public:
    Zel::Ptr<PcieSwitch const> notifier() const {
        return Zel::Ptr<PcieSwitch const>(dynamic_cast<PcieSwitch const*>(notifierEntity()));
    }
    virtual void onManaged() {}
    virtual void onBiosConfig() {}
    virtual void onUpstreamBridge() {}
    virtual void onSlotKind() {}
};

class PcieSwitch::Notifiee : public PcieSwitch::NotifieeConst {
  public:
    Zel::Ptr<PcieSwitch> notifier() const {
        return Zel::Ptr<PcieSwitch>(const_cast<PcieSwitch*>(NotifieeConst::notifier().ptr()));
    }
};

}  // namespace Inventory
