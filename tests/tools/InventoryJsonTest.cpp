// Inventories loaded from JSON and printed back, through the generic interface.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "model/PcieSwitchDir.h"
#include "runtime/EntityRef.h"
#include "support/GeneratedInventory.h"
#include "tools/InventoryJson.h"

namespace {

using json = nlohmann::ordered_json;

json example() {
    std::ifstream in(INVPCIESWITCH_EXAMPLE);
    return json::parse(in);
}

TEST(InventoryJson, ExampleRoundTrips) {
    auto first = PcieInventory::inventoryToJson(PcieInventory::loadInventory(example()));
    auto second = PcieInventory::inventoryToJson(PcieInventory::loadInventory(first));
    EXPECT_EQ(first, second);
    ASSERT_TRUE(first.is_array());
    EXPECT_EQ(first[0]["pcieSwitch"].size(), 2u);
    EXPECT_EQ(first[1]["standalonePciBridge"].size(), 2u);
    std::ostringstream tree;
    PcieInventory::printTree(PcieInventory::loadInventory(first), tree);
    EXPECT_NE(tree.str().find("PERST#"), std::string::npos);
    EXPECT_NE(tree.str().find("'id': 3, 'address': 4104"), std::string::npos);
}

TEST(InventoryJson, GeneratedInventoryRoundTrips) {
    json const doc = testing_support::generatedInventory({200, 8, 1, 1, 1});
    auto first = PcieInventory::inventoryToJson(PcieInventory::loadInventory(doc));
    EXPECT_EQ(first["pcieSwitch"].size(), 200u);
    auto second = PcieInventory::inventoryToJson(PcieInventory::loadInventory(first));
    EXPECT_EQ(first, second);
    // What was loaded is what the file said, attribute for attribute.
    json const& sw = first["pcieSwitch"];
    std::size_t found = 0;
    for (auto const& s : sw) {
        if (s["name"] == "sw7") {
            ++found;
            EXPECT_EQ(s["deviceId"], "0x47");
            EXPECT_EQ(s["slotKind"], "x8");
            EXPECT_EQ(s["managed"], false);
            EXPECT_EQ(s["pin"].size(), 8u);
            EXPECT_EQ(s["nonTransparentDevice"][0]["commandSequence"][0]["address"], 7);
        }
    }
    EXPECT_EQ(found, 1u);
}

TEST(InventoryJson, BadFilesNameThePathAndTheReason) {
    auto dir = [](json switches) {
        return json{
            {"type", "Inventory::PcieSwitchDir"}, {"name", "bad"}, {"pcieSwitch", switches}};
    };
    json const sw = {{"name", "sw"}, {"deviceId", "0x50"}, {"slotId", 1}};
    auto with = [&](char const* key, json value) {
        json s = sw;
        s[key] = value;
        return dir({s});
    };
    json const pin = {{"pinName", "P"},
                      {"id", 1},
                      {"count", 1},
                      {"activeType", "activeLow"},
                      {"direction", "input"}};
    auto pinWith = [&](char const* key, json value) {
        json p = pin;
        if (value.is_null()) {
            p.erase(key);
        } else {
            p[key] = value;
        }
        return with("pin", {p});
    };
    struct Case {
        json doc;
        std::string path;
        std::string reason;
    } const cases[] = {
        {json{{"type", "Inventory::Nope"}, {"name", "x"}}, "/type",
         "unknown type 'Inventory::Nope'"},
        {json{{"type", "Inventory::PcieSwitchDir"}}, "/name", "missing name"},
        {with("bogus", 1), "/pcieSwitch/0/bogus", "unknown attribute of Inventory::PcieSwitch"},
        {with("managed", "yes"), "/pcieSwitch/0/managed", "cannot convert 'yes' to bool"},
        {with("slotKind", 3), "/pcieSwitch/0/slotKind", "expected a string"},
        {with("uNum", -1), "/pcieSwitch/0/uNum", "expected a number no less than 0"},
        {with("pin", 3), "/pcieSwitch/0/pin", "expected a list of objects"},
        {pinWith("id", nullptr), "/pcieSwitch/0/pin/0", "missing constructor argument 'id'"},
        {pinWith("id", 300), "/pcieSwitch/0/pin/0/id", "GPIO pin identifier out of range: 300"},
        {pinWith("activeType", "sideways"), "/pcieSwitch/0/pin/0/activeType",
         "cannot convert 'sideways' to Inventory::GpioPin::ActiveType"},
        {dir({sw, json{{"name", "sw"}, {"deviceId", "0x50"}, {"slotId", 2}}}), "/pcieSwitch/1",
         "Reinstantiating the entity with name 'sw' where constructor parameter attribute _slotId "
         "has a different value of 2 than the current value of 1 not allowed"},
        {with("unusedPort", {{"x", 1}}), "/pcieSwitch/0/unusedPort/x", "expecting a number"},
        {with("upstreamBus", "/nowhere"), "/pcieSwitch/0/upstreamBus", "no entity at '/nowhere'"},
    };
    for (auto const& c : cases) {
        try {
            PcieInventory::loadInventory(c.doc);
            ADD_FAILURE() << "loaded: " << c.doc.dump();
        } catch (PcieInventory::LoadError const& e) {
            EXPECT_EQ(e.path(), c.path) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(InventoryJson, ShowPrintsNothingForABadFileAndExitsWithTwo) {
    struct Case {
        std::string text;
        int status;
        std::string err;
    } const cases[] = {
        {"{\"type\": \"Inventory::PcieSwitchDir\", \"name\": \"ok\"}", 0, ""},
        {"{\"type\": ", 2, "malformed JSON"},
        {"{\"type\": \"Inventory::PcieSwitchDir\", \"name\": \"half\", \"pcieSwitch\": "
         "[{\"name\": \"a\", \"deviceId\": \"0x50\", \"slotId\": 1}, {\"name\": \"b\"}]}",
         2, "/pcieSwitch/1: missing constructor argument 'deviceId'"},
    };
    for (auto const& c : cases) {
        std::string const file = ::testing::TempDir() + "inventory.json";
        std::ofstream(file) << c.text;
        std::ostringstream out, err;
        EXPECT_EQ(PcieInventory::show({file, false}, out, err), c.status) << c.text;
        if (c.status == 0) {
            EXPECT_NE(out.str().find("ok  (Inventory::PcieSwitchDir)"), std::string::npos);
        } else {
            EXPECT_TRUE(out.str().empty()) << "nothing half-loaded is printed";
            EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
        }
    }
    std::ostringstream out, err;
    EXPECT_EQ(PcieInventory::show({"/nonexistent/file.json", false}, out, err), 2);
}

// Children of one switch in different collections may share a name (pin 7 is
// named "7"): the text form of a reference must still name exactly one of them.
TEST(EntityReferences, ChildrenOfASwitchWithOneNameHaveTheirOwnPaths) {
    using Inventory::GpioPin;
    struct Case {
        bool pin, bridge, device;
    } const cases[] = {{true, true, false},
                       {true, false, true},
                       {false, true, true},
                       {true, true, true},
                       {false, true, false}};
    for (auto const& c : cases) {
        auto dir = Inventory::pcieSwitchDirFactory("refs");
        Zel::rootIs(dir);
        auto sw = dir->pcieSwitchIs("sw", Hardware::SmbusDeviceId(1), 1);
        std::vector<Zel::Ptr<Zel::Entity>> children;
        if (c.pin) {
            children.push_back(sw->pinIs("P", Inventory::GpioPinId(7), 1,
                                         GpioPin::ActiveType::activeLow,
                                         GpioPin::Direction::input));
        }
        if (c.bridge)
            children.push_back(sw->bridgeIs("7"));
        if (c.device)
            children.push_back(sw->nonTransparentDeviceIs("7", 1, 2));
        std::set<std::string> paths;
        for (auto const& child : children) {
            Zel::String8 const path = Zel::valueToStrepOfRawPtr(child.ptr());
            paths.insert(path.str());
            EXPECT_EQ(Zel::strepToValue<Zel::Ptr<Zel::Entity>>(path), child) << path.str();
        }
        EXPECT_EQ(paths.size(), children.size());
        // A name alone, as older files wrote it, reads when only one child has it.
        if (children.size() == 1) {
            EXPECT_EQ(Zel::strepToValue<Zel::Ptr<Zel::Entity>>("/refs/sw/7"), children[0]);
        } else {
            try {
                Zel::strepToValue<Zel::Ptr<Zel::Entity>>("/refs/sw/7");
                ADD_FAILURE() << "an ambiguous name resolved";
            } catch (Zel::RangeException const& e) {
                EXPECT_NE(std::string(e.what()).find("'/refs/sw/7' is ambiguous"),
                          std::string::npos)
                    << e.what();
            }
        }
        Zel::rootDel("refs");
    }
}

// What show --json writes, show reads back, references to colliding names included.
TEST(EntityReferences, ShowReadsBackWhatItWrites) {
    std::string const text = R"({"type": "Inventory::PcieSwitchDir", "name": "c", "pcieSwitch": [
        {"name": "sw", "deviceId": "0x50", "slotId": 1,
         "pin": [{"pinName": "P", "id": 7, "count": 1, "activeType": "activeLow",
                  "direction": "input"}],
         "bridge": [{"name": "7", "bus": 3}],
         "nonTransparentDevice": [{"name": "7", "window": 1, "bar": 2,
                                   "pciComponent": "/c/sw/bridge/7"}]}]})";
    std::string const file = ::testing::TempDir() + "colliding.json";
    std::ofstream(file) << text;
    std::ostringstream first, err;
    ASSERT_EQ(PcieInventory::show({file, true}, first, err), 0) << err.str();
    std::ofstream(file) << first.str();
    std::ostringstream second;
    ASSERT_EQ(PcieInventory::show({file, true}, second, err), 0) << err.str() << first.str();
    EXPECT_EQ(first.str(), second.str());
    EXPECT_NE(first.str().find("\"pciComponent\": \"/c/sw/bridge/7\""), std::string::npos)
        << first.str();
}

}  // namespace
