// The DDS baseline carries the model: a late-joining reader in this process
// receives one sample per entity of a small tree, each with its owner's path,
// its key and its attributes.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "DdsTree.h"

namespace {

namespace ddsp = peers::dds;
using Inventory::GpioPin;

// Builds the input of the test, and the expected table below spells out its values. sw0 gets
// non-default values, so a lost or swapped field shows in the comparison, while sw1 gets only its
// constructor arguments and shows what defaults look like.
Zel::Ptr<Inventory::PcieSwitchDir> smallTree() {
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    auto sw = dir->pcieSwitchIs("sw0", Hardware::SmbusDeviceId(0x50), 3);
    sw->managedIs(true);
    sw->slotKindIs("x16");
    sw->descriptionIs("top");
    sw->busTimeoutIs(Hardware::SmbusTimeout::timeout100ms);
    sw->uNumIs(9);
    // Port 0 is used on purpose, since a key of zero must arrive like any other; the two entries
    // come out as "0:5 3:1".
    sw->unusedPortIs(0, 5);
    sw->unusedPortIs(3, 1);
    sw->pinIs("PERST#", Inventory::GpioPinId(4), 2, GpioPin::ActiveType::activeLow,
              GpioPin::Direction::bidirectional);
    auto usp = sw->bridgeIs("usp");
    usp->busIs(1);
    usp->secondaryBusIs(2);
    auto nt = sw->nonTransparentDeviceIs("nt0", 6, 7);
    // 0xdeadbeef does not fit a signed 32-bit integer: it must print as 3735928559, so a sign
    // error on the way would show as a negative number.
    nt->commandSequenceIs({1, 4096, 0xdeadbeef, 10});
    nt->typeIs(Inventory::NonTransparentDeviceType::virtualSide);
    dir->pcieSwitchIs("sw1", Hardware::SmbusDeviceId(0x51), 4);
    return dir;
}

// A sample as text, by reader (in the order of Topics::all()).
std::string describe(void const* sample, std::size_t reader) {
    // Streaming a null char pointer is undefined, so a missing string is turned into visible text
    // that fails the comparison.
    auto const str = [](char const* s) { return s ? s : "(null)"; };
    // An 8-bit integer streamed directly prints as a character: 80 would appear as "P". Widening
    // it first prints the number.
    auto const num = [](auto v) { return static_cast<unsigned long>(v); };
    std::ostringstream out;
    switch (reader) {
        case 0:
            out << "dir " << str(static_cast<invpeers_PcieSwitchDir const*>(sample)->name);
            break;
        case 1: {
            auto const& s = *static_cast<invpeers_PcieSwitch const*>(sample);
            out << "switch " << str(s.owner) << " " << str(s.name) << " id " << num(s.deviceId)
                << " slot " << s.slotId << " managed " << s.managed << " " << str(s.slotKind)
                << " '" << str(s.description) << "' uNum " << s.uNum << " timeout " << s.busTimeout
                << " bus '" << str(s.upstreamBus) << "' ports";
            for (std::uint32_t i = 0; i < s.unusedPort._length; ++i) {
                out << " " << num(s.unusedPort._buffer[i].port) << ":"
                    << num(s.unusedPort._buffer[i].value);
            }
            break;
        }
        case 2: {
            auto const& p = *static_cast<invpeers_GpioPin const*>(sample);
            out << "pin " << str(p.owner) << " " << num(p.id) << " " << str(p.pinName) << " "
                << num(p.count) << " " << p.activeType << " " << p.direction;
            break;
        }
        case 3: {
            auto const& b = *static_cast<invpeers_PciBridge const*>(sample);
            out << "bridge " << str(b.owner) << " " << str(b.name) << " " << num(b.bus) << " "
                << num(b.secondaryBus);
            break;
        }
        case 4: {
            auto const& d = *static_cast<invpeers_NonTransparentDevice const*>(sample);
            out << "device " << str(d.owner) << " " << str(d.name) << " " << num(d.window) << " "
                << num(d.bar) << " type " << d.type;
            for (std::uint32_t i = 0; i < d.commandSequence._length; ++i) {
                auto const& c = d.commandSequence._buffer[i];
                out << " {" << c.id << " " << c.address << " " << c.regValue << " " << c.delay
                    << "}";
            }
            break;
        }
        default: out << "sample of reader " << reader;
    }
    return out.str();
}

// Publishes the whole tree before the reader exists, then compares what arrives, as text. The
// publisher and its writers are declared first and so outlive the subscriber, which keeps the
// samples available to it.
TEST(DdsTree, ALateJoinerReceivesEveryEntityWithItsAttributes) {
    auto const dir = smallTree();
    ddsp::Participant publisher(ddsp::thisRun());
    ddsp::Writers writers(publisher);
    std::size_t const written = writers.writeTree(*dir);
    ASSERT_EQ(written, 6u) << "the directory, two switches, a pin, a bridge, a device";

    // Created only after writeTree has returned; moving this up would no longer test late joining.
    ddsp::Participant subscriber(ddsp::thisRun());
    std::multimap<std::string, std::string> got;
    ddsp::readUntil(ddsp::readers(subscriber), ddsp::Consume::read, DDS_SECS(30),
                    [&](void const* sample, dds_sample_info_t const&, std::size_t reader) {
                        std::string const text = describe(sample, reader);
                        // The key is the first word of the text, such as "pin" or "switch", so
                        // samples of different readers may arrive in any order.
                        got.emplace(text.substr(0, text.find(' ')), text);
                        // Duplicates count too, because a multimap keeps them: a sample delivered
                        // twice would displace another and fail the comparison.
                        return got.size() == written;
                    });
    // Numbers are decimal and enums are their integer values: 0x50 becomes 80. The double space in
    // the sw1 line is its empty slot kind. Entries with the same key compare in insertion order,
    // so sw0 must be received before sw1.
    std::multimap<std::string, std::string> const expected{
        {"dir", "dir switches"},
        {"switch",
         "switch /switches sw0 id 80 slot 3 managed 1 x16 'top' uNum 9 timeout 2 bus '' "
         "ports 0:5 3:1"},
        {"switch", "switch /switches sw1 id 81 slot 4 managed 0  '' uNum 0 timeout 0 bus '' ports"},
        {"pin", "pin /switches/sw0 4 PERST# 2 1 2"},
        {"bridge", "bridge /switches/sw0 usp 1 2"},
        {"device", "device /switches/sw0 nt0 6 7 type 1 {1 4096 3735928559 10}"},
    };
    EXPECT_EQ(got, expected);
}

}  // namespace
