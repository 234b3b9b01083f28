/*
 * Keeps the four keyed collections of a switch: pins, bridges, non-transparent devices and unused
 * ports. The first three hold entities and share one path: an Is method looks the key up, and on a
 * miss its New step builds and attaches the child before observers are told. Both Del overloads of
 * a collection meet in one DelElement method, which supplies the notification, and DelAll goes
 * through Del for its elements. Unused ports follow the same shape but hold plain numbers, so they
 * have no parent to attach to and no place in child lookup.
 */
#include "model/PcieSwitch.h"

#include "model/Collection.h"

namespace Inventory {

PcieSwitch::PcieSwitch(Zel::Name const& name, Hardware::SmbusDeviceId deviceId,
                       std::uint32_t slotId)
    : Smbus::Device(name, deviceId), slotId_(slotId) {}

PcieSwitch::~PcieSwitch() {
    // The three entity collections are closed together before the first deletion. The deletions
    // belong in the destructor body because their callbacks call back into this switch, whose
    // members and base class are still intact here.
    zel::closeChildCollections(pin_, bridge_, nonTransparentDevice_);
    pinDelAll();
    bridgeDelAll();
    nonTransparentDeviceDelAll();
    // The unused ports, slotKind, upstreamBridge and the tables go with the
    // members, in reverse declaration order, without notification.
}

// ---- pin

Zel::ValidPtr<GpioPin> PcieSwitch::pinIs(Zel::String8 const& pinName, GpioPinId id,
                                         std::uint8_t count, GpioPin::ActiveType activeType,
                                         GpioPin::Direction direction) {
    // A pin that already has this id is not altered: the four remaining arguments are checked
    // against it. Asking for id 5 with count 1 and later with count 2 therefore fails the _count
    // check instead of changing the pin.
    if (GpioPin* existing = pin_[id]) {
        Zel::Name const& n = existing->name();
        zel::readdCheck(n, "_pinName", pinName, existing->pinName());
        zel::readdCheck(n, "_count", count, existing->count());
        zel::readdCheck(n, "_activeType", activeType, existing->activeType());
        zel::readdCheck(n, "_direction", direction, existing->direction());
        return existing;
    }
    Zel::Ptr<GpioPin> pin = newPin(pinName, id, count, activeType, direction);
    // Notifying after the insertion lets an onPin handler find the pin with pin(id). The local
    // reference keeps the pin alive for the return even if a handler deletes it.
    pinNotify(id);
    return pin;
}

// Neither looks the id up nor notifies. A direct caller must know that the id is free and call
// pinNotify itself.
Zel::Ptr<GpioPin> PcieSwitch::newPin(Zel::String8 const& pinName, GpioPinId id, std::uint8_t count,
                                     GpioPin::ActiveType activeType, GpioPin::Direction direction) {
    Zel::Ptr<GpioPin> pin =
        new GpioPin(Zel::Name(valueToStrep(id)), pinName, id, count, activeType, direction);
    zel::childNew(this, pin_, pin.ptr(), kPinAttr);
    return pin;
}

Zel::Ptr<GpioPin> PcieSwitch::pinDel(GpioPinId id) {
    return pinDelElement(pin_[id]);
}
Zel::Ptr<GpioPin> PcieSwitch::pinDel(PinIteratorConst const& it) {
    return pinDelElement(it.ptr());
}
// An id that is not in the collection arrives here as a null pin. The callback receives the key,
// not the pin, so an observer has to look the id up to learn what happened.
Zel::Ptr<GpioPin> PcieSwitch::pinDelElement(GpioPin* pin) {
    return zel::childDel(pin_, pin, [this](GpioPinId k) { pinNotify(k); });
}
void PcieSwitch::pinDelAll() {
    // Going through pinDel gives a bulk deletion the same notification for a pin as a single one.
    zel::childDelAll(pin_, [this](PinIteratorConst const& it) { pinDel(it); });
}
void PcieSwitch::pinNotify(GpioPinId id) {
    zelNotify<NotifieeConst>(kPinAttr, [id](NotifieeConst& n) { n.onPin(id); });
}

// ---- bridge

Zel::Ptr<PciBridge> PcieSwitch::bridge(Zel::Name const& name) const {
    ZelBridge* record = bridge_[name];
    return record ? record->bridge() : nullptr;
}

Zel::ValidPtr<PciBridge> PcieSwitch::bridgeIs(Zel::Name const& name) {
    if (ZelBridge* record = bridge_[name])
        return record->bridge();
    Zel::Ptr<ZelBridge> record = newBridge(name);
    bridgeNotify(name);
    return record->bridge();
}

Zel::Ptr<PcieSwitch::ZelBridge> PcieSwitch::newBridge(Zel::Name const& name) {
    Zel::Ptr<ZelBridge> record = new ZelBridge;
    // The record must hold its bridge before it is inserted, since the collection takes the
    // record's key from the bridge's name.
    record->bridgeIs(name);
    zel::childNew(this, bridge_, record.ptr(), kBridgeAttr);
    return record;
}

Zel::Ptr<PciBridge> PcieSwitch::bridgeDel(Zel::Name const& name) {
    return bridgeDelElement(bridge_[name]);
}
Zel::Ptr<PciBridge> PcieSwitch::bridgeDel(BridgeIteratorConst const& it) {
    return bridgeDelElement(it.ptr());
}
Zel::Ptr<PciBridge> PcieSwitch::bridgeDelElement(ZelBridge* record) {
    // The record is only the node; what the caller gets back is the bridge it held.
    return zel::childDel(bridge_, record, [this](Zel::Name const& k) { bridgeNotify(k); });
}
void PcieSwitch::bridgeDelAll() {
    zel::childDelAll(bridge_, [this](BridgeIteratorConst const& it) { bridgeDel(it); });
}
void PcieSwitch::bridgeNotify(Zel::Name const& name) {
    zelNotify<NotifieeConst>(kBridgeAttr, [&name](NotifieeConst& n) { n.onBridge(name); });
}

// On a fresh record bridge() is null, so the name test is skipped and a bridge is created. On a
// record in use, a different name would change the record's key, so checkReplaceable has to come
// before the new bridge is built.
Zel::ValidPtr<PciBridge> PcieSwitch::ZelBridge::bridgeIs(Zel::Name const& name) {
    if (bridge() && bridge()->name() == name)
        return bridge();
    checkReplaceable("bridge");
    return newBridge(name);
}

Zel::Ptr<PciBridge> PcieSwitch::ZelBridge::newBridge(Zel::Name const& name) {
    return childIs(new PciBridge(name));
}

// ---- nonTransparentDevice

Zel::ValidPtr<NonTransparentDevice> PcieSwitch::nonTransparentDeviceIs(Zel::Name const& name,
                                                                       std::uint8_t window,
                                                                       std::uint8_t bar) {
    if (NonTransparentDevice* existing = nonTransparentDevice_[name]) {
        // Window and bar have no mutators, so a repeated request can only confirm them; a
        // different value fails the check and leaves the device as it was.
        zel::readdCheck(existing->name(), "_window", window, existing->window());
        zel::readdCheck(existing->name(), "_bar", bar, existing->bar());
        return existing;
    }
    Zel::Ptr<NonTransparentDevice> device = newNonTransparentDevice(name, window, bar);
    nonTransparentDeviceNotify(name);
    return device;
}

Zel::Ptr<NonTransparentDevice> PcieSwitch::newNonTransparentDevice(Zel::Name const& name,
                                                                   std::uint8_t window,
                                                                   std::uint8_t bar) {
    Zel::Ptr<NonTransparentDevice> device = new NonTransparentDevice(name, window, bar);
    zel::childNew(this, nonTransparentDevice_, device.ptr(), kNonTransparentDeviceAttr);
    return device;
}

Zel::Ptr<NonTransparentDevice> PcieSwitch::nonTransparentDeviceDel(Zel::Name const& name) {
    return nonTransparentDeviceDelElement(nonTransparentDevice_[name]);
}
Zel::Ptr<NonTransparentDevice> PcieSwitch::nonTransparentDeviceDel(
    NonTransparentDeviceIteratorConst const& it) {
    return nonTransparentDeviceDelElement(it.ptr());
}
Zel::Ptr<NonTransparentDevice> PcieSwitch::nonTransparentDeviceDelElement(
    NonTransparentDevice* device) {
    return zel::childDel(nonTransparentDevice_, device,
                         [this](Zel::Name const& k) { nonTransparentDeviceNotify(k); });
}
void PcieSwitch::nonTransparentDeviceDelAll() {
    zel::childDelAll(nonTransparentDevice_, [this](NonTransparentDeviceIteratorConst const& it) {
        nonTransparentDeviceDel(it);
    });
}
void PcieSwitch::nonTransparentDeviceNotify(Zel::Name const& name) {
    zelNotify<NotifieeConst>(kNonTransparentDeviceAttr,
                             [&name](NotifieeConst& n) { n.onNonTransparentDevice(name); });
}

// ---- unusedPort

std::uint8_t PcieSwitch::unusedPort(std::uint8_t port) const {
    // A result of 0 is ambiguous: the port may be absent or its record may hold 0. Iterating the
    // collection tells the two apart.
    ZelUnusedPort const* record = unusedPort_[port];
    return record ? record->value() : 0;
}

void PcieSwitch::unusedPortIs(std::uint8_t port, std::uint8_t value) {
    // The first callback adds a record for a port that has none, the second reports a change.
    // Setting port 4 to 1 when it is absent creates the record (4, 1) and calls onUnusedPort(4);
    // setting it to 1 again notifies nobody.
    zel::valueIs(
        unusedPort_, port, value, [&] { newUnusedPort(port, value); },
        [this](std::uint8_t k) { unusedPortNotify(k); });
}

Zel::Ptr<PcieSwitch::ZelUnusedPort> PcieSwitch::newUnusedPort(std::uint8_t port,
                                                              std::uint8_t value) {
    Zel::Ptr<ZelUnusedPort> record = new ZelUnusedPort(port, value);
    // Inserted directly rather than with childNew, because the record is not an entity and takes
    // no parent or attribute id.
    unusedPort_.newMember(record.ptr());
    return record;
}

std::uint8_t PcieSwitch::unusedPortDel(std::uint8_t port) {
    return unusedPortDelElement(unusedPort_[port]);
}
std::uint8_t PcieSwitch::unusedPortDel(UnusedPortIteratorConst const& it) {
    return unusedPortDelElement(it.ptr());
}
std::uint8_t PcieSwitch::unusedPortDelElement(ZelUnusedPort* record) {
    return zel::valueDel(unusedPort_, record, [this](std::uint8_t k) { unusedPortNotify(k); });
}
void PcieSwitch::unusedPortDelAll() {
    zel::childDelAll(unusedPort_, [this](UnusedPortIteratorConst const& it) { unusedPortDel(it); });
}
void PcieSwitch::unusedPortNotify(std::uint8_t port) {
    zelNotify<NotifieeConst>(kUnusedPortAttr, [port](NotifieeConst& n) { n.onUnusedPort(port); });
}

// ---- the rest

Zel::Entity* PcieSwitch::zelChild(Zel::Name const& name) const {
    // The order decides between equal names: a bridge named like the text form of a pin's id is
    // hidden by that pin. Use the overload that takes a collection to reach it.
    for (Zel::AttributeId id : {kPinAttr, kBridgeAttr, kNonTransparentDeviceAttr}) {
        if (Zel::Entity* child = zelChild(id, name))
            return child;
    }
    return nullptr;
}

// Pins are keyed by id and named by its text form: found by name, not by key.
Zel::Entity* PcieSwitch::zelChild(Zel::AttributeId collection, Zel::Name const& name) const {
    switch (collection) {
        case kPinAttr:
            for (auto it = pinIteratorConst(); it; ++it) {
                if (it->name() == name)
                    return it.ptr();
            }
            return nullptr;
        case kBridgeAttr: {
            ZelBridge* record = bridge_[name];
            // The record itself is not an entity, so the bridge inside it is returned.
            return record ? record->fwkValue() : nullptr;
        }
        case kNonTransparentDeviceAttr: return nonTransparentDevice_[name];
        default: return nullptr;
    }
}

// Adds up the base class's errors and those of each collection. The attribute ids must match the
// ones given to childNew. Unused ports have no parent link to verify, so only their table is
// audited.
std::uint32_t PcieSwitch::zelAuditErrors() const {
    return Smbus::Device::zelAuditErrors() + zel::auditChildren(this, pin_, kPinAttr) +
           zel::auditChildren(this, bridge_, kBridgeAttr) +
           zel::auditChildren(this, nonTransparentDevice_, kNonTransparentDeviceAttr) +
           unusedPort_.auditG();
}

}  // namespace Inventory
