// Records applied to a live mirror (apply mode) or answered with its current
// value (re-send requests): values of every kind, enumerations it does not
// know, references to entities that have not arrived, strings in pieces, the
// records every agent handles, the fallback and the extension wrapper.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "mirror/Live.h"
#include "support/Recorder.h"

namespace {

using namespace mirror_test;
using Inventory::NonTransparentDeviceType;
using Zel::StreamAdapter;

// ---- Values

struct ValueCase {
    char const* what;
    // A function rather than an identifier, because each case runs on a fresh Live and its
    // identifiers exist only once that Live has been made.
    std::function<EntityId(Live&)> entity;
    AttributeId attr;
    // Left empty in the "reference" case, whose identifier is filled in by the loop below.
    Payload payload;
    // Handed to send as its last argument. The bool, U16 and value map cases set it; the
    // enumeration, command, reference and string cases leave it false.
    bool sized;
    // Asks the mirror's own accessors after delivery, so a case passes on what the model holds and
    // not on the counters alone.
    std::function<bool(Live&)> applied;
};

// These three have the signature of the entity fields in the case tables, so a table can name its
// target without a lambda. The identifier is looked up at the call, in the Live that is passed in.
EntityId ofSwitch(Live& l) {
    return l.id(l.msw());
}
EntityId ofDevice(Live& l) {
    return l.id(l.mnt());
}
EntityId ofDir(Live& l) {
    return l.id(l.mdir());
}

TEST(Apply, EachKindOfValueGoesThroughItsMutator) {
    // The counts in the value map cases rest on the state a fresh Live starts with: the switch has
    // two unused ports, 3 and 5. Setting 200 makes three, and removing 5 leaves one. A change to
    // that starting state changes these expectations as well.
    std::vector<ValueCase> const cases = {
        {"bool", ofSwitch, attr::managed, Payload().boolean(false), true,
         [](Live& l) { return !l.msw().managed(); }},
        {"bool set", ofSwitch, attr::biosConfig, Payload().boolean(true), true,
         [](Live& l) { return l.msw().biosConfig(); }},
        {"U16 of the base", ofSwitch, attr::uNum, Payload().u16(0x0102), true,
         [](Live& l) { return l.msw().uNum() == 0x0102; }},
        {"enumeration of the base", ofSwitch, attr::requirement, Payload().u32(1), false,
         [](Live& l) { return l.msw().requirement() == Inventory::Requirement::optional; }},
        {"enumeration", ofDevice, attr::type, Payload().u32(2), false,
         [](Live& l) { return l.mnt().type() == NonTransparentDeviceType::linkSide; }},
        {"isNondestructing", ofDir, attr::nondestructing, Payload().boolean(true), true,
         [](Live& l) { return l.mdir().isNondestructing(); }},
        {"value map set", ofSwitch, attr::unusedPort, Payload().u8(3).u8(9), true,
         [](Live& l) { return l.msw().unusedPort(3) == 9; }},
        {"value map new key", ofSwitch, attr::unusedPort, Payload().u8(200).u8(2), true,
         [](Live& l) { return l.msw().unusedPort(200) == 2 && l.msw().unusedPortCount() == 3; }},
        {"value map removal", ofSwitch, -attr::unusedPort, Payload().u8(5), true,
         [](Live& l) { return l.msw().unusedPortCount() == 1; }},
        {"command added", ofDevice, attr::commandSequence, Payload().command(7, 1, 2, 3), false,
         [](Live& l) {
             return l.mnt().commandSequence(7) == Inventory::NonTransparentCommand(7, 1, 2, 3);
         }},
        {"command changed", ofDevice, attr::commandSequence, Payload().command(1, 9, 9, 9), false,
         [](Live& l) { return l.mnt().commandSequence(1).address() == 9; }},
        {"command removed", ofDevice, -attr::commandSequence, Payload().u32(2), false,
         [](Live& l) { return l.mnt().commandSequenceCount() == 1; }},
        {"reference", ofDevice, attr::pciComponent, Payload(), false,
         [](Live& l) { return l.mnt().pciComponent() == l.msw().bridge("usp"); }},
        {"null reference", ofDevice, attr::pciComponent, Payload().u64(0), false,
         [](Live& l) { return !l.mnt().pciComponent(); }},
        {"string", ofSwitch, attr::slotKind, Payload().piece("x4"), false,
         [](Live& l) { return l.msw().slotKind() == "x4"; }},
        {"string of the base", ofSwitch, attr::description, Payload().piece("retimer"), false,
         [](Live& l) { return l.msw().description() == "retimer"; }},
        {"empty string", ofSwitch, attr::upstreamBridge, Payload().piece(""), false,
         [](Live& l) { return l.msw().upstreamBridge().empty(); }},
        {"no payload: the empty string", ofSwitch, attr::upstreamBridge, Payload(), false,
         [](Live& l) { return l.msw().upstreamBridge().empty(); }},
    };
    // A new Live for each case keeps the cases independent: the removal of port 5 would not leave
    // one entry if the new key 200 of an earlier case were still there.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Live live;
        Payload p = c.payload;
        // The bridge's identifier cannot stand in the table, so it is added here. Both conditions
        // are needed: the "no payload: the empty string" case is empty on purpose and must stay
        // so, and the null reference has the same attribute but already carries eight bytes.
        if (c.attr == attr::pciComponent && p.size() == 0)
            p.id(live.id(*live.msw().bridge("usp")));
        live.send(c.entity(live), c.attr, p, kOpAttribute, c.sized);
        auto const out = live.deliver();
        EXPECT_EQ(out.rejected, 0u) << out.lastError;
        // An ignored record is not counted as rejected, so without this check a record that ended
        // in the fallback would be reported less clearly, by its missing effect alone.
        EXPECT_EQ(out.ignored, 0u);
        EXPECT_TRUE(c.applied(live)) << live.json();
    }
}

