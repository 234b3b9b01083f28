// The log file form: a header, then the stream in blocks, each with its CRC32C.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/attrlog/LogFile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace Zel::NboAttrLog;

// The range constructor copies the characters without a terminating NUL, so "123456789" gives nine
// bytes, the length that the block test expects in its header.
Bytes bytesOf(std::string const& s) {
    return Bytes(s.begin(), s.end());
}
Bytes operator+(Bytes a, Bytes const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The stream read back from a file handed over in pieces of `step` bytes.
struct ReadBack {
    Bytes stream;
    std::string error;
};
// Feeds the reader piece by piece and drains it after each one, so the result must not depend on
// `step`. A `step` of 0 would never advance the loop.
ReadBack readBack(Bytes const& file, std::size_t step) {
    LogFileReader reader;
    ReadBack r;
    for (std::size_t at = 0; at < file.size(); at += step) {
        // The last piece may be short: a 51-byte file with a step of 4096 arrives as one piece of
        // 51.
        std::size_t const n = std::min(step, file.size() - at);
        reader.bytesAppend(std::span(file).subspan(at, n));
        // One piece can complete several blocks, so this asks until nothing is ready. The span
        // owns nothing, so its bytes are copied out before more are appended.
        for (std::span<std::uint8_t const> data; reader.next(data);)
            r.stream.insert(r.stream.end(), data.begin(), data.end());
    }
    // Only this call tells a cut file from one whose next bytes are still to come. An error found
    // earlier has to outlast it.
    reader.endOfFile();
    r.error = reader.error().str();
    return r;
}

TEST(LogFile, Crc32cIsTheCastagnoliCrc) {
    EXPECT_EQ(crc32c(bytesOf("123456789")), 0xe3069283u);
    EXPECT_EQ(crc32c(Bytes(32, 0x00)), 0x8a9136aau);
    EXPECT_EQ(crc32c(Bytes(32, 0xff)), 0x62a8ab43u);
    Bytes rising(32);
    for (std::size_t i = 0; i < rising.size(); ++i)
        rising[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(crc32c(rising), 0x46dd794eu);
    // An empty input gives 0, so eight zero bytes form a block header whose checksum matches; only
    // the length check can refuse it.
    EXPECT_EQ(crc32c({}), 0u);
    // Continued over any cut, the eight-byte steps and the single bytes agree.
    Bytes const text = bytesOf("a longer text, so that the eight-byte steps have work to do");
    // The bound is inclusive, so the first and last cuts leave one side empty.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        auto const all = std::span<std::uint8_t const>(text);
        EXPECT_EQ(crc32c(all.subspan(cut), crc32c(all.first(cut))), crc32c(all)) << cut;
    }
}

TEST(LogFile, TheWriterPutsTheHeaderThenChecksummedBlocks) {
    Bytes file = LogFileWriter::header();
    LogFileWriter::blocksAppend(file, bytesOf("123456789"));
    // Appending nothing must add no block, since the reader refuses a length of 0.
    LogFileWriter::blocksAppend(file, {});
    // Length and checksum are stored high byte first: 0xe3069283 becomes e3 06 92 83. The file is
    // 12 + 8 + 9 = 29 bytes.
    EXPECT_EQ(file, (Bytes{0x89, 0x5a, 0x41, 0x4c, 0x0d, 0x0a, 0x1a, 0x0a, 0,  0, 0, 1,  // header
                           0,    0,    0,    9,    0xe3, 0x06, 0x92, 0x83,               // block
                           '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8',  '9'}));
    // A stream longer than a block takes several.
    Bytes const big(kMaxLogBlock + 10, 0x42);
    Bytes two = LogFileWriter::header();
    LogFileWriter::blocksAppend(two, big);
    // The ten bytes over the limit need a second block, hence two block headers.
    EXPECT_EQ(two.size(), kLogFileHeaderSize + 2 * kLogBlockHeaderSize + big.size());
    EXPECT_EQ(readBack(two, 65536).stream, big);
}

TEST(LogFile, TheStreamReadsBackWhateverTheFileIsReadIn) {
    Bytes stream;
    // The cast keeps the low byte, and as 7 is odd the pattern repeats only after 256 bytes.
    // Blocks of 700 therefore start at different values, and a swapped pair would show.
    for (int i = 0; i < 3000; ++i)
        stream.push_back(static_cast<std::uint8_t>(i * 7));
    Bytes file = LogFileWriter::header();
    // Makes five blocks, four of 700 bytes and one of 200.
    for (std::size_t at = 0; at < stream.size(); at += 700)
        LogFileWriter::blocksAppend(
            file, std::span(stream).subspan(at, std::min<std::size_t>(700, stream.size() - at)));
    // Small steps split the headers and checksums; 1024 can span two blocks, and 100000 exceeds
    // the whole file.
    for (std::size_t step : {1u, 2u, 3u, 5u, 7u, 13u, 32u, 1024u, 100000u}) {
        SCOPED_TRACE(step);
        ReadBack const r = readBack(file, step);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.stream, stream);
    }
}

