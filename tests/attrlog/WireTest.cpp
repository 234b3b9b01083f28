// The bytes of every header field, token, item, piece and section, written and
// read back; and what the readers refuse.
#include <functional>

#include "Support.h"

namespace {

using namespace attrlog_test;
using Zel::Connection;
using Zel::NboAttrLog::In;

// The fields in order are entity, attribute, unsized, size, opcode and last; here a sized record
// with one byte of payload.
MsgHeader const kSized1{EntityId(5, 0), 516, false, 1, 0, false};

MsgHeader sized(std::uint32_t n) {
    return MsgHeader{EntityId(5, 0), 516, false, n, 0, false};
}
// The header bytes of sized(n) for n below 64: flags, entity 5, attribute 516, size.
Bytes sizedHead(std::uint8_t n) {
    // 516 is 0x204 and needs the two-byte form, where the top bits 01 mark the length: 0x40 |
    // 0x02, then 0x04. The size n is written in the one-byte form, which ends at 63.
    return {0x00, 0x05, 0x42, 0x04, n};
}
// Builds the expected frame by hand, without the code under test. The length counts the header,
// the start token, the payload and the end token, but not itself: a five-byte head with one byte
// of payload gives 5 + 1 + 1 + 1 = 8.
Bytes frameOf(Bytes const& head, Bytes const& payload) {
    std::size_t const body = head.size() + 1 + payload.size() + 1;
    Bytes f;
    if (body < 64) {
        f.push_back(static_cast<std::uint8_t>(body));
    } else {
        // The two-byte form leaves 14 bits for the length, so body must stay below 16384. For the
        // string of 70 bytes it is 6 + 1 + 72 + 1 = 80, written 0x40 0x50.
        f.push_back(static_cast<std::uint8_t>(0x40 | body >> 8));
        f.push_back(static_cast<std::uint8_t>(body));
    }
    f.insert(f.end(), head.begin(), head.end());
    f.push_back(0x01);
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(0x03);
    return f;
}

// One row is checked in both directions: header and write must produce frame, and reading frame
// must give back header and the items.
struct Golden {
    char const* name;
    MsgHeader header;
    std::function<void(Zel::NboAttrLog::Out&)> write;
    Bytes frame;
    std::function<void(In&)> read;  // reads the items back and checks them
};

// Longer than 63 bytes, the most that a one-byte length can hold.
std::string const k70(70, 'x');

// In the flag byte of these frames, 0x01 is unsized, 0x02 last, 0x04 a negated attribute and 0x08
// an opcode present. After it come entity, attribute, size if sized, and opcode if any. The top
// two bits of an integer's first byte give its width: 00 one byte, 01 two, 10 four, 11 eight.
// Opcode 151 (0x97) is therefore 0x40 0x97.
std::vector<Golden> goldens() {
    using O = Zel::NboAttrLog::Out;
    // For rows that are about the header alone: the payload is empty, so there is nothing to write
    // or read.
    auto noItems = [](O&) {};
    auto noRead = [](In&) {};
    return {
        {"bool true, the whole frame",
         kSized1,
         [](O& o) { o << true; },
         {0x08, 0x00, 0x05, 0x42, 0x04, 0x01, 0x01, 0x01, 0x03},
         [](In& in) { EXPECT_TRUE(in.nextbool()); }},
        {"bool false", kSized1, [](O& o) { o << false; }, frameOf(sizedHead(1), {0x00}),
         [](In& in) { EXPECT_FALSE(in.nextbool()); }},
        {"U8", kSized1, [](O& o) { o << static_cast<unsigned char>(0xab); },
         frameOf(sizedHead(1), {0xab}), [](In& in) { EXPECT_EQ(in.nextU8(), 0xab); }},
        {"U16 268", sized(2), [](O& o) { o << static_cast<unsigned short>(268); },
         frameOf(sizedHead(2), {0x01, 0x0c}), [](In& in) { EXPECT_EQ(in.nextU16(), 268); }},
        {"U32", sized(4), [](O& o) { o << 0xdeadbeefu; },
         frameOf(sizedHead(4), {0xde, 0xad, 0xbe, 0xef}),
         [](In& in) { EXPECT_EQ(in.nextU32(), 0xdeadbeefu); }},
        {"signed 32-bit", sized(4), [](O& o) { o << -2; },
         frameOf(sizedHead(4), {0xff, 0xff, 0xff, 0xfe}),
         [](In& in) { EXPECT_EQ(in.nextint(), -2); }},
        {"U64 (unsigned long long)", sized(8), [](O& o) { o << 0x0102030405060708ull; },
         frameOf(sizedHead(8), {1, 2, 3, 4, 5, 6, 7, 8}),
         [](In& in) { EXPECT_EQ(in.nextU64(), 0x0102030405060708ull); }},
        {"U64 (unsigned long)", sized(8), [](O& o) { o << 0x0102030405060708ul; },
         frameOf(sizedHead(8), {1, 2, 3, 4, 5, 6, 7, 8}),
         [](In& in) { EXPECT_EQ(in.nextU64(), 0x0102030405060708ull); }},
        {"string", sized(4), [](O& o) { o << Zel::String8("abc"); },
         frameOf(sizedHead(4), {0x03, 'a', 'b', 'c'}),
         [](In& in) { EXPECT_EQ(in.nextString(), Zel::String8("abc")); }},
        {"empty string", kSized1, [](O& o) { o << Zel::String8(); }, frameOf(sizedHead(1), {0x00}),
         [](In& in) { EXPECT_EQ(in.nextString(), ""); }},
        {"string of 70 bytes: a two-byte length, and a two-byte frame length",
         MsgHeader{EntityId(5, 0), 516, false, 72, 0, false}, [](O& o) { o << Zel::String8(k70); },
         [] {
             // 70 is 0x46, as a two-byte length 0x40 0x46. With these two bytes the payload is 72,
             // which is the 0x40 0x48 at the end of the header.
             Bytes p{0x40, 0x46};
             p.insert(p.end(), k70.begin(), k70.end());
             return frameOf({0x00, 0x05, 0x42, 0x04, 0x40, 0x48}, p);
         }(),
         [](In& in) { EXPECT_EQ(in.nextString(), Zel::String8(k70)); }},
        {"entity identifier: the U64 of word 1 high and word 0 low", sized(8),
         [](O& o) { o << EntityId(5, 1); }, frameOf(sizedHead(8), {0, 0, 0, 1, 0, 0, 0, 5}),
         [](In& in) { EXPECT_EQ(in.nextEntityId(), EntityId(5, 1)); }},
        {"entity identifier 0: no entity", sized(8), [](O& o) { o << EntityId(); },
         frameOf(sizedHead(8), {0, 0, 0, 0, 0, 0, 0, 0}),
         [](In& in) { EXPECT_TRUE(in.nextEntity() == nullptr); }},
        {"type identifier", sized(6), [](O& o) { o << Zel::TypeId("A::B"); },
         frameOf(sizedHead(6), {0x00, 0x04, 'A', ':', ':', 'B'}),
         [](In& in) { EXPECT_EQ(in.nextTypeId().name(), "A::B"); }},
        {"payload section", sized(2), [](O& o) { o.currentPayloadSectionIs(3); },
         frameOf(sizedHead(2), {0x02, 0x03}),
         [](In& in) {
             // Looking at the section does not take it: the read below still finds the token.
             EXPECT_TRUE(in.atPayloadSection());
             EXPECT_EQ(in.nextPayloadSection(), 3);
         }},
        {"piece of a whole string", sized(8),
         [](O& o) {
             Zel::StringPieceIteratorConst it(Zel::String8("hello"));
             o << it;
             // Writing moves the iterator past what it wrote; with room for all five bytes, one
             // piece finishes the string.
             EXPECT_TRUE(it.atEnd());
         },
         frameOf(sizedHead(8), {0x05, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}),
         [](In& in) {
             Zel::StringPieceIterator it;
             in >> it;
             EXPECT_FALSE(it.moreExpected());
             EXPECT_EQ(it.string(), "hello");
         }},
        {"piece from position 2", sized(6),
         [](O& o) {
             // Starts at offset 2, so the piece carries total 5, offset 2, count 3 and the last
             // three letters.
             Zel::StringPieceIteratorConst it(Zel::String8("hello"), 2);
             o << it;
         },
         frameOf(sizedHead(6), {0x05, 0x02, 0x03, 'l', 'l', 'o'}),
         [](In& in) {
             // The three numbers are read one by one, because a fresh iterator holds no first two
             // bytes that this piece could continue.
             EXPECT_EQ(in.nextVarint(), 5u) << "total";
             EXPECT_EQ(in.nextVarint(), 2u) << "offset";
             EXPECT_EQ(in.nextVarint(), 3u) << "count";
             auto b = in.nextBytes(3);
             EXPECT_EQ(std::string(b.begin(), b.end()), "llo");
         }},
        {"empty piece of the empty string", sized(3),
         [](O& o) {
             // At its end from the start, yet writing it still gives a piece: total, offset and
             // count, all 0. That is how an empty string is told to the peer.
             Zel::StringPieceIteratorConst it;
             o << it;
         },
         frameOf(sizedHead(3), {0x00, 0x00, 0x00}),
         [](In& in) {
             Zel::StringPieceIterator it;
             in >> it;
             EXPECT_FALSE(it.moreExpected());
             EXPECT_EQ(it.string(), "");
         }},
        {"unsized",
         MsgHeader{EntityId(5, 0), 516, true, 0, 0, false},
         noItems,
         {0x06, 0x01, 0x05, 0x42, 0x04, 0x01, 0x03},
         noRead},
        {"negated attribute", MsgHeader{EntityId(5, 0), -522, true, 0, 0, false}, noItems,
         frameOf({0x05, 0x05, 0x42, 0x0a}, {}), noRead},
        {"opcode 151", MsgHeader{EntityId(5, 0), 516, true, 0, 151, false}, noItems,
         frameOf({0x09, 0x05, 0x42, 0x04, 0x40, 0x97}, {}), noRead},
        {"last flag", MsgHeader{EntityId(5, 0), 516, true, 0, 0, true}, noItems,
         frameOf({0x03, 0x05, 0x42, 0x04}, {}), noRead},
        {"entity of eight bytes", MsgHeader{EntityId(1, 0x100), 63, true, 0, 0, false}, noItems,
         frameOf({0x01, 0xc0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x3f}, {}), noRead},
        {"the connection's address", MsgHeader{EntityId::connection(), 140, true, 0, 0, false},
         noItems, frameOf({0x01, 0x01, 0x40, 0x8c}, {}), noRead},
        {"attributes 64 and 16383", MsgHeader{EntityId(5, 0), 64, false, 0, 16383, false}, noItems,
         frameOf({0x08, 0x05, 0x40, 0x40, 0x00, 0x7f, 0xff}, {}), noRead},
        {"attribute 16384 in four bytes", MsgHeader{EntityId(5, 0), 16384, true, 0, 0, false},
         noItems, frameOf({0x01, 0x05, 0x80, 0x00, 0x40, 0x00}, {}), noRead},
        {"attribute 2^31-1 in eight bytes",
         MsgHeader{EntityId(5, 0), 0x7fffffff, true, 0, 0, false}, noItems,
         frameOf({0x01, 0x05, 0xc0, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff}, {}), noRead},
    };
}

TEST(Wire, GoldenBytesWrittenAndReadBack) {
    for (Golden const& g : goldens()) {
        SCOPED_TRACE(g.name);
        Ptr<Zel::MemoryOut> out = Zel::MemoryConnection::logOut();
        out->nextHeaderIs(g.header);
        *out << Token::payloadStart;
        g.write(*out);
        *out << Token::payloadEnd;
        EXPECT_EQ(bytesOf(out), g.frame);
        // Reads the expected bytes and not the written ones, so a mistake shared by writer and
        // reader cannot hide itself.
        Ptr<Zel::MemoryIn> in = Zel::MemoryConnection::logIn(g.frame);
        MsgHeader h;
        // ASSERT, because the checks below mean nothing without a header.
        ASSERT_TRUE(in->nextHeader(h));
        EXPECT_EQ(h, g.header);
        g.read(*in);
        EXPECT_EQ(in->remaining(), 0u) << "the items fill the payload";
    }
}

TEST(Wire, WritersRefuseWhatTheyCannotWrite) {
    Ptr<Zel::MemoryOut> out = Zel::MemoryConnection::logOut();
    // The sign travels as a flag beside the magnitude, and the magnitude of INT32_MIN is 2^31, one
    // more than the largest attribute identifier, 2^31-1.
    EXPECT_THROW(out->nextHeaderIs({EntityId(5, 0), INT32_MIN, true, 0, 0, false}),
                 Zel::RangeException);
    EXPECT_THROW(out->nextHeaderIs({EntityId::ofValue(EntityId::kLimit), 1, true, 0, 0, false}),
                 Zel::RangeException);
    EXPECT_THROW(*out << 1u, Zel::InternalException) << "an item outside a record";
    // This header is accepted; the item is refused because the start token has not been written
    // yet.
    out->nextHeaderIs({EntityId(5, 0), 1, true, 0, 0, false});
    EXPECT_THROW(*out << 1u, Zel::InternalException) << "an item before the payload-start token";
    // The mismatch shows only at the end token, when the payload is complete: the header promises
    // 2 bytes and 1u takes 4.
    out->nextHeaderIs({EntityId(5, 0), 1, false, 2, 0, false});
    *out << Token::payloadStart << 1u;
    EXPECT_THROW(*out << Token::payloadEnd, Zel::InternalException) << "size 2, payload 4";
    // The record above was left open by its failed end token; a new header simply starts over.
    out->nextHeaderIs({EntityId(5, 0), 1, true, 0, 0, false});
    *out << Token::payloadStart;
    EXPECT_THROW(*out << Zel::TypeId("not a type"), Zel::RangeException);
    EXPECT_THROW(*out << Zel::TypeId(Zel::String8(std::string(256, 'A'))), Zel::RangeException);
    // Several headers were accepted, but no record got past its end token, so the pipe has
    // received nothing.
    EXPECT_TRUE(bytesOf(out).empty()) << "no record went out";
}

TEST(Wire, ANewHeaderAbandonsTheRecordLeftOpen) {
    Ptr<Zel::MemoryOut> out = Zel::MemoryConnection::logOut();
    out->nextHeaderIs(kSized1);
    *out << Token::payloadStart << true;
    out->nextHeaderIs(kSized1);  // the writer failed between items and starts again
    *out << Token::payloadStart << false << Token::payloadEnd;
    // Not a byte of the first record is in the output, neither its header nor the true already
    // written.
    EXPECT_EQ(bytesOf(out), frameOf(sizedHead(1), {0x00}));
    EXPECT_EQ(out->recordsAbandoned(), 1u);
    EXPECT_EQ(out->recordsWritten(), 1u);
}

// ---- What the header reader refuses: rejecting the record, or closing.

struct HeaderReject {
    // A row gives the raw bytes, the kind of refusal expected and a part of the message. With
    // closes set, the reader must throw the connection exception, otherwise the format exception.
    char const* name;
    Bytes bytes;
    bool closes;
    char const* text;
};

TEST(Wire, HeaderReaderRejectsOrCloses) {
    std::vector<HeaderReject> const cases{
        {"a length of 0", {0x00}, true, "a length of 0 bytes"},
        {"a length over the limit", {0x40, 0x41}, true, "a length of 65 bytes (the limit is 64)"},
        {"a huge length",
         {0xc0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         true,
         "the limit is 64"},
        {"no end token",
         {0x06, 0x01, 0x05, 0x42, 0x04, 0x01, 0x04},
         true,
         "does not end with the payload-end token"},
        {"only the end token", {0x01, 0x03}, false, "ends before its flags"},
        {"reserved flag bits", frameOf({0x11, 0x05, 0x42, 0x04}, {}), false, "reserved bits"},
        {"ends inside the entity",
         {0x03, 0x00, 0x40, 0x03},
         false,
         "ends inside its entity identifier"},
        {"an entity with its lowest bit clear", frameOf({0x01, 0x04, 0x42, 0x04}, {}), false,
         "lowest bit is clear"},
        {"entity 0", frameOf({0x01, 0x00, 0x42, 0x04}, {}), false, "lowest bit is clear"},
        {"an attribute past 2^31-1", frameOf({0x01, 0x05, 0xc0, 0, 0, 0, 0x80, 0, 0, 0}, {}), false,
         "an attribute identifier of 2147483648"},
        {"a negated attribute 0", frameOf({0x05, 0x05, 0x00}, {}), false,
         "an attribute identifier of -0"},
        {"no start token",
         {0x06, 0x01, 0x05, 0x42, 0x04, 0x02, 0x03},
         false,
         "without the payload-start token"},
        {"a size that is not the payload's", frameOf({0x00, 0x05, 0x42, 0x04, 0x02}, {0x01}), false,
         "a size of 2 bytes for a payload of 1 bytes"},
    };
    Zel::NboAttrLog::Settings s;
    // Puts the limit just under the row with length 65 (0x40 0x41), while the other frames stay
    // well below it.
    s.maxRecordLength = 64;
    s.maxMessageSize = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Ptr<Zel::MemoryIn> in = Zel::MemoryConnection::logIn(c.bytes, s);
        MsgHeader h;
        try {
            in->nextHeader(h);
            ADD_FAILURE() << "accepted";
        } catch (Zel::AttrLogConnectionException const& e) {
            // The rows that close have a bad length or no end token where the length says the
            // frame ends. The reader then cannot tell where the next frame begins, so there is
            // nothing to skip to.
            EXPECT_TRUE(c.closes) << e.text();
            EXPECT_NE(e.text().str().find(c.text), std::string::npos) << e.text();
        } catch (Zel::AttrLogFormatException const& e) {
            EXPECT_FALSE(c.closes) << e.text();
            EXPECT_NE(e.text().str().find(c.text), std::string::npos) << e.text();
            // The frame's bounds are good and only its contents are not, so frameDone can drop it
            // and reading could go on with the next one.
            in->frameDone();
            EXPECT_FALSE(in->hasPartialFrame()) << "the whole frame is skipped";
        }
    }
}

TEST(Wire, AFrameIsTakenOnlyWhenWhole) {
    Bytes const f = frameOf(sizedHead(4), {1, 2, 3, 4});
    Ptr<Zel::MemoryPipe> pipe = new Zel::MemoryPipe();
    // Built directly over a pipe that the test keeps, so bytes can be added between calls.
    Zel::MemoryIn in(pipe);
    MsgHeader h;
    for (std::size_t i = 0; i < f.size(); ++i) {
        // Asked before each byte is added, so it covers every incomplete length from 0 bytes to
        // one short of the whole. The last byte goes in after the last of these checks.
        EXPECT_FALSE(in.nextHeader(h)) << "after " << i << " bytes";
        pipe->bytesAppend(std::span(f).subspan(i, 1));
    }
    ASSERT_TRUE(in.nextHeader(h));
    // The earlier failed calls took nothing: the payload is read from its first byte.
    EXPECT_EQ(in.nextU32(), 0x01020304u);
}

// ---- What the item readers refuse, before allocating and without moving.

struct ItemReject {
    // The payload sits in a well-formed frame, so what read throws comes from the item alone.
    char const* name;
    Bytes payload;
    std::function<void(In&)> read;
    char const* text;
};

TEST(Wire, ItemReadersRejectWithoutMoving) {
    using It = Zel::StringPieceIterator;
    std::vector<ItemReject> const cases{
        {"a bool of 2", {0x02}, [](In& in) { in.nextbool(); }, "a bool of value 2"},
        {"a U32 of 3 bytes",
         {1, 2, 3},
         [](In& in) { in.nextU32(); },
         "reading 4 bytes with 3 left"},
        {"a string longer than the payload",
         {0x0a, 'a'},
         [](In& in) { in.nextString(); },
         "a string of 10 bytes with 1 left"},
        {"a string over the limit",
         {0x11},
         [](In& in) { in.nextString(); },
         "a string of 17 bytes (the limit is 16)"},
        {"a string of 2^61 bytes",
         {0xe0, 0, 0, 0, 0, 0, 0, 0},
         [](In& in) { in.nextString(); },
         "the limit is 16"},
        {"a length cut short", {0x40}, [](In& in) { in.nextString(); }, "reading 2 bytes"},
        {"a piece past its string",
         {0x05, 0x04, 0x02, 'a', 'b'},
         [](In& in) {
             // Total 5, offset 4 and count 2 are taken before the check fails: 4 + 2 goes past 5.
             // The reader has to move back over all three.
             It it;
             in >> it;
         },
         "a piece of 2 bytes at offset 4 of a string of 5 bytes"},
        {"a piece longer than the payload",
         {0x05, 0x00, 0x05, 'a'},
         [](In& in) {
             // The numbers agree with each other, 0 + 5 = 5, but only one byte follows them.
             It it;
             in >> it;
         },
         "a piece of 5 bytes with 1 left"},
        {"a piece of a string over the limit",
         {0x11, 0x00, 0x01, 'a'},
         [](In& in) {
             // Refused for its total of 17, although the piece itself is one byte: the limit
             // applies to the whole string and not to each piece.
             It it;
             in >> it;
         },
         "a string of 17 bytes"},
        {"a type name of 0 bytes",
         {0x00, 0x00},
         [](In& in) { in.nextTypeId(); },
         "a type name of 0 bytes"},
        {"a type name of 256 bytes",
         {0x01, 0x00},
         [](In& in) { in.nextTypeId(); },
         "a type name of 256 bytes"},
        {"a malformed type name",
         {0x00, 0x03, 'A', ':', 'B'},
         [](In& in) { in.nextTypeId(); },
         "a malformed type name"},
        {"an entity identifier with its lowest bit clear",
         {0, 0, 0, 0, 0, 0, 0, 4},
         [](In& in) { in.nextEntityId(); },
         "whose lowest bit is clear"},
        {"the connection's address as an entity",
         {0, 0, 0, 0, 0, 0, 0, 1},
         [](In& in) { in.nextEntityId(); },
         "reserved"},
        {"an entity identifier of 2^62",
         {0x40, 0, 0, 0, 0, 0, 0, 1},
         [](In& in) { in.nextEntityId(); },
         "out of range"},
        {"a section token expected",
         {0x05, 0x01},
         [](In& in) { in.nextPayloadSection(); },
         "byte 5 where a payload section token"},
        {"a size anchor past the payload",
         {0x01, 0x02},
         [](In& in) { Zel::ConnectionInSizeAnchor a(in, 3); },
         "a length of 3 bytes with 2 left"},
    };
    Zel::NboAttrLog::Settings s;
    // With a limit of 16, 0x11 is the first length that is too long. The row with 10 bytes stays
    // under it, so that row fails for the missing bytes and not for the limit.
    s.maxStringLength = 16;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Ptr<Zel::MemoryIn> in =
            Zel::MemoryConnection::logIn(frameOf({0x01, 0x05, 0x42, 0x04}, c.payload), s);
        MsgHeader h;
        ASSERT_TRUE(in->nextHeader(h));
        try {
            c.read(*in);
            ADD_FAILURE() << "accepted";
        } catch (Zel::AttrLogFormatException const& e) {
            EXPECT_NE(e.text().str().find(c.text), std::string::npos) << e.text();
            // The item errors carry the record's address and position as well. The position is
            // byte 0 because each log holds just this one frame.
            EXPECT_NE(e.text().str().find("record for entity #5 attribute 516 at byte 0"),
                      std::string::npos)
                << "the error names its record: " << e.text();
        }
        // Even a reader that had taken several numbers before it failed has put the position back
        // to the start of the payload.
        EXPECT_EQ(in->remaining(), c.payload.size()) << "nothing was taken";
    }
}

