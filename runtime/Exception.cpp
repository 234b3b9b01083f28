/*
 * Builds the runtime's exceptions so that each can be tested by identifier instead of by C++
 * class. A derived constructor adds its own identifier to the caller's list, then the base
 * constructor makes sure kException is there too, and isA searches the result.
 */
#include "runtime/Exception.h"

#include <algorithm>

namespace Zel {

namespace {
std::vector<ExceptionId> with(std::vector<ExceptionId> ids, ExceptionId id) {
    // An identifier already in the list is not repeated, and the order stays as given.
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
        ids.push_back(id);
    return ids;
}
}  // namespace

namespace {
// The identifiers with kException first, added when missing.
std::vector<ExceptionId> rootedIds(std::vector<ExceptionId> ids) {
    // A list that holds kException anywhere is returned unchanged, without reordering.
    if (std::find(ids.begin(), ids.end(), ExceptionIds::kException) != ids.end())
        return ids;
    std::vector<ExceptionId> out;
    out.reserve(ids.size() + 1);
    out.push_back(ExceptionIds::kException);
    out.insert(out.end(), ids.begin(), ids.end());
    return out;
}
}  // namespace

Exception::Exception(String8 text, std::vector<ExceptionId> ids)
    : text_(std::move(text)), ids_(rootedIds(std::move(ids))) {}

bool Exception::isA(ExceptionId id) const noexcept {
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

// With no identifiers passed, the list grows from {} to {12} here and to {1, 12} in the base, so
// isA answers true for both kRange and kException.
RangeException::RangeException(String8 text, std::vector<ExceptionId> ids)
    : Exception(std::move(text), with(std::move(ids), ExceptionIds::kRange)) {}

NameInUseException::NameInUseException(String8 text, std::vector<ExceptionId> ids)
    : Exception(std::move(text), with(std::move(ids), ExceptionIds::kNameInUse)) {}

InternalException::InternalException(String8 text, std::vector<ExceptionId> ids)
    : Exception(std::move(text), with(std::move(ids), ExceptionIds::kInternal)) {}

void throwRangeException(String8 const& text) {
    throw RangeException(text);
}
void throwNameInUseException(String8 const& text) {
    throw NameInUseException(text);
}
void throwInternalException(String8 const& text) {
    throw InternalException(text);
}

}  // namespace Zel
