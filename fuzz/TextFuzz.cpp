// Fuzzes the text readers: whatever the input, a reader either returns a value
// (whose text form reads back to the same value) or raises Zel::RangeException.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "model/NonTransparentCommand.h"
#include "model/PcieSwitchDir.h"
#include "runtime/EntityRef.h"

namespace {

template <class T, class Check>
void tryRead(Zel::String8 const& text, Check&& check) {
    try {
        check(Zel::strepToValue<T>(text));
    } catch (Zel::RangeException const&) {
    }
}

void require(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static Zel::Ptr<Inventory::PcieSwitchDir> const dir = [] {
        auto d = Inventory::pcieSwitchDirFactory("fuzz");
        d->pcieSwitchIs("sw", Hardware::SmbusDeviceId(1), 1)->bridgeIs("br");
        Zel::rootIs(d);
        return d;
    }();
    Zel::String8 const text(std::string(reinterpret_cast<char const*>(data), size));
    tryRead<Inventory::NonTransparentCommand>(text, [](Inventory::NonTransparentCommand const& c) {
        require(Zel::strepToValue<Inventory::NonTransparentCommand>(Inventory::valueToStrep(c)) ==
                c);
    });
    tryRead<Zel::String8>(text, [](Zel::String8 const& s) {
        require(Zel::strepToValue<Zel::String8>(Zel::valueToStrep(s)) == s);
    });
    tryRead<long long>(text, [](long long) {});
    tryRead<Zel::Ptr<Inventory::PcieSwitch>>(text, [](Zel::Ptr<Inventory::PcieSwitch> const& p) {
        require(!p || p->parent() == dir.ptr());
    });
    return 0;
}
