// A live inventory tree as protobuf messages (inventory.proto), and back.
//
// toProto walks a tree through the typed accessors and fills a message, every
// attribute included; fromProto builds a new tree from a message through the
// typed mutators, as a protobuf mirror does. applyDelta applies one
// PcieSwitchDelta to a mirrored directory.
//
// A message comes from a peer: fromProto and applyDelta check every value
// against what the model can hold (8-bit fields, enumerations, references that
// resolve) and raise ProtoError naming the field. fromProto then drops what it
// built; applyDelta checks before it changes anything, so a rejected delta
// changes nothing.
//
// TYPICAL USAGE
//   google::protobuf::Arena arena;
//   auto* msg = google::protobuf::Arena::CreateMessage<invpeers::PcieSwitchDir>(&arena);
//   peers::toProto(*dir, msg);
//   Zel::Ptr<Inventory::PcieSwitchDir> copy = peers::fromProto(*msg);
//
// Threads: as the model, not thread-safe; references resolve among the
// process-wide roots (Zel::rootIs).
#pragma once

#include <stdexcept>
#include <string>

#include "inventory.pb.h"
#include "model/PcieSwitchDir.h"
#include "model/StandalonePciBridgeDir.h"

namespace peers {

class ProtoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void toProto(Inventory::PcieSwitchDir const& dir, invpeers::PcieSwitchDir* out);
void toProto(Inventory::StandalonePciBridgeDir const& dir, invpeers::StandalonePciBridgeDir* out);

Zel::Ptr<Inventory::PcieSwitchDir> fromProto(invpeers::PcieSwitchDir const& msg);
Zel::Ptr<Inventory::StandalonePciBridgeDir> fromProto(invpeers::StandalonePciBridgeDir const& msg);

// Applies the present fields of delta to the switch it names. Raises ProtoError
// for a delta without a name or naming no switch of dir.
void applyDelta(Inventory::PcieSwitchDir& dir, invpeers::PcieSwitchDelta const& delta);

}  // namespace peers
