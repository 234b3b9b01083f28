// Fuzzes the transaction markers of a live mirror, between the element records
// they bracket: each chunk of the input (fuzz/MirrorFuzz.h) is a marker when its
// op is 2 (the attribute of the chunk, the type its first payload byte, which
// may be one no marker has) and otherwise the record it says (re-sends of
// elements, removals, strings in pieces, anything). Whatever the input: nothing
// crashes or leaks, a rejected record changes nothing, and a begin followed by
// an end of the same collection with no record of that collection taken in
// between leaves the collection empty. What the mirror holds grows by at most
// kHeldPerByte bytes per byte of input, plus kHeldFixed.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "fuzz/MirrorFuzz.h"
#include "replication/Agents.h"

namespace {

using mirror_fuzz::require;

// The elements of collection a of e; -1 when e has no such collection.
long countOf(Zel::Entity const& e, Zel::AttributeId a) {
    if (auto const* d = dynamic_cast<Inventory::PcieSwitchDir const*>(&e))
        return a == Inventory::PcieSwitchDir::kPcieSwitchAttr ? d->pcieSwitchCount() : -1;
    if (auto const* d = dynamic_cast<Inventory::StandalonePciBridgeDir const*>(&e))
        return a == Inventory::StandalonePciBridgeDir::kStandalonePciBridgeAttr
                   ? d->standalonePciBridgeCount()
                   : -1;
    if (auto const* s = dynamic_cast<Inventory::PcieSwitch const*>(&e)) {
        switch (a) {
            case Inventory::PcieSwitch::kPinAttr: return s->pinCount();
            case Inventory::PcieSwitch::kBridgeAttr: return s->bridgeCount();
            case Inventory::PcieSwitch::kNonTransparentDeviceAttr:
                return s->nonTransparentDeviceCount();
            case Inventory::PcieSwitch::kUnusedPortAttr: return s->unusedPortCount();
            default: return -1;
        }
    }
    if (auto const* n = dynamic_cast<Inventory::NonTransparentDevice const*>(&e))
        return a == Inventory::NonTransparentDevice::kCommandSequenceAttr
                   ? n->commandSequenceCount()
                   : -1;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    mirror_fuzz::runChecked([&](mirror_fuzz::LiveMirror& live) {
        // Collections between a begin and its end: whether a record of them was
        // taken since the begin.
        std::map<std::pair<Zel::Entity const*, Zel::AttributeId>, bool> open;
        std::span<std::uint8_t const> in(data, size);
        mirror_fuzz::HeldBound bound(size);
        for (mirror_fuzz::Chunk c; mirror_fuzz::chunkNext(in, c);) {
            bool const marker = c.op == 2;
            std::uint8_t const type = c.payload.empty() ? 0 : c.payload[0];
            if (marker) {
                c.payload = {type, 0, 0, 0, 0};
                c.flags = mirror_fuzz::Chunk::kSized;
            }
            Zel::Ptr<Zel::Entity> const target = live.entityOf(c.entity);
            std::uint64_t const rejected = live.mirror().recordsRejected();
            live.write(c);
            require(live.deliverOne());
            if (live.mirror().recordsRejected() != rejected || !target)
                continue;
            Zel::Entity const* e = target.ptr();
            Zel::AttributeId const attr = c.attr < 0 ? -c.attr : c.attr;
            if (!marker) {
                for (auto& [key, touched] : open) {
                    if (key.first == e && (key.second == attr || attr == 144))
                        touched = true;
                }
                continue;
            }
            auto const key = std::make_pair(e, attr);
            if (type == Zel::StreamAdapter::attrTransactionBegin) {
                open[key] = false;
            } else if (type == Zel::StreamAdapter::attrTransactionEnd) {
                auto const it = open.find(key);
                if (it != open.end() && !it->second && countOf(*e, attr) >= 0)
                    require(countOf(*e, attr) == 0);
                if (it != open.end())
                    open.erase(it);
            }
        }
    });
    return 0;
}
