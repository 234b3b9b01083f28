// Inventories loaded from JSON and printed back, through the generic interface.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "model/PcieSwitchDir.h"
#include "runtime/EntityRef.h"
#include "support/GeneratedInventory.h"
#include "tools/InventoryJson.h"

namespace {

using json = nlohmann::ordered_json;

using Roots = std::vector<Zel::Ptr<Zel::GenericIf>>;

// Loading has an effect beyond the returned list: each root is also mounted under its name, where
// Zel::root and path lookups find it. Tests in this process share those mounts, so one that
// depends on which root is mounted must clear or keep the names it uses.
Roots load(std::string const& text) {
    return PcieInventory::loadInventory(text);
}

std::string written(Roots const& roots) {
    std::ostringstream out;
    PcieInventory::writeInventoryJson(roots, out);
    return out.str();
}

std::string example() {
    // A file that cannot be opened gives an empty string here with no error of its own; the
    // failure then shows where the text is parsed.
    std::ifstream in(INVPCIESWITCH_EXAMPLE);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The LoadError that loading text raises, as "path: reason"; "" when it loads.
std::string loadError(std::string const& text) {
    try {
        load(text);
    } catch (PcieInventory::LoadError const& e) {
        // The text starts with the path, then ": " and the reason, which the tests below compare
        // either whole, by substring or by cutting at the first ": ".
        return e.what();
    } catch (std::exception const& e) {
        // The prefix keeps another exception from passing for a located error. A test that cuts
        // the text at the first ": " gets "not a LoadError" in place of a path and fails.
        return std::string("not a LoadError: ") + e.what();
    }
    return "";
}

// The void pointer may only be cast to the type that voidPtrIs was asked for, so the argument and
// the cast must change together. The result owns nothing: it is good for comparing identity while
// a Ptr elsewhere keeps the entity alive.
Zel::Entity const* entityOf(Zel::GenericIf const& g) {
    return static_cast<Zel::Entity const*>(g.voidPtrIs(Zel::Entity::_fwkType()));
}

// Stops just before the name's value and leaves the object open. A user adds the quoted name and
// the closing brace: kDir + R"("d"})" is a complete root named d, and further members go between
// the two.
std::string const kDir = R"({"type": "Inventory::PcieSwitchDir", "name": )";

TEST(InventoryJson, ExampleRoundTrips) {
    // The example's own layout and member order are free, so it is written once to get the
    // writer's form. Only that form is expected to survive another load and write unchanged.
    std::string const text = written(load(example()));
    EXPECT_EQ(written(load(text)), text);
    json const first = json::parse(text);
    // An assert, since the lines below index by position. The example holds more than one root,
    // which the writer puts in an array; a single root comes out as a bare object.
    ASSERT_TRUE(first.is_array());
    EXPECT_EQ(first[0]["pcieSwitch"].size(), 2u);
    EXPECT_EQ(first[1]["standalonePciBridge"].size(), 2u);
    // The writer's layout is nlohmann-json's dump(2), with an element's
    // constructor arguments first so that a reader can make it at once.
    EXPECT_EQ(first.dump(2), text);
    // Collects the keys in file order. This works because json is ordered_json here; the default
    // nlohmann type would sort them and hide what the writer did.
    std::vector<std::string> keys;
    for (auto const& [k, v] : first[0]["pcieSwitch"][0].items())
        keys.push_back(k);
    // Guards the keys.begin() + 3 below, which would run past the end of a shorter list.
    ASSERT_GE(keys.size(), 3u);
    // Compared as a set: the three constructor arguments must come before the other members, but
    // their order among themselves is not fixed.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.begin() + 3),
              (std::set<std::string>{"name", "deviceId", "slotId"}));
    // The tree is made from the written text, not from the example file. Two values from deep in
    // the tree stand for the rest, so its layout can change without breaking this test.
    std::ostringstream tree;
    PcieInventory::printTree(load(text), tree);
    EXPECT_NE(tree.str().find("PERST#"), std::string::npos);
    EXPECT_NE(tree.str().find("'id': 3, 'address': 4104"), std::string::npos);
}

TEST(InventoryJson, GeneratedInventoryRoundTrips) {
    std::string const text =
        written(load(testing_support::generatedInventory({200, 8, 1, 1, 1}).dump()));
    json const first = json::parse(text);
    ASSERT_TRUE(first.is_array()) << "one root is written in an array too";
    EXPECT_EQ(first[0]["pcieSwitch"].size(), 200u);
    EXPECT_EQ(written(load(text)), text);
    // What was loaded is what the file said, attribute for attribute.
    json const& sw = first[0]["pcieSwitch"];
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

// The writer gives nlohmann-json's bytes for every kind of value (numbers
// at their limits, bools, enumerations, addresses, references and null,
// maps, value lists, empty collections) and for texts that need escapes, in
// both layouts.
TEST(InventoryJson, TheWriterWritesTheLibrarysBytes) {
    json doc = testing_support::generatedInventory({40, 3, 2, 2, 2});
    std::vector<std::string> const texts{
        "quote \" backslash \\ slash /",
        std::string("controls \b\f\n\r\t \x01\x1f end"),
        "del \x7f and UTF-8 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "",
        std::string(300, 'x') + "\"",
    };
    for (std::size_t i = 0; i < texts.size(); ++i)
        doc["pcieSwitch"][i]["description"] = texts[i];
    doc["pcieSwitch"][5]["slotId"] = 255;
    doc["pcieSwitch"][6]["pin"] = json::array();
    doc["pcieSwitch"][6]["unusedPort"] = json::object();
    doc["pcieSwitch"][7]["nonTransparentDevice"][0]["commandSequence"][0]["regValue"] = 4294967295u;
    doc["pcieSwitch"][8]["upstreamBridge"] = "usp";
    json all = json::parse(example());
    all.insert(all.begin(), doc);
    Roots const roots = load(all.dump());
    std::string const text = written(roots);
    json const back = json::parse(text);
    EXPECT_EQ(back.dump(2), text);
    std::map<std::string, std::string> descriptions;
    for (auto const& sw : back[0]["pcieSwitch"])
        descriptions[sw["name"]] = sw["description"];
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(descriptions["sw" + std::to_string(i)], texts[i]);
    for (auto const& root : roots) {
        std::ostringstream compact;
        PcieInventory::writeEntityJson(*root, nullptr, compact, PcieInventory::JsonLayout::compact);
        EXPECT_EQ(json::parse(compact.str()).dump(), compact.str());
    }
}

// The same document with the members of every object in the opposite order.
json reversed(json const& doc) {
    // Array elements keep their order, as position carries meaning in a list; only the objects
    // inside them are turned round.
    if (doc.is_array()) {
        json out = json::array();
        for (auto const& v : doc)
            out.push_back(reversed(v));
        return out;
    }
    if (!doc.is_object())
        return doc;
    json out = json::object();
    // Members are gathered first and then inserted from the back, which reverses them because
    // ordered_json keeps insertion order. For example {"a": 1, "b": [2, 3]} becomes {"b": [2, 3],
    // "a": 1}.
    std::vector<std::pair<std::string, json>> members;
    for (auto const& [k, v] : doc.items())
        members.emplace_back(k, reversed(v));
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        out[it->first] = it->second;
    return out;
}

// Members that stand before an entity's constructor arguments (a root's type, a
// switch's name) wait for them; the tree is the one the usual order gives.
TEST(InventoryJson, MembersBeforeTheConstructorArgumentsLoadTheSame) {
    std::string const text = written(load(example()));
    json const backwards = reversed(json::parse(text));
    // Shows that the reversal took effect. The writer puts type and name ahead of the collection,
    // so in the reversed root the switches come before the loader knows what kind of root it is
    // reading.
    ASSERT_EQ(backwards[0].begin().key(), "pcieSwitch");
    EXPECT_EQ(written(load(backwards.dump())), text);
    // Errors in held members still name their path.
    EXPECT_EQ(loadError(R"({"pcieSwitch": [{"bogus": 1, "name": "sw", "deviceId": "0x50",
                            "slotId": 1}], "name": "d", "type": "Inventory::PcieSwitchDir"})"),
              "/pcieSwitch/0/bogus: unknown attribute of Inventory::PcieSwitch");
}

