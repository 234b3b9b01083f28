// Fuzzes the inventory-file loader: whatever the file, loading either succeeds
// or raises a LoadError; what loaded is written back as JSON that loads without
// an error to a tree that writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "runtime/EntityRef.h"
#include "tools/InventoryJson.h"

namespace {

using Roots = std::vector<Zel::Ptr<Zel::GenericIf>>;

std::string written(Roots const& roots) {
    std::ostringstream out;
    PcieInventory::writeInventoryJson(roots, out);
    return out.str();
}

void unmount(Roots const& roots) {
    for (auto const& root : roots) {
        auto const* e = static_cast<Zel::Entity const*>(root->voidPtrIs(Zel::Entity::_fwkType()));
        Zel::rootDel(e->name());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    Roots roots;
    try {
        roots = PcieInventory::loadInventory(text);
    } catch (PcieInventory::LoadError const&) {
        return 0;
    }
    std::string const first = written(roots);
    // An error here escapes: the loader refused what the writer wrote.
    Roots const again = PcieInventory::loadInventory(first);
    if (written(again) != first)
        std::abort();
    unmount(again);
    return 0;
}
