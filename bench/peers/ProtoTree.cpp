/*
 * Converts inventory directories to protobuf messages and back, and applies single changes to a
 * live directory. Going out, toProto walks the model and copies each entity into a nested message,
 * with references to other entities written as path strings. Coming in, fromProto builds a new
 * directory through the model's own calls, after narrow, fromEnum and resolve have checked the raw
 * numbers, enum values and paths. Each level extends a location string and hands it down, so a
 * ProtoError names the field at fault. applyDelta instead edits an existing switch in place,
 * touching only the fields present in the message.
 */
#include "ProtoTree.h"

#include <cstdint>
#include <limits>

#include "runtime/EntityRef.h"
#include "runtime/Exception.h"

namespace peers {

namespace {

using google::protobuf::uint32;

// ---- to messages

std::string referencePath(Zel::Entity const* e) {
    // A null reference becomes an empty string, which resolve turns back into null.
    return e ? e->uriPath().str() : std::string();
}

// Converts by number, not by name, so the model's and the message's enumerators must keep equal
// values. A value added to or renumbered in one of them must be changed in the other as well.
template <class ProtoEnum, class ModelEnum>
ProtoEnum toEnum(ModelEnum v) {
    return static_cast<ProtoEnum>(static_cast<int>(v));
}

void pinToProto(Inventory::GpioPin const& pin, invpeers::GpioPin* out) {
    out->set_id(pin.id().value());
    out->set_pin_name(pin.pinName().str());
    out->set_count(pin.count());
    out->set_active_type(toEnum<invpeers::ActiveType>(pin.activeType()));
    out->set_direction(toEnum<invpeers::Direction>(pin.direction()));
}

// A template because PciBridge and StandalonePciBridge are unrelated message classes that share
// the setters for bus, device and function.
template <class Msg>
void pciComponentToProto(Inventory::PciComponent const& c, Msg* out) {
    out->set_bus(c.bus());
    out->set_device(c.device());
    out->set_function(c.function());
}

void deviceToProto(Inventory::NonTransparentDevice const& d, invpeers::NonTransparentDevice* out) {
    out->set_name(d.name().str());
    out->set_window(d.window());
    out->set_bar(d.bar());
    out->mutable_command_sequence()->Reserve(static_cast<int>(d.commandSequenceCount()));
    // Commands are appended in iteration order and added back in the same order by
    // deviceFromProto.
    for (auto it = d.commandSequenceIteratorConst(); it; ++it) {
        Inventory::NonTransparentCommand const& c = it->value();
        invpeers::NonTransparentCommand* m = out->add_command_sequence();
        m->set_id(c.id());
        m->set_address(c.address());
        m->set_reg_value(c.regValue());
        m->set_delay(c.delay());
    }
    out->set_type(toEnum<invpeers::NonTransparentDeviceType>(d.type()));
    out->set_pci_component(referencePath(d.pciComponent().ptr()));
    out->set_pci_device(referencePath(d.pciDevice().ptr()));
}

// Each field written here is read back in switchFromProto; a new field needs a line in both, or it
// is lost without an error on the way through.
void switchToProto(Inventory::PcieSwitch const& sw, invpeers::PcieSwitch* out) {
    out->set_name(sw.name().str());
    out->set_device_id(sw.deviceId().value());
    out->set_slot_id(sw.slotId());
    out->set_managed(sw.managed());
    out->set_slot_kind(sw.slotKind().str());
    out->set_description(sw.description().str());
    out->mutable_pin()->Reserve(static_cast<int>(sw.pinCount()));
    for (auto it = sw.pinIteratorConst(); it; ++it)
        pinToProto(*it, out->add_pin());
    out->mutable_bridge()->Reserve(static_cast<int>(sw.bridgeCount()));
    for (auto it = sw.bridgeIteratorConst(); it; ++it) {
        // The iterator's element is not the bridge itself but leads to it through bridge(), unlike
        // the pins and devices, which are passed on directly.
        Inventory::PciBridge const& b = *it->bridge();
        invpeers::PciBridge* m = out->add_bridge();
        m->set_name(b.name().str());
        pciComponentToProto(b, m);
        m->set_secondary_bus(b.secondaryBus());
    }
    for (auto it = sw.nonTransparentDeviceIteratorConst(); it; ++it)
        deviceToProto(*it, out->add_non_transparent_device());
    // unused_port is a protobuf map, so it has no defined order on the wire, and two encodings of
    // one switch need not be equal byte for byte.
    auto& ports = *out->mutable_unused_port();
    for (auto it = sw.unusedPortIteratorConst(); it; ++it)
        ports[it.key()] = it->value();
    out->set_bios_config(sw.biosConfig());
    out->set_upstream_bridge(sw.upstreamBridge().str());
    out->set_requirement(toEnum<invpeers::Requirement>(sw.requirement()));
    out->set_u_num(sw.uNum());
    out->set_upstream_bus(referencePath(sw.upstreamBus().ptr()));
    out->set_model_name(sw.modelName().str());
    out->set_vendor_type(sw.vendorType().str());
    out->set_hardware_rev(sw.hardwareRev().str());
    out->set_firmware_rev(sw.firmwareRev().str());
    out->set_serial_num(sw.serialNum().str());
    out->set_mfg_name(sw.mfgName().str());
    out->set_mfg_date(sw.mfgDate().str());
    out->set_api(sw.api().str());
    out->set_addr_size(toEnum<invpeers::SmbusAddrSize>(sw.addrSize()));
    out->set_write_no_stop_read_current(sw.writeNoStopReadCurrent());
    out->set_write_delay(toEnum<invpeers::SmbusDelay>(sw.writeDelay()));
    out->set_read_delay(toEnum<invpeers::SmbusDelay>(sw.readDelay()));
    out->set_bug30005_extra_delays(sw.bug30005ExtraDelays());
    out->set_bus_timeout(toEnum<invpeers::SmbusTimeout>(sw.busTimeout()));
}

// ---- from messages: every value checked before the model sees it

[[noreturn]] void reject(std::string const& where, std::string const& what) {
    // Marked noreturn so that helpers such as resolve and guarded may end in a call to it without
    // returning a value.
    throw ProtoError(where + ": " + what);
}

// The message carries small integers as uint32, so only the upper bound needs a check. For
// uint8_t, 255 passes and 256 is rejected, where a bare cast would turn it into 0.
template <class T>
T narrow(uint32 v, std::string const& where) {
    if (v > std::numeric_limits<T>::max())
        reject(where, std::to_string(v) + " is out of range");
    return static_cast<T>(v);
}

// isValid is the generated check of the message's enum. The cast that follows relies on the same
// equal numbering as toEnum.
template <class ModelEnum>
ModelEnum fromEnum(int v, bool (*isValid)(int), std::string const& where) {
    if (!isValid(v))
        reject(where, "unknown value " + std::to_string(v));
    return static_cast<ModelEnum>(v);
}

// Looks the path up at the time of the call, and a lookup that throws becomes a ProtoError at
// where. An empty path is no error: it stands for a reference that was null.
template <class T>
Zel::Ptr<T> resolve(std::string const& path, std::string const& where) {
    if (path.empty())
        return nullptr;
    try {
        return Zel::strepToValue<Zel::Ptr<T>>(Zel::String8(path));
    } catch (Zel::Exception const& e) {
        reject(where, e.what());
    }
}

// Runs f; an error of the model (a key re-added with other arguments) becomes a
// ProtoError at where.
template <class F>
auto guarded(std::string const& where, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (Zel::Exception const& e) {
        reject(where, e.what());
    }
}

// All four values are checked before pinIs runs, so a bad pin is never added to the switch. With
// at as "pcie_switch[3].pin[1]", a count of 300 gives "pcie_switch[3].pin[1].count: 300 is out of
// range".
void pinFromProto(Inventory::PcieSwitch& sw, invpeers::GpioPin const& m, std::string const& at) {
    auto const id = Inventory::GpioPinId(narrow<std::uint8_t>(m.id(), at + ".id"));
    auto const count = narrow<std::uint8_t>(m.count(), at + ".count");
    auto const active = fromEnum<Inventory::GpioPin::ActiveType>(
        m.active_type(), invpeers::ActiveType_IsValid, at + ".active_type");
    auto const direction = fromEnum<Inventory::GpioPin::Direction>(
        m.direction(), invpeers::Direction_IsValid, at + ".direction");
    // The name is converted inside the lambda, so an error of the model raised by the conversion
    // is caught as well.
    guarded(at, [&] { return sw.pinIs(Zel::String8(m.pin_name()), id, count, active, direction); });
}

template <class Msg>
void pciComponentFromProto(Inventory::PciComponent& c, Msg const& m, std::string const& at) {
    c.busIs(narrow<std::uint8_t>(m.bus(), at + ".bus"));
    c.deviceIs(narrow<std::uint8_t>(m.device(), at + ".device"));
    c.functionIs(narrow<std::uint8_t>(m.function(), at + ".function"));
}

void deviceFromProto(Inventory::PcieSwitch& sw, invpeers::NonTransparentDevice const& m,
                     std::string const& at) {
    auto const window = narrow<std::uint8_t>(m.window(), at + ".window");
    auto const bar = narrow<std::uint8_t>(m.bar(), at + ".bar");
    // Held by an owning pointer while the commands, type and references are filled in, since these
    // can be set only once the device exists.
    Zel::Ptr<Inventory::NonTransparentDevice> d = guarded(
        at, [&] { return sw.nonTransparentDeviceIs(Zel::Name(m.name()), window, bar).ptr(); });
    for (invpeers::NonTransparentCommand const& c : m.command_sequence())
        d->commandSequenceIs({c.id(), c.address(), c.reg_value(), c.delay()});
    d->typeIs(fromEnum<Inventory::NonTransparentDeviceType>(
        m.type(), invpeers::NonTransparentDeviceType_IsValid, at + ".type"));
    d->pciComponentIs(resolve<Inventory::PciComponent>(m.pci_component(), at + ".pci_component"));
    d->pciDeviceIs(resolve<Inventory::PciDevice>(m.pci_device(), at + ".pci_device"));
}

// Creates the switch from its name, device id and slot, then fills in the rest. Any rejected value
// leaves by exception with the switch partly filled, which is acceptable because fromProto has not
// yet returned the directory to anyone.
void switchFromProto(Inventory::PcieSwitchDir& dir, invpeers::PcieSwitch const& m,
                     std::string const& at) {
    auto const deviceId =
        Hardware::SmbusDeviceId(narrow<std::uint8_t>(m.device_id(), at + ".device_id"));
    Zel::Ptr<Inventory::PcieSwitch> sw = guarded(
        at, [&] { return dir.pcieSwitchIs(Zel::Name(m.name()), deviceId, m.slot_id()).ptr(); });
    sw->managedIs(m.managed());
    sw->slotKindIs(Zel::String8(m.slot_kind()));
    sw->descriptionIs(Zel::String8(m.description()));
    for (int i = 0; i < m.pin_size(); ++i)
        pinFromProto(*sw, m.pin(i), at + ".pin[" + std::to_string(i) + "]");
    for (int i = 0; i < m.bridge_size(); ++i) {
        invpeers::PciBridge const& b = m.bridge(i);
        // The index, not the bridge's name, identifies it in errors: the name is itself input and
        // may be empty or repeated.
        std::string const bat = at + ".bridge[" + std::to_string(i) + "]";
        Zel::Ptr<Inventory::PciBridge> bridge =
            guarded(bat, [&] { return sw->bridgeIs(Zel::Name(b.name())).ptr(); });
        pciComponentFromProto(*bridge, b, bat);
        bridge->secondaryBusIs(narrow<std::uint8_t>(b.secondary_bus(), bat + ".secondary_bus"));
    }
    for (int i = 0; i < m.non_transparent_device_size(); ++i) {
        deviceFromProto(*sw, m.non_transparent_device(i),
                        at + ".non_transparent_device[" + std::to_string(i) + "]");
    }
    // Key and value are both narrowed, and report the same location. Without the check on the key,
    // port 256 would become port 0 and overwrite its entry.
    for (auto const& [port, value] : m.unused_port()) {
        std::string const pat = at + ".unused_port[" + std::to_string(port) + "]";
        sw->unusedPortIs(narrow<std::uint8_t>(port, pat), narrow<std::uint8_t>(value, pat));
    }
    sw->biosConfigIs(m.bios_config());
    sw->upstreamBridgeIs(Zel::String8(m.upstream_bridge()));
    sw->requirementIs(fromEnum<Inventory::Requirement>(
        m.requirement(), invpeers::Requirement_IsValid, at + ".requirement"));
    // The one field here with a 16-bit range: 65535 is accepted and 65536 rejected.
    sw->uNumIs(narrow<std::uint16_t>(m.u_num(), at + ".u_num"));
    sw->upstreamBusIs(resolve<Inventory::Smbus::Bus>(m.upstream_bus(), at + ".upstream_bus"));
    sw->modelNameIs(Zel::String8(m.model_name()));
    sw->vendorTypeIs(Zel::String8(m.vendor_type()));
    sw->hardwareRevIs(Zel::String8(m.hardware_rev()));
    sw->firmwareRevIs(Zel::String8(m.firmware_rev()));
    sw->serialNumIs(Zel::String8(m.serial_num()));
    sw->mfgNameIs(Zel::String8(m.mfg_name()));
    sw->mfgDateIs(Zel::String8(m.mfg_date()));
    sw->apiIs(Zel::String8(m.api()));
    sw->addrSizeIs(fromEnum<Hardware::SmbusAddrSize>(m.addr_size(), invpeers::SmbusAddrSize_IsValid,
                                                     at + ".addr_size"));
    sw->writeNoStopReadCurrentIs(m.write_no_stop_read_current());
    sw->writeDelayIs(fromEnum<Hardware::SmbusDelay>(m.write_delay(), invpeers::SmbusDelay_IsValid,
                                                    at + ".write_delay"));
    sw->readDelayIs(fromEnum<Hardware::SmbusDelay>(m.read_delay(), invpeers::SmbusDelay_IsValid,
                                                   at + ".read_delay"));
    sw->bug30005ExtraDelaysIs(m.bug30005_extra_delays());
    sw->busTimeoutIs(fromEnum<Hardware::SmbusTimeout>(
        m.bus_timeout(), invpeers::SmbusTimeout_IsValid, at + ".bus_timeout"));
}

}  // namespace

// Adds to the repeated fields of out without clearing them, so out should be an empty message; a
// reused one would keep its old switches in front of the new.
void toProto(Inventory::PcieSwitchDir const& dir, invpeers::PcieSwitchDir* out) {
    out->set_name(dir.name().str());
    out->mutable_pcie_switch()->Reserve(static_cast<int>(dir.pcieSwitchCount()));
    for (auto it = dir.pcieSwitchIteratorConst(); it; ++it)
        switchToProto(*it, out->add_pcie_switch());
}

void toProto(Inventory::StandalonePciBridgeDir const& dir, invpeers::StandalonePciBridgeDir* out) {
    out->set_name(dir.name().str());
    for (auto it = dir.standalonePciBridgeIteratorConst(); it; ++it) {
        Inventory::StandalonePciBridge const& b = *it->standalonePciBridge();
        invpeers::StandalonePciBridge* m = out->add_standalone_pci_bridge();
        m->set_name(b.name().str());
        m->set_slot_id(b.slotId());
        pciComponentToProto(b, m);
        m->set_secondary_bus(b.secondaryBus());
    }
}

// Builds a separate directory and returns it only when complete. If a switch is rejected, the
// exception releases the partial directory and the caller sees none of it.
Zel::Ptr<Inventory::PcieSwitchDir> fromProto(invpeers::PcieSwitchDir const& msg) {
    Zel::Ptr<Inventory::PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory(Zel::Name(msg.name()));
    for (int i = 0; i < msg.pcie_switch_size(); ++i)
        switchFromProto(*dir, msg.pcie_switch(i), "pcie_switch[" + std::to_string(i) + "]");
    return dir;
}

Zel::Ptr<Inventory::StandalonePciBridgeDir> fromProto(invpeers::StandalonePciBridgeDir const& msg) {
    Zel::Ptr<Inventory::StandalonePciBridgeDir> dir =
        Inventory::standalonePciBridgeDirFactory(Zel::Name(msg.name()));
    for (int i = 0; i < msg.standalone_pci_bridge_size(); ++i) {
        invpeers::StandalonePciBridge const& b = msg.standalone_pci_bridge(i);
        std::string const at = "standalone_pci_bridge[" + std::to_string(i) + "]";
        Zel::Ptr<Inventory::StandalonePciBridge> bridge = guarded(
            at, [&] { return dir->standalonePciBridgeIs(Zel::Name(b.name()), b.slot_id()).ptr(); });
        // Catches a repeated name whose first use had another slot id. A repeat with the same slot
        // id passes, and its bus numbers overwrite the earlier ones.
        if (bridge->slotId() != b.slot_id())
            reject(at, "bridge '" + b.name() + "' given twice with other slot ids");
        pciComponentFromProto(*bridge, b, at);
        bridge->secondaryBusIs(narrow<std::uint8_t>(b.secondary_bus(), at + ".secondary_bus"));
    }
    return dir;
}

// Changes the directory in place. Both checks on the name come before the first setter, so a delta
// that names no known switch changes nothing.
void applyDelta(Inventory::PcieSwitchDir& dir, invpeers::PcieSwitchDelta const& delta) {
    if (delta.name().empty())
        reject("delta", "no switch name");
    Zel::Ptr<Inventory::PcieSwitch> const sw = dir.pcieSwitch(Zel::Name(delta.name()));
    if (!sw)
        reject("delta", "no switch '" + delta.name() + "'");
    // Presence is tested, not the value: managed set to false clears the flag, while managed left
    // out keeps it. The same holds for an empty string, which is stored if it was set.
    if (delta.has_managed())
        sw->managedIs(delta.managed());
    if (delta.has_bios_config())
        sw->biosConfigIs(delta.bios_config());
    if (delta.has_upstream_bridge())
        sw->upstreamBridgeIs(Zel::String8(delta.upstream_bridge()));
    if (delta.has_slot_kind())
        sw->slotKindIs(Zel::String8(delta.slot_kind()));
}

}  // namespace peers