// Nesting is bounded: a deep document is refused, not followed down.
TEST(InventoryJson, DeepNestingIsRefused) {
    // The 200000 brackets are never closed, so the text is malformed as well as deep. The depth
    // message can only appear if the limit is applied while reading, before the missing end is
    // noticed.
    std::string const deep = R"({"description": )" + std::string(200000, '[');
    std::string const error = loadError(deep);
    // Only the start of the error is printed on failure, in case it quotes the very long input.
    EXPECT_NE(error.find("nested deeper than 64 levels"), std::string::npos) << error.substr(0, 80);
}

TEST(InventoryJson, BadFilesNameThePathAndTheReason) {
    auto dir = [](json switches) {
        return json{
            {"type", "Inventory::PcieSwitchDir"}, {"name", "bad"}, {"pcieSwitch", switches}};
    };
    json const sw = {{"name", "sw"}, {"deviceId", "0x50"}, {"slotId", 1}};
    // Works on a copy of the valid switch, so a case differs from a loadable file in one member
    // only and the reported path can have no other cause.
    auto with = [&](char const* key, json value) {
        json s = sw;
        s[key] = value;
        // The braces make a one-element array: nlohmann-json turns a list into an object only when
        // its elements are all pairs that begin with a string, and s is an object.
        return dir({s});
    };
    json const pin = {{"pinName", "P"},
                      {"id", 1},
                      {"count", 1},
                      {"activeType", "activeLow"},
                      {"direction", "input"}};
    auto pinWith = [&](char const* key, json value) {
        json p = pin;
        // A null value means "leave this member out", not "write null". pinWith("id", nullptr)
        // thus tests a missing argument, whose path ends at the element, /pcieSwitch/0/pin/0, as
        // there is no member to point to.
        if (value.is_null()) {
            p.erase(key);
        } else {
            p[key] = value;
        }
        return with("pin", {p});
    };
    // The path must match exactly, the reason only as a part of the message. In an unusedPort case
    // the path ends in the key x itself, because the keys of that map are checked as numbers too.
    struct Case {
        json doc;
        std::string path;
        std::string reason;
    } const cases[] = {
        {json{{"type", "Inventory::Nope"}, {"name", "x"}}, "/type",
         "unknown type 'Inventory::Nope'"},
        {json{{"type", "Inventory::PcieSwitchDir"}}, "/name", "missing name"},
        {with("bogus", 1), "/pcieSwitch/0/bogus", "unknown attribute of Inventory::PcieSwitch"},
        {with("managed", "yes"), "/pcieSwitch/0/managed", "expected true or false"},
        {with("slotKind", 3), "/pcieSwitch/0/slotKind", "expected a string"},
        {with("uNum", -1), "/pcieSwitch/0/uNum", "expected an integer from 0 to 65535"},
        {with("pin", 3), "/pcieSwitch/0/pin", "expected a list of objects"},
        {pinWith("id", nullptr), "/pcieSwitch/0/pin/0", "missing constructor argument 'id'"},
        {pinWith("id", 300), "/pcieSwitch/0/pin/0/id", "expected an integer from 0 to 255"},
        {pinWith("activeType", "sideways"), "/pcieSwitch/0/pin/0/activeType",
         "cannot convert 'sideways' to Inventory::GpioPin::ActiveType"},
        // A second element of one key is refused, whatever its other arguments.
        {dir({sw, json{{"name", "sw"}, {"deviceId", "0x50"}, {"slotId", 2}}}), "/pcieSwitch/1/name",
         "duplicate key 'sw' in pcieSwitch"},
        {with("unusedPort", {{"x", 1}}), "/pcieSwitch/0/unusedPort/x",
         "expected an integer from 0 to 255"},
        {with("upstreamBus", "/nowhere"), "/pcieSwitch/0/upstreamBus", "which no file can create"},
        {with("nonTransparentDevice",
              {{{"name", "nt"}, {"window", 1}, {"bar", 2}, {"pciComponent", "/nowhere"}}}),
         "/pcieSwitch/0/nonTransparentDevice/0/pciComponent", "no entity at '/nowhere'"},
    };
    for (auto const& c : cases) {
        try {
            load(c.doc.dump());
            // Reached only when load did not throw. Another kind of exception is not caught below
            // and so fails the test through gtest.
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
        // Nothing but white space may follow the document, a NUL byte included.
        {std::string("{\"type\": \"Inventory::PcieSwitchDir\", \"name\": \"ok\"}\0junk", 55), 2,
         "a NUL byte at offset 50"},
        {"{\"type\": \"Inventory::PcieSwitchDir\", \"name\": \"ok\"}\n x", 2,
         "last read: '\"ok\"}<U+000A> x'; expected end of input"},
        {"{\"type\": \"Inventory::PcieSwitchDir\", \"name\": \"ok\"}  \n", 0, ""},
        // Strings are UTF-8: raw bytes that are not, and escapes of a lone
        // surrogate, are refused wherever they stand.
        {"{\"type\": \"Inventory::PcieSwitchDir\", \"name\": \"\xc8\x41\"}", 2,
         "ill-formed UTF-8 byte"},
        {"{\"type\": \"Inventory::PcieSwitchDir\", \"name\": \"ok\", \"pcieSwitch\": "
         "[{\"name\": \"a\", \"deviceId\": \"0x50\", \"slotId\": 1, \"slotKind\": \"x\xff\"}]}",
         2, "ill-formed UTF-8 byte"},
        {"{\"type\": \"Inventory::PcieSwitchDir\", \"name\": \"ok\", \"pcieSwitch\": "
         "[{\"name\": \"a\", \"deviceId\": \"0x50\", \"slotId\": 1, \"slotKind\": \"\\ud800\"}]}",
         2, "surrogate"},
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
    std::ostringstream zeroOut, zeroErr;
    EXPECT_EQ(PcieInventory::show({"/dev/zero", false}, zeroOut, zeroErr), 2);
    EXPECT_NE(zeroErr.str().find("a NUL byte at offset 0"), std::string::npos) << zeroErr.str();
}

// A file that fails leaves the mounted roots as they were: none of its own roots
// stays mounted, and an earlier root of a name it uses is still the one mounted.
TEST(InventoryJson, AFailedLoadLeavesTheMountedRootsAsTheyWere) {
    // Clears names that an earlier test may have left mounted, since the checks below expect both
    // to be absent.
    Zel::rootDel("fresh");
    Zel::rootDel("half");
    // Holds the tree for the length of the test, so the raw pointer taken from it stays valid even
    // if a load were to unmount the root.
    Roots const kept = load(kDir + R"("keep", "pcieSwitch": [
        {"name": "s", "deviceId": "0x50", "slotId": 1}]})");
    Zel::Entity const* const keep = entityOf(*kept.at(0));
    ASSERT_EQ(Zel::root("keep").ptr(), keep);
    // Continues a root after its name and closes it. The switch is also called s, like the one
    // under keep, so a lookup of /keep/s could find the wrong switch if the new root stayed
    // mounted.
    std::string const bad = R"(, "pcieSwitch": [{"name": "s", "deviceId": "0x50", "slotId": 1,
                                                   "bogus": 1}]})";
    // A reference is set once every root is mounted; one that fails unmounts them.
    std::string const badReference = R"(, "pcieSwitch": [{"name": "s", "deviceId": "0x50",
        "slotId": 1, "nonTransparentDevice": [{"name": "nt", "window": 1, "bar": 2,
                                               "pciComponent": "/nowhere"}]}]})";
    // The cases fail at different stages: in a later root, in the root that reuses the name keep,
    // in a root after a good new keep, and at a reference when both roots are already built.
    struct Case {
        std::string file;
        std::string error;
    } const cases[] = {
        {"[" + kDir + R"("fresh"}, )" + kDir + R"("half")" + bad + "]", "unknown attribute"},
        {kDir + R"("keep")" + bad, "unknown attribute"},
        {"[" + kDir + R"("fresh"}, )" + kDir + R"("keep"}, )" + kDir + R"("half")" + bad + "]",
         "unknown attribute"},
        {"[" + kDir + R"("fresh"}, )" + kDir + R"("keep")" + badReference + "]",
         "no entity at '/nowhere'"},
    };
    for (auto const& [file, error] : cases) {
        EXPECT_NE(loadError(file).find(error), std::string::npos) << file;
        EXPECT_EQ(Zel::root("fresh"), nullptr) << file;
        EXPECT_EQ(Zel::root("half"), nullptr) << file;
        // Compares addresses, because a root left over from the failed file would have the same
        // name.
        EXPECT_EQ(Zel::root("keep").ptr(), keep) << file;
        // Looks the switch up by path and climbs to its parent, which shows that path lookup also
        // still leads into the original tree.
        EXPECT_EQ(Zel::strepToValue<Zel::Ptr<Zel::Entity>>("/keep/s")->parent(), keep);
    }
    // The mount outlasts this test unless it is removed here; kept going out of scope does not
    // undo it.
    Zel::rootDel("keep");
}

