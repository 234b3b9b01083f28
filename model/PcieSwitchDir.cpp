/*
 * Governs the lifetime of the switches: a request by name either confirms an existing switch or
 * builds, attaches and then announces a new one. Removal by name, by iterator or in bulk ends in
 * pcieSwitchDelElement, the one place that ties a deletion to its notification.
 */
#include "model/PcieSwitchDir.h"

#include "model/Collection.h"

namespace Inventory {

PcieSwitchDir::PcieSwitchDir(Zel::Name const& name) : Zel::Entity(name), pcieSwitch_(1) {}

PcieSwitchDir::~PcieSwitchDir() {
    // The observer list is emptied last because pcieSwitchDelAll still needs it to report the
    // removals.
    zel::closeChildCollections(pcieSwitch_);
    pcieSwitchDelAll();
    zelNotifieeListDelAll();
}

Zel::ValidPtr<PcieSwitch> PcieSwitchDir::pcieSwitchIs(Zel::Name const& name,
                                                      Hardware::SmbusDeviceId deviceId,
                                                      std::uint32_t slotId) {
    if (PcieSwitch* existing = pcieSwitch_[name]) {
        // With "sw0" created in slot 3, a request for "sw0" in slot 4 passes the device check if
        // the id matches, then fails on _slotId.
        zel::readdCheck(existing->name(), "_deviceId", deviceId, existing->deviceId());
        zel::readdCheck(existing->name(), "_slotId", slotId, existing->slotId());
        return existing;
    }
    Zel::Ptr<PcieSwitch> sw = newPcieSwitch(name, deviceId, slotId);
    pcieSwitchNotify(name);
    return sw;
}

// Does not notify; a direct caller must follow it with pcieSwitchNotify.
Zel::Ptr<PcieSwitch> PcieSwitchDir::newPcieSwitch(Zel::Name const& name,
                                                  Hardware::SmbusDeviceId deviceId,
                                                  std::uint32_t slotId) {
    Zel::Ptr<PcieSwitch> sw = new PcieSwitch(name, deviceId, slotId);
    zel::childNew(this, pcieSwitch_, sw.ptr(), kPcieSwitchAttr);
    return sw;
}

Zel::Ptr<PcieSwitch> PcieSwitchDir::pcieSwitchDel(Zel::Name const& name) {
    return pcieSwitchDelElement(pcieSwitch_[name]);
}

Zel::Ptr<PcieSwitch> PcieSwitchDir::pcieSwitchDel(PcieSwitchIteratorConst const& it) {
    return pcieSwitchDelElement(it.ptr());
}

Zel::Ptr<PcieSwitch> PcieSwitchDir::pcieSwitchDelElement(PcieSwitch* sw) {
    return zel::childDel(pcieSwitch_, sw, [this](Zel::Name const& k) { pcieSwitchNotify(k); });
}

void PcieSwitchDir::pcieSwitchDelAll() {
    zel::childDelAll(pcieSwitch_, [this](PcieSwitchIteratorConst const& it) { pcieSwitchDel(it); });
}

void PcieSwitchDir::pcieSwitchNotify(Zel::Name const& name) {
    zelNotify<NotifieeConst>(kPcieSwitchAttr, [&name](NotifieeConst& n) { n.onPcieSwitch(name); });
}

void PcieSwitchDir::isNondestructingIs(bool flag) {
    zelIsNondestructingIs<NotifieeConst>(flag);
}

Zel::Entity* PcieSwitchDir::zelChild(Zel::Name const& name) const {
    // The collection is keyed by entity name, so the key lookup is enough.
    return pcieSwitch_[name];
}

std::uint32_t PcieSwitchDir::zelAuditErrors() const {
    return Zel::Entity::zelAuditErrors() + zel::auditChildren(this, pcieSwitch_, kPcieSwitchAttr);
}

PcieSwitchDir::NotifieeConst::~NotifieeConst() = default;

// NotifieeConst::notifier() downcasts with an unchecked static_cast, so it relies on the notifier
// having passed through this cast.
void PcieSwitchDir::NotifieeConst::notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) {
    zelNotifierIs(Zel::zelNotifierCast<PcieSwitchDir>(p));
}

Zel::Ptr<PcieSwitchDir> pcieSwitchDirFactory(Zel::Name const& name) {
    return Zel::Ptr<PcieSwitchDir>(new PcieSwitchDir(name));
}

}  // namespace Inventory
