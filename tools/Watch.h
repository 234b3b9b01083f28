// The lines of `mirror --watch`: each change the model notifies on a mirror's
// tree, as one JSON object on one line, written as it happens (the format is
// in tools/Mirror.h, WATCH LINES).
//
//   PcieInventory::WatchLines lines(std::cout, roots);
//   demuxer.changeHandlerIs([&](Zel::Entity& e, Zel::AttributeId id, void const* key) {
//       lines.change(e, id, key);
//   });
//
// A line is built from what the tree holds when the change is heard: the new
// value, or the element at the key (none: removed). Only entities in the tree
// of a held root are reported, so the entities of a removed subtree, taken
// apart after their root has gone, add nothing to its one line. Nothing is
// built for the tree as a whole except the first copy (firstCopy), which is
// streamed root by root.
//
// A change line costs what it says and no more, whatever the tree holds:
//   1. The facts of an attribute (its descriptor, whether it is reported,
//      its name as JSON, the type that serves it) are found once per type and
//      attribute.
//   2. The path of an entity, as JSON, is built once and kept while the
//      entity stays where it is: a child added to or removed from any
//      collection of entities, a root that comes or goes and a lost
//      connection forget every path kept (an entity that goes may leave its
//      address to another one). At most kPathsKept paths are kept.
//   3. The line is built in one reused buffer and written in one piece to
//      the output, which the caller flushes once per batch.
//
// Threads: not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "runtime/Entity.h"
#include "runtime/Type.h"
#include "tools/Replica.h"

namespace PcieInventory {

// One change as watch lines and subscribers (tools/Subscriber.h) tell it:
// the path of the entity that holds the attribute (as references write it),
// the attribute, for one element of a collection its key, and the new value
// or removed. key and value are JSON texts, as the inventory file writes
// them (empty when there is none).
struct ChangeText {
    std::string path;
    std::string attribute;
    std::string key;
    std::string value;
    bool removed = false;
};

// The change of attribute id of e (key as WatchLines::change takes it) when
// e is in the tree of a root roots holds and the attribute is the
// inventory's (not one of the runtime's own); false otherwise.
bool describeChange(MirrorRoots const& roots, Zel::Entity& e, Zel::AttributeId id, void const* key,
                    ChangeText& out);

class WatchLines {
public:
    // *roots must outlive this object.
    WatchLines(std::ostream& out, MirrorRoots const& roots) : out_(out), roots_(roots) {}

    // A change of attribute id of e (key: of one element of a collection, a
    // value of its key type), when e is in a held root's tree.
    void change(Zel::Entity& e, Zel::AttributeId id, void const* key);
    // A root arrived (with its whole object) or went.
    void rootArrived(Zel::Entity& root);
    void rootGone(Zel::Entity const& root);
    // Every held root, whole, one line each.
    void firstCopy();
    // An event line: {"seq": n, "event": event, "version": version<rest>};
    // rest is JSON members with their leading commas.
    void event(std::string_view event, std::uint64_t version, std::string_view rest = {});

    // The last whole version, which change lines name as "after".
    void afterIs(std::uint64_t version) noexcept { after_ = version; }
    std::uint64_t seq() const noexcept { return seq_; }
    // Whether lines were written since the last call.
    bool printedSinceAsked() noexcept {
        bool const p = printed_;
        printed_ = false;
        return p;
    }

    // How many entity paths are kept at most (then all are forgotten and
    // built again as changes come).
    static constexpr std::size_t kPathsKept = 1 << 14;

private:
    // What a change line needs of one attribute of one type.
    struct Attribute {
        Zel::Ptr<Zel::ZelAttr const> attr;  // null: not the inventory's
        // The type whose generic object serves the attribute itself (the
        // one that holds it, not a type derived from it, which would hand
        // the operation up through a generic object per base); null: the
        // entity's own.
        Zel::ZelType const* server = nullptr;
        bool entities = false;  // a collection of child entities
        std::string name;       // as a JSON string
    };
    struct TypeAttrHash {
        std::size_t operator()(std::pair<Zel::ZelType const*, Zel::AttributeId> const& k) const {
            return std::hash<void const*>()(k.first) ^ (static_cast<std::size_t>(k.second) << 1);
        }
    };

    void lineStart();
    void rootLine(Zel::Entity& root);
    Attribute const& attribute(Zel::Entity& e, Zel::AttributeId id);
    // The path of e as a JSON string; empty when e is in no held root's tree.
    std::string_view path(Zel::Entity const& e);
    void forgetPaths() noexcept;

    std::ostream& out_;
    MirrorRoots const& roots_;
    std::string line_;  // a line, gathered before its one write
    std::unordered_map<std::pair<Zel::ZelType const*, Zel::AttributeId>, Attribute, TypeAttrHash>
        attributes_;
    std::unordered_map<Zel::Entity const*, std::string> paths_;
    std::uint64_t after_ = 0;
    std::uint64_t seq_ = 0;
    bool printed_ = false;
};

// A text as a JSON string; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(std::string const& s);

}  // namespace PcieInventory
