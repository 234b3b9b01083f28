// Outputs with a bounded buffer: free space, all-or-nothing records, the
// largest message, string pieces; and every sequence of records read back
// equal at every capacity, with the capacity changed while records wait.
#include <random>
#include <variant>

#include "Support.h"

namespace {

using namespace attrlog_test;
using Zel::MemoryConnection;
using Zel::MemoryIn;
using Zel::MemoryOut;
using Zel::MemoryPipe;

MsgHeader const kBool{EntityId(5, 0), 516, false, 1, 0, false};  // a frame of 9 bytes

// An output and an input over one pipe.
struct Wire {
    // The pipe is declared first because members are built in declaration order and both ends are
    // constructed from it. The two ends share it, so what out commits is what in reads.
    Ptr<MemoryPipe> pipe;
    Ptr<MemoryOut> out;
    Ptr<MemoryIn> in;
    explicit Wire(std::uint64_t capacity, Zel::NboAttrLog::Settings const& s = {})
        : pipe(new MemoryPipe(capacity)),
          out(new MemoryOut(pipe, nullptr, s)),
          in(new MemoryIn(pipe, s)) {}
    // Writes one whole record through the single steps: header, payload start, value, payload end.
    // If the frame does not fit, AttrLogRecordException leaves this call; the same record may then
    // be tried again, since a refusal leaves no record open.
    void boolRecord(bool v) {
        out->nextHeaderIs(kBool);
        *out << Token::payloadStart << v << Token::payloadEnd;
    }
};

TEST(Connection, FreeSpaceIsWhatARecordMayTake) {
    // The capacities lie around multiples of the 9-byte frame. With 17, the first record leaves 8
    // bytes and the next two are refused; with 18, two fit exactly and the third finds 0 free;
    // with 64, all three fit and 37 bytes stay free.
    for (std::uint64_t capacity : {0u, 1u, 8u, 9u, 17u, 18u, 64u}) {
        SCOPED_TRACE(capacity);
        Wire w(capacity);
        std::uint64_t written = 0;
        for (int i = 0; i < 3; ++i) {
            std::uint64_t const free = w.out->freeSpace();
            EXPECT_EQ(free, capacity - written);
            // The contents are copied, not just counted, so that a refused record which overwrote
            // waiting bytes without changing their number would also be noticed.
            Bytes const before = bytesOf(w.pipe->bytes());
            if (free >= 9) {
                w.boolRecord(true);
                written += 9;
            } else {
                EXPECT_THROW(w.boolRecord(true), Zel::AttrLogRecordException);
                EXPECT_EQ(bytesOf(w.pipe->bytes()), before) << "nothing of a refused record";
                EXPECT_FALSE(w.out->recordOpen());
            }
        }
        EXPECT_EQ(w.pipe->used(), written);
        // Refused attempts must not raise the record count: at capacity 17 it stays at 1, and 1 *
        // 9 equals the 9 bytes written.
        EXPECT_EQ(w.out->recordsWritten() * 9, written);
    }
}

// A record given whole (NboAttrLog::Out::recordIs) is what the steps write: the
// same bytes, counts and refusals, whether it goes to the transport in one step
// (a body below 64 bytes, with room for it now) or through the steps; after a
// record left open, at a full or closed output, and past the one-step limit.
TEST(Connection, ARecordGivenWholeIsWhatTheStepsWrite) {
    using Zel::NboAttrLog::kOpTransaction;
    // The payload length is kept apart from the size stated in the header, so that the two can
    // disagree, as they do in the last case.
    struct Case {
        MsgHeader h;
        std::size_t payload;
    };
    // The pair of 57 and 58 payload bytes straddles the one-step limit: the rest of the body takes
    // 6 bytes there, so the bodies are 57 + 6 = 63 and 58 + 6 = 64 bytes.
    Case const cases[] = {
        {kBool, 1},
        {{EntityId(5, 0), -522, false, 1, 0, false}, 1},
        {{EntityId(5, 0), 7, true, 0, 0, true}, 4},
        {{EntityId(0x40001, 0), 516, false, 2, 0, false}, 2},
        {{EntityId(1, 0x100), 20000, true, 0, 0, false}, 8},
        {{EntityId(5, 0), 262, false, 5, kOpTransaction, false}, 5},
        {{EntityId(5, 0), 520, true, 0, 0, false}, 57},  // a body of 63 bytes: one step
        {{EntityId(5, 0), 520, true, 0, 0, false}, 58},  // 64: the steps
        {{EntityId(5, 0), 516, false, 2, 0, false}, 1},  // a size that is not the payload's
    };
    enum class At { room, exact, short1, empty, closed, open };
    for (Case const& c : cases) {
        Bytes payload(c.payload);
        // The bytes count up from 0x30, so a dropped, repeated or shifted byte shows in the
        // comparison of the two outputs.
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<std::uint8_t>(0x30 + i);
        // Outlives the inner loop on purpose: the room case measures the frame length, and exact
        // and short1 take their capacity from it. Room therefore has to stay first in the list of
        // situations.
        std::uint64_t frame = 0;
        for (At at : {At::room, At::exact, At::short1, At::empty, At::closed, At::open}) {
            SCOPED_TRACE(testing::Message() << "attr " << c.h.attrId << ", payload " << c.payload
                                            << ", case " << static_cast<int>(at));
            // The last arm serves room, closed and open alike. The latter two differ from room by
            // the state set up below, not by capacity, so a refusal there cannot come from a lack
            // of space.
            std::uint64_t const capacity = at == At::exact    ? frame
                                           : at == At::short1 ? frame - 1
                                           : at == At::empty  ? 0
                                                              : Zel::Connection::Out::kUnbounded;
            // Two separate wires get the same capacity and the same preparation; one then takes
            // the record whole and the other takes it step by step, and their outcomes and
            // counters are compared.
            Wire whole(capacity), steps(capacity);
            if (at == At::closed) {
                whole.pipe->isConnectedIs(false);
                steps.pipe->isConnectedIs(false);
            }
            // A header is begun and never finished, so the record under test arrives while another
            // is open. The abandoned counts compared below show whether both ways treat that
            // leftover alike.
            if (at == At::open) {
                whole.out->nextHeaderIs(kBool);
                steps.out->nextHeaderIs(kBool);
            }
            // Reduces an outcome to a string so that both ways can be compared with one check. A
            // refusal becomes a fixed word, while another Zel::Exception keeps its text, so the
            // two ways must also fail with the same message.
            auto attempt = [&](auto&& write) -> std::string {
                try {
                    write();
                    return "written";
                } catch (Zel::AttrLogRecordException const&) {
                    return "refused";
                } catch (Zel::Exception const& e) {
                    return std::string("error: ") + e.what();
                }
            };
            std::string const a = attempt([&] { whole.out->recordIs(c.h, payload); });
            // These steps are the reference. The payload goes in with bytesPut as raw bytes, just
            // as recordIs receives it, so no value encoding comes between the two.
            std::string const b = attempt([&] {
                steps.out->nextHeaderIs(c.h);
                *steps.out << Token::payloadStart;
                steps.out->bytesPut(payload);
                *steps.out << Token::payloadEnd;
            });
            EXPECT_EQ(a, b);
            EXPECT_EQ(bytesOf(whole.out), bytesOf(steps.out));
            EXPECT_EQ(whole.out->recordsWritten(), steps.out->recordsWritten());
            EXPECT_EQ(whole.out->bytesWritten(), steps.out->bytesWritten());
            EXPECT_EQ(whole.out->recordsRefused(), steps.out->recordsRefused());
            EXPECT_EQ(whole.out->recordsAbandoned(), steps.out->recordsAbandoned());
            EXPECT_FALSE(whole.out->recordOpen());
            if (at == At::room)
                frame = steps.out->bytesWritten();
        }
    }
}

TEST(Connection, CapacityChangesWhileRecordsWait) {
    // Room for exactly two 9-byte records, so the pipe is full when its capacity drops.
    Wire w(18);
    w.boolRecord(true);
    w.boolRecord(false);
    w.pipe->capacityIs(0);
    // With 18 bytes waiting and a capacity of 0, the answer has to be 0; an unsigned capacity -
    // used would wrap to a huge number.
    EXPECT_EQ(w.out->freeSpace(), 0u);
    EXPECT_FALSE(w.out->hasSufficientBuffer());
    EXPECT_THROW(w.boolRecord(true), Zel::AttrLogRecordException);
    MsgHeader h;
    ASSERT_TRUE(w.in->nextHeader(h));
    EXPECT_TRUE(w.in->nextbool()) << "committed records stay whatever the capacity";
    w.in->frameDone();
    // Taking the first record leaves 9 bytes waiting, still above the capacity of 0, so no room
    // appears yet.
    EXPECT_EQ(w.out->freeSpace(), 0u);
    w.pipe->capacityIs(10);
    // The new capacity of 10 less the 9 bytes of the second record leaves 1. Once that record is
    // taken as well, the full 10 are free and another 9-byte record fits.
    EXPECT_EQ(w.out->freeSpace(), 1u);
    ASSERT_TRUE(w.in->nextHeader(h));
    EXPECT_FALSE(w.in->nextbool());
    w.in->frameDone();
    EXPECT_EQ(w.out->freeSpace(), 10u);
    w.boolRecord(true);
    EXPECT_EQ(w.pipe->used(), 9u);
}

// A reader held to fewer bytes than were written sees a frame cut there as one
// still arriving, and takes it once the rest is let through.
TEST(Connection, AFrameReachesTheReaderInPieces) {
    // The 19 cuts cover each position in two 9-byte frames, both ends included. A cut of 13 lets
    // one whole frame through plus 4 bytes of the second.
    for (std::uint64_t cut = 0; cut <= 18; ++cut) {
        SCOPED_TRACE(cut);
        Wire w(Zel::Connection::Out::kUnbounded);
        w.boolRecord(true);
        w.boolRecord(false);
        w.pipe->readableIs(cut);
        int frames = 0;
        // frameDone runs before the counter goes up, and it is what takes the frame out of the
        // pipe; the used count checked below depends on it.
        for (; w.in->frameNext(); ++frames)
            w.in->frameDone();
        EXPECT_EQ(frames, static_cast<int>(cut / 9));
        // Cuts of 0, 9 and 18 fall between frames and leave nothing half arrived; any other cut
        // leaves 1 to 8 bytes of a frame.
        EXPECT_EQ(w.in->hasPartialFrame(), cut % 9 != 0);
        EXPECT_EQ(w.pipe->used(), 18 - 9 * (cut / 9)) << "what is held back stays in the pipe";
        // readable() has gone down by the frames already taken, so the bytes held back are added
        // to what is left of it. For a cut of 13, 4 are left and 18 - 13 = 5 are added, which
        // makes the 9 bytes of the second frame.
        w.pipe->readableIs(w.pipe->readable() + 18 - cut);
        for (; w.in->frameNext(); ++frames)
            w.in->frameDone();
        EXPECT_EQ(frames, 2);
        EXPECT_EQ(w.pipe->readable(), 0u);
    }
}

TEST(Connection, SufficientBufferIsRoomForAnOrdinaryRecord) {
    // A buffer smaller than 256 bytes could never have 256 free, so being empty is enough for it.
    // One 9-byte record leaves 91 of 100 free, and the answer turns to false.
    Wire small(100);
    EXPECT_TRUE(small.out->hasSufficientBuffer()) << "an empty buffer below 256 bytes";
    small.boolRecord(true);
    EXPECT_FALSE(small.out->hasSufficientBuffer());
    Wire large(1000);
    for (int i = 0; i < 83; ++i)  // 747 bytes: 253 free
        large.boolRecord(true);
    EXPECT_TRUE(large.out->freeSpace() < 256);
    EXPECT_FALSE(large.out->hasSufficientBuffer());
    large.pipe->isConnectedIs(false);
    // Emptying the pipe after disconnecting gives back the whole 1000 bytes, so the answers that
    // follow come from the lost connection and not from missing space.
    large.pipe->clear();
    EXPECT_FALSE(large.out->hasSufficientBuffer()) << "not connected";
    EXPECT_THROW(large.boolRecord(true), Zel::AttrLogRecordException);
}

TEST(Connection, LargestMessageFitsAnEmptyOutputAtEveryCapacity) {
    // Longer than the largest capacity tried, so the string never fits in one record and the
    // iterator has to cut a piece to size.
    std::string const text(1024, 'q');
    for (std::uint64_t capacity = 0; capacity <= 400; ++capacity) {
        SCOPED_TRACE(capacity);
        Wire w(capacity);
        std::uint32_t const m = w.out->maxMessageSize();
        EXPECT_EQ(m, capacity);
        // The writer waits for "at least maxMessageSize() free": an empty
        // output has it.
        ASSERT_GE(w.out->freeSpace(), m);
        Zel::StringPieceIteratorConst it{Zel::String8(text)};
        // The header and the payload start stay outside the try block: they must not throw even at
        // capacity 0. A refusal is accepted from the piece or from the payload end.
        w.out->nextHeaderIs({EntityId(5, 0), 518, true, 0, 0, false});
        *w.out << Token::payloadStart;
        try {
            *w.out << it << Token::payloadEnd;
        } catch (Zel::AttrLogRecordException const&) {
            // A refusal is legitimate only where the frame's own overhead may use up the whole
            // capacity. It must also leave the iterator at 0 and the pipe empty, so that the same
            // piece can be sent later.
            EXPECT_LE(capacity, Zel::NboAttrLog::kMaxFrameOverhead)
                << "refused although the message size leaves room for bytes";
            EXPECT_EQ(it.position(), 0u);
            EXPECT_EQ(w.pipe->used(), 0u);
            continue;
        }
        EXPECT_GT(it.position(), 0u) << "no empty piece of a string with bytes to send";
        EXPECT_LE(w.pipe->used(), m) << "a piece's frame stays within the message size";
    }
    Wire unbounded(Zel::Connection::Out::kUnbounded);
    EXPECT_EQ(unbounded.out->maxMessageSize(), 32768u) << "the base answer";
}

TEST(Connection, AStringGoesOutInPiecesAndComesBackWhole) {
    // A fixed seed makes the texts and capacities repeat from run to run, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    for (std::size_t length : {0u, 1u, 100u, 1000u, 5000u}) {
        SCOPED_TRACE(length);
        std::string text(length, ' ');
        for (char& c : text)
            c = static_cast<char>('a' + rng() % 26);
        Wire w(60);
        Zel::StringPieceIteratorConst it{Zel::String8(text)};
        Zel::StringPieceIterator back;
        int pieces = 0;
        bool first = true;
        // The first flag forces one turn for the empty string, whose iterator is at its end from
        // the start. Without it no record would be sent, and the piece count would be 0.
        while (first || !it.atEnd()) {
            first = false;
            // Draws a capacity from 48 to 247 for each piece. The previous piece has been read by
            // now, so the whole capacity is free; 5000 characters then need at least 21 pieces.
            w.pipe->capacityIs(48 + rng() % 200);
            std::size_t const before = it.position();
            w.out->nextHeaderIs({EntityId(5, 0), 518, true, 0, 0, false});
            *w.out << Token::payloadStart << it << Token::payloadEnd;
            // The empty string is exempt because its single record has no byte to move the
            // position. For the others a piece without progress would keep this loop going for
            // ever.
            EXPECT_TRUE(length == 0 || it.position() > before) << "every piece carries a byte";
            MsgHeader h;
            ASSERT_TRUE(w.in->nextHeader(h));
            *w.in >> back;
            w.in->frameDone();
            ++pieces;
        }
        EXPECT_FALSE(back.moreExpected());
        EXPECT_EQ(back.string(), Zel::String8(text));
        EXPECT_EQ(back.pieces(), static_cast<std::uint32_t>(pieces));
    }
}