// Each member, root name and collection key stands once in a file.
TEST(InventoryJson, DuplicatesAreRefusedWithTheirPath) {
    // Left without its closing brace so that a case can add members. Pin below is a complete
    // object.
    std::string const sw = R"({"name": "sw", "deviceId": "0x50", "slotId": 1)";
    std::string const pin = R"({"pinName": "P", "id": 7, "count": 1, "activeType": "activeLow",
                                "direction": "input"})";
    // The result starts with a comma and leaves the switch open, so it follows sw directly and the
    // case ends with "}]}" for the switch, the list and the root.
    auto device = [](std::string const& commands) {
        return R"(, "nonTransparentDevice": [{"name": "nt", "window": 1, "bar": 2,
                   "commandSequence": [)" +
               commands + "]}]";
    };
    std::string const command = R"({"id": 3, "address": 1, "regValue": 2, "delay": 0})";
    // These files are put together as text because a json object holds one value for a key and
    // could not carry the duplicate. A root's index is part of the path only when the file is a
    // list: /name for a lone root, /1/name for the second of two.
    struct Case {
        std::string text;
        std::string error;
    } const cases[] = {
        {kDir + R"("d", "name": "e"})", "/name: duplicate member 'name'"},
        {kDir + R"("d", "pcieSwitch": [], "pcieSwitch": []})", "/pcieSwitch: duplicate member"},
        {kDir + R"("d", "pcieSwitch": [)" + sw + R"(, "managed": true, "managed": false}]})",
         "/pcieSwitch/0/managed: duplicate member 'managed'"},
        {kDir + R"("d", "pcieSwitch": [)" + sw + R"(, "unusedPort": {"3": 1, "3": 2}}]})",
         "/pcieSwitch/0/unusedPort/3: duplicate member '3'"},
        {"[" + kDir + R"("d"}, )" + kDir + R"("d"}])", "/1/name: duplicate root name 'd'"},
        {kDir + R"("d", "pcieSwitch": [)" + sw + "}, " + sw + "}]}",
         "/pcieSwitch/1/name: duplicate key 'sw' in pcieSwitch"},
        {kDir + R"("d", "pcieSwitch": [)" + sw + R"(, "pin": [)" + pin + ", " + pin + "]}]}",
         "/pcieSwitch/0/pin/1/id: duplicate key 7 in pin"},
        {kDir + R"("d", "pcieSwitch": [)" + sw + device(command + ", " + command) + "}]}",
         "/pcieSwitch/0/nonTransparentDevice/0/commandSequence/1/id: duplicate key 3 in "
         "commandSequence"},
        {kDir + R"("d", "pcieSwitch": [)" + sw + device(R"({"id": 3, "id": 4})") + "}]}",
         "/pcieSwitch/0/nonTransparentDevice/0/commandSequence/0/id: duplicate member 'id'"},
    };
    // The second loadError call sits in the failure message, which gtest evaluates only when the
    // check fails.
    for (auto const& c : cases)
        EXPECT_NE(loadError(c.text).find(c.error), std::string::npos) << c.text << "\n"
                                                                      << loadError(c.text);
}

