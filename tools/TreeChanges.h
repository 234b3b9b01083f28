// What changed between two JSON forms of one inventory, as one JSON object per
// change: what `mirror --watch` prints, one per line, for jq.
//
//   {"path": "/switches/sw0", "attribute": "managed", "value": true}
//   {"path": "/switches/sw0", "attribute": "unusedPort", "key": "3", "value": 7}
//   {"path": "/switches/sw0", "attribute": "pin", "key": 4, "value": {"pinName": ...}}
//   {"path": "/switches", "attribute": "pcieSwitch", "key": "sw1", "removed": true}
//   {"path": "/bridges", "value": {"type": "Inventory::StandalonePciBridgeDir", ...}}
//
// `path` is the entity that holds the attribute (as references write it,
// runtime/EntityRef.h); `key` the element's key as the file writes it (a
// value map's key is its member name, a string); `value` the new value as the
// file writes it, an element or a value-collection entry as its whole object;
// `removed` stands instead of `value` for a removal. An element is reported
// once when it arrives or is made again with other constructor arguments, its
// members inside it; one that stays is compared member by member. A root that
// appears is reported with its path alone and its whole object. Changes come in
// the order of the file.
//
// Both forms are what writeInventoryJson prints (one root object, or a list of
// them); the type registry tells how each member is keyed.
//
// Threads: not thread-safe.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>

namespace PcieInventory {

using ChangeSink = std::function<void(nlohmann::ordered_json const& change)>;

void treeChanges(nlohmann::ordered_json const& before, nlohmann::ordered_json const& after,
                 ChangeSink const& sink);

}  // namespace PcieInventory
