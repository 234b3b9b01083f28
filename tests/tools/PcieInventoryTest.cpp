// End-to-end tests of the pcie-inventory tool: each test runs the built program
// (PCIE_INVENTORY_TOOL) as a user would and looks at its exit status, stdout and
// stderr.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRun.h"
#include "support/GeneratedInventory.h"

namespace {

using tool_test::runTool;
using tool_test::ToolRun;

// The line ends are dropped and a final one adds no empty line, but blank lines inside the text
// are kept: "a\n\nb\n" gives "a", "" and "b". Empty text gives no lines at all.
std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Splits at any run of blanks, so the padding that aligns a table's columns does not matter; a
// cell of several words comes back as several entries.
std::vector<std::string> words(std::string const& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The rows of the text form's attribute table, in order.
std::vector<std::string> attributeRows(std::string const& text) {
    std::vector<std::string> rows;
    bool inTable = false;
    for (auto const& line : lines(text)) {
        // rfind from position 0 matches only at the start of the line, so this finds the table's
        // header by its indent and first word. The header itself is not returned as a row.
        if (line.rfind("    attribute ", 0) == 0) {
            inTable = true;
        } else if (inTable && line.empty()) {
            // The first blank line ends the table. Reading on would add rows of later tables, and
            // the switch test compares the last rows with the type's own attributes.
            break;
        } else if (inTable) {
            rows.push_back(line);
        }
    }
    return rows;
}

// Keeps the order of the JSON array, which the callers compare. A missing key makes at() throw,
// which fails the test.
std::vector<std::string> attrNames(nlohmann::json const& type) {
    std::vector<std::string> names;
    for (auto const& a : type.at("attributes"))
        names.push_back(a.at("name").get<std::string>());
    return names;
}

// The result refers into doc, so doc must outlive it. For an unknown name the test is marked as
// failed and a null value is returned; a later at() on that null throws and ends the test.
nlohmann::json const& typeNamed(nlohmann::json const& doc, std::string const& name) {
    for (auto const& t : doc.at("types")) {
        if (t.at("name") == name)
            return t;
    }
    // Static because the function returns a reference, which must stay valid after the return.
    static nlohmann::json const none;
    ADD_FAILURE() << "no type " << name;
    return none;
}

TEST(DescribeText, SwitchListsInheritedAttributesFirstThenItsOwn) {
    ToolRun const r = runTool({"describe", "Inventory::PcieSwitch"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines(r.out).front(), "Inventory::PcieSwitch");
    EXPECT_NE(r.out.find("  base                Inventory::Smbus::Device\n"), std::string::npos);
    EXPECT_NE(r.out.find("entity, generic interface (0x00000000 0x28000000)"), std::string::npos);
    EXPECT_NE(r.out.find("name: Zel::Name, deviceId: Hardware::SmbusDeviceId, slotId: U32"),
              std::string::npos);
    // Only the named type: no other type's header line.
    for (auto const& line : lines(r.out)) {
        // A type's name stands in the first column and its details are indented, so an unindented
        // line that is not blank has to be a type's header.
        if (!line.empty() && line[0] != ' ') {
            EXPECT_EQ(line, "Inventory::PcieSwitch");
        }
    }

    std::vector<std::string> names;
    std::string pinRow;
    for (auto const& row : attributeRows(r.out)) {
        names.push_back(words(row).at(0));
        if (names.back() == "pin")
            pinRow = row;
    }
    // Gives the position of a name in the table, or names.size() when it is absent. The assertion
    // below thus proves that pin is there, and the two comparisons after it also fail if an
    // inherited attribute is missing.
    auto const at = [&](std::string const& n) {
        return std::find(names.begin(), names.end(), n) - names.begin();
    };
    ASSERT_LT(at("pin"), static_cast<long>(names.size()));
    EXPECT_LT(at("deviceId"), at("pin"));
    EXPECT_LT(at("busTimeout"), at("pin"));
    std::vector<std::string> const own{"zelHasAttrLogInterface",
                                       "pin",
                                       "bridge",
                                       "managed",
                                       "biosConfig",
                                       "upstreamBridge",
                                       "slotId",
                                       "slotKind",
                                       "nonTransparentDevice",
                                       "unusedPort",
                                       "fwkKey"};
    // Without this check, names.end() - own.size() could point before the first element. With 20
    // rows, the 11 own names are compared with rows 9 to 19, counted from 0.
    ASSERT_GE(names.size(), own.size());
    EXPECT_EQ(std::vector<std::string>(names.end() - own.size(), names.end()), own);

    std::vector<std::string> const pin = words(pinRow);
    ASSERT_GE(pin.size(), 3u);
    // The id appears twice, in decimal and in hexadecimal: 0x202 is 2 * 256 + 2 = 514.
    EXPECT_EQ(pin[1], "514");
    EXPECT_EQ(pin[2], "0x202");
    // The kind is two words and would be split by words(), so it is looked for in the unsplit row,
    // with the blanks that separate the columns.
    EXPECT_NE(pinRow.find("  instantiating collection  Inventory::GpioPin  "), std::string::npos)
        << pinRow;
    EXPECT_NE(pinRow.find("0x09a20143 0x11000400"), std::string::npos) << pinRow;

    // The element table: pins are named from their key, bridges are not.
    EXPECT_NE(r.out.find("pin                   yes                     pinName: Zel::String, id: "
                         "Inventory::GpioPinId, count: U8,"),
              std::string::npos);
    EXPECT_NE(r.out.find("bridge                no                      name: Zel::Name\n"),
              std::string::npos);
}

TEST(DescribeJson, ListsEveryTypeWithItsAttributeQueue) {
    ToolRun const r = runTool({"describe", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // parse throws on anything but one complete JSON document, so stray text on stdout fails the
    // test too.
    nlohmann::json const doc = nlohmann::json::parse(r.out);

    std::vector<std::string> names;
    for (auto const& t : doc.at("types"))
        names.push_back(t.at("name").get<std::string>());
    // A count of exactly 1 catches a type listed twice as well as a missing one; the sort check
    // below would let a duplicate through.
    for (char const* module :
         {"Inventory::NonTransparentCommand", "Inventory::NonTransparentDevice",
          "Inventory::PcieSwitch", "Inventory::PcieSwitchDir", "Inventory::StandalonePciBridgeDir"})
        EXPECT_EQ(std::count(names.begin(), names.end(), module), 1) << module;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "not in tree order";

    // The directory's queue: Zel::Entity's attributes, then its own three.
    std::vector<std::string> expected = attrNames(typeNamed(doc, "Zel::Entity"));
    // If the base had no attributes, the comparison below would cover only the three own names and
    // say nothing about inheritance.
    ASSERT_FALSE(expected.empty());
    expected.insert(expected.end(), {"isNondestructing", "zelHasAttrLogInterface", "pcieSwitch"});
    nlohmann::json const& dir = typeNamed(doc, "Inventory::PcieSwitchDir");
    EXPECT_EQ(attrNames(dir), expected);
    EXPECT_EQ(dir.at("defaultCollection"), "pcieSwitch");

    // The collection is the last of the directory's own three attributes, hence back().
    nlohmann::json const& pcieSwitch = dir.at("attributes").back();
    EXPECT_EQ(pcieSwitch.at("id"), 258);
    EXPECT_EQ(pcieSwitch.at("kind"), "instantiating collection");
    EXPECT_EQ(pcieSwitch.at("valueType"), "Inventory::PcieSwitch");
    EXPECT_EQ(pcieSwitch.at("keyType"), "Zel::Name");
    EXPECT_EQ(pcieSwitch.at("keyMember"), "name");
    EXPECT_EQ(pcieSwitch.at("flags"), nlohmann::json({"0x09a20143", "0x11000400"}));
    // This field is a JSON number, equal to 35, while the flags above are strings of hexadecimal
    // digits.
    EXPECT_EQ(pcieSwitch.at("introspectionFlags"), 0x23);
    EXPECT_EQ(pcieSwitch.at("elementNameFromKey"), false);
    // Compared as JSON values: the order of the arguments counts, the order of the keys within
    // each object does not.
    EXPECT_EQ(pcieSwitch.at("elementConstructorArgs"),
              nlohmann::json::parse(R"([{"name": "name", "type": "Zel::Name"},
                                        {"name": "deviceId", "type": "Hardware::SmbusDeviceId"},
                                        {"name": "slotId", "type": "U32"}])"));

    nlohmann::json const& command = typeNamed(doc, "Inventory::NonTransparentCommand");
    // The key has to be present with the value null; at() would throw if it were left out.
    EXPECT_EQ(command.at("base"), nullptr);
    EXPECT_EQ(command.at("typeFlags").at("valueType"), true);
    EXPECT_EQ(command.at("typeFlags").at("entity"), false);
    EXPECT_EQ(attrNames(command), (std::vector<std::string>{"id", "address", "regValue", "delay"}));
}

TEST(DescribeJson, NamedTypeGivesOnlyThatType) {
    ToolRun const r = runTool({"describe", "--json", "Inventory::NonTransparentDevice"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json const doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc.at("types").size(), 1u);
    nlohmann::json const& device = doc.at("types").at(0);
    EXPECT_EQ(device.at("name"), "Inventory::NonTransparentDevice");
    // Points into doc, which is const and lives to the end of the test, so the pointer stays valid
    // after the loop.
    nlohmann::json const* sequence = nullptr;
    for (auto const& a : device.at("attributes")) {
        if (a.at("name") == "commandSequence")
            sequence = &a;
    }
    ASSERT_NE(sequence, nullptr);
    EXPECT_EQ(sequence->at("kind"), "value collection");
    EXPECT_EQ(sequence->at("keyType"), "U32");
    EXPECT_EQ(sequence->at("keyMember"), "id");
    // at() demands the key even when there are no arguments to list.
    EXPECT_TRUE(sequence->at("elementConstructorArgs").empty());
}

TEST(Describe, UnknownTypeIsAnErrorThatListsTheKnownTypes) {
    // The type name lacks a t. Text and JSON form must fail alike: status 2, nothing on stdout,
    // and the known types on stderr.
    for (bool json : {false, true}) {
        std::vector<std::string> args{"describe", "Inventory::PcieSwich"};
        if (json)
            args.push_back("--json");
        ToolRun const r = runTool(args);
        EXPECT_EQ(r.status, 2) << "json " << json;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("unknown type 'Inventory::PcieSwich'"), std::string::npos) << r.err;
        // The line ends on both sides make this match a whole line; without the second, the entry
        // for Inventory::PcieSwitchDir would be enough.
        EXPECT_NE(r.err.find("\n  Inventory::PcieSwitch\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\n  Inventory::StandalonePciBridgeDir\n"), std::string::npos);
    }
}

TEST(Example, PrintsEachChangeThenTheTreeAsShowDoes) {
    ToolRun const r = runTool({"example"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> const out = lines(r.out);
    EXPECT_EQ(out.front(), "change: pcieSwitch 'sw0' added");
    // Gives the number of the first line equal to the text, or out.size() when there is none.
    auto const at = [&](std::string const& line) {
        return std::find(out.begin(), out.end(), line) - out.begin();
    };
    auto const removed = at("change: pcieSwitch 'sw2' removed");
    auto const tree = at("switches  (Inventory::PcieSwitchDir)");
    ASSERT_LT(tree, static_cast<long>(out.size()));
    // Also proves that the removal was printed: a missing line would have the position out.size(),
    // which is greater than tree.
    EXPECT_LT(removed, tree);
    EXPECT_NE(r.out.find("\n    sw1  (Inventory::PcieSwitch)  deviceId=0x51  managed=true  "
                         "biosConfig=true  slotId=1"),
              std::string::npos)
        << r.out;
    // The tree writes a name followed by two blanks and a parenthesis. The change lines put it in
    // quotes, so the printed removal of sw2 does not match here.
    EXPECT_EQ(r.out.find("sw2  ("), std::string::npos) << "a deleted switch is not shown";
    EXPECT_NE(at("bridges  (Inventory::StandalonePciBridgeDir)"), static_cast<long>(out.size()));
}

struct StatusCase {
    std::vector<std::string> args;
    int status;
};

TEST(PcieInventory, ExitStatus) {
    // A command line that the tool cannot accept ends with status 2, whereas a request for help is
    // a success and gives 0.
    StatusCase const cases[] = {
        {{}, 2},                                        // no subcommand
        {{"frobnicate"}, 2},                            // unknown subcommand
        {{"describe", "--bogus"}, 2},                   // unknown option
        {{"describe", "Zel::Entity", "Zel::Name"}, 2},  // one TYPE at most
        {{"describe", "--help"}, 0},
        {{"example"}, 0},
    };
    for (auto const& c : cases) {
        ToolRun const r = runTool(c.args);
        std::string shown;
        for (auto const& a : c.args)
            shown += " " + a;
        EXPECT_EQ(r.status, c.status) << "pcie-inventory" << shown << "\n" << r.err;
        // A refusal has to say something on stderr; the wording is checked in
        // CommandLineConventions.
        if (c.status == 2) {
            EXPECT_NE(r.err, "") << shown;
        }
    }
}

// The conventions of a command-line tool, as a user meets them. redirect: the
// shell's redirection of the tool's stdin or stdout.
struct ConventionCase {
    std::vector<std::string> args;
    // Pasted into a shell command as it stands, so it may go on into a pipeline; empty means that
    // no shell is used.
    std::string redirect;
    int status;
    // An empty string is found in any text, so an empty out or err checks nothing; it does not
    // demand that the stream be empty.
    std::string out;  // a part of stdout
    std::string err;  // a part of stderr
};

TEST(PcieInventory, CommandLineConventions) {
    // Goes unquoted into the redirections below, so the path must hold no blanks or characters
    // special to the shell.
    std::string const example = PCIE_INVENTORY_EXAMPLE;
    // Status 2 stands for a wrong command line or an input that cannot be used, status 1 for
    // output that cannot be written. On Linux every write to /dev/full fails with "No space left
    // on device", which provokes the second without filling a disk.
    ConventionCase const cases[] = {
        {{"--version"}, "", 0, "pcie-inventory " PCIE_INVENTORY_VERSION "\n", ""},
        {{"publsh", "x"}, "", 2, "", "unknown subcommand 'publsh'; did you mean 'publish'?"},
        {{"mirorr"}, "", 2, "", "did you mean 'mirror'?"},
        {{"xyzzy"}, "", 2, "", "unknown subcommand 'xyzzy' ("},
        {{"help", "publish"}, "", 0, "--listen", ""},
        {{"help", "dum"}, "", 2, "", "did you mean 'dump'?"},
        {{"help"}, "", 0, "mirror", ""},
        {{"show", "/nonexistent/inventory.json"},
         "",
         2,
         "",
         "cannot read '/nonexistent/inventory.json': No such file or directory\n"},
        {{"show", "/tmp"}, "", 2, "", "cannot read '/tmp': Is a directory\n"},
        {{"dump", "/tmp"}, "", 2, "", "cannot read '/tmp': Is a directory\n"},
        {{"dump", example}, "", 2, "", "not an attribute-log file"},
        {{"show", "-"}, "< " + example, 0, "switches  (Inventory::PcieSwitchDir)", ""},
        // A log through a pipe: written to stdout, applied from stdin.
        {{"publish", "-", "--out", "-"},
         "< " + example + " | \"$0\" mirror --in - --once",
         0,
         "\"Inventory::PcieSwitchDir\"",
         ""},
        {{"mirror", "--in", "-", "--state", "-"}, "", 2, "", "for standard output give --watch"},
        {{"show", "--json", example}, "> /dev/full", 1, "", "No space left on device"},
        {{"describe"}, "> /dev/full", 1, "", "cannot write to standard output"},
        {{"help", "mirror"}, "> /dev/full", 1, "", "No space left on device"},
    };
    for (auto const& c : cases) {
        std::vector<std::string> wrapper;
        // sh -c takes the words after its script as $0 and $@, here the tool and its arguments.
        // exec replaces the shell, so the status is the tool's own; with a pipeline it is that of
        // the last command, the mirror.
        if (!c.redirect.empty())
            wrapper = {"sh", "-c", "exec \"$0\" \"$@\" " + c.redirect};
        ToolRun const r = tool_test::SpawnedTool(c.args, wrapper).result();
        std::string shown;
        for (auto const& a : c.args)
            shown += " " + a;
        shown += " " + c.redirect;
        EXPECT_EQ(r.status, c.status) << "pcie-inventory" << shown << "\n" << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << shown << "\n" << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << "\n" << r.err;
    }
}

// What the tool takes, once as the bash completion and once per manual page,
// comes from one definition: every option of a subcommand's help is in both.
TEST(PcieInventory, ManualPagesNameEveryOptionOfTheHelp) {
    for (char const* sub : {"publish", "mirror", "dump", "show"}) {
        ToolRun const help = runTool({"help", sub});
        ToolRun const man = runTool({"man", sub});
        ASSERT_EQ(man.status, 0) << man.err;
        std::string title = sub;
        // The page title is in capitals: publish gives PCIE-INVENTORY-PUBLISH.
        std::transform(title.begin(), title.end(), title.begin(), ::toupper);
        EXPECT_NE(man.out.find(".TH PCIE-INVENTORY-" + title + " 1 "), std::string::npos);
        // The options are the first word of their lines: "  -h,--help", "  --listen TEXT".
        for (auto const& line : lines(help.out)) {
            std::string w = words(line).empty() ? "" : words(line).front();
            // Cuts away a short form in front: "-h,--help" becomes "--help". A word without a long
            // form becomes empty and is skipped by the size test below.
            w = w.substr(w.find("--") == std::string::npos ? w.size() : w.find("--"));
            if (line.rfind("  -", 0) != 0 || w.size() < 3)
                continue;
            // Manual pages write a hyphen as a backslash and a hyphen, so --listen is looked for
            // as \-\-listen. The font marks around it make the match cover the whole name, so a
            // longer option with the same beginning does not count.
            std::string roffName;
            for (char ch : w)
                roffName += ch == '-' ? std::string("\\-") : std::string(1, ch);
            EXPECT_NE(man.out.find("\\fB" + roffName + "\\fR"), std::string::npos)
                << sub << ": " << w << " is not in its manual page";
        }
    }
}

// Standard output as a pipe whose reader comes late and reads slowly: the
// tool fills it, waits for room and writes on, and every byte arrives once,
// in order (as written to a file).
TEST(PcieInventory, APipeReadLateGetsTheWholeOutput) {
    // An array and not a string literal, because mkstemp writes the chosen name over the X
    // characters.
    char path[] = "/tmp/pcie-inventory-big-XXXXXX";
    int const fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        // The inner scope closes the stream, which flushes it, before the tool opens the file.
        std::ofstream f(path);
        f << testing_support::generatedInventory({3000, 4, 2, 3, 2}).dump();
    }
    ::close(fd);
    ToolRun const toFile = runTool({"show", "--json", path});
    ASSERT_EQ(toFile.status, 0) << toFile.err;
    // More than 1 MiB, well above the 64 KiB that a Linux pipe holds by default. With a smaller
    // output the tool would never have to wait for room, and the test would prove nothing.
    ASSERT_GT(toFile.out.size(), 1u << 20);
    // The reader starts after the pipe has been full for a while, then takes
    // 4 KiB at a time.
    ToolRun const throughPipe =
        tool_test::SpawnedTool({"show", "--json", path},
                               {"sh", "-c",
                                "exec \"$0\" \"$@\" | (sleep 0.3; exec dd bs=4096 "
                                "status=none)"})
            .result();
    // Both runs have read the input by now, as result() has already returned.
    std::remove(path);
    // This is the status of dd, the last command of the pipeline. If the tool itself stops early,
    // it shows as missing bytes in the comparisons below.
    EXPECT_EQ(throughPipe.status, 0) << throughPipe.err;
    EXPECT_EQ(throughPipe.out.size(), toFile.out.size());
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both texts, each over a
    // megabyte long.
    EXPECT_TRUE(throughPipe.out == toFile.out);
}

}  // namespace
