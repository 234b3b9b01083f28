/*
 * Creates, finds and deletes the bridges of one keyed collection and tells observers the name
 * behind each change. A creation passes from the directory to a fresh record, which builds the
 * bridge, then into the collection, and last to the observers. Deletions by name, by iterator and
 * in bulk all meet in standalonePciBridgeDelElement, so they share one notification path.
 */
#include "model/StandalonePciBridgeDir.h"

namespace Inventory {

StandalonePciBridgeDir::StandalonePciBridgeDir(Zel::Name const& name)
    : Zel::Entity(name), standalonePciBridge_(1) {}

StandalonePciBridgeDir::~StandalonePciBridgeDir() {
    zel::closeChildCollections(standalonePciBridge_);
    standalonePciBridgeDelAll();
    // Comes last because the deletions above still notify through the observer list.
    zelNotifieeListDelAll();
}

Zel::Ptr<StandalonePciBridge> StandalonePciBridgeDir::standalonePciBridge(
    Zel::Name const& name) const {
    ZelStandalonePciBridge* record = standalonePciBridge_[name];
    return record ? record->standalonePciBridge() : nullptr;
}

Zel::ValidPtr<StandalonePciBridge> StandalonePciBridgeDir::standalonePciBridgeIs(
    Zel::Name const& name, std::uint32_t slotId) {
    // A known name returns its bridge whatever the slotId: the name is the key.
    if (ZelStandalonePciBridge* record = standalonePciBridge_[name]) {
        return record->standalonePciBridge();
    }
    Zel::Ptr<ZelStandalonePciBridge> record = newStandalonePciBridge(name, slotId);
    // Sent once the record is in the collection, so an observer that looks the name up finds the
    // bridge.
    standalonePciBridgeNotify(name);
    return record->standalonePciBridge();
}

// Leaves the lookup of an existing name and the notification to its caller, as
// standalonePciBridgeIs does.
Zel::Ptr<StandalonePciBridgeDir::ZelStandalonePciBridge>
StandalonePciBridgeDir::newStandalonePciBridge(Zel::Name const& name, std::uint32_t slotId) {
    Zel::Ptr<ZelStandalonePciBridge> record = new ZelStandalonePciBridge;
    // The record must hold its bridge before it is entered: childNew is given no name, and the key
    // is the bridge's own.
    record->standalonePciBridgeIs(name, slotId);
    zel::childNew(this, standalonePciBridge_, record.ptr(), kStandalonePciBridgeAttr);
    return record;
}

Zel::Ptr<StandalonePciBridge> StandalonePciBridgeDir::standalonePciBridgeDel(
    Zel::Name const& name) {
    return standalonePciBridgeDelElement(standalonePciBridge_[name]);
}

Zel::Ptr<StandalonePciBridge> StandalonePciBridgeDir::standalonePciBridgeDel(
    StandalonePciBridgeIteratorConst const& it) {
    return standalonePciBridgeDelElement(it.ptr());
}

Zel::Ptr<StandalonePciBridge> StandalonePciBridgeDir::standalonePciBridgeDelElement(
    ZelStandalonePciBridge* record) {
    return zel::childDel(standalonePciBridge_, record,
                         [this](Zel::Name const& k) { standalonePciBridgeNotify(k); });
}

void StandalonePciBridgeDir::standalonePciBridgeDelAll() {
    zel::childDelAll(standalonePciBridge_, [this](StandalonePciBridgeIteratorConst const& it) {
        standalonePciBridgeDel(it);
    });
}

void StandalonePciBridgeDir::standalonePciBridgeNotify(Zel::Name const& name) {
    zelNotify<NotifieeConst>(kStandalonePciBridgeAttr,
                             [&name](NotifieeConst& n) { n.onStandalonePciBridge(name); });
}

void StandalonePciBridgeDir::isNondestructingIs(bool flag) {
    zelIsNondestructingIs<NotifieeConst>(flag);
}

Zel::Entity* StandalonePciBridgeDir::zelChild(Zel::Name const& name) const {
    // The temporary Ptr ends with this statement, so the caller gets no reference of its own and
    // relies on the collection to keep the bridge alive.
    return standalonePciBridge(name).ptr();
}

std::uint32_t StandalonePciBridgeDir::zelAuditErrors() const {
    return Zel::Entity::zelAuditErrors() +
           zel::auditChildren(this, standalonePciBridge_, kStandalonePciBridgeAttr);
}

Zel::ValidPtr<StandalonePciBridge>
StandalonePciBridgeDir::ZelStandalonePciBridge::standalonePciBridgeIs(Zel::Name const& name,
                                                                      std::uint32_t slotId) {
    auto const& held = child();
    // With "b1" in slot 3 held, ("b1", 3) returns it, ("b1", 4) builds a new bridge at once, and
    // ("b2", 3) must first pass checkReplaceable, since a new name changes the record's key.
    if (held && held->name() == name && held->slotId() == slotId)
        return held;
    if (held && held->name() != name)
        checkReplaceable("standalone bridge");
    return newStandalonePciBridge(name, slotId);
}

Zel::Ptr<StandalonePciBridge>
StandalonePciBridgeDir::ZelStandalonePciBridge::newStandalonePciBridge(Zel::Name const& name,
                                                                       std::uint32_t slotId) {
    return childIs(new StandalonePciBridge(name, slotId));
}

void StandalonePciBridgeDir::NotifieeConst::notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) {
    // The cast comes first because notifier() later casts back to the directory type with an
    // unchecked static_cast.
    zelNotifierIs(Zel::zelNotifierCast<StandalonePciBridgeDir>(p));
}

Zel::Ptr<StandalonePciBridgeDir> standalonePciBridgeDirFactory(Zel::Name const& name) {
    return Zel::Ptr<StandalonePciBridgeDir>(new StandalonePciBridgeDir(name));
}

}  // namespace Inventory
