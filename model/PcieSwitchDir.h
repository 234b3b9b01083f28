// Inventory::PcieSwitchDir: the directory of the PCIe switches of a system.
//
// The directory creates its switches (pcieSwitchIs), owns them through its keyed
// collection `pcieSwitch` (kPcieSwitchAttr) and notifies every change of that
// collection with onPcieSwitch(name).
//
// Invariants:
//   1. A switch is in the collection exactly while its parent is this directory
//      and its parent attribute identifier is kPcieSwitchAttr.
//   2. Re-adding a name with other constructor parameters raises the name-in-use
//      error and changes nothing; re-adding it with the same ones returns the
//      existing switch and notifies nobody.
//   3. Every insertion and removal is notified once, after the change: during
//      onPcieSwitch(name) following a deletion, pcieSwitch(name) is null.
//   4. Destruction deletes the switches one at a time, each removal notified to the
//      observers still registered, then empties the observer list.
//
// TYPICAL USAGE
//   auto dir = Inventory::pcieSwitchDirFactory("switches");
//   auto sw = dir->pcieSwitchIs("sw0", Hardware::SmbusDeviceId(0x50), 3);
//   for (auto it = dir->pcieSwitchIteratorConst(); it; ++it) print(it->name());
//
// OBSERVING (every call an observer needs; the same for each entity type)
//   class Watcher : public Inventory::PcieSwitchDir::NotifieeConst {
//   public:
//       void onPcieSwitch(Zel::Name const& name) override {  // added or removed
//           bool const added = notifier()->pcieSwitch(name) != nullptr;
//           ...
//       }
//       void onNotificationException(Zel::AttributeId id) override;  // a callback threw
//   };
//   Zel::Ptr<Watcher> w = new Watcher;  // its owner holds it; the entity's list does not
//   w->notifierIs(dir);                 // w holds dir strongly from now on
//   w->isRegisteredNotifieeIs(true);    // callbacks start
//   ...
//   w->isRegisteredNotifieeIs(false);   // callbacks stop (or let the last Ptr to w go)
//   A callback may register, unregister or mutate: the walk takes a snapshot.
//
// Threads: not thread-safe; reference counts atomic only when the switch is on.
#pragma once

#include "model/Attributes.h"
#include "model/PcieSwitch.h"
#include "runtime/EntityRef.h"

namespace Inventory {

class PcieSwitchDir : public Zel::Entity {
public:
    class NotifieeConst;
    class Notifiee;
    class _Type;
    class GenericIf_;
    ZEL_ATTR_LOG_INTERFACE()

    // The type object, created on first request (registration/).
    static _Type* _fwkType();
    Zel::ZelType const* fwkType() const override;

    using PcieSwitchMap = Zel::HashMap<PcieSwitch, Zel::Name, PcieSwitch>;
    using PcieSwitchIteratorConst = PcieSwitchMap::IteratorConst;
    using PcieSwitchIterator = PcieSwitchMap::Iterator;

#include "runtime/AttrListIds.h"
    INVENTORY_PCIE_SWITCH_DIR_ATTRS
#include "runtime/AttrListEnd.h"

    explicit PcieSwitchDir(Zel::Name const& name);
    ~PcieSwitchDir() override;

    // Lookup; null when absent. Allocates nothing.
    Zel::Ptr<PcieSwitch> pcieSwitch(Zel::Name const& name) const {
        return pcieSwitch_[name];
    }
    std::uint32_t pcieSwitchCount() const noexcept {
        return pcieSwitch_.count();
    }
    std::uint32_t pcieSwitchVersion() const noexcept {
        return pcieSwitch_.version();
    }
    PcieSwitchIteratorConst pcieSwitchIteratorConst() const {
        return PcieSwitchIteratorConst(&pcieSwitch_);
    }
    PcieSwitchIteratorConst pcieSwitchIteratorConst(Zel::Name const& name) const {
        return PcieSwitchIteratorConst(&pcieSwitch_, name);
    }
    PcieSwitchIterator pcieSwitchIterator() {
        return PcieSwitchIterator(&pcieSwitch_);
    }
    PcieSwitchMap const& pcieSwitchMap() const noexcept {
        return pcieSwitch_;
    }

    // The switch of that name, created (and notified) when absent.
    Zel::ValidPtr<PcieSwitch> pcieSwitchIs(Zel::Name const& name, Hardware::SmbusDeviceId deviceId,
                                           std::uint32_t slotId);
    // The creating step: constructs and inserts without looking the name up.
    Zel::Ptr<PcieSwitch> newPcieSwitch(Zel::Name const& name, Hardware::SmbusDeviceId deviceId,
                                       std::uint32_t slotId);
    Zel::Ptr<PcieSwitch> pcieSwitchDel(Zel::Name const& name);
    // Deletes at the iterator, which is not advanced (its next advance() finds the
    // successor); null at the end.
    Zel::Ptr<PcieSwitch> pcieSwitchDel(PcieSwitchIteratorConst const& it);
    void pcieSwitchDelAll();
    void pcieSwitchNotify(Zel::Name const& name);

    void isNondestructingIs(bool flag) override;
    Zel::Entity* zelChild(Zel::Name const& name) const override;
    std::uint32_t zelAuditErrors() const override;
    static char const* zelTypeName() noexcept {
        return "Inventory::PcieSwitchDir";
    }

private:
    Zel::Ptr<PcieSwitch> pcieSwitchDelElement(PcieSwitch* sw);

    PcieSwitchMap pcieSwitch_;
};

class PcieSwitchDir::NotifieeConst : public Zel::Entity::NotifieeConst {
public:
    ~NotifieeConst() override;
    void notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) override;
    Zel::Ptr<PcieSwitchDir const> notifier() const {
        return Zel::Ptr<PcieSwitchDir const>(static_cast<PcieSwitchDir const*>(notifierEntity()));
    }

#include "runtime/AttrListCallbacks.h"
    INVENTORY_PCIE_SWITCH_DIR_ATTRS
#include "runtime/AttrListEnd.h"
};

class PcieSwitchDir::Notifiee : public PcieSwitchDir::NotifieeConst {
public:
    Zel::Ptr<PcieSwitchDir> notifier() const {
        return Zel::Ptr<PcieSwitchDir>(const_cast<PcieSwitchDir*>(NotifieeConst::notifier().ptr()));
    }
};

// A new directory of that name, attached nowhere.
Zel::Ptr<PcieSwitchDir> pcieSwitchDirFactory(Zel::Name const& name);

}  // namespace Inventory
