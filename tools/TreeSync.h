// Bringing a served tree to equal another one through its own mutators.
//
// OVERVIEW
//   A publisher that reloads its inventory file does not swap trees: the
//   state agents bound to the served tree would lose their entities and the
//   mirrors would see nothing of the difference. Instead the new version is
//   loaded into a fresh tree, and syncTrees makes the served tree equal to it
//   attribute by attribute, through the generic interface (so through the
//   typed mutators, which notify and replicate like any other change):
//
//     auto fresh = PcieInventory::loadInventory(text);   // mounts the fresh roots
//     for (auto const& r : served) Zel::rootIs(entity(r)); // the served ones again
//     PcieInventory::syncTrees(served, fresh);
//
// WHAT IT DOES
//   1. Roots are paired by position; both lists must hold the same types under
//      the same names in the same order, else RootsDiffer is raised before
//      anything changes (a connection cannot take a root back).
//   2. Only what differs is touched: a scalar or a map value is set when its
//      value differs, a collection element is removed when the fresh tree
//      lacks its key, added when the served tree lacks it, and removed and made
//      again when its constructor arguments differ (they are fixed for an
//      entity's life). Two equal trees change nothing, so no record is sent.
//      Additions and changes of a collection come before its removals.
//   COST: one walk of the fresh tree, with one lookup by key in the served
//      collection per element; a served collection is walked only when some
//      of its elements were not matched (to remove them). Values are compared
//      as values, without building their text.
//   3. References are set last, once every entity of every root exists, by
//      reading the fresh reference's path among the mounted roots: the served
//      roots must be the mounted ones (the example above).
//   After it, writeInventoryJson prints the two lists alike.
//
// A mutator that refuses a value raises its error: the served tree is then
// part way between the two and a later sync finishes the job.
//
// Threads: not thread-safe; uses the process-wide root table.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "runtime/Generic.h"

namespace PcieInventory {

class RootsDiffer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a sync changed.
struct SyncCounts {
    std::uint64_t set = 0;      // scalars, references and value-collection entries set
    std::uint64_t removed = 0;  // elements and entries removed
    std::uint64_t added = 0;    // elements made
    std::uint64_t remade = 0;   // elements removed and made again with other arguments
    std::uint64_t total() const noexcept { return set + removed + added + remade; }
};

SyncCounts syncTrees(std::vector<Zel::Ptr<Zel::GenericIf>> const& served,
                     std::vector<Zel::Ptr<Zel::GenericIf>> const& fresh);

// Gives the heap's free pages back to the system. A fresh tree loaded for a
// sync is as large as the served one, and its memory, freed below what stays
// allocated, would otherwise stay with the process: a publisher kept the
// memory of a second tree after its first reload. Call it once the fresh tree
// is dropped; it walks the free memory once and changes nothing that is
// allocated.
void giveBackFreedMemory();

}  // namespace PcieInventory