// ---- The property: any sequence of writes reads back equal.

using Item = std::variant<bool, std::uint8_t, std::uint16_t, std::uint32_t, std::int32_t,
                          std::uint64_t, std::string, EntityId>;

// Items are kept in writing order. The reader needs that order and the types, since the payload
// holds the bare values with nothing to tell them apart.
struct Record {
    MsgHeader header;
    std::vector<Item> items;
};

// Makes a record of 0 to 5 random items and a header that fits them. An empty payload is therefore
// among the cases.
Record randomRecord(std::mt19937& rng) {
    Record r;
    std::uint32_t const kinds = rng() % 6;
    for (std::uint32_t i = 0; i < kinds; ++i) {
        switch (rng() % 8) {
            case 0: r.items.emplace_back(bool(rng() & 1)); break;
            case 1: r.items.emplace_back(static_cast<std::uint8_t>(rng())); break;
            case 2: r.items.emplace_back(static_cast<std::uint16_t>(rng())); break;
            case 3: r.items.emplace_back(static_cast<std::uint32_t>(rng())); break;
            case 4: r.items.emplace_back(static_cast<std::int32_t>(rng())); break;
            case 5: r.items.emplace_back(std::uint64_t{rng()} << 32 | rng()); break;
            case 6:
                // Up to 89 copies of one character below 128, which may be the null character; the
                // empty string occurs too.
                r.items.emplace_back(std::string(rng() % 90, static_cast<char>(rng() % 128)));
                break;
            case 7: r.items.emplace_back(EntityId::allocated(rng() & 1, 1 + rng() % 100000)); break;
        }
    }
    // Adds up what write() will put out, because a sized header has to state it exactly. A bool
    // and an EntityId give 1 + 8 = 9; a string counts its length prefix as well as its bytes.
    std::size_t payload = 0;
    for (Item const& it : r.items) {
        payload += std::visit(
            [](auto const& v) -> std::size_t {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>)
                    return Zel::NboAttrLog::varintSize(v.size()) + v.size();
                else if constexpr (std::is_same_v<T, EntityId>)
                    return 8;
                else
                    return sizeof(T);
            },
            it);
    }
    std::uint32_t const ops[] = {0, 0, 151, 152, 153};
    // Attribute numbers run to 70000, past the 16-bit range, and half of them are negated below,
    // so the header must carry both the sign and the larger values.
    AttributeId const attr = static_cast<AttributeId>(1 + rng() % 70000);
    bool const unsized = rng() & 1;
    r.header = MsgHeader(
        EntityId::allocated(rng() & 1, 1 + rng() % 1000000), (rng() & 1) ? attr : -attr, unsized,
        unsized ? 0 : static_cast<std::uint32_t>(payload), ops[rng() % 5], (rng() % 4) == 0);
    return r;
}

