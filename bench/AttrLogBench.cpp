// Encoding and decoding attribute-log records, next to memcpy of the same bytes.
//
// attrLogRecord/u32/encode/zel writes one record (a header, the two tokens and
// one U32 item) into an in-memory output; attrLogRecord/u32/decode/zel reads
// one such record back (header, item, end of frame). attrLogString/1KiB/...
// do the same for a 1 KiB string sent as string pieces: in one piece, as an
// output of the default message size takes it, and (pieces=4) in pieces of 256
// bytes, four records, assembled again on the reading side. The memcpy
// baselines copy as many bytes as the records take on the wire (frames
// included), so that the ratio is the cost per byte against a plain copy.
//
// The output's pipe is emptied every kBatch records, and the input refilled,
// outside the timed part where that is not amortised to nothing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "runtime/attrlog/Memory.h"

namespace {

template <class T>
using Ptr = Zel::Ptr<T>;
using Token = Zel::Connection::Out::TransactToken;
using Zel::NboAttrLog::MsgHeader;

constexpr int kBatch = 1024;
MsgHeader const kHeader{Zel::EntityId(5, 0), 516, false, 4, 0, false};

// An output that sends the 1 KiB string in `pieces` records: the default
// message size for one, else a message size of a 256-byte piece's frame
// (length field reserved as 4, header of 4, two tokens, a piece head of 6).
Zel::NboAttrLog::Settings pieceSettings(int pieces) {
    Zel::NboAttrLog::Settings s;
    if (pieces > 1)
        s.maxMessageSize = 4 + 4 + 2 + 6 + 1024 / pieces;
    return s;
}

std::string const kText = [] {
    std::string t(1024, ' ');
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<char>('a' + i % 26);
    return t;
}();

void reportAllocations(benchmark::State& state, std::uint64_t allocations) {
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void writeU32(Zel::NboAttrLog::Out& out, std::uint32_t v) {
    out.nextHeaderIs(kHeader);
    out << Token::payloadStart << v << Token::payloadEnd;
}

// Writes the string in pieces; returns the records written.
int writeString(Zel::NboAttrLog::Out& out, Zel::String8 const& s) {
    Zel::StringPieceIteratorConst it(s);
    int records = 0;
    do {
        out.nextHeaderIs({Zel::EntityId(5, 0), 518, true, 0, 0, false});
        out << Token::payloadStart << it << Token::payloadEnd;
        ++records;
    } while (!it.atEnd());
    return records;
}

// copies of the u32 record (pieces 0) or of the string in pieces.
std::vector<std::uint8_t> recorded(int copies, int pieces) {
    Ptr<Zel::MemoryOut> out =
        Zel::MemoryConnection::logOut(Zel::Connection::Out::kUnbounded, pieceSettings(pieces));
    Zel::String8 const s(kText);
    for (int i = 0; i < copies; ++i) {
        if (pieces)
            writeString(*out, s);
        else
            writeU32(*out, static_cast<std::uint32_t>(i));
    }
    auto b = out->pipe()->bytes();
    return {b.begin(), b.end()};
}

void encodeU32(benchmark::State& state) {
    Ptr<Zel::MemoryOut> out = Zel::MemoryConnection::logOut();
    std::uint32_t v = 0;
    int n = 0;
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        writeU32(*out, v++);
        if (++n == kBatch) {
            out->pipe()->clear();
            n = 0;
        }
    }
    reportAllocations(state, benchalloc::count() - before);
    state.SetBytesProcessed(static_cast<std::int64_t>(out->bytesWritten()));
}

void decodeU32(benchmark::State& state) {
    std::vector<std::uint8_t> const log = recorded(kBatch, 0);
    Ptr<Zel::MemoryIn> in = Zel::MemoryConnection::logIn(log);
    MsgHeader h;
    std::uint64_t sum = 0;
    for (auto _ : state) {
        if (!in->nextHeader(h)) {
            state.PauseTiming();
            in->pipe()->bytesAppend(log);
            state.ResumeTiming();
            in->nextHeader(h);
        }
        sum += in->nextU32();
        in->frameDone();
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(log.size() / kBatch));
}

void encodeString(benchmark::State& state, int pieces) {
    Ptr<Zel::MemoryOut> out =
        Zel::MemoryConnection::logOut(Zel::Connection::Out::kUnbounded, pieceSettings(pieces));
    Zel::String8 const s(kText);
    int n = 0;
    int records = 0;
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        records = writeString(*out, s);
        if (++n == kBatch / 4) {
            out->pipe()->clear();
            n = 0;
        }
    }
    reportAllocations(state, benchalloc::count() - before);
    if (records != pieces)
        state.SkipWithError("the string went out in another number of pieces");
    state.SetBytesProcessed(static_cast<std::int64_t>(out->bytesWritten()));
}

void decodeString(benchmark::State& state, int pieces) {
    std::vector<std::uint8_t> const log = recorded(kBatch / 4, pieces);
    Ptr<Zel::MemoryIn> in = Zel::MemoryConnection::logIn(log, pieceSettings(pieces));
    Zel::StringPieceIterator it;
    MsgHeader h;
    std::size_t total = 0;
    for (auto _ : state) {
        do {
            if (!in->nextHeader(h)) {
                state.PauseTiming();
                in->pipe()->bytesAppend(log);
                state.ResumeTiming();
                in->nextHeader(h);
            }
            *in >> it;
            in->frameDone();
        } while (it.moreExpected());
        total += it.size();
    }
    benchmark::DoNotOptimize(total);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(log.size() / (kBatch / 4)));
}

// memcpy of `bytes` per iteration, from one buffer into another.
void copyBytes(benchmark::State& state, std::size_t bytes) {
    std::vector<std::uint8_t> from(bytes * kBatch, 0x5a), to(bytes * kBatch);
    std::size_t at = 0;
    for (auto _ : state) {
        std::memcpy(to.data() + at, from.data() + at, bytes);
        benchmark::ClobberMemory();
        at += bytes;
        if (at == to.size())
            at = 0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

[[maybe_unused]] bool const kRegistered = [] {
    std::size_t const u32Frame = recorded(1, 0).size();
    auto copy = [](std::size_t bytes) {
        return [bytes](benchmark::State& s) { copyBytes(s, bytes); };
    };
    benchmark::RegisterBenchmark("attrLogRecord/u32/encode/zel", encodeU32);
    benchmark::RegisterBenchmark("attrLogRecord/u32/encode/memcpy", copy(u32Frame));
    benchmark::RegisterBenchmark("attrLogRecord/u32/decode/zel", decodeU32);
    benchmark::RegisterBenchmark("attrLogRecord/u32/decode/memcpy", copy(u32Frame));
    for (int pieces : {1, 4}) {
        std::string const base =
            pieces == 1 ? "attrLogString/1KiB/" : "attrLogString/1KiB/pieces=4/";
        std::size_t const frames = recorded(1, pieces).size();
        benchmark::RegisterBenchmark((base + "encode/zel").c_str(),
                                     [pieces](benchmark::State& s) { encodeString(s, pieces); });
        benchmark::RegisterBenchmark((base + "encode/memcpy").c_str(), copy(frames));
        benchmark::RegisterBenchmark((base + "decode/zel").c_str(),
                                     [pieces](benchmark::State& s) { decodeString(s, pieces); });
        benchmark::RegisterBenchmark((base + "decode/memcpy").c_str(), copy(frames));
    }
    return true;
}();

}  // namespace
