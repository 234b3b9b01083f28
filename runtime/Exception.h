// Errors of the runtime.
//
// Every error is a Zel::Exception carrying its text and the list of exception
// identifiers of its class and bases (most derived last), so that a handler or an
// expectation scope (Zel::Expect) can test what kind of error it has without
// knowing the C++ class. The throw... functions are the one place each error is
// raised from; they never return.
//
// Threads: plain values.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <vector>

#include "runtime/String.h"

namespace Zel {

using ExceptionId = std::uint32_t;

namespace ExceptionIds {
inline constexpr ExceptionId kException = 1;
inline constexpr ExceptionId kInternal = 2;
inline constexpr ExceptionId kNameInUse = 9;
inline constexpr ExceptionId kRange = 12;
inline constexpr ExceptionId kAttrLogEntity = 20;
inline constexpr ExceptionId kAttrLogRecord = 21;
inline constexpr ExceptionId kEntityIdUnavailable = 22;
inline constexpr ExceptionId kGenericIf = 30;
}  // namespace ExceptionIds

class Exception : public std::exception {
public:
    explicit Exception(String8 text, std::vector<ExceptionId> ids = {});
    char const* what() const noexcept override { return text_.c_str(); }
    String8 const& text() const noexcept { return text_; }
    std::vector<ExceptionId> const& ids() const noexcept { return ids_; }
    bool isA(ExceptionId id) const noexcept;

private:
    String8 text_;
    std::vector<ExceptionId> ids_;
};

// A value or argument out of its allowed range, and every parse error.
class RangeException : public Exception {
public:
    explicit RangeException(String8 text, std::vector<ExceptionId> ids = {});
};

// A name already used by an entity whose constructor parameters differ.
class NameInUseException : public Exception {
public:
    explicit NameInUseException(String8 text, std::vector<ExceptionId> ids = {});
};

// A broken invariant detected at run time where an assertion is not enough.
class InternalException : public Exception {
public:
    explicit InternalException(String8 text, std::vector<ExceptionId> ids = {});
};

[[noreturn]] void throwRangeException(String8 const& text);
[[noreturn]] void throwNameInUseException(String8 const& text);
[[noreturn]] void throwInternalException(String8 const& text);

}  // namespace Zel
