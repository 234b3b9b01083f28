// The protobuf baseline carries the whole model: a tree with every attribute
// set survives toProto, the bytes and fromProto unchanged; a mirror refuses
// values the model cannot hold and malformed streams.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include <string>

#include "ProtoStream.h"
#include "ProtoTree.h"
#include "runtime/EntityRef.h"
#include "runtime/Type.h"
#include "tools/InventoryJson.h"

namespace {

namespace pb = google::protobuf;
using Inventory::GpioPin;
using Inventory::GpioPinId;
using json = nlohmann::ordered_json;

// The writer emits one array element per root, so a single root comes back as element 0, and at()
// throws if the array is empty. The ordered json type keeps keys in written order, so comparing
// two dumps also compares order.
json asJson(Zel::Entity* root) {
    std::ostringstream out;
    PcieInventory::writeInventoryJson({Zel::ZelType::genericIf(root, false)}, out);
    return json::parse(out.str()).at(0);
}

// Entities that references point at, mounted so that their paths resolve.
struct Referenced {
    Referenced()
        : bus(new Inventory::Smbus::Bus("bus0")),
          component(new Inventory::PciComponent("pc0")),
          device(new Inventory::PciDevice("pd0")) {
        Zel::rootIs(bus);
        Zel::rootIs(component);
        Zel::rootIs(device);
    }
    // Unmounting by name lets the next test mount its own bus0, pc0 and pd0 among the process-wide
    // roots. The Ptr members are released only after this body has run, so the entities are still
    // held while they are unmounted.
    ~Referenced() {
        Zel::rootDel("bus0");
        Zel::rootDel("pc0");
        Zel::rootDel("pd0");
    }
    Zel::Ptr<Inventory::Smbus::Bus> bus;
    Zel::Ptr<Inventory::PciComponent> component;
    Zel::Ptr<Inventory::PciDevice> device;
};

// A switch with every attribute away from its default, next to a bare one.
Zel::Ptr<Inventory::PcieSwitchDir> fullTree(Referenced const& refs) {
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    auto sw = dir->pcieSwitchIs("sw0", Hardware::SmbusDeviceId(0x50), 7);
    sw->descriptionIs("top switch");
    sw->modelNameIs("PX-48");
    sw->vendorTypeIs("vendor");
    sw->hardwareRevIs("B1");
    sw->firmwareRevIs("1.2.3");
    sw->serialNumIs("SN1");
    sw->mfgNameIs("maker");
    sw->mfgDateIs("2024-01-02");
    sw->apiIs("api2");
    sw->requirementIs(Inventory::Requirement::required);
    // The largest 16-bit value; the refusal test below sends 65536, one more.
    sw->uNumIs(65535);
    sw->upstreamBusIs(refs.bus);
    sw->addrSizeIs(Hardware::SmbusAddrSize::fourBytes);
    sw->writeNoStopReadCurrentIs(true);
    sw->writeDelayIs(Hardware::SmbusDelay::delay5ms);
    sw->readDelayIs(Hardware::SmbusDelay::delay50ms);
    sw->bug30005ExtraDelaysIs(true);
    sw->busTimeoutIs(Hardware::SmbusTimeout::timeout1000ms);
    sw->managedIs(true);
    sw->biosConfigIs(true);
    sw->upstreamBridgeIs("rp0");
    sw->slotKindIs("x16");
    // The two pins sit at both ends of the 8-bit id range, 0 and 255, so an id narrowed or treated
    // as signed on the way would show.
    sw->pinIs("PERST#", GpioPinId(0), 255, GpioPin::ActiveType::activeLow,
              GpioPin::Direction::bidirectional);
    sw->pinIs("LED", GpioPinId(255), 2, GpioPin::ActiveType::activeHigh,
              GpioPin::Direction::output);
    auto usp = sw->bridgeIs("usp");
    usp->busIs(1);
    usp->deviceIs(2);
    usp->functionIs(3);
    usp->secondaryBusIs(255);
    // A bridge with nothing set, so that a child made only of defaults also has to survive.
    sw->bridgeIs("dsp0");
    auto nt = sw->nonTransparentDeviceIs("nt0", 1, 255);
    // Several values here have the top bit of 32 set, so a conversion through a narrower or signed
    // type would alter them.
    nt->commandSequenceIs({0, 4096, 0xdeadbeef, 10});
    nt->commandSequenceIs({0xffffffff, 1, 2, 0xffffffff});
    nt->typeIs(Inventory::NonTransparentDeviceType::linkSide);
    nt->pciComponentIs(refs.component);
    nt->pciDeviceIs(refs.device);
    // Key and value are both tried near the ends of 8 bits. Port 0 matters because zero is also
    // protobuf's default for a number, and the entry must still arrive.
    sw->unusedPortIs(0, 1);
    sw->unusedPortIs(255, 255);
    // The bare switch takes only its constructor arguments; the round-trip test uses it as the
    // record of what defaults look like.
    dir->pcieSwitchIs("sw1", Hardware::SmbusDeviceId(0x51), 0);
    return dir;
}

Zel::Ptr<Inventory::PcieSwitchDir> throughBytes(Inventory::PcieSwitchDir const& dir) {
    invpeers::PcieSwitchDir msg;
    peers::toProto(dir, &msg);
    invpeers::PcieSwitchDir back;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(back.ParseFromString(msg.SerializeAsString()));
    return peers::fromProto(back);
}

TEST(ProtoTree, EveryAttributeOfASwitchTreeSurvivesTheRoundTrip) {
    Referenced refs;
    auto const dir = fullTree(refs);
    json const before = asJson(dir.ptr());

    // The fixture leaves no attribute at its default (constructor arguments
    // aside), so that a field the conversion drops shows below.
    json const& full = before["pcieSwitch"][0];
    // The indexes rely on sw0 being written before sw1.
    json const& bare = before["pcieSwitch"][1];
    for (auto const& [key, value] : full.items()) {
        if (key != "name" && key != "deviceId" && key != "slotId") {
            EXPECT_NE(value, bare[key]) << key << " is left at its default";
        }
    }
    // The loop walks only the keys of the full switch; equal sizes rule out an extra key that only
    // the bare one has.
    EXPECT_EQ(full.size(), bare.size());

    // Indented dumps let a failure be shown line by line. The temporary Ptr from throughBytes
    // lives to the end of the full expression, so the raw pointer given to asJson stays valid.
    EXPECT_EQ(asJson(throughBytes(*dir).ptr()).dump(2), before.dump(2));
}

TEST(ProtoTree, StandaloneBridgesSurviveTheRoundTrip) {
    auto dir = Inventory::standalonePciBridgeDirFactory("standalone");
    auto b = dir->standalonePciBridgeIs("br0", 9);
    // Four different numbers, so two fields swapped in either direction of the conversion would
    // show.
    b->busIs(4);
    b->deviceIs(5);
    b->functionIs(6);
    b->secondaryBusIs(7);
    dir->standalonePciBridgeIs("br1", 0);
    invpeers::StandalonePciBridgeDir msg;
    peers::toProto(*dir, &msg);
    invpeers::StandalonePciBridgeDir back;
    ASSERT_TRUE(back.ParseFromString(msg.SerializeAsString()));
    EXPECT_EQ(asJson(peers::fromProto(back).ptr()).dump(), asJson(dir.ptr()).dump());
}

TEST(ProtoTree, AMirrorRefusesValuesTheModelCannotHold) {
    struct Case {
        char const* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*spoil)(invpeers::PcieSwitch&);
        // The path the error must start with: indexes for repeated fields, the key for a map
        // entry.
        char const* field;
    };
    Case const cases[] = {
        {"a pin id over 8 bits", [](invpeers::PcieSwitch& s) { s.mutable_pin(0)->set_id(256); },
         "pcie_switch[0].pin[0].id"},
        {"a pin count over 8 bits",
         [](invpeers::PcieSwitch& s) { s.mutable_pin(1)->set_count(300); },
         "pcie_switch[0].pin[1].count"},
        {"an unknown direction",
         [](invpeers::PcieSwitch& s) {
             s.mutable_pin(0)->set_direction(static_cast<invpeers::Direction>(3));
         },
         "pcie_switch[0].pin[0].direction"},
        {"an unknown requirement",
         [](invpeers::PcieSwitch& s) { s.set_requirement(static_cast<invpeers::Requirement>(-1)); },
         "pcie_switch[0].requirement"},
        {"a unit number over 16 bits", [](invpeers::PcieSwitch& s) { s.set_u_num(65536); },
         "pcie_switch[0].u_num"},
        {"a device id over 8 bits", [](invpeers::PcieSwitch& s) { s.set_device_id(0x100); },
         "pcie_switch[0].device_id"},
        {"an unused port over 8 bits",
         [](invpeers::PcieSwitch& s) { (*s.mutable_unused_port())[256] = 1; },
         "pcie_switch[0].unused_port[256]"},
        {"a reference to no entity",
         [](invpeers::PcieSwitch& s) { s.set_upstream_bus("/nowhere"); },
         "pcie_switch[0].upstream_bus"},
        {"a reference to an entity of another class",
         [](invpeers::PcieSwitch& s) {
             // The path does resolve, to the mounted PciComponent, so this case reaches the class
             // check and not the check for a missing entity.
             s.mutable_non_transparent_device(0)->set_pci_device("/pc0");
         },
         "pcie_switch[0].non_transparent_device[0].pci_device"},
        {"a pin given twice with other arguments",
         [](invpeers::PcieSwitch& s) {
             *s.add_pin() = s.pin(0);
             // The copy lands at index 2 after the fixture's two pins. Count 9 differs from both
             // of their counts, 255 and 2, so it conflicts whichever pin was written first.
             s.mutable_pin(2)->set_count(9);
         },
         "pcie_switch[0].pin[2]"},
    };
    Referenced refs;
    auto const dir = fullTree(refs);
    invpeers::PcieSwitchDir good;
    peers::toProto(*dir, &good);
    // The cases index pins 0 and 1 and expect an added one at 2, so they hold only for exactly two
    // pins.
    ASSERT_EQ(good.pcie_switch(0).pin_size(), 2);
    for (Case const& c : cases) {
        // Each case spoils a fresh copy, so faults do not add up. The copy goes to fromProto
        // without being serialized, so the refusal has to come from its own checks and not from
        // the parser.
        invpeers::PcieSwitchDir bad = good;
        c.spoil(*bad.mutable_pcie_switch(0));
        try {
            peers::fromProto(bad);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (peers::ProtoError const& e) {
            // rfind from position 0 tests for a prefix. The added colon makes the path end there:
            // an error naming pcie_switch[0].pin[2].count would not pass for
            // pcie_switch[0].pin[2].
            EXPECT_EQ(std::string(e.what()).rfind(std::string(c.field) + ": ", 0), 0u)
                << c.what << ": " << e.what();
        }
    }
}

TEST(ProtoTree, ADeltaChangesOnlyItsFieldsOfItsSwitch) {
    Referenced refs;
    auto const dir = fullTree(refs);
    json const before = asJson(dir.ptr());
    invpeers::PcieSwitchDelta delta;
    delta.set_name("sw1");
    delta.set_managed(true);
    delta.set_slot_kind("x4");
    peers::applyDelta(*dir, delta);
    EXPECT_TRUE(dir->pcieSwitch("sw1")->managed());
    EXPECT_EQ(dir->pcieSwitch("sw1")->slotKind(), Zel::String8("x4"));
    // biosConfig is absent from the delta, so it must keep its default and not be overwritten by
    // an unset field.
    EXPECT_FALSE(dir->pcieSwitch("sw1")->biosConfig());
    EXPECT_EQ(asJson(dir.ptr())["pcieSwitch"][0], before["pcieSwitch"][0]);

    // A delta that names no switch is refused and changes nothing.
    json const after = asJson(dir.ptr());
    // The delta still carries managed and slot_kind from above, so only the name can be the reason
    // for refusal.
    for (char const* name : {"", "sw9"}) {
        delta.set_name(name);
        EXPECT_THROW(peers::applyDelta(*dir, delta), peers::ProtoError) << name;
    }
    // A switch sw9 created by mistake would appear in this comparison.
    EXPECT_EQ(asJson(dir.ptr()), after);
}

// Reads every delimited delta of bytes with limit; the names read, and the
// error text when the stream is refused.
std::string readAllDeltas(std::string const& bytes, std::uint32_t limit) {
    // Blocks of 3 bytes force messages to straddle buffer boundaries: the first one, 6 bytes with
    // its length, spans two blocks.
    pb::io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()), 3);
    pb::io::CodedInputStream in(&raw);
    invpeers::PcieSwitchDelta delta;
    std::string names;
    try {
        // Names read before an error stay in the result, so a case also shows which messages were
        // delivered before the refusal.
        while (peers::readDelimited(in, &delta, limit))
            names += delta.name() + ";";
    } catch (peers::ProtoError const& e) {
        names += std::string("error: ") + e.what();
    }
    return names;
}

