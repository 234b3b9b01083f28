// The message channel: what the thread's deserializer is doing right now, and
// the per-agent entries an application reads to see how far a peer has come.
//
// THE CONSTRAINER
//   Zel::MsgChannel::constrainer() is the thread's one Constrainer. While a
//   Zel::MsgChannel::DeserializingEidAnchor lives, the constrainer names the
//   entity identifier being deserialized and the parent entity it is being
//   deserialized into; the anchor's destruction puts back what was there. A
//   state agent made while an anchor is open for the new entity's parent takes
//   the anchored identifier instead of allocating one, so that a child created
//   from an instantiating record gets the identifier its sender gave it.
//
//   {
//       Zel::MsgChannel::DeserializingEidAnchor anchor(id, owner);
//       owner->childIs(name);   // the child's agent is made with id
//   }
//
// ENTRIES
//   A Zel::MsgChannel::Constrainer::ZelEntry, handed to an agent as its
//   message-channel entry, keeps a mode the agents set as records arrive:
//     0  nothing received yet
//     1  a record was applied (an update or a new child)
//     3  a sync-mode record arrived: the peer has said where its resync stands
//   The runtime reads no mode; an application may (to show that a mirror is
//   live, say).
//
// Threads: the constrainer is thread-local; entries are not thread-safe.
#pragma once

#include <cstdint>

#include "runtime/Entity.h"
#include "runtime/attrlog/Wire.h"

namespace Zel {

class MsgChannel {
public:
    class Constrainer {
    public:
        class ZelEntry : public PtrInterface {
        public:
            static constexpr std::uint32_t kModeIdle = 0;
            static constexpr std::uint32_t kModeUpdated = 1;
            static constexpr std::uint32_t kModeSyncSeen = 3;
            std::uint32_t mode() const noexcept { return mode_; }
            virtual void modeIs(std::uint32_t mode) { mode_ = mode; }

        private:
            std::uint32_t mode_ = kModeIdle;
        };

        EntityId deserializingEid() const noexcept { return eid_; }
        void deserializingEidIs(EntityId id) noexcept { eid_ = id; }
        Entity const* deserializingInParent() const noexcept { return parent_; }
        void deserializingInParentIs(Entity const* parent) noexcept { parent_ = parent; }

    private:
        EntityId eid_;
        Entity const* parent_ = nullptr;
    };

    class DeserializingEidAnchor {
    public:
        DeserializingEidAnchor(EntityId id, Entity const* parent) noexcept;
        ~DeserializingEidAnchor();
        DeserializingEidAnchor(DeserializingEidAnchor const&) = delete;
        DeserializingEidAnchor& operator=(DeserializingEidAnchor const&) = delete;

    private:
        EntityId eid_;
        Entity const* parent_;
    };

    MsgChannel() = delete;
    static Constrainer& constrainer() noexcept;
};

}  // namespace Zel
