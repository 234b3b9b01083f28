// Value types of the base inventory model shared by its entities.
//
// Hardware::SmbusDeviceId is the 7-bit SMBus address of a device, kept in 8 bits
// and written in hexadecimal ("0x50"). The enumerations are 32-bit values; their
// text form is the enumerator's name (Zel::enumToStrep).
//
// Threads: plain values.
#pragma once

#include <cstdint>
#include <ostream>

#include "runtime/Enum.h"
#include "runtime/String.h"
#include "runtime/Text.h"

namespace Hardware {

class SmbusDeviceId {
public:
    constexpr SmbusDeviceId() noexcept = default;
    constexpr explicit SmbusDeviceId(std::uint8_t v) noexcept : value_(v) {}
    constexpr std::uint8_t value() const noexcept { return value_; }
    static Zel::ZelType const* _fwkType();
    friend constexpr bool operator==(SmbusDeviceId a, SmbusDeviceId b) noexcept {
        return a.value_ == b.value_;
    }
    friend constexpr bool operator!=(SmbusDeviceId a, SmbusDeviceId b) noexcept {
        return a.value_ != b.value_;
    }

private:
    std::uint8_t value_ = 0;
};

Zel::String8 valueToStrep(SmbusDeviceId id);

// Width of a device's register addresses on the bus.
enum class SmbusAddrSize : std::uint32_t { oneByte = 0, twoBytes = 1, fourBytes = 2 };
// Pause inserted between SMBus transactions.
enum class SmbusDelay : std::uint32_t {
    delayNone = 0,
    delay1ms = 1,
    delay5ms = 2,
    delay10ms = 3,
    delay50ms = 4
};
// How long a transaction may hold the bus.
enum class SmbusTimeout : std::uint32_t {
    timeoutDefault = 0,
    timeout35ms = 1,
    timeout100ms = 2,
    timeout1000ms = 3
};

Zel::String8 valueToStrep(SmbusAddrSize v);
Zel::String8 valueToStrep(SmbusDelay v);
Zel::String8 valueToStrep(SmbusTimeout v);

// The enumerator of a number; RangeException for a number none names.
SmbusAddrSize SmbusAddrSizeInstance(std::uint32_t v);
SmbusDelay SmbusDelayInstance(std::uint32_t v);
SmbusTimeout SmbusTimeoutInstance(std::uint32_t v);

// Type objects of the enumerations.
Zel::ZelType const* _fwkType_SmbusAddrSize();
Zel::ZelType const* _fwkType_SmbusDelay();
Zel::ZelType const* _fwkType_SmbusTimeout();

}  // namespace Hardware

namespace Inventory {

// Whether a component must be present for the system to be complete.
enum class Requirement : std::uint32_t { unknown = 0, optional = 1, required = 2 };

Zel::String8 valueToStrep(Requirement v);
Requirement RequirementInstance(std::uint32_t v);
Zel::ZelType const* _fwkType_Requirement();

}  // namespace Inventory

namespace Zel {

template <>
struct ValueParser<Hardware::SmbusDeviceId> {
    static Hardware::SmbusDeviceId read(TextIt& begin, TextIt end);
};
template <>
struct ValueParser<Hardware::SmbusAddrSize> {
    static Hardware::SmbusAddrSize read(TextIt& begin, TextIt end);
};
template <>
struct ValueParser<Hardware::SmbusDelay> {
    static Hardware::SmbusDelay read(TextIt& begin, TextIt end);
};
template <>
struct ValueParser<Hardware::SmbusTimeout> {
    static Hardware::SmbusTimeout read(TextIt& begin, TextIt end);
};
template <>
struct ValueParser<Inventory::Requirement> {
    static Inventory::Requirement read(TextIt& begin, TextIt end);
};

}  // namespace Zel
