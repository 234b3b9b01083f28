// The attribute-log file: what `pcie-inventory publish --out` writes and
// `mirror --in` and `dump` read. It holds the bytes of one direction of a
// connection (the stream of docs/wire-format.md) in blocks, each with a
// checksum of its bytes, after a header that says what the file is:
//
//   file    := header block*
//   header  := 89 5a 41 4c 0d 0a 1a 0a  version:U32        version 1
//   block   := length:U32 crc:U32 data                    length = bytes of data,
//                                                         1 .. kMaxLogBlock;
//                                                         crc = CRC32C of data
//
// All numbers big-endian. CRC32C is the Castagnoli CRC (polynomial 0x1EDC6F41,
// reflected, initial and final value 0xFFFFFFFF: "123456789" gives
// 0xE3069283). Frames run across blocks as they fall: the blocks carry the
// stream, and the frames are read from it as from a socket. The header's
// first byte, 0x89, can begin no frame a writer makes (it would be a frame
// length of four bytes), and its 0d 0a 1a 0a catch a file whose line ends or
// end-of-file bytes were rewritten on the way.
//
// A reader refuses, naming the byte offset in the file: a file that does not
// begin with the header (a raw stream captured without it included: such logs
// are not read), another version, a block length of 0 or over kMaxLogBlock
// (checked before anything is allocated for it), a block whose checksum does
// not match, and a file that ends inside the header or a block. A socket
// carries the stream itself: its transport guards the bytes.
//
//   std::vector<std::uint8_t> file = LogFileWriter::header();
//   LogFileWriter::blocksAppend(file, streamBytes);
//
//   LogFileReader reader;
//   reader.bytesAppend(chunk);                    // what was read from the file
//   for (std::span<std::uint8_t const> data; reader.next(data);)
//       ... data: the stream's next bytes ...
//   reader.endOfFile();                           // then reader.error()
//
// or, from a stream, logFileRead(in, [&](auto data) { ...; return true; }).
//
// Threads: not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <vector>

#include "runtime/String.h"

namespace Zel::NboAttrLog {

// CRC32C of bytes, continuing from crc (the CRC of what came before; 0 to begin).
std::uint32_t crc32c(std::span<std::uint8_t const> bytes, std::uint32_t crc = 0) noexcept;

inline constexpr std::uint8_t kLogFileMagic[8] = {0x89, 0x5a, 0x41, 0x4c, 0x0d, 0x0a, 0x1a, 0x0a};
inline constexpr std::uint32_t kLogFileVersion = 1;
inline constexpr std::size_t kLogFileHeaderSize = 12;
inline constexpr std::size_t kLogBlockHeaderSize = 8;
// The largest block: what a reader may have to hold to check one.
inline constexpr std::uint32_t kMaxLogBlock = 1u << 20;

class LogFileWriter {
public:
    // The file header.
    static std::vector<std::uint8_t> header();
    // Appends bytes to file as blocks of at most kMaxLogBlock bytes; nothing
    // for none.
    static void blocksAppend(std::vector<std::uint8_t>& file, std::span<std::uint8_t const> bytes);
};

class LogFileReader {
public:
    // More of the file. Holds what is not yet a whole block: at most one block
    // and what the caller appends at once.
    void bytesAppend(std::span<std::uint8_t const> bytes);
    // The data of the next whole block, checked; false when no whole block
    // waits or reading has stopped. The span lives until the next call.
    bool next(std::span<std::uint8_t const>& data);
    // The file has ended: an error when it ends inside the header or a block.
    void endOfFile();
    // Why reading stopped ("the block at byte 12 fails its checksum"); empty
    // while the file reads well.
    String8 const& error() const noexcept { return error_; }
    // The bytes of the file taken as header and whole blocks.
    std::uint64_t offset() const noexcept { return offset_; }

private:
    void fail(String8 const& why);
    std::size_t waiting() const noexcept { return buf_.size() - pos_; }

    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::uint64_t offset_ = 0;
    bool headerRead_ = false;
    String8 error_;
};

// Reads a log file from in, 64 KiB at a time, and hands the stream's bytes to
// take in order until it answers false. Returns why the file could not be
// read to its end (LogFileReader's errors, or "the file cannot be read to its
// end"), or nothing: read whole, or stopped by take.
String8 logFileRead(std::istream& in,
                    std::function<bool(std::span<std::uint8_t const>)> const& take);

}  // namespace Zel::NboAttrLog
