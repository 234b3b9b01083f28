/*
 * Frames a byte stream into checksummed blocks behind a fixed header, and parses it back from
 * chunks cut at arbitrary places. The reader is a pull parser over one buffer: bytesAppend fills
 * it, next takes the header once and then one block a call, and endOfFile judges what is left. A
 * non-empty error_ is the stopped state, which all three test first, so the first failure stands.
 * logFileRead drives that cycle over a stream.
 */
#include "runtime/attrlog/LogFile.h"

#include <array>
#include <cstring>
#include <istream>

#include "runtime/attrlog/Wire.h"

namespace Zel::NboAttrLog {

namespace {

// Eight tables of the reflected Castagnoli polynomial: eight bytes a step.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables makeTables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ ((c & 1u) ? 0x82f63b78u : 0u);
        t[0][i] = c;
    }
    // A separate pass, because each step looks up t[0] at an arbitrary index and so needs that
    // table complete. t[k][i] is the effect of byte i followed by k zero bytes.
    for (std::uint32_t i = 0; i < 256; ++i) {
        for (std::size_t k = 1; k < 8; ++k)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    }
    return t;
}

constexpr Tables kTables = makeTables();

}  // namespace

std::uint32_t crc32c(std::span<std::uint8_t const> bytes, std::uint32_t crc) noexcept {
    // Undoes the closing inversion of the previous call, so a CRC can be carried on; a crc of 0
    // gives the all-ones start.
    std::uint32_t c = ~crc;
    std::uint8_t const* p = bytes.data();
    std::size_t n = bytes.size();
    while (n >= 8) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= c;  // little-endian words: the first byte is the lowest
        // The first byte has seven more after it in this step and so uses table 7; the last has
        // none and uses table 0.
        c = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xff] ^ kTables[2][(hi >> 8) & 0xff] ^
            kTables[1][(hi >> 16) & 0xff] ^ kTables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0)
        c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xff];
    return ~c;
}

std::vector<std::uint8_t> LogFileWriter::header() {
    std::vector<std::uint8_t> h(std::begin(kLogFileMagic), std::end(kLogFileMagic));
    h.resize(kLogFileHeaderSize);
    be32Put(h.data() + 8, kLogFileVersion);
    return h;
}

// bytes must not point into file: growing file can move its storage.
void LogFileWriter::blocksAppend(std::vector<std::uint8_t>& file,
                                 std::span<std::uint8_t const> bytes) {
    while (!bytes.empty()) {
        // 2,621,440 bytes become two blocks of 1,048,576 and one of 524,288.
        std::size_t const n = bytes.size() < kMaxLogBlock ? bytes.size() : kMaxLogBlock;
        auto const data = bytes.first(n);
        std::size_t const at = file.size();
        file.resize(at + kLogBlockHeaderSize);
        be32Put(file.data() + at, static_cast<std::uint32_t>(n));
        be32Put(file.data() + at + 4, crc32c(data));
        file.insert(file.end(), data.begin(), data.end());
        bytes = bytes.subspan(n);
    }
}

void LogFileReader::bytesAppend(std::span<std::uint8_t const> bytes) {
    if (!error_.empty())
        return;
    // What was taken goes before the buffer grows.
    if (pos_ != 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void LogFileReader::fail(String8 const& why) {
    error_ = why;
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = 0;
}

bool LogFileReader::next(std::span<std::uint8_t const>& data) {
    if (!error_.empty())
        return false;
    std::uint8_t const* p = buf_.data() + pos_;
    if (!headerRead_) {
        // Compares only what has arrived, so a wrong first byte is refused without waiting for all
        // eight.
        std::size_t const have =
            waiting() < sizeof kLogFileMagic ? waiting() : sizeof kLogFileMagic;
        if (have != 0 && std::memcmp(p, kLogFileMagic, have) != 0) {
            fail(
                "not an attribute-log file: it does not begin with the log file header "
                "(a stream captured without it cannot be read)");
            return false;
        }
        if (waiting() < kLogFileHeaderSize)
            return false;
        std::uint32_t const version = be32Get(p + 8);
        if (version != kLogFileVersion) {
            fail(format("a log file of version %u (this program reads version %u)", version,
                        kLogFileVersion));
            return false;
        }
        headerRead_ = true;
        pos_ += kLogFileHeaderSize;
        offset_ += kLogFileHeaderSize;
        p += kLogFileHeaderSize;
    }
    if (waiting() < kLogBlockHeaderSize)
        return false;
    std::uint32_t const length = be32Get(p);
    // Tested before waiting for the data, or a damaged length would have the reader buffer far
    // more than one block.
    if (length == 0 || length > kMaxLogBlock) {
        fail(format("the block at byte %llu has a length of %u bytes (from 1 to %u)",
                    static_cast<unsigned long long>(offset_), length, kMaxLogBlock));
        return false;
    }
    if (waiting() < kLogBlockHeaderSize + length)
        return false;
    std::span<std::uint8_t const> const block(p + kLogBlockHeaderSize, length);
    if (crc32c(block) != be32Get(p + 4)) {
        fail(format("the block at byte %llu fails its checksum",
                    static_cast<unsigned long long>(offset_)));
        return false;
    }
    // Only the position moves; the bytes stay in buf_, which keeps data valid until the buffer
    // next changes. After the header, a block of 100 bytes takes offset_ from 12 to 120.
    pos_ += kLogBlockHeaderSize + length;
    offset_ += kLogBlockHeaderSize + length;
    data = block;
    return true;
}

// Call it once next has returned false; a whole block still waiting would be reported as cut
// short.
void LogFileReader::endOfFile() {
    if (!error_.empty())
        return;
    if (!headerRead_)
        fail(waiting() == 0 ? String8("an empty file: no log file header")
                            : String8("the file ends inside the log file header"));
    else if (waiting() != 0)
        fail(format("the file ends inside the block at byte %llu",
                    static_cast<unsigned long long>(offset_)));
}

String8 logFileRead(std::istream& in,
                    std::function<bool(std::span<std::uint8_t const>)> const& take) {
    LogFileReader reader;
    std::vector<char> chunk(64 * 1024);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read usually comes up short and ends the loop, yet its bytes still count.
        auto const n = static_cast<std::size_t>(in.gcount());
        reader.bytesAppend({reinterpret_cast<std::uint8_t const*>(chunk.data()), n});
        for (std::span<std::uint8_t const> data; reader.next(data);) {
            if (!take(data))
                return {};
        }
        if (!reader.error().empty())
            return reader.error();
    }
    // Comes before endOfFile, so that a read failure is not reported as a truncated file.
    if (in.bad())
        return "the file cannot be read to its end";
    reader.endOfFile();
    return reader.error();
}

}  // namespace Zel::NboAttrLog
