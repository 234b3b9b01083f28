/*
 * Turns an orphan record into a mounted root entity. The handler installed on the demultiplexer
 * passes such records to a reader that takes sections 1, 3 and 4 strictly in that order: type
 * names, constructor arguments, identifier. The application's callbacks filter the type, offer an
 * existing root and receive the result. Binding the identifier and reporting the root come last,
 * after the checks that can reject the record.
 */
#include "runtime/attrlog/Orphans.h"

#include "runtime/Type.h"
#include "runtime/attrlog/Errors.h"
#include "runtime/attrlog/StreamAdapter.h"

namespace Zel::NboAttrLog {

namespace {

void orphanRead(Demuxer& d, RootMount const& mount, In& in) {
    if (in.nextPayloadSection() != 1)
        in.formatError("an orphan record without its type names first");
    ZelType const* type = nullptr;
    // Runs on after a type is found, because the remaining names must be consumed to reach the
    // next section. With an unknown derived name followed by a known entity type, the second is
    // chosen.
    while (in.remaining() != 0 && !in.atPayloadSection()) {
        TypeId const name = in.nextTypeId();
        if (!type) {
            auto const t = ZelType::typeNode(name.name().str());
            if (t && t->isEntity())
                type = t.ptr();
        }
    }
    if (!type)
        in.formatError("an orphan record of types this process does not know");
    if (mount.accepts && !mount.accepts(type))
        in.formatError("an orphan record of " + type->displayName() +
                       ", which this side does not take as a root");
    if (in.nextPayloadSection() != 3)
        in.formatError("an orphan record without its constructor arguments");
    auto const at = in.readPosition();
    Name const name(in.nextString());
    // The name is only peeked at for the lookup; the factory below reads the arguments again from
    // their start.
    in.readPositionIs(at);
    Ptr<Entity> const known = mount.find ? mount.find(type, name) : nullptr;
    // Room is checked only when the new entity will be kept; a known root of exactly this type
    // adds none.
    if (!known || known->fwkType() != type)
        d.peerEntityRoomCheck();
    // Runs even for a known root, since the factory is what moves the cursor past the arguments to
    // section 4.
    Ptr<Entity> made = type->newEntity(Ptr<In>(&in), StreamAdapter::kNotifyFlag, 0, nullptr);
    if (!made)
        in.formatError("an orphan record of " + type->displayName() + " made no entity");
    if (in.nextPayloadSection() != 4)
        in.formatError("an orphan record without its identifier");
    EntityId const id = in.nextEntityId();
    if (!id.isValid())
        in.formatError("an orphan record's identifier " + valueToStrep(id) +
                       " is not one an entity may take");
    Ptr<Entity> root = known;
    if (!root || root->fwkType() != type)
        root = made;
    // An identifier already bound to this same root passes, so a repeated announcement is
    // accepted.
    if (Ptr<Entity> bound = d.entity(id); bound && bound != root)
        in.formatError("an orphan record's identifier " + valueToStrep(id) +
                       " is bound to another entity");
    Ptr<Entity::ZelNboAttrLogSa> sa = root->zelNboAttrLogSaIs(
        StreamAdapter::kNotifyFlag | StreamAdapter::kWeakFlag, 0, d.out(), nullptr);
    sa->doEntityIdIs(id, &d, true);
    if (mount.mounted)
        mount.mounted(root);
}

}  // namespace

void orphanReaderIs(Demuxer& d, RootMount mount) {
    d.connectionRecordHandlerIs(
        [mount = std::move(mount)](Demuxer& dm, MsgHeader const& h, In& in) {
            // Other connection records are counted as ignored, not treated as errors.
            if (h.attrId != kAttrOrphan) {
                dm.recordsIgnoredInc();
                return;
            }
            orphanRead(dm, mount, in);
        });
}

}  // namespace Zel::NboAttrLog