// A number the enumeration does not name is counted and kept as it is.
// A value the mirror cannot name could not be written in the text forms the
// loader takes: the record is counted and rejected, and the value stays.
TEST(Apply, AnUnknownEnumerationValueIsCountedAndRejected) {
    // The cases cover two kinds of target and both the switch's own and inherited attributes; the
    // check is the same for each, which is why the value is read as a plain number.
    struct Case {
        AttributeId attr;
        bool device;
        // The value as a number, so that enumerations of different types can share one comparison
        // of before and after.
        std::function<std::uint32_t(Live&)> raw;
    };
    std::vector<Case> const cases = {
        {attr::type, true, [](Live& l) { return static_cast<std::uint32_t>(l.mnt().type()); }},
        {attr::requirement, false,
         [](Live& l) { return static_cast<std::uint32_t>(l.msw().requirement()); }},
        {attr::busTimeout, false,
         [](Live& l) { return static_cast<std::uint32_t>(l.msw().busTimeout()); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.attr);
        Live live;
        std::uint32_t const before = c.raw(live);
        // The whole mirror as text. Comparing it afterwards shows that nothing else changed
        // either, which the one value read by raw could not show.
        std::string const json = live.json();
        live.send(c.device ? ofDevice(live) : ofSwitch(live), c.attr, Payload().u32(99));
        auto const out = live.deliver();
        EXPECT_EQ(out.rejected, 1u);
        EXPECT_NE(out.lastError.find("an enumeration value 99 that this side does not name"),
                  std::string::npos)
            << out.lastError;
        // The record counts twice, once as rejected and once here. The second counter tells a
        // value unknown to this side from a malformed record.
        EXPECT_EQ(out.unknownEnums, 1u);
        EXPECT_EQ(c.raw(live), before);
        EXPECT_EQ(live.json(), json);
    }
}

TEST(Apply, ARecordThatIsNotItsValueIsRejectedAndChangesNothing) {
    struct Case {
        char const* what;
        std::function<EntityId(Live&)> entity;
        AttributeId attr;
        Payload payload;
    };
    // Each payload breaks one rule of its value's form. The command, for example, has three of its
    // four words, and the last piece announces a total of 10 at offset 0 with a length of 10 but
    // is followed by a single byte.
    std::vector<Case> const cases = {
        {"a bool of 2", ofSwitch, attr::managed, Payload().u8(2)},
        {"a U16 cut short", ofSwitch, attr::uNum, Payload().u8(1)},
        {"a command cut short", ofDevice, attr::commandSequence, Payload().u32(7).u32(1).u32(2)},
        {"a sync mode of 7", ofSwitch, attr::syncMode, Payload().u32(7)},
        {"a reference to a reserved identifier", ofDevice, attr::pciComponent, Payload().u64(3)},
        {"a reference with the bound bit clear", ofDevice, attr::pciComponent, Payload().u64(8)},
        {"a piece longer than its record", ofSwitch, attr::slotKind,
         Payload().varint(10).varint(0).varint(10).u8('a')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Live live;
        std::string const before = live.json();
        live.send(c.entity(live), c.attr, c.payload);
        EXPECT_EQ(live.deliver().rejected, 1u);
        EXPECT_EQ(live.json(), before);
        // A refused first piece must not leave a string in progress. If it did, a later piece
        // could be taken as its continuation.
        EXPECT_EQ(live.r.mirror().flowInCount(), 0u);
    }
}

// ---- References

TEST(Apply, AReferenceToAnEntityNotYetArrivedWaitsForIt) {
    Live live;
    // The component the device refers to at the start. It is kept to show that a waiting reference
    // leaves the old value in place.
    auto const dsp0 = live.msw().bridge("dsp0");
    // An identifier that no entity of this mirror has yet. The same one is given to the bridge
    // further down, and that is what joins the reference to it.
    EntityId const late = EntityId::allocated(0, 999);
    live.send(ofDevice(live), attr::pciComponent, Payload().id(late));
    // Waiting is a normal outcome and not an error, since a reference may come before the record
    // that makes its entity.
    EXPECT_EQ(live.deliver().rejected, 0u);
    EXPECT_EQ(live.mnt().pciComponent(), dsp0) << "not cleared while it waits";
    EXPECT_EQ(live.r.mirror().entitiesAwaited(), 1u);

    // Making a bridge under the awaited identifier completes the reference. No second pciComponent
    // record is sent, so the change checked below can come only from the wait.
    live.send(ofSwitch(live), attr::bridge, Payload().str("late").id(late), kOpInstantiate);
    EXPECT_EQ(live.deliver().rejected, 0u);
    ASSERT_TRUE(live.msw().bridge("late"));
    EXPECT_EQ(live.mnt().pciComponent(), live.msw().bridge("late"));
    EXPECT_EQ(live.r.mirror().entitiesAwaited(), 0u);
}

TEST(Apply, ALaterRecordOfTheReferenceEndsTheWait) {
    // Both ways of replacing the reference are tried, because a null and a present entity each
    // have to cancel the wait.
    for (bool toNull : {true, false}) {
        SCOPED_TRACE(toNull);
        Live live;
        EntityId const late = EntityId::allocated(0, 999);
        live.send(ofDevice(live), attr::pciComponent, Payload().id(late));
        auto const usp = live.msw().bridge("usp");
        live.send(ofDevice(live), attr::pciComponent,
                  Payload().id(toNull ? EntityId() : live.id(*usp)));
        // The awaited entity arrives last, after the reference has been replaced. A wait still
        // standing would now set the component to "late" and overwrite the newer value. All three
        // records are handled by the one deliver below, in the order they were sent.
        live.send(ofSwitch(live), attr::bridge, Payload().str("late").id(late), kOpInstantiate);
        EXPECT_EQ(live.deliver().rejected, 0u);
        EXPECT_EQ(live.r.mirror().entitiesAwaited(), 0u);
        if (toNull)
            EXPECT_FALSE(live.mnt().pciComponent());
        else
            EXPECT_EQ(live.mnt().pciComponent(), usp);
    }
}

TEST(Apply, AReferenceOfTheWrongTypeIsRejected) {
    Live live;
    std::string const before = live.json();
    // A bridge is a PCI component but not a PCI device.
    live.send(ofDevice(live), attr::pciDevice, Payload().id(live.id(*live.msw().bridge("usp"))));
    // The entity is already there, so its type can be checked while the record is being applied,
    // and the mismatch counts as a rejection.
    auto const out = live.deliver();
    EXPECT_EQ(out.rejected, 1u);
    EXPECT_NE(out.lastError.find("Entity is the wrong type"), std::string::npos) << out.lastError;
    EXPECT_EQ(live.json(), before);

    // One that waits and turns out to be of the wrong type is not set either.
    EntityId const late = EntityId::allocated(0, 999);
    // Here the type is not known until the bridge arrives. By then the reference record has
    // already been accepted, so nothing is rejected and the mismatch shows only in the reference
    // staying null.
    live.send(ofDevice(live), attr::pciDevice, Payload().id(late));
    live.send(ofSwitch(live), attr::bridge, Payload().str("late").id(late), kOpInstantiate);
    EXPECT_EQ(live.deliver().rejected, 0u);
    EXPECT_FALSE(live.mnt().pciDevice());
}

// ---- Strings in pieces

TEST(Apply, AStringInTwoPiecesIsSetOnceWhenWhole) {
    Live live;
    // The recorder writes the switch's notifications here. The log is what shows that the string
    // is set once, since the final value would look the same after two settings.
    testing_support::Log log;
    auto rec = Ptr<testing_support::SwitchRecorder>(new testing_support::SwitchRecorder("m", log));
    testing_support::attach(rec, Ptr<Inventory::PcieSwitch>(&live.msw()));
    // The arguments are the total length, the offset and the bytes: 2 of 6 bytes, so 4 are still
    // to come.
    live.send(ofSwitch(live), attr::slotKind, Payload().piece(6, 0, "ab"));
    EXPECT_EQ(live.deliver().rejected, 0u);
    // The old value stays readable until the string is whole; the "ab" received so far is held by
    // the mirror and counted by flowInCount.
    EXPECT_EQ(live.msw().slotKind(), "x16");
    EXPECT_EQ(live.r.mirror().flowInCount(), 1u);
    EXPECT_TRUE(log.entries.empty());

    // The offset 2 continues exactly where the first piece ended, and 2 + 4 reaches the total of
    // 6, which completes the string.
    live.send(ofSwitch(live), attr::slotKind, Payload().piece(6, 2, "cdef"));
    EXPECT_EQ(live.deliver().rejected, 0u);
    EXPECT_EQ(live.msw().slotKind(), "abcdef");
    EXPECT_EQ(live.r.mirror().flowInCount(), 0u);
    // One entry for two records: the first piece caused no notification, and the whole string
    // caused one.
    EXPECT_EQ(log.entries, std::vector<std::string>{"m:slotKind"});
    rec->notifierIs(nullptr);
}

// Pieces carry their string's attribute, total and offset: a piece that does
// not continue the string in progress is refused, and a refused piece leaves
// that string as it was.
TEST(Apply, PiecesOfTwoStringsNeverMix) {
    struct Step {
        AttributeId attr;
        Payload piece;
        // Expected for this step alone; the string in progress may still be completed by a later
        // step.
        bool rejected;
    };
    struct Case {
        char const* what;
        std::vector<Step> steps;
        // The values after the last step. "rp0" and "x16" are what the switch starts with, so they
        // stand where a string was not completed.
        std::string upstreamBridge;
        std::string slotKind;
    };
    using A = AttributeId;
    A const ub = attr::upstreamBridge;
    A const sk = attr::slotKind;
    // At most one string is in progress at a time here. A first piece of another string takes its
    // place, so in the first case "cdef" finds nothing to continue. A whole string of another
    // attribute needs no such place and leaves it alone, but a piece at 0 of the same attribute
    // ends it: "xyz" has a total of 3 and is set at once, and "cdef" at 2 is then refused.
    std::vector<Case> const cases = {
        {"another string starts in pieces: the first is dropped",
         {{ub, Payload().piece(6, 0, "ab"), false},
          {sk, Payload().piece(4, 0, "x4"), false},
          {ub, Payload().piece(6, 2, "cdef"), true},
          {sk, Payload().piece(4, 2, "-1"), false}},
         "rp0",
         "x4-1"},
        {"another string arrives whole: the first goes on",
         {{ub, Payload().piece(6, 0, "ab"), false},
          {sk, Payload().piece("x4"), false},
          {ub, Payload().piece(6, 2, "cdef"), false}},
         "abcdef",
         "x4"},
        {"another total",
         {{ub, Payload().piece(6, 0, "ab"), false},
          {ub, Payload().piece(7, 2, "cdefg"), true},
          {ub, Payload().piece(6, 2, "cdef"), false}},
         "abcdef",
         "x16"},
        {"a gap",
         {{ub, Payload().piece(6, 0, "ab"), false},
          {ub, Payload().piece(6, 3, "def"), true},
          {ub, Payload().piece(6, 2, "cdef"), false}},
         "abcdef",
         "x16"},
        {"another string's continuation of nothing",
         {{ub, Payload().piece(6, 0, "ab"), false},
          {sk, Payload().piece(4, 2, "zz"), true},
          {ub, Payload().piece(6, 2, "cdef"), false}},
         "abcdef",
         "x16"},
        {"a piece at 0 starts afresh",
         {{ub, Payload().piece(6, 0, "ab"), false},
          {ub, Payload().piece(3, 0, "xyz"), false},
          {ub, Payload().piece(6, 2, "cdef"), true}},
         "xyz",
         "x16"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Live live;
        for (auto const& s : c.steps) {
            // Each step is delivered by itself, so a rejection can be matched to the piece that
            // caused it. The steps of a case share one Live, because the string in progress has to
            // last from one to the next.
            live.send(ofSwitch(live), s.attr, s.piece);
            EXPECT_EQ(live.deliver().rejected, s.rejected ? 1u : 0u);
        }
        EXPECT_EQ(live.msw().upstreamBridge().str(), c.upstreamBridge);
        EXPECT_EQ(live.msw().slotKind().str(), c.slotKind);
    }
}

// A string that is not UTF-8 is rejected, however its pieces cut it: each
// piece is checked as it arrives, from the character the piece before left
// unfinished, and a refused piece leaves the string in progress as it was.
TEST(Apply, AStringThatIsNotUtf8IsRejectedWhereverItsPiecesAreCut) {
    struct Step {
        Payload piece;
        bool rejected;
    };
    struct Case {
        char const* what;
        std::vector<Step> steps;
        std::string slotKind;
    };
    // The two-byte character c3 a9 is cut after its first byte, so the state carried between
    // pieces decides whether "\xa9" is valid. "A" cannot follow c3, and a lone 80 cannot start a
    // character. In the fifth case e2 opens a three-byte character but is the last of the 3 bytes
    // announced, so it can never be finished. The bytes ed a0 80 encode U+D800, a surrogate, which
    // UTF-8 excludes.
    std::vector<Case> const cases = {
        {"whole", {{Payload().piece("\xc8\x41"), true}}, "x16"},
        {"a character across two pieces",
         {{Payload().piece(4, 0, "a\xc3"), false}, {Payload().piece(4, 2, "\xa9z"), false}},
         "a\xc3\xa9z"},
        {"a character across two pieces badly continued",
         {{Payload().piece(4, 0, "a\xc3"), false},
          {Payload().piece(4, 2, "Az"), true},
          {Payload().piece(4, 2, "\xa9z"), false}},
         "a\xc3\xa9z"},
        {"a bad byte in a later piece",
         {{Payload().piece(4, 0, "ab"), false},
          {Payload().piece(4, 2, "c\x80"), true},
          {Payload().piece(4, 2, "cd"), false}},
         "abcd"},
        {"a string that ends inside a character",
         {{Payload().piece(3, 0, "ab"), false}, {Payload().piece(3, 2, "\xe2"), true}},
         "x16"},
        {"a surrogate", {{Payload().piece("\xed\xa0\x80"), true}}, "x16"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Live live;
        for (auto const& s : c.steps) {
            live.send(ofSwitch(live), attr::slotKind, s.piece);
            auto const out = live.deliver();
            EXPECT_EQ(out.rejected, s.rejected ? 1u : 0u) << out.lastError;
            // The text is checked for refused steps only, and it matters there: a piece refused
            // for its offset or total would give the same count.
            if (s.rejected) {
                EXPECT_NE(out.lastError.find("not UTF-8"), std::string::npos) << out.lastError;
            }
        }
        EXPECT_EQ(live.msw().slotKind().str(), c.slotKind);
    }
    // Names and whole string items are read with the same rule.
    Live live;
    std::string const before = live.json();
    // The name ends after c8, which needs a second byte. The other arguments are well formed, so
    // the name is the reason for the refusal.
    live.send(live.id(live.mdir()), attr::pcieSwitch,
              Payload().str("sw\xc8").u8(0x60).u32(11).id(EntityId::allocated(0, 700)),
              kOpInstantiate);
    // The byte ff does not occur in UTF-8 at all. Both records go out before one deliver, which is
    // why two rejections are expected, while lastError is checked once.
    live.send(live.id(live.msw()), attr::pin,
              Payload().str("P\xff").u8(20).u8(2).u32(1).u32(1).id(EntityId::allocated(0, 701)),
              kOpInstantiate);
    auto const out = live.deliver();
    EXPECT_EQ(out.rejected, 2u);
    EXPECT_NE(out.lastError.find("not UTF-8"), std::string::npos) << out.lastError;
    // Neither the switch nor the pin was made, not even under a shortened name.
    EXPECT_EQ(live.json(), before);
}

// ---- Re-send requests: answered with the mirror's value, nothing changed

TEST(Apply, AReSendRequestIsAnsweredWithTheCurrentValue) {
    struct Case {
        char const* what;
        std::function<EntityId(Live&)> entity;
        AttributeId attr;
        // Holds values that differ from the mirror's where it holds any, so an answer that merely
        // echoed the request, or a request applied by mistake, would be noticed.
        Payload request;
        // Not always the attribute asked for: a child that is missing is answered with the negated
        // attribute, which stands for its removal.
        AttributeId answerAttr;
        Bytes answerPayload;
    };
    // The managed request says false and the answer says true, the mirror's value; port 3 is asked
    // for with 0 and answered with 1. The two ff bytes are no valid piece, and the request still
    // succeeds because a string request's payload is not read. For the missing switch "zz" the
    // answer carries the name alone, without the constructor arguments of the request.
    std::vector<Case> const cases = {
        {"a bool: read and passed over", ofSwitch, attr::managed, Payload().boolean(false),
         attr::managed, Payload().boolean(true).bytes()},
        {"a string: nothing is read", ofSwitch, attr::slotKind, Payload().u8(0xff).u8(0xff),
         attr::slotKind, Payload().piece("x16").bytes()},
        {"a key that is there", ofSwitch, attr::unusedPort, Payload().u8(3).u8(0), attr::unusedPort,
         Payload().u8(3).u8(1).bytes()},
        {"a key that is not", ofSwitch, -attr::unusedPort, Payload().u8(99), -attr::unusedPort,
         Payload().u8(99).bytes()},
        {"a command", ofDevice, attr::commandSequence, Payload().command(2, 0, 0, 0),
         attr::commandSequence, Payload().command(2, 0x1004, 0xbeef, 0).bytes()},
        {"a child that is not there: its removal", ofDir, attr::pcieSwitch,
         Payload().str("zz").u8(1).u32(1), -attr::pcieSwitch, Payload().str("zz").bytes()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Live live;
        std::string const before = live.json();
        live.send(c.entity(live), c.attr, c.request, kOpResendRequest);
        auto const out = live.deliver();
        EXPECT_EQ(out.rejected, 0u) << out.lastError;
        EXPECT_EQ(live.json(), before);
        auto const answers = live.answers();
        // An assertion and not an expectation, because the lines below index the first answer.
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].header.entityId, c.entity(live));
        EXPECT_EQ(answers[0].header.attrId, c.answerAttr);
        auto const p = answers[0].payload();
        EXPECT_EQ(Bytes(p.begin(), p.end()), c.answerPayload);
    }
}

TEST(Apply, AReSendRequestForAChildMakesNothingAndAnnouncesTheChild) {
    Live live;
    std::string const before = live.json();
    // Other arguments than the mirror's child: the answer is the mirror's.
    live.send(ofDir(live), attr::pcieSwitch,
              Payload().str("sw1").u8(0x77).u32(9).id(live.id(live.msw("sw1"))), kOpResendRequest);
    EXPECT_EQ(live.deliver().rejected, 0u);
    EXPECT_EQ(live.json(), before);
    auto const answers = live.answers();
    ASSERT_EQ(answers.size(), 1u);
    // The positive attribute with the instantiate opcode announces the child, in contrast to the
    // removal sent for one that is missing.
    EXPECT_EQ(answers[0].header.attrId, attr::pcieSwitch);
    EXPECT_EQ(answers[0].header.opcode, kOpInstantiate);
    auto const p = answers[0].payload();
    // The request carried 0x77 and 9; the answer carries 0x51 and 2, the arguments of the child
    // the mirror has. The request gave the identifier in full, while the answer gives it as a
    // varint difference from the directory's identifier.
    EXPECT_EQ(Bytes(p.begin(), p.end()), Payload()
                                             .str("sw1")
                                             .u8(0x51)
                                             .u32(2)
                                             .varint(Zel::NboAttrLog::childIdDelta(
                                                 live.id(live.mdir()), live.id(live.msw("sw1"))))
                                             .u8(0)
                                             .bytes())
        << "the child's state does not go with an answer";
}

// ---- The fallback and the records every agent handles

TEST(Apply, AttributesAnAgentDoesNotHandleAreIgnored) {
    struct Case {
        char const* what;
        std::function<EntityId(Live&)> entity;
        AttributeId attr;
        Payload payload;
    };
    // The cases reach the fallback by different ways: attributes this agent does not take, a
    // number it does not know, and negations of attributes that have no removal. The last wraps a
    // valid command 9 for a device; if it were unwrapped, the device would gain that command and
    // the text would change.
    std::vector<Case> const cases = {
        {"slotId, a constructor argument", ofSwitch, attr::slotId, Payload().u32(5)},
        {"window", ofDevice, attr::window, Payload().u8(5)},
        {"bar", ofDevice, attr::bar, Payload().u8(5)},
        {"a newer peer's attribute", ofSwitch, 600, Payload().u32(5)},
        {"the negation of a value", ofSwitch, -attr::managed, Payload().boolean(false)},
        {"the negation of a string", ofSwitch, -attr::slotKind, Payload().piece("x")},
        {"a wrapper to a device, which has none", ofDevice, attr::wrapper,
         Payload().u16(8).u16(0).i32(attr::commandSequence).u32(0).command(9, 9, 9, 9)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Live live;
        std::string const before = live.json();
        live.send(c.entity(live), c.attr, c.payload);
        auto const out = live.deliver();
        EXPECT_EQ(out.rejected, 0u) << out.lastError;
        // Ignored and rejected are separate counts. An attribute that is not handled is passed
        // over without an error, so a newer peer can send more than this side knows.
        EXPECT_EQ(out.ignored, 1u);
        EXPECT_EQ(live.json(), before);
    }
}

TEST(Apply, WithoutAnInputAnAgentReadsNothing) {
    Live live;
    // The same switch bound to a log: an output without an input side.
    auto log = Zel::MemoryConnection::logOut();
    auto sa = live.msw().zelNboAttrLogSaIs(StreamAdapter::kNotifyFlag, 0, log, nullptr);
    std::string const before = live.json();
    // Called directly, since without an input no record can arrive to trigger it. The null input
    // must be noticed before a value is read, and the switch must keep its managed value.
    sa->handleAttrDeserialization(attr::managed, {}, 1, nullptr);
    EXPECT_EQ(live.json(), before);
    EXPECT_FALSE(sa->flag(StreamAdapter::kActiveFlag));
    sa->doRemountSelf(nullptr);
}

// The sync-mode record changes the agent of the connection it came on, not the
// agents of the same entity on other connections.
TEST(Apply, ASyncModeRecordStaysOnItsConnection) {
    Live live;
    auto other = Zel::MemoryConnection::pairIs();
    // Not named again, but the pointer keeps the demuxer of the second connection alive until the
    // test ends.
    Ptr<Zel::NboAttrLog::Demuxer> d = new Zel::NboAttrLog::Demuxer(other.a.out, "other", 0);
    // A second agent for the directory that live already mirrors: the same entity on another
    // connection, so the two agents' modes can be compared.
    auto elsewhere =
        live.mdir().zelNboAttrLogSaIs(StreamAdapter::kNotifyFlag, 0, other.a.out, nullptr);
    live.send(ofDir(live), attr::syncMode, Payload().u32(StreamAdapter::syncModeResync),
              kOpAttribute, true);
    EXPECT_EQ(live.deliver().rejected, 0u);
    EXPECT_EQ(live.agent(live.mdir())->syncMode(), StreamAdapter::syncModeResync);
    // The record names the directory, which both agents serve. This shows that it is the agent of
    // the receiving connection that takes the mode, and not the entity.
    EXPECT_EQ(elsewhere->syncMode(), StreamAdapter::syncModeNormal);
    EXPECT_FALSE(live.agent(live.mdir())->flag(StreamAdapter::kSyncChangeFlag));
    elsewhere->doRemountSelf(nullptr);
}

// ---- The extension wrapper

// header length, record length, candidates; then the U32 for a positive choice.
Payload wrapper(std::uint16_t headerLength, std::uint16_t recordLength,
                std::vector<AttributeId> const& candidates, bool word) {
    Payload p;
    // The header length counts these four bytes and four for each candidate: one candidate gives 8
    // and three give 16. It is passed in and not computed, so that tests can give lengths that do
    // not fit.
    p.u16(headerLength).u16(recordLength);
    for (AttributeId c : candidates)
        p.i32(c);
    // Without the word a positive wrapper is malformed, and a test below relies on leaving it out.
    if (word)
        p.u32(0xabcdef01);
    return p;
}

TEST(Apply, AWrapperChoosesTheFirstCandidateTheAgentKnows) {
    Live live;
    EntityId const ntId = EntityId::allocated(0, 500);
    // A newer peer's record with candidates the switch does not know first; one
    // of them, -2^31, has no magnitude to look up.
    live.send(
        ofSwitch(live), attr::wrapper,
        wrapper(16, 0, {std::numeric_limits<AttributeId>::min(), 700, attr::nonTransparentDevice},
                true)
            .str("nt9")
            .u8(3)
            .u8(4)
            .id(ntId));
    auto out = live.deliver();
    EXPECT_EQ(out.rejected, 0u) << out.lastError;
    auto nt = live.msw().nonTransparentDevice("nt9");
    ASSERT_TRUE(nt);
    // The window is the first byte after the name, so 3 here shows that the arguments were read
    // from the right place, after three candidates and the word.
    EXPECT_EQ(nt->window(), 3);
    EXPECT_EQ(live.id(*nt), ntId);

    // What the wrapped record adds past its arguments is passed over, up to the
    // record length (wrapper and word 12 bytes, the name 3, three more bytes).
    EntityId const bId = EntityId::allocated(0, 501);
    live.send(ofSwitch(live), attr::wrapper,
              wrapper(8, 18, {attr::bridge}, true).str("b9").bytes({0xee, 0xee, 0xee}).id(bId));
    out = live.deliver();
    EXPECT_EQ(out.rejected, 0u) << out.lastError;
    ASSERT_TRUE(live.msw().bridge("b9"));
    // The 18 bytes end before the identifier. If the three extra bytes were not skipped, the
    // identifier would be read from them and would not match.
    EXPECT_EQ(live.id(*live.msw().bridge("b9")), bId);

    // A negative choice: no word after the header.
    live.send(ofSwitch(live), -attr::wrapper, wrapper(8, 0, {-attr::bridge}, false).str("usp"));
    // The candidate is negated as well as the attribute, so what is chosen is the removal of a
    // bridge, and the bridge's name is its only argument.
    out = live.deliver();
    EXPECT_EQ(out.rejected, 0u) << out.lastError;
    EXPECT_FALSE(live.msw().bridge("usp"));
}

TEST(Apply, AWrapperOfUnknownCandidatesEndsInTheFallback) {
    struct Case {
        AttributeId attr;
        bool word;
        std::uint64_t rejected;
    };
    // The second case differs from the first only in the missing word. A positive wrapper needs it
    // even when no candidate is known, so that record is rejected and does not reach the fallback.
    // The negated wrapper has no word and is ignored like the first.
    for (Case c : {Case{attr::wrapper, true, 0}, Case{attr::wrapper, false, 1},
                   Case{-attr::wrapper, false, 0}}) {
        SCOPED_TRACE(testing::Message() << c.attr << " word " << c.word);
        Live live;
        std::string const before = live.json();
        live.send(ofSwitch(live), c.attr, wrapper(8, 0, {700}, c.word));
        auto const out = live.deliver();
        EXPECT_EQ(out.rejected, c.rejected) << out.lastError;
        // Exactly one of the two counters goes up for each record, so the expected ignored count
        // follows from the rejected one.
        EXPECT_EQ(out.ignored, 1 - c.rejected);
        EXPECT_EQ(live.json(), before);
    }
}

TEST(Apply, AWrapperWhoseLengthsDoNotFitIsRejected) {
    // Adds valid arguments for a new device, so that only the lengths are at fault. The name takes
    // 4 bytes, a length byte and three letters, and the two numbers one each.
    auto args = [](Payload p) { return p.str("nt9").u8(3).u8(4).id(EntityId::allocated(0, 500)); };
    struct Case {
        char const* what;
        Payload payload;
    };
    // With one candidate, header and word take 12 bytes and the arguments up to the identifier 6
    // more, 18 in all. A record length of 15 leaves 3 bytes for the 4-byte name, and 6 is less
    // than the header itself. A header length of 10 holds one candidate and half of the second.
    std::vector<Case> const cases = {
        {"a header length under 4", args(wrapper(2, 0, {}, true))},
        {"a header length that ends inside a candidate",
         args(wrapper(10, 0, {attr::nonTransparentDevice, 1}, true))},
        {"a header length past the payload", wrapper(400, 0, {700}, false)},
        {"a record length shorter than the wrapper",
         args(wrapper(8, 6, {attr::nonTransparentDevice}, true))},
        {"a record length that ends inside the arguments",
         args(wrapper(8, 15, {attr::nonTransparentDevice}, true))},
        {"a record length past the payload",
         args(wrapper(8, 400, {attr::nonTransparentDevice}, true))},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Live live;
        std::string const before = live.json();
        live.send(ofSwitch(live), attr::wrapper, c.payload);
        EXPECT_EQ(live.deliver().rejected, 1u);
        EXPECT_EQ(live.json(), before);
        // The text shows no new device, but an agent made for one could still be left behind.
        // Equal counts on the two sides show that the refused record left none.
        EXPECT_EQ(live.r.mirror().reactorCount(), live.r.publisher().reactorCount());
    }
}

}  // namespace
