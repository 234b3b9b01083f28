// Bringing a served tree to equal a fresh one: the JSON forms are equal after
// it, only what differs is touched (an equal tree sends no record), and a
// mirror joined to the served tree ends equal to the fresh one, removals
// included.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "runtime/EntityRef.h"
#include "support/GeneratedInventory.h"
#include "tools/InventoryJson.h"
#include "tools/Replica.h"
#include "tools/TreeSync.h"

namespace {

using json = nlohmann::ordered_json;
using PcieInventory::Replica;
using Zel::GenericIf;
using Zel::Ptr;

// The path comes from the build as a macro. A file that can't be opened gives an empty string
// here, and the failure shows later, when the text is parsed.
std::string exampleText() {
    std::ifstream in(INVPCIESWITCH_EXAMPLE);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The generic interface hands out a const void pointer for the type it is asked for. The
// static_cast is right only because that type is Zel::Entity itself, so both have to be changed
// together.
Zel::Entity* entityOf(GenericIf const& g) {
    return static_cast<Zel::Entity*>(const_cast<void*>(g.voidPtrIs(Zel::Entity::_fwkType())));
}

std::string jsonOf(std::vector<Ptr<GenericIf>> const& roots) {
    std::ostringstream out;
    PcieInventory::writeInventoryJson(roots, out);
    return out.str();
}

// A served tree and a fresh one loaded after it, with the served roots
// mounted again, as the publisher does on a reload.
struct Trees {
    // Members are initialised in the order declared here, so served is loaded before fresh.
    // Swapping these two lines would swap the loads.
    std::vector<Ptr<GenericIf>> served;
    std::vector<Ptr<GenericIf>> fresh;
    Trees(std::string const& before, std::string const& after)
        : served(PcieInventory::loadInventory(before)), fresh(PcieInventory::loadInventory(after)) {
        // This has to come after both loads: the fresh tree's roots bear the same names, and the
        // served ones are to be the mounted ones when the walk starts.
        for (auto const& g : served)
            Zel::rootIs(Ptr<Zel::Entity>(entityOf(*g)));
    }
};

// Edits of the example inventory (a list of a switch directory and a bridge
// directory), each of a kind the walk treats on its own.
struct Edit {
    // Shown by SCOPED_TRACE, so a failure names the edit it came from.
    char const* what;
    std::function<void(json&)> apply;
};

// The index has to name a switch that is there: on an array, the non-const operator[] would fill
// up with nulls instead of failing.
json& sw(json& doc, std::size_t i) {
    return doc[0]["pcieSwitch"][i];
}

// Built once, at the first call. The edits don't build on one another, since the test applies each
// to a newly parsed document.
std::vector<Edit> const& edits() {
    static std::vector<Edit> const list{
        {"scalars", [](json& d) { sw(d, 0)["managed"] = false, sw(d, 0)["slotKind"] = "x4"; }},
        {"a pin removed", [](json& d) { sw(d, 0)["pin"].erase(1); }},
        {"a pin made again with another count", [](json& d) { sw(d, 0)["pin"][0]["count"] = 7; }},
        {"a switch made again with another device id",
         [](json& d) { sw(d, 1)["deviceId"] = "0x61"; }},
        {"a switch removed", [](json& d) { d[0]["pcieSwitch"].erase(1); }},
        {"a switch added with children",
         [](json& d) {
             // The braces decide the JSON kind: a list of pairs that start with a string becomes
             // an object. So "bridge" is an array of one object, while "unusedPort" is an object
             // with the single key "4".
             d[0]["pcieSwitch"].push_back({{"name", "new"},
                                           {"deviceId", "0x70"},
                                           {"slotId", 9},
                                           {"bridge", {{{"name", "usp"}, {"secondaryBus", 5}}}},
                                           {"unusedPort", {{"4", 2}}}});
         }},
        {"map entries changed and removed",
         [](json& d) {
             // One entry goes and another is set in the same map, so a single walk has to both
             // delete and assign. The example's first switch needs at least one port for begin()
             // to be erasable.
             json& ports = sw(d, 0)["unusedPort"];
             ports.erase(ports.begin());
             ports["200"] = 3;
         }},
        // An absent key reads as the default value: an entry added with
        // that value is still an addition.
        {"a map entry added with the default value",
         [](json& d) { sw(d, 0)["unusedPort"]["9"] = 0; }},
        {"a command added with the default value",
         [](json& d) {
             sw(d, 0)["nonTransparentDevice"][0]["commandSequence"].push_back(
                 {{"id", 0}, {"address", 0}, {"regValue", 0}, {"delay", 0}});
         }},
        {"commands changed and removed",
         [](json& d) {
             // The example needs at least two commands here: the first is changed in place and the
             // second erased.
             json& cmds = sw(d, 0)["nonTransparentDevice"][0]["commandSequence"];
             cmds[0]["regValue"] = 1;
             cmds.erase(1);
         }},
        {"a reference moved and one cleared",
         [](json& d) {
             // nt points into the array that grows below, and push_back may move its elements.
             // Anything written through nt has to come before that.
             json& nt = sw(d, 0)["nonTransparentDevice"][0];
             nt["pciComponent"] = "/switches/sw0/bridge/usp";
             sw(d, 0)["nonTransparentDevice"].push_back(
                 {{"name", "nt9"}, {"window", 3}, {"bar", 4}, {"pciComponent", "/bridges/riser0"}});
         }},
        {"a reference to the same name under another switch",
         [](json& d) {
             // The bridge is added so that the path below has a target. Only the switch part of
             // the path tells it from the dsp1 of the other switch.
             sw(d, 1)["bridge"].push_back({{"name", "dsp1"}, {"bus", 8}, {"secondaryBus", 10}});
             sw(d, 0)["nonTransparentDevice"][0]["pciComponent"] = "/switches/sw1/bridge/dsp1";
         }},
        {"a bridge directory emptied",
         [](json& d) { d[1]["standalonePciBridge"] = json::array(); }},
    };
    return list;
}

TEST(TreeSync, TheServedTreeEndsEqualToTheFreshOne) {
    std::string const before = exampleText();
    for (Edit const& e : edits()) {
        SCOPED_TRACE(e.what);
        // Parsed anew for each edit, so that no edit sees the one before.
        json doc = json::parse(before);
        e.apply(doc);
        Trees t(before, doc.dump());
        ASSERT_NE(jsonOf(t.served), jsonOf(t.fresh)) << "the edit changes something";
        // The walk changes its first argument in place and takes the second as the goal. The
        // counts it returns are what the checks below use to tell work from no work.
        PcieInventory::SyncCounts const n = PcieInventory::syncTrees(t.served, t.fresh);
        EXPECT_GT(n.total(), 0u);
        EXPECT_EQ(jsonOf(t.served), jsonOf(t.fresh));
        // A second walk finds nothing left to do.
        EXPECT_EQ(PcieInventory::syncTrees(t.served, t.fresh).total(), 0u);
    }
}

TEST(TreeSync, AMirrorGetsOnlyTheDifferenceAndEndsEqual) {
    std::string const before = testing_support::generatedInventory({40, 4, 3, 3, 3}).dump();
    json doc = json::parse(before);
    // Erasing index 5 moves only the switches behind it, so the edits of 0 to 3 below still meet
    // the switches they name.
    doc["pcieSwitch"].erase(5);                           // removed
    doc["pcieSwitch"][0]["deviceId"] = "0x7f";            // made again
    doc["pcieSwitch"][1]["pin"].erase(0);                 // a child removed
    doc["pcieSwitch"][2]["unusedPort"] = json::object();  // a map emptied
    // Flipped rather than set, so that it differs whatever value was generated.
    doc["pcieSwitch"][3]["managed"] = !doc["pcieSwitch"][3]["managed"].get<bool>();

    Trees same(before, before);
    Replica r;
    for (auto const& g : same.served)
        r.publish(Ptr<Zel::Entity>(entityOf(*g)));
    ASSERT_TRUE(r.pump());
    ASSERT_EQ(r.mirrorJson(), r.sourceJson());
    // The first copy has been counted by now. Both later checks measure from this number.
    std::uint64_t const records = r.mirror().recordsDispatched();
    EXPECT_EQ(PcieInventory::syncTrees(same.served, same.fresh).total(), 0u);
    ASSERT_TRUE(r.pump());
    EXPECT_EQ(r.mirror().recordsDispatched(), records) << "an equal tree sends no record";

    auto fresh = PcieInventory::loadInventory(doc.dump());
    // Loading the edited inventory brought in roots of the same names, so the served ones are
    // mounted again before the walk, as Trees does.
    for (auto const& g : same.served)
        Zel::rootIs(Ptr<Zel::Entity>(entityOf(*g)));
    PcieInventory::syncTrees(same.served, fresh);
    ASSERT_TRUE(r.pump());
    // Compared with the fresh tree and not with the source, so this fails if either the walk or
    // the mirroring loses something.
    EXPECT_EQ(r.mirrorJson(), jsonOf(fresh));
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(r.mirrorErrors().empty()) << r.mirrorErrors().front();
    std::uint64_t const sent = r.mirror().recordsDispatched() - records;
    EXPECT_LT(sent, 100u) << "the difference, not the tree, travels";
}

TEST(TreeSync, OtherRootsAreRefusedAndChangeNothing) {
    std::string const before = exampleText();
    json doc = json::parse(before);
    // The three changes are a root missing, a root renamed, and the same roots in another order.
    for (auto const& change : std::vector<std::function<void(json&)>>{
             [](json& d) { d.erase(1); }, [](json& d) { d[1]["name"] = "others"; },
             [](json& d) { std::swap(d[0], d[1]); }}) {
        json edited = doc;
        // Made before the roots are changed, while index 0 is still the switch directory. It gives
        // the walk a real difference, so a walk that began before checking the roots would show in
        // the last comparison.
        edited[0]["pcieSwitch"][0]["managed"] = false;
        change(edited);
        Trees t(before, edited.dump());
        std::string const served = jsonOf(t.served);
        EXPECT_THROW(PcieInventory::syncTrees(t.served, t.fresh), PcieInventory::RootsDiffer);
        EXPECT_EQ(jsonOf(t.served), served);
    }
}

}  // namespace