// The cast requires that the output really is an NboAttrLog::Out, which holds for the MemoryOut
// objects passed here. The items go through the base class operators.
void write(Zel::Connection::Out& out, Record const& r) {
    static_cast<Zel::NboAttrLog::Out&>(out).nextHeaderIs(r.header);
    out << Token::payloadStart;
    for (Item const& it : r.items) {
        // The casts name the built-in type whose operator is meant, so that each width is written
        // as randomRecord counted it.
        std::visit(
            [&](auto const& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>)
                    out << Zel::String8(v);
                else if constexpr (std::is_same_v<T, std::int32_t>)
                    out << static_cast<int>(v);
                else if constexpr (std::is_same_v<T, std::uint8_t>)
                    out << static_cast<unsigned char>(v);
                else if constexpr (std::is_same_v<T, std::uint16_t>)
                    out << static_cast<unsigned short>(v);
                else if constexpr (std::is_same_v<T, std::uint32_t>)
                    out << static_cast<unsigned int>(v);
                else if constexpr (std::is_same_v<T, std::uint64_t>)
                    out << static_cast<unsigned long long>(v);
                else
                    out << v;
            },
            it);
    }
    out << Token::payloadEnd;
}

// Reads one record and compares it item by item, in the order and with the types it was written.
// The ASSERT leaves only this function, not the test that called it.
void readBack(Zel::NboAttrLog::In& in, Record const& r) {
    MsgHeader h;
    ASSERT_TRUE(in.nextHeader(h));
    EXPECT_EQ(h, r.header);
    for (Item const& it : r.items) {
        std::visit(
            [&](auto const& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>)
                    EXPECT_EQ(in.nextbool(), v);
                else if constexpr (std::is_same_v<T, std::uint8_t>)
                    EXPECT_EQ(in.nextU8(), v);
                else if constexpr (std::is_same_v<T, std::uint16_t>)
                    EXPECT_EQ(in.nextU16(), v);
                else if constexpr (std::is_same_v<T, std::uint32_t>)
                    EXPECT_EQ(in.nextU32(), v);
                else if constexpr (std::is_same_v<T, std::int32_t>)
                    EXPECT_EQ(in.nextint(), v);
                else if constexpr (std::is_same_v<T, std::uint64_t>)
                    EXPECT_EQ(in.nextU64(), v);
                else if constexpr (std::is_same_v<T, std::string>)
                    EXPECT_EQ(in.nextString(), Zel::String8(v));
                else
                    EXPECT_EQ(in.nextEntityId(), v);
            },
            it);
    }
    // Nothing may be left over, which catches a reader that took too few bytes for an item.
    // frameDone then gives the frame's space back to the writer.
    EXPECT_EQ(in.remaining(), 0u);
    in.frameDone();
}

