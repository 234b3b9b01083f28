// Model-based random test of replication: commands over a source tree (every
// mutator of every type, delete-alls, re-adds with other constructor
// arguments), output capacity changes down to 0, records cut mid-way (the
// mirror's reader sees only part of what has been written, a frame in pieces,
// while the source goes on), reconnects with a full re-send, flushes. After
// the last command the output is opened, everything is delivered, and the
// mirror must equal the source.
//
// The default suite runs a short run; the long run is the test labelled
// "long" (INVPCIESWITCH_MODEL_CASES and INVPCIESWITCH_MODEL_STEPS set its size).
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <cstdlib>
#include <string>

#include "replication/Agents.h"
#include "tools/Replica.h"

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

// One step against the source, drawn from a small space of names and keys so
// that steps meet: re-adds, removals of what exists, changes of one element.
void step(PcieInventory::Replica& r, PcieSwitchDir& dir,
          Inventory::StandalonePciBridgeDir& bridges) {
    int const kind = *rc::gen::inRange(0, 26);
    int const a = *rc::gen::inRange(0, 4);
    int const b = *rc::gen::inRange(0, 4);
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
            auto const capacity = *rc::gen::element<std::uint64_t>(0, 0, 40, 200, 1000, 100000);
            RC_LOG() << "  capacity " << capacity << "\n";
            r.capacityIs(capacity);
            return;
        }
        case 4: {
            int const rounds = *rc::gen::inRange(1, 4);
            RC_LOG() << "  rounds " << rounds << "\n";
            r.pump(rounds);
            return;
        }
        case 5:
            if (b == 0)
                r.reconnect();
            return;
        case 24: {
            // The reader is held to part of what waits, most likely inside a frame.
            Zel::MemoryPipe& ab = *r.connection().ab;
            auto const readable = *rc::gen::inRange<std::uint64_t>(0, ab.used() + 1);
            RC_LOG() << "  readable " << readable << " of " << ab.used() << "\n";
            ab.readableIs(readable);
            return;
        }
        case 25: {
            // More of it arrives, or all of it.
            Zel::MemoryPipe& ab = *r.connection().ab;
            auto const more = *rc::gen::element<std::uint64_t>(1, 3, 17, 200, 0);
            RC_LOG() << "  more " << more << "\n";
            if (more == 0 || ab.readable() == Zel::Connection::Out::kUnbounded)
                ab.readableIs(Zel::Connection::Out::kUnbounded);
            else
                ab.readableIs(ab.readable() + more);
            return;
        }
        case 6: bridges.standalonePciBridgeIs(nameOf(a), b); return;
        case 7: bridges.standalonePciBridgeDel(nameOf(a)); return;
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
        case 19: sw->bridgeDel(nameOf(b)); return;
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
        default: return;
    }
}

bool mirrorsAfterRandomSteps(int steps) {
    PcieInventory::Replica r;
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    auto bridges = Inventory::standalonePciBridgeDirFactory("bridges");
    r.publish(dir);
    r.publish(bridges);
    int const n = *rc::gen::inRange(0, steps);
    for (int i = 0; i < n; ++i)
        step(r, *dir, *bridges);
    r.capacityIs(Zel::Connection::Out::kUnbounded);
    r.connection().ab->readableIs(Zel::Connection::Out::kUnbounded);
    RC_ASSERT(r.pump());
    RC_ASSERT(r.mirrorJson() == r.sourceJson());
    return true;
}

TEST(ReplicationModel, TheMirrorEndsEqualToTheSource) {
    rc::detail::TestParams params;
    params.maxSuccess = envInt("INVPCIESWITCH_MODEL_CASES", 150);
    params.maxSize = 100;
    int const steps = envInt("INVPCIESWITCH_MODEL_STEPS", 60);
    rc::detail::TestMetadata metadata;
    metadata.id = "ReplicationModel";
    auto const result =
        rc::detail::checkTestable([&] { return mirrorsAfterRandomSteps(steps); }, metadata, params);
    rc::detail::printResultMessage(result, std::cerr);
    EXPECT_TRUE(result.template is<rc::detail::SuccessResult>());
}

}  // namespace