TEST(Wire, SizeAnchorBoundsTheReadersAndComesOff) {
    Ptr<Zel::MemoryIn> in =
        Zel::MemoryConnection::logIn(frameOf({0x01, 0x05, 0x42, 0x04}, {0, 0, 0, 7, 9}));
    MsgHeader h;
    ASSERT_TRUE(in->nextHeader(h));
    {
        // The anchor covers the first four bytes, 0 0 0 7. The byte after them is in the payload
        // but out of reach until the block ends.
        Zel::ConnectionInSizeAnchor bound(in, 4);
        EXPECT_EQ(in->nextU32(), 7u);
        EXPECT_THROW(in->nextU8(), Zel::AttrLogFormatException);
    }
    // The refused read inside the block moved nothing, so the next byte is still the 9.
    EXPECT_EQ(in->nextU8(), 9);
    EXPECT_THROW(in->nextU8(), Zel::AttrLogFormatException) << "never past the payload";
}

TEST(Wire, ReadPositionSavedAndRestored) {
    Ptr<Zel::MemoryIn> in = Zel::MemoryConnection::logIn(
        frameOf({0x01, 0x05, 0x42, 0x04}, {0, 0, 0, 0, 0, 0, 0, 5, 0xaa}));
    MsgHeader h;
    ASSERT_TRUE(in->nextHeader(h));
    // Taken before the eight bytes of the identifier, so that going back makes the same item
    // readable again.
    auto const at = in->readPosition();
    EXPECT_EQ(in->nextEntityId(), EntityId(5, 0));
    in->readPositionIs(at);
    EXPECT_EQ(in->nextEntityId(), EntityId(5, 0)) << "read again from the saved position";
    EXPECT_EQ(in->nextU8(), 0xaa);
    // Position 100 lies outside the nine bytes of payload. This is an InternalException because
    // the position comes from the calling code, not from the record.
    EXPECT_THROW(in->readPositionIs({100}), Zel::InternalException);
}

