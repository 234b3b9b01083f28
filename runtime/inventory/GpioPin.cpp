/*
 * Builds pins, converts their identifier and enumerations to and from text, and connects pins to
 * their observers. One name table per enumeration serves formatting, number checking and parsing,
 * so the three directions agree. The pin's attributes are set only in the constructor; later calls
 * concern its lifecycle flag and observer list.
 */
#include "runtime/inventory/GpioPin.h"

#include "runtime/Enum.h"

namespace Inventory {

namespace {
// The numbers must match the enumerators in the header, because the conversions cast between them
// directly.
constexpr Zel::EnumName kActiveType[] = {{"activeHigh", 0}, {"activeLow", 1}};
constexpr Zel::EnumName kDirection[] = {{"input", 0}, {"output", 1}, {"bidirectional", 2}};
}  // namespace

Zel::String8 valueToStrep(GpioPinId id) {
    return Zel::valueToStrep(std::uint64_t{id.value()});
}
Zel::String8 valueToStrep(GpioPin::ActiveType v) {
    return Zel::enumToStrep(kActiveType, static_cast<std::uint32_t>(v));
}
Zel::String8 valueToStrep(GpioPin::Direction v) {
    return Zel::enumToStrep(kDirection, static_cast<std::uint32_t>(v));
}
GpioPin::ActiveType ActiveTypeInstance(std::uint32_t v) {
    // A number missing from the table, such as 2, throws before the cast; EnumValuesOf turns that
    // exception into false.
    return static_cast<GpioPin::ActiveType>(
        Zel::enumInstance(kActiveType, v, "Inventory::GpioPin::ActiveType"));
}
GpioPin::Direction DirectionInstance(std::uint32_t v) {
    return static_cast<GpioPin::Direction>(
        Zel::enumInstance(kDirection, v, "Inventory::GpioPin::Direction"));
}

GpioPin::GpioPin(Zel::Name const& name, Zel::String8 const& pinName, GpioPinId id,
                 std::uint8_t count, ActiveType activeType, Direction direction)
    : Zel::Entity(name),
      pinName_(pinName),
      id_(id),
      count_(count),
      activeType_(activeType),
      direction_(direction) {
    // If this throws, the members and base are unwound but ~GpioPin does not run.
    Zel::utf8Check(pinName.view(), "a pin's name");
}

GpioPin::~GpioPin() {
    // Done while the object is still a GpioPin; in the base destructor, virtual calls no longer
    // reach this class.
    zelNotifieeListDelAll();
}

void GpioPin::isNondestructingIs(bool flag) {
    zelIsNondestructingIs<NotifieeConst>(flag);
}

void GpioPin::NotifieeConst::notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) {
    zelNotifierIs(Zel::zelNotifierCast<GpioPin>(p));
}

}  // namespace Inventory

namespace Zel {

Inventory::GpioPinId ValueParser<Inventory::GpioPinId>::read(TextIt& begin, TextIt end) {
    // The bound keeps the narrowing lossless: 255 fits, while 256 would wrap to 0.
    return Inventory::GpioPinId(
        static_cast<std::uint8_t>(readUnsignedAtMost(begin, end, 0xff, "GPIO pin identifier")));
}
Inventory::GpioPin::ActiveType ValueParser<Inventory::GpioPin::ActiveType>::read(TextIt& b,
                                                                                 TextIt e) {
    return static_cast<Inventory::GpioPin::ActiveType>(
        enumFromSequence(Inventory::kActiveType, b, e, "Inventory::GpioPin::ActiveType"));
}
Inventory::GpioPin::Direction ValueParser<Inventory::GpioPin::Direction>::read(TextIt& b,
                                                                               TextIt e) {
    return static_cast<Inventory::GpioPin::Direction>(
        enumFromSequence(Inventory::kDirection, b, e, "Inventory::GpioPin::Direction"));
}

}  // namespace Zel
