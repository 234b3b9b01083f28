// Inventory::StandalonePciBridgeDir: the directory of the PCI bridges that no
// switch holds.
//
// Built like the switch directory: it creates its bridges
// (standalonePciBridgeIs), owns them through the keyed collection
// `standalonePciBridge` (kStandalonePciBridgeAttr), each bridge held by a
// ZelStandalonePciBridge record, and notifies every change with
// onStandalonePciBridge(name).
//
// Invariants:
//   1. A bridge is in the collection exactly while its parent is this directory
//      and its parent attribute identifier is kStandalonePciBridgeAttr.
//   2. standalonePciBridgeIs with a known name returns the existing bridge,
//      whatever slotId it is given, and notifies nobody: the bridge keeps the
//      slotId it was created with.
//   3. Destruction deletes the bridges one at a time with notifications, then
//      empties the observer list.
//
// Threads: not thread-safe; reference counts atomic only when the switch is on.
#pragma once

#include "model/Attributes.h"
#include "model/Collection.h"
#include "runtime/EntityRef.h"
#include "runtime/inventory/Pci.h"

namespace Inventory {

class StandalonePciBridgeDir : public Zel::Entity {
public:
    class NotifieeConst;
    class Notifiee;
    class _Type;
    class GenericIf_;
    ZEL_ATTR_LOG_INTERFACE()

    // The type object, created on first request (registration/).
    static _Type* _fwkType();
    Zel::ZelType const* fwkType() const override;
    class ZelStandalonePciBridge;

    using StandalonePciBridgeMap =
        Zel::HashMap<ZelStandalonePciBridge, Zel::Name, StandalonePciBridge>;
    using StandalonePciBridgeIteratorConst = StandalonePciBridgeMap::IteratorConst;
    using StandalonePciBridgeIterator = StandalonePciBridgeMap::Iterator;

#include "runtime/AttrListIds.h"
    INVENTORY_STANDALONE_PCI_BRIDGE_DIR_ATTRS
#include "runtime/AttrListEnd.h"

    explicit StandalonePciBridgeDir(Zel::Name const& name);
    ~StandalonePciBridgeDir() override;

    Zel::Ptr<StandalonePciBridge> standalonePciBridge(Zel::Name const& name) const;
    std::uint32_t standalonePciBridgeCount() const noexcept {
        return standalonePciBridge_.count();
    }
    StandalonePciBridgeIteratorConst standalonePciBridgeIteratorConst() const {
        return StandalonePciBridgeIteratorConst(&standalonePciBridge_);
    }
    StandalonePciBridgeIterator standalonePciBridgeIterator() {
        return StandalonePciBridgeIterator(&standalonePciBridge_);
    }
    StandalonePciBridgeMap const& standalonePciBridgeMap() const noexcept {
        return standalonePciBridge_;
    }

    Zel::ValidPtr<StandalonePciBridge> standalonePciBridgeIs(Zel::Name const& name,
                                                             std::uint32_t slotId);
    Zel::Ptr<ZelStandalonePciBridge> newStandalonePciBridge(Zel::Name const& name,
                                                            std::uint32_t slotId);
    Zel::Ptr<StandalonePciBridge> standalonePciBridgeDel(Zel::Name const& name);
    Zel::Ptr<StandalonePciBridge> standalonePciBridgeDel(
        StandalonePciBridgeIteratorConst const& it);
    void standalonePciBridgeDelAll();
    void standalonePciBridgeNotify(Zel::Name const& name);

    void isNondestructingIs(bool flag) override;
    Zel::Entity* zelChild(Zel::Name const& name) const override;
    std::uint32_t zelAuditErrors() const override;
    static char const* zelTypeName() noexcept {
        return "Inventory::StandalonePciBridgeDir";
    }

private:
    Zel::Ptr<StandalonePciBridge> standalonePciBridgeDelElement(ZelStandalonePciBridge* record);

    StandalonePciBridgeMap standalonePciBridge_;
};

// The node of the `standalonePciBridge` collection: holds at most one bridge,
// whose name is its key.
class StandalonePciBridgeDir::ZelStandalonePciBridge
    : public zel::ChildRecord<StandalonePciBridge> {
public:
    Zel::Ptr<StandalonePciBridge> standalonePciBridge() const noexcept { return child(); }
    // The held bridge if both its name and its slotId are the given ones;
    // otherwise a new bridge (the old one is let go, its parent cleared).
    Zel::ValidPtr<StandalonePciBridge> standalonePciBridgeIs(Zel::Name const& name,
                                                             std::uint32_t slotId);
    Zel::Ptr<StandalonePciBridge> newStandalonePciBridge(Zel::Name const& name,
                                                         std::uint32_t slotId);
    Zel::Ptr<StandalonePciBridge> standalonePciBridgeDel() { return releaseChild(); }
};

class StandalonePciBridgeDir::NotifieeConst : public Zel::Entity::NotifieeConst {
public:
    void notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) override;
    Zel::Ptr<StandalonePciBridgeDir const> notifier() const {
        return Zel::Ptr<StandalonePciBridgeDir const>(
            static_cast<StandalonePciBridgeDir const*>(notifierEntity()));
    }

#include "runtime/AttrListCallbacks.h"
    INVENTORY_STANDALONE_PCI_BRIDGE_DIR_ATTRS
#include "runtime/AttrListEnd.h"
};

class StandalonePciBridgeDir::Notifiee : public StandalonePciBridgeDir::NotifieeConst {
public:
    Zel::Ptr<StandalonePciBridgeDir> notifier() const {
        return Zel::Ptr<StandalonePciBridgeDir>(
            const_cast<StandalonePciBridgeDir*>(NotifieeConst::notifier().ptr()));
    }
};

// A new directory of that name, attached nowhere.
Zel::Ptr<StandalonePciBridgeDir> standalonePciBridgeDirFactory(Zel::Name const& name);

}  // namespace Inventory
