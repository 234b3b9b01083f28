// Protobuf messages on a byte stream: each message is its varint length, then
// its bytes (the usual delimited form).
//
// readDelimited is a reader of peer input: a length over the caller's limit is
// refused before anything is allocated for it, and a message that does not
// parse, or does not end where its length says, is a ProtoError.
//
// Threads: no shared state; a stream is used from one thread.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>

#include <cstdint>

#include "ProtoTree.h"

namespace peers {

// The largest message a mirror accepts: a whole tree, and one change.
inline constexpr std::uint32_t kMaxTreeBytes = 256u << 20;
inline constexpr std::uint32_t kMaxDeltaBytes = 64u << 10;

inline void writeDelimited(google::protobuf::MessageLite const& msg,
                           google::protobuf::io::CodedOutputStream& out) {
    out.WriteVarint32(static_cast<std::uint32_t>(msg.ByteSizeLong()));
    msg.SerializeWithCachedSizes(&out);
}

// Reads one message into msg; false when the stream ends cleanly before it.
inline bool readDelimited(google::protobuf::io::CodedInputStream& in,
                          google::protobuf::MessageLite* msg, std::uint32_t limit) {
    int const start = in.CurrentPosition();
    std::uint32_t size = 0;
    if (!in.ReadVarint32(&size)) {
        if (in.CurrentPosition() == start)
            return false;
        throw ProtoError("the stream ended inside a message length");
    }
    if (size > limit) {
        throw ProtoError("a message of " + std::to_string(size) + " bytes is over the limit of " +
                         std::to_string(limit));
    }
    auto const outer = in.PushLimit(static_cast<int>(size));
    // Parsing stops cleanly at the end of the stream too: a message cut at a
    // field boundary would parse, so its bytes are counted as well.
    if (!msg->ParseFromCodedStream(&in) || in.BytesUntilLimit() != 0)
        throw ProtoError("a message of " + std::to_string(size) + " bytes does not parse");
    in.PopLimit(outer);
    return true;
}

}  // namespace peers
