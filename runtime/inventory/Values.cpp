/*
 * Converts the model's value types to text, and makes them from numbers or text. Each enumeration
 * has one table of names and numbers that all three conversions read, so a name that can be
 * printed is also one that can be parsed. The device identifier has no table: it is printed in
 * hexadecimal and read as a number that fits one byte.
 */
#include "runtime/inventory/Values.h"

namespace {
// These tables repeat the enumerator values of Values.h and must change with them, because the
// conversions are plain casts: delay10ms is 3 in both places.
constexpr Zel::EnumName kAddrSize[] = {{"oneByte", 0}, {"twoBytes", 1}, {"fourBytes", 2}};
constexpr Zel::EnumName kDelay[] = {
    {"delayNone", 0}, {"delay1ms", 1}, {"delay5ms", 2}, {"delay10ms", 3}, {"delay50ms", 4}};
constexpr Zel::EnumName kTimeout[] = {
    {"timeoutDefault", 0}, {"timeout35ms", 1}, {"timeout100ms", 2}, {"timeout1000ms", 3}};
constexpr Zel::EnumName kRequirement[] = {{"unknown", 0}, {"optional", 1}, {"required", 2}};

// The iterator is taken by reference so that the caller's position can move with what is read.
template <class E>
E readEnum(std::span<Zel::EnumName const> names, Zel::TextIt& b, Zel::TextIt e, char const* type) {
    return static_cast<E>(Zel::enumFromSequence(names, b, e, type));
}
}  // namespace

namespace Hardware {

Zel::String8 valueToStrep(SmbusDeviceId id) {
    // Pads to two digits: 5 gives 0x05 and 80 gives 0x50.
    return Zel::format("0x%02x", id.value());
}
Zel::String8 valueToStrep(SmbusAddrSize v) {
    return Zel::enumToStrep(kAddrSize, static_cast<std::uint32_t>(v));
}
Zel::String8 valueToStrep(SmbusDelay v) {
    return Zel::enumToStrep(kDelay, static_cast<std::uint32_t>(v));
}
Zel::String8 valueToStrep(SmbusTimeout v) {
    return Zel::enumToStrep(kTimeout, static_cast<std::uint32_t>(v));
}
SmbusAddrSize SmbusAddrSizeInstance(std::uint32_t v) {
    // The lookup comes before the cast, which alone would accept any number: 2 gives fourBytes,
    // while 3 throws.
    return static_cast<SmbusAddrSize>(Zel::enumInstance(kAddrSize, v, "Hardware::SmbusAddrSize"));
}
SmbusDelay SmbusDelayInstance(std::uint32_t v) {
    return static_cast<SmbusDelay>(Zel::enumInstance(kDelay, v, "Hardware::SmbusDelay"));
}
SmbusTimeout SmbusTimeoutInstance(std::uint32_t v) {
    return static_cast<SmbusTimeout>(Zel::enumInstance(kTimeout, v, "Hardware::SmbusTimeout"));
}

}  // namespace Hardware

namespace Inventory {

Zel::String8 valueToStrep(Requirement v) {
    return Zel::enumToStrep(kRequirement, static_cast<std::uint32_t>(v));
}
Requirement RequirementInstance(std::uint32_t v) {
    return static_cast<Requirement>(Zel::enumInstance(kRequirement, v, "Inventory::Requirement"));
}

}  // namespace Inventory

namespace Zel {

Hardware::SmbusDeviceId ValueParser<Hardware::SmbusDeviceId>::read(TextIt& begin, TextIt end) {
    // The limit is the largest value of the 8-bit storage, so the narrowing cast cannot drop bits.
    return Hardware::SmbusDeviceId(
        static_cast<std::uint8_t>(readUnsignedAtMost(begin, end, 0xff, "SMBus device identifier")));
}
Hardware::SmbusAddrSize ValueParser<Hardware::SmbusAddrSize>::read(TextIt& b, TextIt e) {
    return readEnum<Hardware::SmbusAddrSize>(kAddrSize, b, e, "Hardware::SmbusAddrSize");
}
Hardware::SmbusDelay ValueParser<Hardware::SmbusDelay>::read(TextIt& b, TextIt e) {
    return readEnum<Hardware::SmbusDelay>(kDelay, b, e, "Hardware::SmbusDelay");
}
Hardware::SmbusTimeout ValueParser<Hardware::SmbusTimeout>::read(TextIt& b, TextIt e) {
    return readEnum<Hardware::SmbusTimeout>(kTimeout, b, e, "Hardware::SmbusTimeout");
}
Inventory::Requirement ValueParser<Inventory::Requirement>::read(TextIt& b, TextIt e) {
    return readEnum<Inventory::Requirement>(kRequirement, b, e, "Inventory::Requirement");
}

}  // namespace Zel
