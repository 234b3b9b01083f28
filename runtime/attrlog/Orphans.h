// Roots mounted from orphan records: the reading side of an entity announced on
// its own (its type names, its constructor arguments, its identifier).
//
//   Zel::NboAttrLog::orphanReaderIs(*mirrorDemuxer, {
//       .find = [&](Zel::ZelType const* t, Zel::Name const& n) { return roots.find(n); },
//       .mounted = [&](Zel::Ptr<Zel::Entity> const& root) { roots.add(root); },
//       .accepts = [&](Zel::ZelType const* t) { return t->defaultCollection(); }});
//
// For each orphan record the demultiplexer receives:
//   1. The type is the first of the record's type names (most derived first)
//      that the registry knows; a record naming none is rejected, and so is
//      one of a type that `accepts` (when given) refuses.
//   2. The type's stream factory reads the constructor arguments (its
//      newEntity from an input). When `find` knows an entity of that type and
//      name already (a publisher that announces its roots again after a
//      reconnect), that entity is the root and the one just read is dropped.
//   3. The identifier must be valid and not bound to another entity on this
//      connection; the root's agent is made on the demultiplexer's output
//      (notify flag) and registered under it.
//   4. `mounted` hears of the root, which the application keeps: the mirror's
//      agents hold it weakly for their output, not for its life.
// A record the reader refuses is rejected whole: no root is made or changed.
//
// Threads: not thread-safe.
#pragma once

#include <functional>

#include "runtime/attrlog/Demuxer.h"

namespace Zel::NboAttrLog {

struct RootMount {
    std::function<Ptr<Entity>(ZelType const* type, Name const& name)> find;
    std::function<void(Ptr<Entity> const& root)> mounted;
    // The types the application mounts as roots; every entity type when empty.
    std::function<bool(ZelType const* type)> accepts;
};

// Makes d read orphan records (its connection-record handler) as above.
void orphanReaderIs(Demuxer& d, RootMount mount);

}  // namespace Zel::NboAttrLog
