/*
 * Raises the errors for limits that do not fit together or a collection over its limit, and builds
 * the texts that name entities and records.
 */
#include "runtime/attrlog/Wire.h"

#include "runtime/Exception.h"
#include "runtime/attrlog/Errors.h"

namespace Zel {

String8 valueToStrep(EntityId id) {
    return format("#%llu", static_cast<unsigned long long>(id.value()));
}

namespace NboAttrLog {

void Settings::check() const {
    // 2^30 itself is refused, so a frame's length always fits the four-byte varint form.
    if (maxRecordLength < 64 || maxRecordLength >= (1u << 30))
        throwRangeException(
            format("a maximum record length of %u bytes (from 64 to 2^30)", maxRecordLength));
    // Equal values pass.
    if (maxMessageSize > maxRecordLength)
        throwRangeException(format("a maximum message size of %u bytes over the record length %u",
                                   maxMessageSize, maxRecordLength));
}

// A count equal to the limit passes.
void Settings::collectionElementsCheck(std::uint64_t count) const {
    if (count > maxCollectionElements)
        throwAttrLogFormatException(format("a collection of %llu elements (the limit is %u)",
                                           static_cast<unsigned long long>(count),
                                           maxCollectionElements));
}

String8 recordName(MsgHeader const& h) {
    String8 s = "record for entity " + valueToStrep(h.entityId) + format(" attribute %d", h.attrId);
    // Attribute 516 of entity 5 gives "record for entity #5 attribute 516"; opcode 151 appends "
    // opcode 151".
    if (h.opcode != kOpAttribute)
        s += format(" opcode %u", h.opcode);
    return s;
}

}  // namespace NboAttrLog
}  // namespace Zel