// ---- Strings in pieces

TEST(Wire, PiecesAssembleAndAPieceAtZeroStartsAfresh) {
    // Total, offset and count are one byte each, which is the integer form for values below 64
    // only.
    auto piece = [](std::uint8_t total, std::uint8_t offset, std::string bytes) {
        Bytes p{total, offset, static_cast<std::uint8_t>(bytes.size())};
        p.insert(p.end(), bytes.begin(), bytes.end());
        return frameOf({0x01, 0x05, 0x42, 0x04}, p);
    };
    Bytes log;
    // The first two pieces leave \"abcd\" of six bytes unfinished, the third is a whole string of
    // three, and the last three are a new start, a piece with a gap and the piece that really
    // continues.
    for (Bytes const& f : {piece(6, 0, "ab"), piece(6, 2, "cd"), piece(3, 0, "xyz"),
                           piece(6, 0, "ab"), piece(6, 3, "de"), piece(6, 2, "cdef")}) {
        log.insert(log.end(), f.begin(), f.end());
    }
    Ptr<Zel::MemoryIn> in = Zel::MemoryConnection::logIn(log);
    Zel::StringPieceIterator it;
    MsgHeader h;
    auto next = [&] {
        // The frame of the previous record has to be released before the next header is read. The
        // first call does this with no frame open.
        in->frameDone();
        ASSERT_TRUE(in->nextHeader(h));
        *in >> it;
    };
    next();
    EXPECT_TRUE(it.moreExpected());
    next();
    // \"ab\" and \"cd\" make 4 of the 6 bytes announced.
    EXPECT_EQ(it.size(), 4u);
    EXPECT_TRUE(it.moreExpected());
    next();  // another string starts before the first is finished
    EXPECT_FALSE(it.moreExpected());
    EXPECT_EQ(it.string(), "xyz");
    next();
    // Done by hand and not through next(), so that the expected exception comes from reading the
    // piece and from nothing before it.
    in->frameDone();
    ASSERT_TRUE(in->nextHeader(h));
    EXPECT_THROW(*in >> it, Zel::AttrLogFormatException) << "offset 3 does not continue 2";
    EXPECT_EQ(it.string(), "ab") << "a rejected piece changes nothing";
    // Offset 2 continues the two bytes kept, and 2 + 4 = 6 completes the string.
    next();
    EXPECT_EQ(it.string(), "abcdef");
    // Counts \"ab\" and \"cdef\" only: the piece at offset 0 began a new count, and the rejected
    // one was not added.
    EXPECT_EQ(it.pieces(), 2u);
}

