// Inventories in JSON, loaded and printed through the generic interface, so that
// they work for any registered type without knowing the model classes.
//
// FILE FORMAT
//   A file holds an array of root objects (written always so), or one root
//   object alone (read, as files written before hold it). A root names its
//   type and its name; every other member is an attribute of the root, by name:
//
//     [{"type": "Inventory::PcieSwitchDir", "name": "switches",
//      "pcieSwitch": [{"name": "sw0", "deviceId": "0x50", "slotId": 3,
//                      "managed": true,
//                      "pin": [{"pinName": "PERST#", "id": 4, "count": 1,
//                               "activeType": "activeLow", "direction": "output"}],
//                      "unusedPort": {"3": 1}}]}]
//
//   - Roots are directories: the entity types with a default collection
//     (Inventory::PcieSwitchDir, Inventory::StandalonePciBridgeDir; `describe`
//     shows it). Two roots of one file have different names.
//   - Every member stands once in its object, and every key once in its
//     collection (a switch's name, a pin's id, a register command's id).
//   - Values, one rule for each kind:
//       numbers (U8, U16, U32 and Inventory::GpioPinId)  a JSON integer from 0 to
//         the type's maximum: no quotes, sign, fraction or exponent. Anything else
//         is refused with "expected an integer from 0 to MAX".
//       bools                          true or false.
//       strings and names              JSON strings.
//       every other value              a JSON string holding its text form:
//         enumerations ("activeLow"), SMBus addresses ("0x50").
//     A map's keys are JSON member names, so they are strings; a number key is
//     written as the integer's decimal digits ("3"), without leading zeros.
//   - An entity reference is the referenced entity's path, or null. Paths name
//     the child collection where a parent has several ("/switches/sw0/bridge/usp",
//     runtime/EntityRef.h). References are resolved when the whole file has been
//     read, among the mounted roots with this file's own roots in place of any of
//     the same name, so a reference may point forward in the file. A file can
//     only make the types of its roots and of their collections' elements, so a
//     reference can only be satisfied by one of those: `pciComponent` by a bridge
//     (of a switch, or standalone). `upstreamBus` (an Inventory::Smbus::Bus) and
//     `pciDevice` (an Inventory::PciDevice) name types that no file can make:
//     in a file they can only be null.
//   - A collection of child entities is a list of objects. The members named by
//     the collection's element constructor arguments create the child (the
//     argument list of a generic `set`); the others are set on the child after.
//     An element named from its key (a pin, named by its id) has no `name`.
//   - A collection of values is a list of objects whose members are the value
//     type's constructor arguments (a register command's id, address, ...).
//   - A map of values is an object from key text to value.
//   - `parent` is not a member: the collection that holds an entity sets it.
//
// LOADING
//   The file is read as a stream of JSON events (nlohmann-json's SAX interface):
//   each entity is made as soon as its constructor arguments have been read and
//   no document is held, so a load needs little more memory than the tree it
//   builds. Members that come before an element's constructor arguments are held
//   until the arguments arrive; the writer below puts them first.
//
// ERRORS
//   A bad file (malformed JSON, bytes after the document, an unknown attribute, a
//   duplicate member or key, a value of the wrong type, a missing constructor
//   argument, a reference to no entity, nesting deeper than 64 levels, which no
//   inventory needs) raises LoadError naming the JSON path of the offending
//   member ("/pcieSwitch/0/pin/1/count") and the reason. A file that fails
//   leaves the mounted roots exactly as they were.
//
// Threads: not thread-safe; uses the process-wide root table (Zel::rootIs).
#pragma once

#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Loads every root of the JSON text; when the whole file has loaded, each root
// is mounted (Zel::rootIs, replacing a root of the same name) so that later
// references find it. On an error nothing is mounted or unmounted.
std::vector<Zel::Ptr<Zel::GenericIf>> loadInventory(std::istream& in);
std::vector<Zel::Ptr<Zel::GenericIf>> loadInventory(std::string_view text);

// Writes the roots in the file format above, always as an array (whatever
// their number), indented by two spaces, while it walks the tree: no
// document is built. What it writes, loadInventory reads back to the same
// tree.
void writeInventoryJson(std::vector<Zel::Ptr<Zel::GenericIf>> const& roots, std::ostream& out);

// The texts of the children of roots (the elements of a root's collections
// of entities) as an earlier writing of the same file held them, for a
// writer that writes the whole tree again and again: a child whose text is
// known is put as it stands instead of being walked. Since a child is
// written at the same depth whatever its place, its text stays right for as
// long as nothing in its subtree changes; the holder must forget it then.
class ElementTexts {
public:
    virtual ~ElementTexts() = default;
    // The text of element when it was last written; empty: unknown, walk it.
    virtual std::string_view text(Zel::Entity const& element) = 0;
    // element, a child of a root, is the bytes [begin, end) of this output.
    virtual void written(Zel::Entity const& element, std::uint64_t begin, std::uint64_t end) = 0;
};
// The same file, taking what texts knows and telling it where each child
// went.
void writeInventoryJson(std::vector<Zel::Ptr<Zel::GenericIf>> const& roots, std::ostream& out,
                        ElementTexts& texts);

// Whether a file's root may be of type t (see FILE FORMAT): what a mirror
// mounts, so that what it writes is a file that loads.
bool isRootType(Zel::ZelType const* t);

// Pieces of the same format, written as they are walked: indented as above,
// or compact on one line (as nlohmann-json's dump() writes).
enum class JsonLayout { indented, compact };
// An entity as an element of collection (with its key members and no type),
// or as a root (collection null: with its type).
void writeEntityJson(Zel::GenericIf& g, Zel::ZelAttr const* collection, std::ostream& out,
                     JsonLayout layout);
// The value of attribute a of g: a scalar, a reference, a whole collection.
void writeAttributeJson(Zel::GenericIf& g, Zel::ZelAttr const& a, std::ostream& out,
                        JsonLayout layout);
// One element of collection a as the collection writes it: a child's object,
// a value's object, a map's value.
void writeElementJson(Zel::GenericIf& element, Zel::ZelAttr const& a, std::ostream& out,
                      JsonLayout layout);
// The same two, appended to a text.
void appendAttributeJson(Zel::GenericIf& g, Zel::ZelAttr const& a, std::string& out,
                         JsonLayout layout);
void appendElementJson(Zel::GenericIf& element, Zel::ZelAttr const& a, std::string& out,
                       JsonLayout layout);

// A text as a JSON string, as the JSON library writes it (bytes that are not
// UTF-8, which the model never holds, as U+FFFD); written, or appended to out.
void writeJsonString(std::ostream& out, std::string_view s);
void appendJsonString(std::string& out, std::string_view s);

// The JSON text of a scalar value as the file format writes it (see FILE
// FORMAT): strings and names as JSON strings, bools and numbers bare, every
// other value as a string of its text form; "null" for none.
std::string scalarJsonText(Zel::GenericIf const* value);
void appendScalarJson(std::string& out, Zel::GenericIf const* value);

// The attributes of t that an inventory file holds, in queue order: every
// attribute in scope except the internal ones, the name and the parent.
std::vector<Zel::Ptr<Zel::ZelAttr const>> shownAttributes(Zel::ZelType const* t);

// Calls f(element, key) for each element of the collection a of g, in the
// collection's order.
using ElementVisitor =
    std::function<void(Zel::Ptr<Zel::GenericIf> const&, Zel::Ptr<Zel::GenericIf const> const&)>;
void forEachElement(Zel::GenericIf& g, Zel::ZelAttr const& a, ElementVisitor const& f);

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
