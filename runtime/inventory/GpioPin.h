// Inventory::GpioPin: a general-purpose I/O pin of a device.
//
// A pin is an entity fixed at construction: its pin name, its identifier (the key
// under which its device keeps it), the number of lines it drives, its active
// level and its direction. Its entity name is the text form of its identifier.
// It carries the link by which its owner's keyed collection chains it.
//
// Attributes: INVENTORY_GPIO_PIN_ATTRS (runtime/inventory/Attributes.h), all of
// them constructor arguments.
//
// Threads: not thread-safe.
#pragma once

#include <cstdint>

#include "runtime/Entity.h"
#include "runtime/HashMap.h"
#include "runtime/Text.h"
#include "runtime/inventory/Attributes.h"

namespace Inventory {

// The 8-bit identifier of a GPIO pin, written in decimal.
class GpioPinId {
public:
    constexpr GpioPinId() noexcept = default;
    constexpr explicit GpioPinId(std::uint8_t v) noexcept : value_(v) {}
    constexpr std::uint8_t value() const noexcept { return value_; }
    static Zel::ZelType const* _fwkType();
    friend constexpr bool operator==(GpioPinId a, GpioPinId b) noexcept {
        return a.value_ == b.value_;
    }
    friend constexpr bool operator<(GpioPinId a, GpioPinId b) noexcept {
        return a.value_ < b.value_;
    }

private:
    std::uint8_t value_ = 0;
};

Zel::String8 valueToStrep(GpioPinId id);

class GpioPin : public Zel::Entity {
public:
    class NotifieeConst;
    ZEL_ATTR_LOG_INTERFACE()

    enum class ActiveType : std::uint32_t { activeHigh = 0, activeLow = 1 };
    enum class Direction : std::uint32_t { input = 0, output = 1, bidirectional = 2 };

#include "runtime/AttrListIds.h"
    INVENTORY_GPIO_PIN_ATTRS
#include "runtime/AttrListEnd.h"

    GpioPin(Zel::Name const& name, Zel::String8 const& pinName, GpioPinId id, std::uint8_t count,
            ActiveType activeType, Direction direction);
    ~GpioPin() override;

    Zel::String8 const& pinName() const noexcept {
        return pinName_;
    }
    GpioPinId id() const noexcept {
        return id_;
    }
    std::uint8_t count() const noexcept {
        return count_;
    }
    ActiveType activeType() const noexcept {
        return activeType_;
    }
    Direction direction() const noexcept {
        return direction_;
    }

    void isNondestructingIs(bool flag) override;
    static char const* zelTypeName() noexcept {
        return "Inventory::GpioPin";
    }
    static Zel::ZelType const* _fwkType();
    Zel::ZelType const* fwkType() const override;
    // The type objects of the enumerations.
    static Zel::ZelType const* _fwkType_ActiveType();
    static Zel::ZelType const* _fwkType_Direction();

    // The owner's chain: key and link.
    GpioPinId fwkKey() const noexcept {
        return id_;
    }
    Zel::HashMapLink& fwkHmLink() noexcept {
        return fwkHmNext_;
    }

private:
    Zel::String8 pinName_;
    GpioPinId id_;
    std::uint8_t count_;
    ActiveType activeType_;
    Direction direction_;
    Zel::HashMapLink fwkHmNext_;
};

class GpioPin::NotifieeConst : public Zel::Entity::NotifieeConst {
public:
    void notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) override;
    Zel::Ptr<GpioPin const> notifier() const {
        return Zel::Ptr<GpioPin const>(static_cast<GpioPin const*>(notifierEntity()));
    }
#include "runtime/AttrListCallbacks.h"
    INVENTORY_GPIO_PIN_ATTRS
#include "runtime/AttrListEnd.h"
};

Zel::String8 valueToStrep(GpioPin::ActiveType v);
Zel::String8 valueToStrep(GpioPin::Direction v);
// The enumerator of a number; RangeException for a number none names.
GpioPin::ActiveType ActiveTypeInstance(std::uint32_t v);
GpioPin::Direction DirectionInstance(std::uint32_t v);

}  // namespace Inventory

namespace Zel {

template <>
struct HashMapKey<Inventory::GpioPinId> {
    static std::uint32_t hash(Inventory::GpioPinId k) noexcept { return k.value(); }
    static bool less(Inventory::GpioPinId a, Inventory::GpioPinId b) noexcept { return a < b; }
    static bool isEmpty(Inventory::GpioPinId k) noexcept { return k.value() == 0; }
};

template <>
struct ValueParser<Inventory::GpioPinId> {
    static Inventory::GpioPinId read(TextIt& begin, TextIt end);
};
template <>
struct ValueParser<Inventory::GpioPin::ActiveType> {
    static Inventory::GpioPin::ActiveType read(TextIt& begin, TextIt end);
};
template <>
struct ValueParser<Inventory::GpioPin::Direction> {
    static Inventory::GpioPin::Direction read(TextIt& begin, TextIt end);
};

}  // namespace Zel