TEST(Wire, PiecesPerStringAreCapped) {
    Zel::NboAttrLog::Settings s;
    // The string below comes as three pieces of one byte, so the third is one too many.
    s.maxPiecesPerString = 2;
    Bytes log;
    for (std::uint8_t i = 0; i < 3; ++i) {
        Bytes const f = frameOf({0x01, 0x05, 0x42, 0x04}, {3, i, 1, 'a'});
        log.insert(log.end(), f.begin(), f.end());
    }
    Ptr<Zel::MemoryIn> in = Zel::MemoryConnection::logIn(log, s);
    Zel::StringPieceIterator it;
    MsgHeader h;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(in->nextHeader(h));
        *in >> it;
        in->frameDone();
    }
    ASSERT_TRUE(in->nextHeader(h));
    // The third piece fits, with offset 2 of a total of 3, and would complete the string. It is
    // refused for the count of pieces alone.
    EXPECT_THROW(*in >> it, Zel::AttrLogFormatException);
}

// ---- The decoder

TEST(Wire, DecoderShowsEveryRecordAndGoesOnAfterABadOne) {
    Ptr<Zel::MemoryOut> out = Zel::MemoryConnection::logOut();
    // Creating the demuxer writes the handshake, which is why the text below begins with a record
    // for attribute 140 that no line here writes.
    Ptr<Zel::NboAttrLog::Demuxer> d = new Zel::NboAttrLog::Demuxer(out, "pub", 0);
    rawRecord(*out, {EntityId(5, 0), 516, false, 1, 0, false}, {0x01});
    rawRecord(*out, {EntityId(5, 0), 258, false, 5, Zel::NboAttrLog::kOpTransaction, false},
              {0x00, 0, 0, 0, 0});
    rawRecord(*out, {EntityId(5, 0), 135, false, 4, 0, true}, {0, 0, 0, 2});
    out->nextHeaderIs({EntityId::connection(), 136, true, 0, 0, false});
    *out << Token::payloadStart;
    // A section token tells the decoder how to take the items after it: types in section 1,
    // arguments in section 3 and an entity in section 4. The arguments come out as plain bytes, so
    // \"w\" is shown as its length and letter, 01 77.
    out->currentPayloadSectionIs(1);
    *out << Zel::TypeId("Shop::Widget") << Zel::TypeId("Shop::Base");
    out->currentPayloadSectionIs(3);
    *out << Zel::String8("w");
    out->currentPayloadSectionIs(4);
    *out << EntityId(9, 0) << Token::payloadEnd;
    rawRecord(*out, {EntityId(9, 0), -514, true, 0, Zel::NboAttrLog::kOpResendRequest, false},
              {0x05});
    // A state record of three items: 516 one byte, 518 two bytes of text, 522 apart.
    rawRecord(*out, {EntityId(9, 0), 137, true, 0, 0, false},
              {0x03, 0x50, 0x20, 0x01, 0x14, 0x02, 0x78, 0x34, 0x25});
    Bytes bytes = bytesOf(out);
    Bytes const bad = frameOf({0x00, 0x05, 0x42, 0x04, 0x09}, {0x01});  // size 9, payload 1
    // Added to the bytes directly, because the output would refuse to end a record whose size does
    // not match its payload.
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    // Announces a frame of 5 bytes and supplies one. No end can be found for it, so decoding stops
    // here, whereas the bad record before it is only reported.
    Bytes const tail{0x05, 0x01};
    bytes.insert(bytes.end(), tail.begin(), tail.end());

    auto const log = Zel::NboAttrLog::decodeRecords(bytes);
    // The number after @ is the offset of the frame. The bool record takes 9 bytes, one of length
    // and 8 of body, so it starts at 17 and the next at 26. The rejected record is listed at 128,
    // and the unfinished frame begins 9 bytes later at 137.
    EXPECT_EQ(Zel::NboAttrLog::logText(log),
              "@0 #1 140 unsized: handshake version 3 name 'pub' role writable side 0\n"
              "@17 #5 516 sized 1: 01\n"
              "@26 #5 258 sized 5 transaction: begin of 258 arg 0\n"
              "@41 #5 135 sized 4 last: sync mode 2 (resync)\n"
              "@53 #1 136 unsized: orphan types Shop::Widget Shop::Base arguments 01 77 entity "
              "#9\n"
              "@102 #9 -514 unsized re-send request: 05\n"
              "@112 #9 137 unsized: state 516=01 518=78 34 522 apart\n"
              "@128 #5 516 sized 9 rejected: record for entity #5 attribute 516 at byte 128: a "
              "size of 9 bytes for a payload of 1 bytes\n"
              "stopped: the bytes end inside a frame at byte 137\n");
    // Record 0 is the handshake, so index 1 is the bool. payloadIn gives an input already inside
    // the payload, and items are read without a call to nextHeader.
    auto in = Zel::NboAttrLog::payloadIn(log.records[1]);
    EXPECT_TRUE(in->nextbool());
}

}  // namespace