// What is wrong is said in the file's terms: which types can be roots, which
// members the loader sets itself, which references a file can satisfy.
TEST(InventoryJson, MisplacedMembersAreExplainedInTheFilesTerms) {
    std::string const sw = R"({"name": "sw", "deviceId": "0x50", "slotId": 1)";
    // Null is treated in two ways: parent is refused even when null, while a reference to a type
    // that no file can create accepts null and nothing else.
    struct Case {
        std::string text;
        std::string path;
        std::vector<std::string> reasons;
    } const cases[] = {
        {R"({"type": "Inventory::Smbus::Bus", "name": "b"})",
         "/type",
         {"Inventory::Smbus::Bus cannot be a root",
          "Inventory::PcieSwitchDir, Inventory::StandalonePciBridgeDir"}},
        {R"({"type": "Inventory::NonTransparentCommand", "name": "c"})",
         "/type",
         {"cannot be a root"}},
        {kDir + R"("d", "parent": "/d"})",
         "/parent",
         {"parent is set by the collection that holds an entity"}},
        {kDir + R"("d", "pcieSwitch": [)" + sw + R"(, "parent": null}]})",
         "/pcieSwitch/0/parent",
         {"parent is set by the collection that holds an entity"}},
        {kDir + R"("d", "pcieSwitch": [)" + sw + R"(, "upstreamBus": "/d"}]})",
         "/pcieSwitch/0/upstreamBus",
         {"refers to an entity of type Inventory::Smbus::Bus, which no file can create: "
          "only null"}},
        {kDir + R"("d", "pcieSwitch": [)" + sw + R"(, "nonTransparentDevice": [
            {"name": "nt", "window": 1, "bar": 2, "pciDevice": "/d/sw"}]}]})",
         "/pcieSwitch/0/nonTransparentDevice/0/pciDevice",
         {"refers to an entity of type Inventory::PciDevice, which no file can create: "
          "only null"}},
        {kDir + R"("d", "pcieSwitch": [)" + sw + R"(, "pin": [{"name": "x", "pinName": "P",
            "id": 7, "count": 1, "activeType": "activeLow", "direction": "input"}]}]})",
         "/pcieSwitch/0/pin/0/name",
         {"an element of pin is named from its id"}},
    };
    for (auto const& c : cases) {
        std::string const error = loadError(c.text);
        // Cuts out the path before the first ": ". The "::" in type names does not match, having
        // no space after it. If the file loads, the error is empty, the whole empty string is
        // compared and the check fails.
        EXPECT_EQ(error.substr(0, error.find(": ")), c.path) << c.text << "\n" << error;
        for (auto const& reason : c.reasons)
            EXPECT_NE(error.find(reason), std::string::npos) << c.text << "\n" << error;
    }
    // A bridge is a PCI component: the reference a file can satisfy loads.
    EXPECT_EQ(loadError(kDir + R"("d", "pcieSwitch": [)" + sw + R"(,
        "bridge": [{"name": "usp"}], "nonTransparentDevice": [{"name": "nt", "window": 1,
        "bar": 2, "pciComponent": "/d/sw/bridge/usp", "pciDevice": null}]}]})"),
              "");
}

