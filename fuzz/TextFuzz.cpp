// Fuzzes the text readers: whatever the input, the text form of every value type
// in the registry (numbers, bools, strings, names, enumerations, identifiers,
// register commands) and of entity references either reads a value, whose text
// form reads back to the same value, or raises Zel::RangeException. References
// resolve in a switch whose pin, bridge and device share the name "7".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "model/PcieSwitchDir.h"
#include "runtime/EntityRef.h"
#include "runtime/Generic.h"
#include "runtime/Type.h"

namespace {

void require(bool ok) {
    if (!ok)
        std::abort();
}

// The types whose values have a text form: those with a value codec, and the
// register command, whose type object reads its own.
std::vector<Zel::Ptr<Zel::ZelType const>> const& valueTypes() {
    static std::vector<Zel::Ptr<Zel::ZelType const>> const types = [] {
        std::vector<Zel::Ptr<Zel::ZelType const>> out;
        for (auto const& t : Zel::ZelType::typeNodes()) {
            if (t->valueCodec())
                out.push_back(t);
        }
        out.push_back(Zel::ZelType::typeNode("Inventory::NonTransparentCommand"));
        return out;
    }();
    return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static Zel::Ptr<Inventory::PcieSwitchDir> const dir = [] {
        auto d = Inventory::pcieSwitchDirFactory("fuzz");
        auto sw = d->pcieSwitchIs("sw", Hardware::SmbusDeviceId(1), 1);
        sw->bridgeIs("br");
        sw->bridgeIs("7");
        sw->pinIs("P", Inventory::GpioPinId(7), 1, Inventory::GpioPin::ActiveType::activeLow,
                  Inventory::GpioPin::Direction::input);
        sw->nonTransparentDeviceIs("7", 1, 2);
        d->pcieSwitchIs("s w/%", Hardware::SmbusDeviceId(2), 2);
        Zel::rootIs(d);
        return d;
    }();
    Zel::String8 const text(std::string(reinterpret_cast<char const*>(data), size));
    for (auto const& t : valueTypes()) {
        try {
            Zel::String8 const shown = t->genericIf(text, true)->strRep();
            require(t->genericIf(shown, true)->strRep() == shown);
        } catch (Zel::RangeException const&) {
        }
    }
    try {
        Zel::Ptr<Zel::Entity> const e = Zel::strepToValue<Zel::Ptr<Zel::Entity>>(text);
        require(Zel::strepToValue<Zel::Ptr<Zel::Entity>>(Zel::valueToStrepOfRawPtr(e.ptr())) == e);
    } catch (Zel::RangeException const&) {
    }
    return 0;
}
