// Inventory::NonTransparentCommand: one register command of a non-transparent
// device, as kept in the device's command sequence (keyed there by `id`).
//
// A plain value of four unsigned 32-bit fields, in this order: id, address,
// regValue, delay. The default command has all four at 0. Commands are copied
// by value and equal when all four fields are equal.
//
// Text form (valueToStrep, operator<<), one line, numbers in decimal:
//
//   Value('Inventory::NonTransparentCommand', ** {'id': 1, 'address': 2,
//         'regValue': 3, 'delay': 4})
//
// The parsing constructor reads that form back. A blank of the form matches
// any run of white space, none included; the fields may come in any order, a
// field given twice keeps its last value and a field not given stays 0. Each
// number is read as a signed 64-bit integer (decimal or 0x-hexadecimal) and
// its low 32 bits are kept, so -1 reads as 4294967295.
//
//   Zel::String8 text = Inventory::valueToStrep(command);
//   auto back = Zel::strepToValue<Inventory::NonTransparentCommand>(text);  // == command
//
// Invariants:
//   1. Every bit pattern of the four fields is a valid command.
//   2. The text form of any command parses back to an equal command.
//   3. Parsing is all or nothing: a malformed text raises Zel::RangeException
//      and leaves the caller's begin where it was; nothing is read at or past
//      end.
//
// Threads: a plain value; no shared state.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "model/Attributes.h"
#include "runtime/Ptr.h"
#include "runtime/String.h"
#include "runtime/Text.h"

namespace Zel {
enum class StreamBogon : std::uint8_t;
namespace NboAttrLog {
class In;
}  // namespace NboAttrLog
}  // namespace Zel

namespace Inventory {

class NonTransparentCommand {
public:
    // Defined with the type registry and the generic interface.
    class _Type;
    class GenericIf_;

#include "runtime/AttrListIds.h"
    INVENTORY_NON_TRANSPARENT_COMMAND_ATTRS
#include "runtime/AttrListEnd.h"

    // The type object, created on first request (registration/).
    static _Type* _fwkType();
    static _Type* fwkType() {
        return _fwkType();
    }
    // The generic object over a copy of command (generic/).
    static Zel::Ptr<GenericIf_> GenericIf_Is(NonTransparentCommand const& command, bool isConst);

    constexpr NonTransparentCommand() noexcept = default;
    constexpr NonTransparentCommand(std::uint32_t id, std::uint32_t address, std::uint32_t regValue,
                                    std::uint32_t delay) noexcept
        : id_(id), address_(address), regValue_(regValue), delay_(delay) {}

    // Reads the four fields from an attribute-log input, U32 each in
    // declaration order (replication/).
    NonTransparentCommand(Zel::NboAttrLog::In* input, Zel::StreamBogon tag);
    // Parses the text form from [begin, end) and advances begin past it,
    // including the white space that follows it.
    NonTransparentCommand(Zel::String8::IteratorConst& begin, Zel::String8::IteratorConst end);

    constexpr std::uint32_t id() const noexcept {
        return id_;
    }
    constexpr std::uint32_t address() const noexcept {
        return address_;
    }
    constexpr std::uint32_t regValue() const noexcept {
        return regValue_;
    }
    constexpr std::uint32_t delay() const noexcept {
        return delay_;
    }

    friend constexpr bool operator==(NonTransparentCommand const&,
                                     NonTransparentCommand const&) noexcept = default;

private:
    friend Zel::String8 valueToStrep(NonTransparentCommand const& command);

    // The fields by name, in declaration order: the text form is written and
    // read from this table.
    struct Field {
        char const* name;
        std::uint32_t NonTransparentCommand::*member;
    };
    static Field const kFields[4];

    std::uint32_t id_ = 0;
    std::uint32_t address_ = 0;
    std::uint32_t regValue_ = 0;
    std::uint32_t delay_ = 0;
};

Zel::String8 valueToStrep(NonTransparentCommand const& command);
std::ostream& operator<<(std::ostream& os, NonTransparentCommand const& command);

}  // namespace Inventory

namespace Zel {

template <>
struct ValueParser<Inventory::NonTransparentCommand> {
    static Inventory::NonTransparentCommand read(TextIt& begin, TextIt end) {
        return Inventory::NonTransparentCommand(begin, end);
    }
};

}  // namespace Zel
