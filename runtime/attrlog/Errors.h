// Errors of the attribute-log streams.
//
// Two of them are signals of the writing side, not failures: both carry the
// exception class ExceptionIds::kAttrLogWrite (48), which a writer names in its
// Zel::Expect scope around a record it is ready to hold back.
//   AttrLogRecordException        the record could not be committed (no room,
//                                 not connected, the handshake not out yet);
//                                 nothing of it reached the wire. Try again a
//                                 bounded number of times, then let the change
//                                 wait in the flow-out (NboAttrLog::recordWrite).
//   EntityIdUnavailableException  an entity named in the record has no
//                                 identifier on the output yet; the change waits.
//
// The reading side raises:
//   AttrLogFormatException        a malformed or over-limit record from the peer.
//                                 The record is rejected (nothing of it applies)
//                                 and the connection goes on with the next one.
//   AttrLogConnectionException    the stream can no longer be trusted (a frame
//                                 length over the cap, a frame without its end
//                                 token, a bad handshake). The demultiplexer
//                                 closes the connection.
//   AttrLogEntityException        an entity in a record is not what the reader
//                                 needs ("Entity is the wrong type", an entity
//                                 identifier that is reserved or bound to
//                                 another entity). Rejects the record.
//   ReadOnlyException             a write through a read-only proxy.
//
// docs/wire-format.md lists which error rejects one record and which closes the
// connection.
//
// Threads: plain values.
#pragma once

#include "runtime/Exception.h"

namespace Zel {

namespace ExceptionIds {
inline constexpr ExceptionId kAttrLogFormat = 23;
inline constexpr ExceptionId kAttrLogConnection = 24;
inline constexpr ExceptionId kReadOnly = 25;
// The class shared by the two write-side signals.
inline constexpr ExceptionId kAttrLogWrite = 48;
}  // namespace ExceptionIds

class AttrLogRecordException : public Exception {
public:
    explicit AttrLogRecordException(String8 text, std::vector<ExceptionId> ids = {});
};

class EntityIdUnavailableException : public Exception {
public:
    explicit EntityIdUnavailableException(String8 text, std::vector<ExceptionId> ids = {});
};

class AttrLogEntityException : public Exception {
public:
    explicit AttrLogEntityException(String8 text, std::vector<ExceptionId> ids = {});
};

class AttrLogFormatException : public Exception {
public:
    explicit AttrLogFormatException(String8 text, std::vector<ExceptionId> ids = {});
};

class AttrLogConnectionException : public AttrLogFormatException {
public:
    explicit AttrLogConnectionException(String8 text, std::vector<ExceptionId> ids = {});
};

class ReadOnlyException : public Exception {
public:
    explicit ReadOnlyException(String8 text, std::vector<ExceptionId> ids = {});
};

[[noreturn]] void throwAttrLogRecordException(String8 const& text);
[[noreturn]] void throwEntityIdUnavailableException(String8 const& text);
[[noreturn]] void throwAttrLogEntityException(String8 const& text);
[[noreturn]] void throwAttrLogFormatException(String8 const& text);
[[noreturn]] void throwAttrLogConnectionException(String8 const& text);
[[noreturn]] void throwReadOnlyException(String8 const& text);

}  // namespace Zel