TEST(ProtoStream, DelimitedReadsStopCleanlyAndRefuseBadLengths) {
    std::string stream;
    {
        // The inner scope destroys the coded stream before the string is used; its destructor
        // hands back unused buffer space, leaving exactly the written bytes.
        pb::io::StringOutputStream sink(&stream);
        pb::io::CodedOutputStream out(&sink);
        invpeers::PcieSwitchDelta delta;
        delta.set_name("sw0");
        peers::writeDelimited(delta, out);
        delta.set_name("sw1");
        delta.set_managed(true);
        peers::writeDelimited(delta, out);
    }
    std::string const first = stream.substr(0, 6);  // length 5, then the name field
    // Pins the layout the cuts below depend on: tag, string length and three characters make 5.
    // The second message adds two bytes for managed, giving 7, so the stream is 6 + 8 = 14 bytes.
    ASSERT_EQ(first[0], 5);
    struct Case {
        char const* what;
        std::string bytes;
        std::uint32_t limit;
        std::string expected;
    };
    // Dropping two bytes leaves a complete name field, valid as a message by itself, so only the
    // promised length of 7 reveals the cut. A lone 0x80 says another length byte follows. With
    // limit 6 the first message (5) passes and the second (7) does not. Four 0xff bytes give 28
    // bits and 0x0f four more, making 4294967295, which must be refused by the limit before the
    // missing body matters. In the last case the length 2 is honest but the tag never ends.
    Case const cases[] = {
        {"two deltas", stream, 64, "sw0;sw1;"},
        {"nothing", "", 64, ""},
        {"cut inside the second message", stream.substr(0, stream.size() - 1), 64,
         "sw0;error: a message of 7 bytes does not parse"},
        {"cut at a field boundary inside the second message", stream.substr(0, stream.size() - 2),
         64, "sw0;error: a message of 7 bytes does not parse"},
        {"cut inside a length", first + "\x80", 64,
         "sw0;error: the stream ended inside a message length"},
        {"a length over the limit", stream, 6,
         "sw0;error: a message of 7 bytes is over the limit of 6"},
        {"a length of 4 GiB", std::string("\xff\xff\xff\xff\x0f", 5), 64,
         "error: a message of 4294967295 bytes is over the limit of 64"},
        {"bytes that are no message", std::string("\x02\xff\xff", 3), 64,
         "error: a message of 2 bytes does not parse"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(readAllDeltas(c.bytes, c.limit), c.expected) << c.what;
}

}  // namespace
