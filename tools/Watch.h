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
// Threads: not thread-safe.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <sstream>
#include <string>

#include "runtime/Entity.h"
#include "tools/Replica.h"

namespace PcieInventory {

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
    // An event line: {"seq": n, "event": event<rest>}; rest is JSON members
    // with their leading commas.
    void event(char const* event, std::string const& rest);

    // The last whole version, which change lines name as "after".
    void afterIs(std::uint64_t version) noexcept { after_ = version; }
    std::uint64_t seq() const noexcept { return seq_; }
    // Whether lines were written since the last call.
    bool printedSinceAsked() noexcept {
        bool const p = printed_;
        printed_ = false;
        return p;
    }

private:
    bool attached(Zel::Entity const& e) const;
    void lineStart();
    void rootLine(Zel::Entity& root);

    std::ostream& out_;
    MirrorRoots const& roots_;
    std::string line_;  // a change line's members after "after"
    std::string head_;  // the whole line
    std::uint64_t after_ = 0;
    std::uint64_t seq_ = 0;
    bool printed_ = false;
};

// A text as a JSON string; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(std::string const& s);

}  // namespace PcieInventory
