// Inventories in JSON, loaded and printed through the generic interface, so that
// they work for any registered type without knowing the model classes.
//
// FILE FORMAT
//   A file holds one root object, or an array of them. A root names its type and
//   its name; every other member is an attribute of the root, by name:
//
//     {"type": "Inventory::PcieSwitchDir", "name": "switches",
//      "pcieSwitch": [{"name": "sw0", "deviceId": "0x50", "slotId": 3,
//                      "managed": true,
//                      "pin": [{"pinName": "PERST#", "id": 4, "count": 1,
//                               "activeType": "activeLow", "direction": "output"}],
//                      "unusedPort": {"3": 1}}]}
//
//   - A scalar is a JSON value: numbers and bools as such, strings as strings,
//     enumerations and SMBus identifiers by their text form ("activeLow", "0x50").
//   - An entity reference is the referenced entity's path ("/switches/sw0"), or
//     null; it resolves among the roots loaded so far.
//   - A collection of child entities is a list of objects. The members named by
//     the collection's element constructor arguments create the child (the
//     argument list of a generic `set`); the others are set on the child after.
//   - A collection of values is a list of objects whose members are the value
//     type's constructor arguments (a register command's id, address, ...).
//   - A map of values is an object from key text to value.
//
// ERRORS
//   A bad file (malformed JSON, an unknown attribute, a value of the wrong type, a
//   missing constructor argument, a key re-added with other arguments) raises
//   LoadError naming the JSON path of the offending member ("/pcieSwitch/0/pin/1/
//   count") and the reason. The roots of a file that fails are dropped whole.
//
// Threads: uses the process-wide root table (Zel::rootIs) while loading.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/Generic.h"

namespace PcieInventory {

class LoadError : public std::runtime_error {
public:
    LoadError(std::string path, std::string const& reason)
        : std::runtime_error((path.empty() ? std::string("/") : path) + ": " + reason),
          path_(std::move(path)) {}
    std::string const& path() const noexcept { return path_; }

private:
    std::string path_;
};

// Loads every root of doc; each is mounted as a root entity (Zel::rootIs) so
// that later references find it. On an error the roots loaded so far are
// unmounted and the error propagates.
std::vector<Zel::Ptr<Zel::GenericIf>> loadInventory(nlohmann::ordered_json const& doc);

// The roots in the file format above (one object, or an array for several).
nlohmann::ordered_json inventoryToJson(std::vector<Zel::Ptr<Zel::GenericIf>> const& roots);

// An indented tree: each entity with its type and attributes, children nested.
void printTree(std::vector<Zel::Ptr<Zel::GenericIf>> const& roots, std::ostream& out);

struct ShowRequest {
    std::string file;
    bool json = false;
};

// `pcie-inventory show [--json] FILE`: 0, or 2 for a file that cannot be read or
// loaded (the error on err, nothing on out).
int show(ShowRequest const& request, std::ostream& out, std::ostream& err);

}  // namespace PcieInventory
