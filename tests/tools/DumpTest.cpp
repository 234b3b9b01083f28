// pcie-inventory dump, run as a user runs it: on log files written with the
// attribute-log runtime (the records a publisher's agents write for a small
// inventory, and malformed ones), and on a connection this test serves.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ToolRun.h"
#include "attrlog/Support.h"
#include "runtime/attrlog/SocketListener.h"

namespace {

using namespace attrlog_test;
using namespace std::chrono_literals;
using tool_test::runTool;
using tool_test::SpawnedTool;
using tool_test::ToolRun;
using Zel::NboAttrLog::kOpInstantiate;
using Zel::NboAttrLog::kOpTransaction;
using Out = Zel::NboAttrLog::Out;

// The newline that ends the text adds no empty line, and empty text gives an empty vector, so for
// a dump's output size() is the number of records printed.
std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A file that is removed with the test.
struct TempFile {
    std::string path;
    TempFile() {
        char tmpl[] = "/tmp/pcie-inventory-log-XXXXXX";
        // mkstemp creates the file and writes its name into tmpl. The descriptor is closed at once
        // because write() opens the file again by its path.
        int const fd = mkstemp(tmpl);
        close(fd);
        path = tmpl;
    }
    ~TempFile() { std::remove(path.c_str()); }
    // The stream, written as a log file.
    void write(Bytes const& stream) const {
        Bytes const bytes = attrlog_test::logFileOf(stream);
        // The stream is a temporary, so it is flushed and closed at the end of the statement and
        // the file is complete before a tool is started on it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
};

// The dump prints these as numbers: kDir, allocated(0, 1), is #5, kSwitch is #9, kPin #13, kBridge
// #17 and kDevice #21. The expected texts below depend on them.
EntityId const kDir = EntityId::allocated(0, 1);
EntityId const kSwitch = EntityId::allocated(0, 2);
EntityId const kPin = EntityId::allocated(0, 3);
EntityId const kBridge = EntityId::allocated(0, 4);
EntityId const kDevice = EntityId::allocated(0, 5);

// The records a publisher writes for a directory with one switch, in the
// layouts its agents use, written on any output.
template <class Item>
void record(Out& out, MsgHeader const& h, Item&& items) {
    // The header has to be set before the payload starts. In the headers used here, false comes
    // with the payload's size in bytes, which must match what items writes (2 for two unsigned
    // chars), and true comes with 0, which gives no size.
    out.nextHeaderIs(h);
    out << Token::payloadStart;
    items(static_cast<Zel::Connection::Out&>(out));
    out << Token::payloadEnd;
}

// A child's identifier in its instantiating record: its difference from the
// parent's.
void childOf(Zel::Connection::Out& o, EntityId parent, EntityId child) {
    o.varintPut(Zel::NboAttrLog::childIdDelta(parent, child));
}

// The tests count on the number and the length of these records. With the 23 bytes of handshake
// before them they end at byte 335, and the last one starts at 320; adding, removing or resizing a
// record moves the offsets and the counts 18, 19, 20 and 26 expected below. The order matters too:
// an entity has to be introduced by an orphan or instantiate record before the dump can give its
// path.
void inventoryRecords(Out& out) {
    using C = Zel::Connection::Out;
    // A root has no parent to instantiate it, so its record is sent on the connection entity. The
    // type goes in section 1, the name argument in section 3 and the new entity in section 4;
    // nothing is written to section 2. The cast back to Out holds because record() was given one.
    record(out, {EntityId::connection(), 136, true, 0, 0, false}, [](C& o) {
        auto& log = static_cast<Out&>(o);
        log.currentPayloadSectionIs(1);
        o << Zel::TypeId("Inventory::PcieSwitchDir");
        log.currentPayloadSectionIs(3);
        o << Zel::String8("switches");
        log.currentPayloadSectionIs(4);
        o << kDir;
    });
    record(out, {kDir, 258, true, 0, kOpInstantiate, false}, [](C& o) {
        o << Zel::String8("sw 0") << static_cast<unsigned char>(0x50) << 3u;
        childOf(o, kDir, kSwitch);
        // The switch's state is not in this record: it comes in the records that follow, and the
        // JSON form of this one has no "state" member.
        o.varintPut(Zel::NboAttrLog::kChildStateApart);
    });
    record(out, {kSwitch, 516, false, 1, 0, false}, [](C& o) { o << true; });
    // This string is written through a piece iterator and not as a String8, so attribute 520 is
    // read piece by piece; the bad record with a piece cut short relies on that.
    record(out, {kSwitch, 520, true, 0, 0, false}, [](C& o) {
        Zel::StringPieceIteratorConst it(Zel::String8("x16"));
        o << it;
    });
    record(out, {kSwitch, 267, true, 0, 0, false}, [](C& o) { o << 1; });
    record(out, {kSwitch, 522, false, 2, 0, false},
           [](C& o) { o << static_cast<unsigned char>(3) << static_cast<unsigned char>(7); });
    // A negative attribute number is the deletion of an element of that attribute, and the payload
    // is then the key alone: -522 with 3 reads as unusedPort[3] deleted.
    record(out, {kSwitch, -522, false, 1, 0, false},
           [](C& o) { o << static_cast<unsigned char>(3); });
    record(out, {kSwitch, 514, true, 0, kOpInstantiate, false}, [](C& o) {
        // The arguments after the name are id 4, count 1, then two enumerators sent as ints: 0
        // reads as activeHigh and 1 as output.
        o << Zel::String8("PERST#") << static_cast<unsigned char>(4)
          << static_cast<unsigned char>(1) << 0 << 1;
        childOf(o, kSwitch, kPin);
        // The number of state items is written plus one, so one item gives 2 and, for the bridge
        // below, none gives 1.
        o.varintPut(1 + 1);             // one item:
        o.bytesPut(Bytes{0x30, 0x01});  // isNondestructing (6) true
    });
    record(out, {kSwitch, 515, true, 0, kOpInstantiate, false}, [](C& o) {
        o << Zel::String8("usp");
        childOf(o, kSwitch, kBridge);
        o.varintPut(0 + 1);  // no item: every attribute at its default
    });
    record(out, {kSwitch, 521, true, 0, kOpInstantiate, false}, [](C& o) {
        o << Zel::String8("nt0") << static_cast<unsigned char>(1) << static_cast<unsigned char>(2);
        childOf(o, kSwitch, kDevice);
        o.varintPut(Zel::NboAttrLog::kChildStateApart);
    });
    // The first value is both the key and the id member. The dump prints the others in decimal:
    // 0x1000 as 4096 and 0xdead as 57005.
    record(out, {kDevice, 262, true, 0, 0, false},
           [](C& o) { o << 1u << 0x1000u << 0xdeadu << 10u; });
    // A reference to another entity is sent as its number. The dump can show it as
    // /switches/sw%200/bridge/usp because the bridge was instantiated earlier in the stream.
    record(out, {kDevice, 260, true, 0, 0, false},
           [](C& o) { o << static_cast<unsigned long long>(kBridge.value()); });
    // A value without an enumerator is no error: the dump prints the bare number, type = 77, and
    // goes on.
    record(out, {kDevice, 263, true, 0, 0, false}, [](C& o) { o << 77; });  // no such type
    // The switch's state: description (258) 'top', pin (514) apart, managed (516) true.
    record(out, {kSwitch, 137, true, 0, 0, false}, [](C& o) {
        o.bytesPut(Bytes{0x03, 0x48, 0x14, 0x03, 't', 'o', 'p', 0x48, 0x05, 0x10, 0x01});
    });
    // The first byte of a transaction record tells its two ends apart, 0 for begin and 2 for end.
    // The deletion of the switch lies between them, and the byte and the four bytes after it make
    // the size of 5.
    record(out, {kDir, 258, false, 5, kOpTransaction, false},
           [](C& o) { o << static_cast<unsigned char>(0) << 0u; });
    record(out, {kDir, 135, false, 4, 0, false}, [](C& o) { o << 2u; });
    record(out, {kDir, -258, true, 0, 0, false}, [](C& o) { o << Zel::String8("sw 0"); });
    record(out, {kDir, 258, false, 5, kOpTransaction, false},
           [](C& o) { o << static_cast<unsigned char>(2) << 0u; });
}

// The handshake of a publisher, then the inventory's records.
Bytes inventoryLog() {
    Ptr<Zel::MemoryOut> out = Zel::MemoryConnection::logOut();
    // Making the demuxer puts the handshake on out, so it has to come before the records. Its
    // name, side 0 and role are what the first expected line shows.
    Ptr<Zel::NboAttrLog::Demuxer> d =
        new Zel::NboAttrLog::Demuxer(out, "publisher", 0, Zel::NboAttrLog::Demuxer::Role::readOnly);
    inventoryRecords(*out);
    return bytesOf(out);
}

// A heartbeat (entity #1, attribute 141, no payload), as a connection sends it.
Bytes const kHeartbeat = {0x06, 0x01, 0x01, 0x40, 0x8d, 0x01, 0x03};

TEST(Dump, ALogReadsAsItsRecordsWithEntitiesAndAttributesByName) {
    TempFile log;
    // The heartbeat is appended as raw bytes after the 335 bytes of the log, hence its offset
    // @335.
    Bytes bytes = inventoryLog();
    bytes.insert(bytes.end(), kHeartbeat.begin(), kHeartbeat.end());
    log.write(bytes);
    ToolRun const r = runTool({"dump", log.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Offsets count from the handshake at 0. A name is quoted as it is in a key or an argument but
    // percent-encoded in a path, so the same switch appears as 'sw 0' and as sw%200.
    std::vector<std::string> const want{
        "@0 #1 handshake version 3 name 'publisher' role read-only side 0",
        "@23 #1 orphan Inventory::PcieSwitchDir name='switches' -> #5 /switches",
        "@79 #5 /switches pcieSwitch['sw 0'] instantiate name='sw 0' deviceId=0x50 slotId=3 "
        "-> #9 /switches/sw%200",
        "@100 #9 /switches/sw%200 managed = true",
        "@109 #9 /switches/sw%200 slotKind = 'x16'",
        "@122 #9 /switches/sw%200 requirement = optional",
        "@133 #9 /switches/sw%200 unusedPort[3] = 7",
        "@143 #9 /switches/sw%200 unusedPort[3] deleted",
        "@152 #9 /switches/sw%200 pin[4] instantiate pinName='PERST#' id=4 count=1 "
        "activeType=activeHigh direction=output -> #13 /switches/sw%200/pin/4 state: "
        "isNondestructing=true",
        "@182 #9 /switches/sw%200 bridge['usp'] instantiate name='usp' -> #17 "
        "/switches/sw%200/bridge/usp state: every attribute at its default",
        "@197 #9 /switches/sw%200 nonTransparentDevice['nt0'] instantiate name='nt0' window=1 "
        "bar=2 -> #21 /switches/sw%200/nonTransparentDevice/nt0",
        "@214 #21 /switches/sw%200/nonTransparentDevice/nt0 commandSequence[1] = {id: 1, "
        "address: 4096, regValue: 57005, delay: 10}",
        "@237 #21 /switches/sw%200/nonTransparentDevice/nt0 pciComponent = #17 "
        "/switches/sw%200/bridge/usp",
        "@252 #21 /switches/sw%200/nonTransparentDevice/nt0 type = 77",
        "@263 #9 /switches/sw%200 state: description='top' pin follows managed=true",
        "@281 #5 /switches pcieSwitch begin",
        "@296 #5 /switches sync mode resync",
        "@308 #5 /switches pcieSwitch['sw 0'] deleted",
        "@320 #5 /switches pcieSwitch end",
        "@335 #1 heartbeat",
    };
    EXPECT_EQ(lines(r.out), want) << r.out;
}

TEST(Dump, JsonGivesOneObjectPerRecordForScripts) {
    TempFile log;
    Bytes bytes = inventoryLog();
    bytes.insert(bytes.end(), kHeartbeat.begin(), kHeartbeat.end());
    log.write(bytes);
    ToolRun const r = runTool({"dump", "--json", log.path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<nlohmann::json> records;
    for (auto const& l : lines(r.out))
        records.push_back(nlohmann::json::parse(l));
    // One handshake, the 18 inventory records and one heartbeat.
    ASSERT_EQ(records.size(), 20u) << r.out;
    EXPECT_EQ(records[0]["op"], "handshake");
    EXPECT_EQ(records[0]["value"]["name"], "publisher");
    EXPECT_EQ(records[1]["op"], "orphan");
    EXPECT_EQ(records[1]["types"], nlohmann::json::array({"Inventory::PcieSwitchDir"}));
    EXPECT_EQ(records[1]["child"], (nlohmann::json{{"entity", 5}, {"path", "/switches"}}));
    auto const& sw = records[2];
    EXPECT_EQ(sw["offset"], 79);
    EXPECT_EQ(sw["entity"], 5);
    EXPECT_EQ(sw["type"], "Inventory::PcieSwitchDir");
    EXPECT_EQ(sw["attribute"], "pcieSwitch");
    EXPECT_EQ(sw["attributeId"], 258);
    EXPECT_EQ(sw["op"], "instantiate");
    EXPECT_EQ(sw["key"], "sw 0");
    // deviceId stays the text "0x50", as in the plain output, while slotId is a JSON number. A
    // script has to expect both forms.
    EXPECT_EQ(sw["arguments"],
              (nlohmann::json{{"name", "sw 0"}, {"deviceId", "0x50"}, {"slotId", 3}}));
    EXPECT_EQ(sw["child"]["path"], "/switches/sw%200");
    EXPECT_EQ(records[3]["value"], true);
    EXPECT_EQ(records[3]["type"], "Inventory::PcieSwitch");
    EXPECT_EQ(records[6]["op"], "set");
    EXPECT_EQ(records[6]["key"], 3);
    EXPECT_EQ(records[6]["value"], 7);
    EXPECT_EQ(records[8]["arguments"]["activeType"], "activeHigh");
    EXPECT_EQ(records[8]["key"], 4);
    EXPECT_EQ(records[11]["value"],
              (nlohmann::json{{"id", 1}, {"address", 4096}, {"regValue", 57005}, {"delay", 10}}));
    // The three forms a child's state takes: an array of the items sent, an empty array when every
    // attribute is at its default, and no member at all when the state follows in its own records.
    EXPECT_EQ(records[8]["state"],
              (nlohmann::json::array({{{"attribute", "isNondestructing"}, {"value", true}}})));
    EXPECT_EQ(records[9]["state"], nlohmann::json::array());
    EXPECT_FALSE(records[10].contains("state")) << "its state follows apart";
    EXPECT_EQ(records[12]["value"]["path"], "/switches/sw%200/bridge/usp");
    EXPECT_EQ(records[14]["op"], "state");
    // The items keep the order they were sent in. The pin item has "follows" instead of a value,
    // since the pin is described by a record of its own.
    EXPECT_EQ(records[14]["state"], (nlohmann::json::array({
                                        {{"attribute", "description"}, {"value", "top"}},
                                        {{"attribute", "pin"}, {"follows", true}},
                                        {{"attribute", "managed"}, {"value", true}},
                                    })));
    EXPECT_EQ(records[15]["op"], "begin");
    EXPECT_EQ(records[15]["attribute"], "pcieSwitch");
    EXPECT_EQ(records[16]["value"], "resync");
    EXPECT_EQ(records[17]["op"], "delete");
    EXPECT_EQ(records[18]["op"], "end");
    EXPECT_EQ(records[19]["op"], "heartbeat");
}

// A sized record whose header gives another size than its payload's.
Bytes sizeSaid(Bytes frame, std::uint8_t size) {
    // length, flags, entity, attribute (two bytes), then the size
    frame[5] = size;
    // Index 5 is right only while the entity and the attribute take one and two bytes, as #9 and
    // 516 do here. The payload keeps its single byte, so only the header's size is wrong.
    return frame;
}

TEST(Dump, ABadRecordIsShownAndTheDumpGoesOn) {
    Bytes const good = recordBytes({kSwitch, 516, false, 1, 0, false}, {1});
    // Each bad record is still a whole frame, so the dump can find where the next one starts. The
    // last record is a good one and proves that reading went on. The switch was deleted at the end
    // of inventoryLog(), yet the dump still gives its path in these later records.
    Bytes const log =
        inventoryLog() + sizeSaid(recordBytes({kSwitch, 516, false, 1, 0, false}, {1}), 3) +
        recordBytes({kSwitch, 520, true, 0, 0, false}, {9, 0}) +   // a piece cut short
        recordBytes({kSwitch, 516, false, 1, 0, false}, {2}) +     // a bool of 2
        recordBytes({kSwitch, 516, false, 2, 0, false}, {1, 1}) +  // a byte too many
        Bytes{0x02, 0xf0, 0x03} +                                  // reserved flag bits
        recordBytes({EntityId::allocated(1, 40), 516, false, 1, 0, false}, {1}) +  // not named
        good;
    TempFile file;
    file.write(log);
    ToolRun const r = runTool({"dump", file.path});
    // The exit status is 2 even though every record was printed, so a script can tell that some
    // were rejected.
    EXPECT_EQ(r.status, 2) << "a log with rejected records: " << r.err;
    EXPECT_NE(r.err.find("records rejected"), std::string::npos) << r.err;
    std::vector<std::string> const all = lines(r.out);
    // The 19 records of the log and the seven appended ones; bad starts after the first 19.
    ASSERT_EQ(all.size(), 26u) << r.out;
    std::vector<std::string> const bad(all.begin() + 19, all.end());
    auto has = [](std::string const& line, std::string const& part) {
        return line.find(part) != std::string::npos;
    };
    EXPECT_TRUE(has(bad[0], "#9 /switches/sw%200 rejected: ") &&
                has(bad[0], "a size of 3 bytes for a payload of 1 bytes"))
        << bad[0];
    // Byte 344 is the end of the log, 335, plus the 9 bytes of the record before this one.
    EXPECT_TRUE(has(bad[1], "slotKind: 09 00 (") &&
                has(bad[1], "attribute 520 at byte 344: reading 1 byte with 0 left"))
        << bad[1];
    EXPECT_TRUE(has(bad[2], "managed: 02 (") && has(bad[2], "a bool of value 2")) << bad[2];
    // The value is shown although the record is too long, with the byte left over in brackets.
    EXPECT_TRUE(has(bad[3], "managed = true (and 01) (1 byte more than the record's items)"))
        << bad[3];
    EXPECT_TRUE(has(bad[4], "rejected: record at byte ") && has(bad[4], "reserved bits set"))
        << bad[4];
    // Entity (1, 40) is #163 and no earlier record introduced it, so there is no path or attribute
    // name to show, only the number 516 and the payload in hex.
    EXPECT_TRUE(has(bad[5], "#163 attribute 516 of an entity not named before: 01")) << bad[5];
    EXPECT_TRUE(has(bad[6], "#9 /switches/sw%200 managed = true")) << bad[6];
}

TEST(Dump, ALogThatCannotBeReadToItsEndIsBadInput) {
    Bytes const whole = inventoryLog();
    struct Case {
        char const* name;
        Bytes bytes;
        std::size_t records;
        char const* error;
    };
    // These faults break the framing itself, unlike those of the test above, so the dump cannot
    // find a next record and stops. Cutting 4 bytes spoils only the last frame, which starts at
    // byte 320, and leaves 18 records; the other two cases append a bad frame at byte 335, after
    // all 19.
    std::vector<Case> const cases{
        {"cut inside a frame", Bytes(whole.begin(), whole.end() - 4), 18,
         "the log ends inside the frame at byte 320"},
        {"a frame over the length limit", whole + Bytes{0x80, 0x02, 0x00, 0x00}, 19,
         "frame at byte 335: a length of 131072 bytes (the limit is 65536)"},
        {"a frame out of step", whole + Bytes{0x02, 0x00, 0x05}, 19,
         "frame at byte 335 of 3 bytes does not end with the payload-end token"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file;
        file.write(c.bytes);
        ToolRun const r = runTool({"dump", file.path});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(lines(r.out).size(), c.records) << "what comes before is shown";
        // The whole error text is compared, so nothing else may be written to stderr, not even a
        // count of rejected records.
        EXPECT_EQ(r.err, "pcie-inventory: " + file.path + ": " + c.error + "\n");
    }
}

TEST(Dump, UsageAndInputErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        char const* err;
    };
    // Wrong arguments, an unreadable file and a malformed address end with 2; a well-formed
    // address where nothing listens ends with 1.
    std::vector<Case> const cases{
        {{"dump"}, 2, "LOG or --connect"},
        {{"dump", "a", "--connect", "unix:/x"}, 2, "excludes"},
        {{"dump", "/nonexistent/log"}, 2, "pcie-inventory: cannot read '/nonexistent/log'"},
        {{"dump", "--connect", "tcp:host"},
         2,
         "pcie-inventory: bad address 'tcp:host': expected tcp:HOST:PORT"},
        {{"dump", "--connect", "unix:/nonexistent/socket"},
         1,
         "pcie-inventory: cannot connect to unix:/nonexistent/socket: No such file or directory"},
        {{"dump", "--records", "0", "x"}, 2, "records"},
        {{"dump", "--help"}, 0, ""},
    };
    for (auto const& c : cases) {
        ToolRun const r = runTool(c.args);
        std::string shown;
        for (auto const& a : c.args)
            shown += " " + a;
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << "\n" << r.err;
    }
}

// ---- A connection

struct Served {
    Zel::EventLoop loop;
    std::string dir;
    // Only a starting value: the constructor sets the real path before the listener is made.
    Zel::SocketAddress address = Zel::SocketAddress::unixPath("/unused");
    Ptr<Zel::SocketListener> listener;
    std::function<void(Zel::SocketConnection&)> serve;
    Served() {
        char tmpl[] = "/tmp/pcie-inventory-dump-XXXXXX";
        dir = mkdtemp(tmpl);
        address = Zel::SocketAddress::unixPath(dir + "/s");
        Zel::SocketSettings s;
        s.localName = Zel::Name("publisher");
        s.role = Zel::NboAttrLog::Demuxer::Role::readOnly;
        listener = new Zel::SocketListener(loop, address, s);
        // serve is looked up when a connection arrives, so a test may set it after construction,
        // but must do so before the loop runs: calling an empty std::function throws.
        listener->acceptHandlerIs([this](Zel::SocketConnection& c) { serve(c); });
    }
    ~Served() {
        // The listener is let go before the folder is removed, because rmdir removes only an empty
        // folder.
        listener = nullptr;
        rmdir(dir.c_str());
    }
    // Runs the loop while the tool runs.
    ToolRun run(std::vector<std::string> const& args) {
        SpawnedTool tool(args);
        // The publisher's side lives in this process, so the loop has to turn while the tool runs;
        // simply waiting for the tool would leave its connection unserved. The loop gives up after
        // 20 s.
        loop.runUntil([&] { return tool.ended(); }, 20s);
        return tool.result();
    }
};

TEST(DumpConnect, ShowsWhatThePublisherSendsUntilItCloses) {
    Served served;
    std::vector<Ptr<Zel::SocketConnection>> open;
    served.serve = [&](Zel::SocketConnection& c) {
        inventoryRecords(*c.out());
        // The connections are kept so that the condition below can close them once they are done.
        open.push_back(&c);
    };
    SpawnedTool tool({"dump", "--connect", served.address.text().str()});
    served.loop.runUntil(
        [&] {
            // Closed once everything is out and the dump's handshake has been
            // read (a socket closed with bytes unread would be reset).
            for (auto& c : open) {
                // The condition is checked again and again while the loop runs; isOpen() keeps a
                // closed connection from being closed twice.
                if (c->isOpen() && c->out()->pending() == 0 && c->demuxer()->handshakeReceived())
                    c->close("done");
            }
            return tool.ended();
        },
        20s);
    ToolRun const r = tool.result();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> const all = lines(r.out);
    // The same handshake and 18 records as in the log file, at the same offsets: @79 is again the
    // switch's instantiate record.
    ASSERT_EQ(all.size(), 19u) << r.out;
    EXPECT_EQ(all[0], "@0 #1 handshake version 3 name 'publisher' role read-only side 0");
    EXPECT_EQ(all[2],
              "@79 #5 /switches pcieSwitch['sw 0'] instantiate name='sw 0' deviceId=0x50 "
              "slotId=3 -> #9 /switches/sw%200");
    EXPECT_EQ(served.listener->accepted(), 1u);
}

TEST(DumpConnect, StopsAfterTheRecordsAskedFor) {
    Served served;
    // The connection is never closed from this side, so the dump has to end by itself after three
    // records: the handshake, the orphan and the switch's instantiate record.
    served.serve = [&](Zel::SocketConnection& c) { inventoryRecords(*c.out()); };
    ToolRun const r =
        served.run({"dump", "--json", "--records", "3", "--connect", served.address.text().str()});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lines(r.out).size(), 3u) << r.out;
    EXPECT_EQ(nlohmann::json::parse(lines(r.out)[2])["op"], "instantiate");
}

// A peer that writes raw bytes: it takes one connection, reads the dump's
// handshake, sends, and closes its side.
void rawPeer(std::string const& path, Bytes const& bytes, std::vector<std::string> const& args,
             ToolRun& result) {
    // The ASSERT macros need a function that returns void, so the tool's run comes back through
    // result; after a failed ASSERT it keeps the value the caller gave it.
    int const l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The path has to be shorter than sun_path. The structure was zeroed, so the copied text ends
    // with a null byte.
    std::memcpy(un.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
    ASSERT_EQ(::listen(l, 1), 0);
    // The tool is started only once the socket listens, so its connect cannot come too early. It
    // also has to be running before accept, which blocks until it connects.
    SpawnedTool tool(args);
    int const fd = ::accept(l, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::uint8_t hello[64];
    // The handshake is read before anything is sent, since closing a socket with unread bytes
    // could reset the connection and hide the error under test.
    EXPECT_GT(::recv(fd, hello, sizeof hello, 0), 0) << "the dump opens with its handshake";
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    // Only the sending side has been shut down, so the dump sees the end of the stream while fd is
    // still open. The socket's file is removed at the end because the next case binds the same
    // path.
    result = tool.result();
    ::close(fd);
    ::close(l);
    ::unlink(path.c_str());
}

TEST(DumpConnect, APeerThatFailsIsAFailure) {
    Bytes const whole = inventoryLog();
    struct Case {
        char const* name;
        Bytes bytes;
        std::size_t records;
        char const* error;
    };
    // The last frame has 15 bytes, from 320 to 335, so without its last 4 the dump holds 11 of
    // them. Leaving out the first 23 bytes removes exactly the handshake; the 18 records after it
    // are still printed before the dump fails.
    std::vector<Case> const cases{
        {"a record cut short", Bytes(whole.begin(), whole.end() - 4), 18,
         "the peer closed the connection in the middle of a record (11 bytes of it had "
         "arrived)"},
        {"a frame out of step", whole + Bytes{0x02, 0x00, 0x05}, 19,
         "frame at byte 335 of 3 bytes does not end with the payload-end token"},
        {"no handshake first", Bytes(whole.begin() + 23, whole.end()), 18,
         "the first record is not a handshake"},
    };
    char tmpl[] = "/tmp/pcie-inventory-dump-XXXXXX";
    std::string const dir = mkdtemp(tmpl);
    std::string const path = dir + "/s";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r;
        rawPeer(path, c.bytes, {"dump", "--connect", "unix:" + path}, r);
        // A broken stream from a peer ends with 1, where the same bytes in a log file end with 2.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines(r.out).size(), c.records) << r.out;
        EXPECT_NE(r.err.find("pcie-inventory: unix:" + path + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    ::rmdir(dir.c_str());
}

}  // namespace