// Numbers are JSON integers within their type's range, and nothing else is one;
// every other value but a bool is a string.
TEST(InventoryJson, NumbersAreIntegersWithinTheirRange) {
    auto sw = [](std::string const& member) {
        return kDir + R"("d", "pcieSwitch": [{"name": "sw", "deviceId": "0x50", "slotId": 1)" +
               member + "}]}";
    };
    // Both arguments are pasted in as raw JSON, so pin("4", "1") writes numbers and an argument
    // with its own quotes writes a string.
    auto pin = [&](std::string const& id, std::string const& count) {
        return sw(R"(, "pin": [{"pinName": "P", "id": )" + id + R"(, "count": )" + count +
                  R"(, "activeType": "activeLow", "direction": "input"}])");
    };
    // Separate from sw, which already has a slotId: adding another through it would raise the
    // duplicate member error before the range could be tested.
    auto slot = [](std::string const& v) {
        return kDir + R"("d", "pcieSwitch": [{"name": "sw", "deviceId": "0x50", "slotId": )" + v +
               "}]}";
    };
    std::string const u32 = "expected an integer from 0 to 4294967295";
    std::string const u8 = "expected an integer from 0 to 255";
    // The slot cases just past a limit would look valid if they wrapped: 4294967296 is 2^32 and
    // 18446744073709551616 is 2^64, both 0 in 32 bits. 1.0 and 1e2 are refused for their form
    // although their values are whole. Keys of unusedPort are strings by JSON's rules, yet must be
    // plain decimal: "255" loads, "03" and "0x10" do not.
    struct Case {
        std::string text;
        std::string error;  // empty: loads
    } const cases[] = {
        {slot("4294967295"), ""},
        {slot("4294967296"), "/pcieSwitch/0/slotId: " + u32},
        {slot("18446744073709551616"), "/pcieSwitch/0/slotId: " + u32},
        {slot("-1"), "/pcieSwitch/0/slotId: " + u32},
        {slot("1.0"), "/pcieSwitch/0/slotId: " + u32},
        {slot("1e2"), "/pcieSwitch/0/slotId: " + u32},
        {slot(R"("7")"), "/pcieSwitch/0/slotId: " + u32},
        {slot(R"("0x10")"), "/pcieSwitch/0/slotId: " + u32},
        {slot("true"), "/pcieSwitch/0/slotId: " + u32},
        {sw(R"(, "uNum": 65536)"), "/pcieSwitch/0/uNum: expected an integer from 0 to 65535"},
        {pin("255", "255"), ""},
        {pin("256", "1"), "/pcieSwitch/0/pin/0/id: " + u8},
        {pin(R"("4")", "1"), "/pcieSwitch/0/pin/0/id: " + u8},
        {pin("4", "256"), "/pcieSwitch/0/pin/0/count: " + u8},
        {sw(R"(, "unusedPort": {"255": 255})"), ""},
        {sw(R"(, "unusedPort": {"256": 1})"), "/pcieSwitch/0/unusedPort/256: " + u8},
        {sw(R"(, "unusedPort": {"0x10": 1})"), "/pcieSwitch/0/unusedPort/0x10: " + u8},
        {sw(R"(, "unusedPort": {"03": 1})"), "/pcieSwitch/0/unusedPort/03: " + u8},
        {sw(R"(, "unusedPort": {"3": "1"})"), "/pcieSwitch/0/unusedPort/3: " + u8},
        {sw(R"(, "managed": "true")"), "/pcieSwitch/0/managed: expected true or false"},
        {sw(R"(, "managed": 1)"), "/pcieSwitch/0/managed: expected true or false"},
        {sw(R"(, "requirement": 1)"),
         "/pcieSwitch/0/requirement: expected a string, the text form of "
         "Inventory::Requirement"},
        {kDir + R"("d", "pcieSwitch": [{"name": "sw", "deviceId": 80, "slotId": 1}]})",
         "/pcieSwitch/0/deviceId: expected a string, the text form of Hardware::SmbusDeviceId"},
    };
    for (auto const& c : cases) {
        std::string const error = loadError(c.text);
        // An empty expectation needs its own branch, since find("") succeeds in any string and
        // would accept an error.
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.text;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n" << error;
        }
    }
}

