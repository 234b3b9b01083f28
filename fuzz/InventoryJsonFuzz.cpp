// Fuzzes the inventory-file loader: whatever the file, loading either succeeds
// (and what it loaded prints back to JSON that loads to the same) or raises a
// LoadError or a JSON parse error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "runtime/EntityRef.h"
#include "tools/InventoryJson.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using json = nlohmann::ordered_json;
    json doc = json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded())
        return 0;
    std::vector<Zel::Ptr<Zel::GenericIf>> roots;
    try {
        roots = PcieInventory::loadInventory(doc);
    } catch (PcieInventory::LoadError const&) {
        return 0;
    }
    json const first = PcieInventory::inventoryToJson(roots);
    json const second = PcieInventory::inventoryToJson(PcieInventory::loadInventory(first));
    if (first != second)
        std::abort();
    for (auto const& root : roots) {
        auto const* e = static_cast<Zel::Entity const*>(root->voidPtrIs(Zel::Entity::_fwkType()));
        Zel::rootDel(e->name());
    }
    return 0;
}
