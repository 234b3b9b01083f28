/*
 * Builds the exception types of the attribute-log streams so that each carries its own class
 * identifiers besides those the caller passes. Constructors merge the identifiers through one
 * helper and hand the result to the base class. The throw functions at the end raise the same
 * types with the text alone, so those exceptions carry just the built-in identifiers.
 */
#include "runtime/attrlog/Errors.h"

#include <algorithm>

namespace Zel {

namespace {
// Appends to ids what it lacks of add, keeping the existing order: {48, 7} with {48, 23} gives
// {48, 7, 23}. Duplicates already in ids stay.
std::vector<ExceptionId> with(std::vector<ExceptionId> ids,
                              std::initializer_list<ExceptionId> add) {
    for (ExceptionId id : add) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    }
    return ids;
}
}  // namespace

// The shared write class goes in here and in EntityIdUnavailableException, so one expectation of
// kAttrLogWrite covers both.
AttrLogRecordException::AttrLogRecordException(String8 text, std::vector<ExceptionId> ids)
    : Exception(std::move(text),
                with(std::move(ids), {ExceptionIds::kAttrLogWrite, ExceptionIds::kAttrLogRecord})) {
}

EntityIdUnavailableException::EntityIdUnavailableException(String8 text,
                                                           std::vector<ExceptionId> ids)
    : Exception(std::move(text), with(std::move(ids), {ExceptionIds::kAttrLogWrite,
                                                       ExceptionIds::kEntityIdUnavailable})) {}

AttrLogEntityException::AttrLogEntityException(String8 text, std::vector<ExceptionId> ids)
    : Exception(std::move(text), with(std::move(ids), {ExceptionIds::kAttrLogEntity})) {}

AttrLogFormatException::AttrLogFormatException(String8 text, std::vector<ExceptionId> ids)
    : Exception(std::move(text), with(std::move(ids), {ExceptionIds::kAttrLogFormat})) {}

// Identifiers gather from derived to base: an empty list becomes {24} here, then {24, 23} in
// AttrLogFormatException, so handlers for either class match.
AttrLogConnectionException::AttrLogConnectionException(String8 text, std::vector<ExceptionId> ids)
    : AttrLogFormatException(std::move(text),
                             with(std::move(ids), {ExceptionIds::kAttrLogConnection})) {}

ReadOnlyException::ReadOnlyException(String8 text, std::vector<ExceptionId> ids)
    : Exception(std::move(text), with(std::move(ids), {ExceptionIds::kReadOnly})) {}

void throwAttrLogRecordException(String8 const& text) {
    throw AttrLogRecordException(text);
}
void throwEntityIdUnavailableException(String8 const& text) {
    throw EntityIdUnavailableException(text);
}
void throwAttrLogEntityException(String8 const& text) {
    throw AttrLogEntityException(text);
}
void throwAttrLogFormatException(String8 const& text) {
    throw AttrLogFormatException(text);
}
void throwAttrLogConnectionException(String8 const& text) {
    throw AttrLogConnectionException(text);
}
void throwReadOnlyException(String8 const& text) {
    throw ReadOnlyException(text);
}

}  // namespace Zel