// Children of one switch in different collections may share a name (pin 7 is
// named "7"): the text form of a reference must still name exactly one of them.
TEST(EntityReferences, ChildrenOfASwitchWithOneNameHaveTheirOwnPaths) {
    using Inventory::GpioPin;
    // Each flag adds one child named 7 in its own collection. The first four rows make a collision
    // of two or three children; the last has a single child, for which the short path must still
    // work.
    struct Case {
        bool pin, bridge, device;
    } const cases[] = {{true, true, false},
                       {true, false, true},
                       {false, true, true},
                       {true, true, true},
                       {false, true, false}};
    for (auto const& c : cases) {
        auto dir = Inventory::pcieSwitchDirFactory("refs");
        // Paths are resolved from the mounted roots, so /refs/sw/7 means nothing until this is
        // done.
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
            // The path has to lead back to this same child. To do so it names the collection too,
            // as in /c/sw/bridge/7 in the next test.
            Zel::String8 const path = Zel::valueToStrepOfRawPtr(child.ptr());
            paths.insert(path.str());
            EXPECT_EQ(Zel::strepToValue<Zel::Ptr<Zel::Entity>>(path), child) << path.str();
        }
        // The set drops equal paths, so a smaller size means that two children were given the same
        // text.
        EXPECT_EQ(paths.size(), children.size());
        // A name alone, as older files wrote it, reads when only one child has it.
        if (children.size() == 1) {
            EXPECT_EQ(Zel::strepToValue<Zel::Ptr<Zel::Entity>>("/refs/sw/7"), children[0]);
        } else {
            // Picking the first match would quietly tie a reference to the wrong child, so the
            // lookup must throw and quote the path.
            try {
                Zel::strepToValue<Zel::Ptr<Zel::Entity>>("/refs/sw/7");
                ADD_FAILURE() << "an ambiguous name resolved";
            } catch (Zel::RangeException const& e) {
                EXPECT_NE(std::string(e.what()).find("'/refs/sw/7' is ambiguous"),
                          std::string::npos)
                    << e.what();
            }
        }
        // Frees the name for the next combination and leaves no refs root behind after the last.
        Zel::rootDel("refs");
    }
}

// What show --json writes, show reads back, references to colliding names included;
// one root is written as an array of one.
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
    // A file of one root object (as written before) is read, and written
    // back as an array like any other.
    EXPECT_EQ(first.str().substr(0, 2), "[\n") << first.str();
    std::ofstream(file) << first.str();
    std::ostringstream second;
    ASSERT_EQ(PcieInventory::show({file, true}, second, err), 0) << err.str() << first.str();
    EXPECT_EQ(first.str(), second.str());
    EXPECT_NE(first.str().find("\"pciComponent\": \"/c/sw/bridge/7\""), std::string::npos)
        << first.str();
}

}  // namespace
