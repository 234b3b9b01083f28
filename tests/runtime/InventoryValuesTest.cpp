// Values of the base inventory model through the runtime's text and generic
// layers: what the runtime's own tests show for builtins, for the model's
// identifiers and enumerations.
#include <gtest/gtest.h>

#include "runtime/GenericValue.h"
#include "runtime/Text.h"
#include "runtime/inventory/GenericValues.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Values.h"
#include "support/ErrorText.h"

namespace {

// Gives back the text of the Zel::RangeException that f raises, so one comparison pins both the
// exception type and its exact wording.
template <class F>
std::string rangeError(F&& f) {
    return testing_support::errorText<Zel::RangeException>(f);
}

TEST(ModelValues, ReadTheirTextFormsAndRejectWhatDoesNotFit) {
    // Writes 0x50 out and reads it back, so the check rests on the two directions agreeing and not
    // on how the text is spelled.
    EXPECT_EQ(Zel::strepToValue<Hardware::SmbusDeviceId>(
                  Hardware::valueToStrep(Hardware::SmbusDeviceId(0x50))),
              Hardware::SmbusDeviceId(0x50));
    // 255 is the largest value the one-byte identifier holds; 256 has to be refused and not wrap
    // round to 0.
    EXPECT_EQ(Zel::strepToValue<Inventory::GpioPinId>("255"), Inventory::GpioPinId(255));
    EXPECT_EQ(rangeError([] { Zel::strepToValue<Inventory::GpioPinId>("256"); }),
              "GPIO pin identifier out of range: 256");
    EXPECT_EQ(Zel::strepToValue<Inventory::GpioPin::Direction>("bidirectional"),
              Inventory::GpioPin::Direction::bidirectional);
    // A number is read as the enumerator with that value, so 1 gives output.
    EXPECT_EQ(Zel::strepToValue<Inventory::GpioPin::Direction>("1"),
              Inventory::GpioPin::Direction::output);
    EXPECT_EQ(rangeError([] { Zel::strepToValue<Inventory::GpioPin::Direction>("sideways"); }),
              "cannot convert 'sideways' to Inventory::GpioPin::Direction");
    // Digits are not accepted just for being digits: 9 is refused for SmbusDelay, with the same
    // wording as an unknown name.
    EXPECT_EQ(rangeError([] { Zel::strepToValue<Hardware::SmbusDelay>("9"); }),
              "cannot convert '9' to Hardware::SmbusDelay");
}

TEST(GenericValue, ModelTypeObjectsMakeValuesFromTexts) {
    struct Case {
        Zel::ZelType const* type;
        char const* text;
        char const* strRep;
    } const cases[] = {
        {Inventory::GpioPin::_fwkType_Direction(), "output", "output"},
        {Hardware::SmbusDeviceId::_fwkType(), "0x51", "0x51"},
        {Inventory::GpioPinId::_fwkType(), "12", "12"},
    };
    for (auto const& c : cases) {
        auto g = c.type->genericIf(Zel::String8(c.text), false);
        EXPECT_EQ(g->strRep(), Zel::String8(c.strRep)) << c.text;
        // Compares type objects by address: the value must name the very object that made it.
        EXPECT_EQ(g->type(), c.type);
    }
}

// Enumerators below 256 and 8-bit classes share one generic object per value,
// as the small builtins do; an enumerator out of that range does not.
TEST(SharedValue, ModelValuesShareLikeSmallBuiltins) {
    using Direction = Inventory::GpioPin::Direction;
    struct Case {
        char const* what;
        // Both objects are held for the whole test, so equal pointers mean one object and not an
        // address used twice.
        Zel::Ptr<Zel::GenericIf> a, b;
        bool same;
        bool shared;
    } const cases[] = {
        {"enumerator", Zel::genericValue(Direction::output), Zel::genericValue(Direction::output),
         true, true},
        {"unnamed enumerator 1000", Zel::genericValue(static_cast<Direction>(1000)),
         Zel::genericValue(static_cast<Direction>(1000)), false, false},
        {"8-bit class", Zel::genericValue(Inventory::GpioPinId(250)),
         Zel::genericValue(Inventory::GpioPinId(250)), true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Ptr equality compares objects, not values: 1000 is made twice with the same value, yet a
        // == b is false.
        EXPECT_EQ(c.a == c.b, c.same);
        EXPECT_EQ(c.a->isShared(), c.shared);
        EXPECT_EQ(c.a->type(), c.b->type());
    }
}

}  // namespace