TEST(Connection, AnySequenceOfRecordsReadsBackEqualAtEveryCapacity) {
    std::uint64_t const capacities[] = {0, 1, 2, 3, 5, 7, 13, 32, 64, 100, 300, 1024};
    for (std::uint64_t start : capacities) {
        SCOPED_TRACE(start);
        std::mt19937 rng(static_cast<unsigned>(start) + 1);
        Wire w(start);
        std::vector<Record> sent;
        // Index of the next record to read back; the records from here to the end of sent are
        // those still waiting in the pipe.
        std::size_t read = 0;
        auto drain = [&](std::size_t n) {
            for (; n && read < sent.size(); --n)
                readBack(*w.in, sent[read++]);
        };
        for (int i = 0; i < 400; ++i) {
            Record const r = randomRecord(rng);
            // The record is first written to a scratch output to learn its frame length, which the
            // checks below hold against the free space answered.
            Ptr<MemoryOut> scratch = MemoryConnection::logOut();
            write(*scratch, r);
            std::size_t const frame = scratch->pipe()->used();
            for (int attempt = 0;; ++attempt) {
                ASSERT_LT(attempt, 50) << "the record never found room";
                // The capacity may fall below what is already waiting, so this also covers
                // shrinking under load. Free and used are taken after the change and before the
                // write, or the comparison would not describe this attempt.
                if (rng() % 8 == 0)
                    w.pipe->capacityIs(capacities[rng() % std::size(capacities)]);
                std::uint64_t const free = w.out->freeSpace();
                std::size_t const used = w.pipe->used();
                try {
                    write(*w.out, r);
                    EXPECT_LE(frame, free) << "committed beyond the free space answered";
                    EXPECT_EQ(w.pipe->used(), used + frame);
                    sent.push_back(r);
                    break;
                } catch (Zel::AttrLogRecordException const&) {
                    EXPECT_GT(frame, free) << "refused although the free space answered held it";
                    EXPECT_EQ(w.pipe->used(), used);
                }
                // After a refusal, reading makes room if anything waits; otherwise the capacity is
                // raised to hold the frame. The random change above may undo that before the next
                // try, which is why up to 50 attempts are allowed.
                if (read < sent.size()) {
                    drain(1 + rng() % 3);
                } else if (w.pipe->capacity() < frame) {
                    w.pipe->capacityIs(frame + rng() % 64);
                }
            }
            // Reads 0 to 3 records in about one round out of three, so that a backlog can build up
            // and the writer meets a partly filled pipe.
            if (rng() % 3 == 0)
                drain(rng() % 4);
        }
        drain(sent.size());
        EXPECT_EQ(read, sent.size());
        MsgHeader h;
        EXPECT_FALSE(w.in->nextHeader(h)) << "nothing more than was sent";
    }
}

}  // namespace
