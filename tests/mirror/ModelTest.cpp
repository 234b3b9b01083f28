// Model-based random test of replication: commands over a source tree (every
// mutator of every type, delete-alls, re-adds with other constructor
// arguments), output capacity changes down to 0, records cut mid-way (the
// mirror's reader sees only part of what has been written, a frame in pieces,
// while the source goes on), references that overtake the records of their
// targets, reconnects with a full re-send, flushes. After the last command the
// output is opened, everything is delivered, and the mirror must equal the
// source; and the mirror's watch lines, replayed over its first copy, must
// give its last. The same steps run against two mirrors served by one
// fan-out, the first of them cut down (to 0) and reconnected at random, the
// second always open: both end equal to the source.
//
// The default suite runs a short run (500 cases of up to 100 steps); the long
// run is the test labelled "long" (INVPCIESWITCH_MODEL_CASES and
// INVPCIESWITCH_MODEL_STEPS set its size). Each run draws a new seed; a failure
// prints the RC_PARAMS that reproduce it.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "mirror/FanOutReplicas.h"
#include "replication/Agents.h"
#include "runtime/attrlog/Decoder.h"
#include "support/WatchReplay.h"
#include "tools/Replica.h"
#include "tools/Watch.h"

namespace {

using Hardware::SmbusDeviceId;
using Inventory::GpioPinId;
using Inventory::NonTransparentCommand;
using Inventory::PcieSwitch;
using Inventory::PcieSwitchDir;
using AT = Inventory::GpioPin::ActiveType;
using Dir = Inventory::GpioPin::Direction;

int envInt(char const* name, int fallback) {
    char const* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

std::string nameOf(int n) {
    return "n" + std::to_string(n);
}

// Draws uniformly whatever the size of the case (RapidCheck scales a range by
// it, which would make the later kinds of step rare): the size sets only how
// many steps a case has.
template <class T>
T pick(T lo, T hi) {
    return *rc::gen::resize(rc::kNominalSize, rc::gen::inRange<T>(lo, hi));
}
template <class T>
T pickOf(std::initializer_list<T> values) {
    return values.begin()[pick<std::size_t>(0, values.size())];
}

// A sender may write a reference before the record that announces its target;
// the mirror keeps it until the target arrives. The sender here never does,
// so this step makes it happen: of the records waiting for the mirror, a
// reference is moved to just before the instantiating record of its target,
// when nothing between them could tell the two orders apart (no other record
// of the same attribute, no removal of a child, no marker, no announcement of
// the reference's own entity). Returns whether it moved one.
template <class R>
bool referenceOvertakes(R& r) {
    using Zel::NboAttrLog::DecodedRecord;
    Zel::MemoryPipe& ab = *r.connection().ab;
    auto log = Zel::NboAttrLog::decodeRecords(ab.bytes());
    auto& recs = log.records;
    auto childId = [](DecodedRecord const& d) -> std::uint64_t {
        if (d.header.opcode != Zel::NboAttrLog::kOpInstantiate || d.payloadLength < 8)
            return 0;
        auto const p = d.payload();
        std::uint64_t v = 0;
        for (std::size_t k = p.size() - 8; k < p.size(); ++k)
            v = v << 8 | p[k];
        return v;
    };
    for (std::size_t j = 0; j < recs.size(); ++j) {
        DecodedRecord const& ref = recs[j];
        if (!ref.error.empty() || ref.header.opcode != 0 || ref.payloadLength != 8 ||
            (ref.header.attrId != 260 && ref.header.attrId != 261))
            continue;
        auto const p = ref.payload();
        std::uint64_t target = 0;
        for (auto byte : p)
            target = target << 8 | byte;
        if (target == 0)
            continue;
        for (std::size_t i = j; i-- > 0;) {
            DecodedRecord const& d = recs[i];
            bool const removesAChild = d.header.attrId == -258 || d.header.attrId == -514 ||
                                       d.header.attrId == -515 || d.header.attrId == -521;
            if (!d.error.empty() || removesAChild ||
                d.header.opcode == Zel::NboAttrLog::kOpTransaction ||
                d.header.entityId == Zel::EntityId::connection() ||
                childId(d) == ref.header.entityId.value() ||
                (d.header.entityId == ref.header.entityId && d.header.attrId == ref.header.attrId))
                break;
            if (childId(d) != target)
                continue;
            DecodedRecord moved = ref;
            recs.erase(recs.begin() + static_cast<std::ptrdiff_t>(j));
            recs.insert(recs.begin() + static_cast<std::ptrdiff_t>(i), std::move(moved));
            std::vector<std::uint8_t> bytes;
            for (auto const& rec : recs)
                bytes.insert(bytes.end(), rec.frame.begin(), rec.frame.end());
            std::uint64_t const capacity = ab.capacity();
            ab.capacityIs(0);  // nothing new is written while the bytes are replaced
            ab.clear();
            ab.bytesAppend(bytes);
            ab.capacityIs(capacity);
            return true;
        }
    }
    return false;
}

// A reference to an entity outside the replicated trees cannot be mirrored:
// before a bridge goes, the devices that refer to it let go of it, as an
// application that removes it must.
void forget(PcieSwitchDir& dir, Inventory::PciComponent const* gone) {
    if (!gone)
        return;
    for (auto sw = dir.pcieSwitchIteratorConst(); sw; sw.advance()) {
        for (auto nt = sw->nonTransparentDeviceIteratorConst(); nt; nt.advance()) {
            if (nt->pciComponent().ptr() == gone)
                nt->pciComponentIs(nullptr);
        }
    }
}

// A value of an attribute's type drawn from b: 0 and 1 name an enumerator of
// every enumeration of the model; strings are long enough, at the larger b,
// to go out in pieces through a small output.
template <class T>
T valueOf(int b) {
    if constexpr (std::is_same_v<T, bool>)
        return b % 2;
    else if constexpr (std::is_enum_v<T>)
        return static_cast<T>(b % 2);
    else
        return static_cast<T>(b);
}

// Every scalar and string mutator of a type, inherited ones included, from the
// type's attribute list: a new attribute in a list is a new step here.
template <class E>
using Setters = std::vector<void (*)(E&, int)>;

#define ZEL_ATTR_SCALAR(name, Name, id, Value) \
    [](Entity& e, int b) { e.name##Is(valueOf<Value>(b)); },
#define ZEL_ATTR_STRING(name, Name, id) \
    [](Entity& e, int b) { e.name##Is(std::string(static_cast<std::size_t>(b) * 173, 's')); },
#include "runtime/AttrListBegin.h"
template <class Entity>
Setters<Entity> const& settersOf();
template <>
Setters<PcieSwitch> const& settersOf() {
    using Entity = PcieSwitch;
    static Setters<Entity> const all = {INVENTORY_PCIE_SWITCH_ALL_ATTRS};
    return all;
}
template <>
Setters<Inventory::NonTransparentDevice> const& settersOf() {
    using Entity = Inventory::NonTransparentDevice;
    static Setters<Entity> const all = {INVENTORY_NON_TRANSPARENT_DEVICE_ATTRS};
    return all;
}
template <>
Setters<Inventory::PciBridge> const& settersOf() {
    using Entity = Inventory::PciBridge;
    static Setters<Entity> const all = {INVENTORY_PCI_BRIDGE_ALL_ATTRS};
    return all;
}
template <>
Setters<Inventory::StandalonePciBridge> const& settersOf() {
    using Entity = Inventory::StandalonePciBridge;
    static Setters<Entity> const all = {INVENTORY_STANDALONE_PCI_BRIDGE_ALL_ATTRS};
    return all;
}
#include "runtime/AttrListEnd.h"

// The string mutators of a switch alone: a string of b * 173 bytes.
#define ZEL_ATTR_STRING(name, Name, id) \
    [](PcieSwitch& e, int b) { e.name##Is(std::string(static_cast<std::size_t>(b) * 173, 't')); },
#include "runtime/AttrListBegin.h"
Setters<PcieSwitch> const& switchStrings() {
    static Setters<PcieSwitch> const all = {INVENTORY_PCIE_SWITCH_ALL_ATTRS};
    return all;
}
#include "runtime/AttrListEnd.h"

template <class E>
void setAny(E* e, int b) {
    if (!e)
        return;
    auto const& all = settersOf<E>();
    std::size_t const i = pick<std::size_t>(0, all.size());
    RC_LOG() << "  attribute " << i << " of " << all.size() << "\n";
    all[i](*e, b);
}

// One step against the source, drawn from a small space of names and keys so
// that steps meet: re-adds, removals of what exists, changes of one element.
template <class R>
void step(R& r, PcieSwitchDir& dir, Inventory::StandalonePciBridgeDir& bridges) {
    int const kind = pick(0, 33);
    int const a = pick(0, 4);
    int const b = pick(0, 4);
    RC_LOG() << "step " << kind << " " << a << " " << b << "\n";
    auto sw = dir.pcieSwitch(nameOf(a));
    switch (kind) {
        case 0:
            // A re-add with other constructor arguments replaces the switch.
            if (sw && sw->deviceId() != SmbusDeviceId(0x40 + b % 2))
                dir.pcieSwitchDel(nameOf(a));
            dir.pcieSwitchIs(nameOf(a), SmbusDeviceId(0x40 + b % 2), 1);
            return;
        case 1: dir.pcieSwitchDel(nameOf(a)); return;
        case 2:
            if (b == 0)
                dir.pcieSwitchDelAll();
            return;
        case 3: {
            auto const capacity = pickOf<std::uint64_t>({0, 0, 40, 200, 300, 1000, 100000});
            RC_LOG() << "  capacity " << capacity << "\n";
            r.capacityIs(capacity);
            return;
        }
        case 4: {
            int const rounds = pick(1, 4);
            RC_LOG() << "  rounds " << rounds << "\n";
            if (referenceOvertakes(r))
                RC_LOG() << "  a reference overtakes its target\n";
            r.pump(rounds);
            return;
        }
        case 5:
            if (b < 2)
                r.reconnect();
            return;
        case 24: {
            // The reader is held to part of what waits, most likely inside a frame.
            Zel::MemoryPipe& ab = *r.connection().ab;
            auto const readable = pick<std::uint64_t>(0, ab.used() + 1);
            RC_LOG() << "  readable " << readable << " of " << ab.used() << "\n";
            ab.readableIs(readable);
            return;
        }
        case 25: {
            // More of it arrives, or all of it.
            Zel::MemoryPipe& ab = *r.connection().ab;
            auto const more = pickOf<std::uint64_t>({1, 3, 17, 200, 0});
            RC_LOG() << "  more " << more << "\n";
            if (more == 0 || ab.readable() == Zel::Connection::Out::kUnbounded)
                ab.readableIs(Zel::Connection::Out::kUnbounded);
            else
                ab.readableIs(ab.readable() + more);
            return;
        }
        case 27:
            if (referenceOvertakes(r))
                RC_LOG() << "  a reference overtakes its target\n";
            return;
        case 6: bridges.standalonePciBridgeIs(nameOf(a), b); return;
        case 7:
            forget(dir, bridges.standalonePciBridge(nameOf(a)).ptr());
            bridges.standalonePciBridgeDel(nameOf(a));
            return;
        case 28: setAny(bridges.standalonePciBridge(nameOf(a)).ptr(), b); return;
        default: break;
    }
    if (!sw)
        return;
    switch (kind) {
        case 8: sw->managedIs(b % 2); return;
        case 9: sw->biosConfigIs(b % 2); return;
        case 10: sw->slotKindIs(std::string(static_cast<std::size_t>(b) * 37, 'x')); return;
        case 11: sw->upstreamBridgeIs(nameOf(b)); return;
        case 12: sw->descriptionIs(std::string(static_cast<std::size_t>(b) * 301, 'd')); return;
        case 13: sw->busTimeoutIs(static_cast<Hardware::SmbusTimeout>(b % 4)); return;
        case 14: {
            GpioPinId const id(static_cast<std::uint8_t>(b));
            AT const active = a % 2 ? AT::activeLow : AT::activeHigh;
            if (auto pin = sw->pin(id); pin && pin->activeType() != active)
                sw->pinDel(id);
            sw->pinIs(nameOf(b % 2), id, 1, active, Dir::output);
            return;
        }
        case 15: sw->pinDel(GpioPinId(static_cast<std::uint8_t>(b))); return;
        case 16:
            sw->unusedPortIs(static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(a));
            return;
        case 17: sw->unusedPortDel(static_cast<std::uint8_t>(b)); return;
        case 18: sw->bridgeIs(nameOf(b))->secondaryBusIs(static_cast<std::uint8_t>(a)); return;
        case 19:
            forget(dir, sw->bridge(nameOf(b)).ptr());
            sw->bridgeDel(nameOf(b));
            return;
        case 20:
            if (auto nt = sw->nonTransparentDevice(nameOf(b)); nt && nt->window() != a % 2)
                sw->nonTransparentDeviceDel(nameOf(b));
            sw->nonTransparentDeviceIs(nameOf(b), static_cast<std::uint8_t>(a % 2), 1);
            return;
        case 21: sw->nonTransparentDeviceDel(nameOf(b)); return;
        case 22:
            if (auto nt = sw->nonTransparentDevice(nameOf(b)))
                nt->commandSequenceIs(NonTransparentCommand(static_cast<std::uint32_t>(a), 1,
                                                            static_cast<std::uint32_t>(b), 2));
            return;
        case 23:
            if (auto nt = sw->nonTransparentDevice(nameOf(b))) {
                if (a == 0)
                    nt->commandSequenceDelAll();
                else
                    nt->pciComponentIs(sw->bridge(nameOf(a)));
            }
            return;
        case 32: {
            // Two long strings of one switch at once, each in several pieces
            // at a small capacity, in either flush order.
            auto const& all = switchStrings();
            std::size_t const first = pick<std::size_t>(0, all.size());
            std::size_t const second = pick<std::size_t>(0, all.size());
            auto const capacity = pickOf<std::uint64_t>({200, 300, 1000});
            RC_LOG() << "  long strings, attributes " << first << " and " << second << ", capacity "
                     << capacity << "\n";
            r.capacityIs(capacity);
            r.pump(pick(1, 4));
            all[first](*sw, 4 + b);
            r.publisher().flowOutsRun();
            all[second](*sw, 40 + 60 * b);
            return;
        }
        case 29: setAny(sw.ptr(), b); return;
        case 30: setAny(sw->nonTransparentDevice(nameOf(b)).ptr(), a); return;
        case 31: setAny(sw->bridge(nameOf(b)).ptr(), a); return;
        case 26:
            // A reference to a bridge made for it, of this switch or of the
            // other root, so that the two records travel together.
            if (auto nt = sw->nonTransparentDevice(nameOf(b))
                              ? sw->nonTransparentDevice(nameOf(b))
                              : sw->nonTransparentDeviceIs(nameOf(b), 0, 1)) {
                if (a % 2)
                    nt->pciComponentIs(bridges.standalonePciBridgeIs(nameOf(a), 0));
                else
                    nt->pciComponentIs(sw->bridgeIs(nameOf(a)));
            }
            return;
        default: return;
    }
}

bool mirrorsAfterRandomSteps(int steps) {
    PcieInventory::Replica r;
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    auto bridges = Inventory::standalonePciBridgeDirFactory("bridges");
    r.publish(dir);
    r.publish(bridges);
    RC_ASSERT(r.pump());
    // From the first copy on, the mirror's watch lines, as `mirror --watch`
    // writes them from the notifications of its tree.
    std::string const first = r.mirrorJson();
    std::ostringstream watched;
    PcieInventory::WatchLines lines(watched, r.heldRoots());
    r.mirrorDemuxerHook([&](Zel::NboAttrLog::Demuxer& d) {
        d.changeHandlerIs([&](Zel::Entity& e, Zel::AttributeId id, void const* key) {
            lines.change(e, id, key);
        });
    });
    int const n = *rc::gen::inRange(0, steps);
    for (int i = 0; i < n; ++i)
        step(r, *dir, *bridges);
    r.capacityIs(Zel::Connection::Out::kUnbounded);
    r.connection().ab->readableIs(Zel::Connection::Out::kUnbounded);
    RC_ASSERT(r.pump());
    RC_ASSERT(r.mirrorJson() == r.sourceJson());
    // Replayed over the first copy, the lines give the last.
    using testing_support::WatchJson;
    WatchJson replayed = WatchJson::parse(first);
    std::istringstream in(watched.str());
    std::uint64_t seq = 0;
    for (std::string line; std::getline(in, line);) {
        WatchJson const change = WatchJson::parse(line);
        RC_ASSERT(change["seq"].get<std::uint64_t>() == ++seq);
        testing_support::replayWatchLine(replayed, change);
    }
    RC_ASSERT(testing_support::canonical(replayed) ==
              testing_support::canonical(WatchJson::parse(r.mirrorJson())));
    return true;
}

bool fanOutMirrorsAfterRandomSteps(int steps) {
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    auto bridges = Inventory::standalonePciBridgeDirFactory("bridges");
    // A small log, so that the first mirror often falls behind and is sent
    // everything again.
    testing_support::FanOutReplicas r({dir, bridges}, 2, {4096, 8192, 1024});
    RC_ASSERT(r.pump());
    int const n = *rc::gen::inRange(0, steps);
    for (int i = 0; i < n; ++i)
        step(r, *dir, *bridges);
    r.capacityIs(Zel::Connection::Out::kUnbounded);
    r.connection().ab->readableIs(Zel::Connection::Out::kUnbounded);
    RC_ASSERT(r.pump());
    RC_ASSERT(r.mirrorJson(0) == r.sourceJson());
    RC_ASSERT(r.mirrorJson(1) == r.sourceJson());
    // Both in step at the end; the stream of the one always open was valid
    // throughout, whatever the other did.
    RC_ASSERT(r.fanOut().phase(r.connection().a.out.ptr()) ==
              Zel::NboAttrLog::FanOut::Phase::inStep);
    RC_ASSERT(r.errors(1).empty());
    return true;
}

rc::detail::TestParams modelParams() {
    // The suite's parameters carry the seed (a new one each run, or the one
    // RC_PARAMS gives); the size of the run is this test's.
    rc::detail::TestParams params = rc::detail::configuration().testParams;
    params.maxSuccess = envInt("INVPCIESWITCH_MODEL_CASES", 500);
    params.maxSize = 100;
    return params;
}

TEST(ReplicationModel, TwoMirrorsOfOneFanOutEndEqualToTheSource) {
    int const steps = envInt("INVPCIESWITCH_MODEL_STEPS", 100);
    rc::detail::TestMetadata metadata;
    metadata.id = "ReplicationModel.FanOut";
    auto const result = rc::detail::checkTestable(
        [&] { return fanOutMirrorsAfterRandomSteps(steps); }, metadata, modelParams());
    rc::detail::printResultMessage(result, std::cerr);
    EXPECT_TRUE(result.template is<rc::detail::SuccessResult>());
}

TEST(ReplicationModel, TheMirrorEndsEqualToTheSource) {
    int const steps = envInt("INVPCIESWITCH_MODEL_STEPS", 100);
    rc::detail::TestMetadata metadata;
    metadata.id = "ReplicationModel";
    auto const result = rc::detail::checkTestable([&] { return mirrorsAfterRandomSteps(steps); },
                                                  metadata, modelParams());
    rc::detail::printResultMessage(result, std::cerr);
    EXPECT_TRUE(result.template is<rc::detail::SuccessResult>());
}

}  // namespace