TEST(LogFile, ADamagedFileIsRefusedAtTheByteWhereItGoesWrong) {
    Bytes good = LogFileWriter::header();
    LogFileWriter::blocksAppend(good, bytesOf("first block"));
    LogFileWriter::blocksAppend(good, bytesOf("second block"));
    std::size_t const second = kLogFileHeaderSize + kLogBlockHeaderSize + 11;  // 31
    // Each call changes a fresh copy, so the cases stay independent. `at` is not checked and must
    // lie inside the file.
    auto with = [&](std::size_t at, std::uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    // The offsets follow the layout. Setting the first length byte of the second block to 0x7f
    // turns 12 into 0x7f00000c, the 2130706444 in the message.
    struct Case {
        char const* what;
        Bytes file;
        std::string stream;  // what is read before the error
        std::string error;
    } const cases[] = {
        {"a stream without the header", Bytes{0x16, 0x01, 0x01, 0x40, 0x8c, 0x01}, "",
         "not an attribute-log file: it does not begin with the log file header"},
        {"a line end rewritten", with(5, 0x0d), "", "not an attribute-log file"},
        {"another version", with(11, 2), "",
         "a log file of version 2 (this program reads version 1)"},
        {"a flipped byte of data", with(second + kLogBlockHeaderSize + 3, 'X'), "first block",
         "the block at byte 31 fails its checksum"},
        {"a flipped byte of a checksum", with(second + 4, 0), "first block",
         "the block at byte 31 fails its checksum"},
        {"a block of no bytes", Bytes{good.begin(), good.begin() + 12} + Bytes(8, 0), "",
         "the block at byte 12 has a length of 0 bytes (from 1 to 1048576)"},
        // Refused from its length alone, before its bytes are waited for.
        {"a block too long", with(second, 0x7f), "first block",
         "the block at byte 31 has a length of 2130706444 bytes (from 1 to 1048576)"},
        {"cut inside a block", Bytes(good.begin(), good.end() - 1), "first block",
         "the file ends inside the block at byte 31"},
        {"cut inside a block's header", Bytes(good.begin(), good.begin() + second + 3),
         "first block", "the file ends inside the block at byte 31"},
        {"cut inside the header", Bytes(good.begin(), good.begin() + 10), "",
         "the file ends inside the log file header"},
        {"empty", Bytes{}, "", "an empty file: no log file header"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t step : {1u, 4096u}) {
            ReadBack const r = readBack(c.file, step);
            EXPECT_EQ(std::string(r.stream.begin(), r.stream.end()), c.stream);
            // Compares only the beginning, so a case may give just the start of a message; an
            // empty expectation would match anything.
            EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << r.error;
        }
    }
}

}  // namespace
