// The state agents of the module: every entity type of the list of types
// (model/Types.def) has a nested ZelNboAttrLogSa with its adapter
// (ZelNboAttrLogSaAdapter_) and flow-out (FlowOut), built on the runtime's
// table-driven agent (runtime/attrlog/Agent.h) from the type's attribute lists
// (model/Attributes.h).
//
// OVERVIEW
//   Binding an entity to an attribute-log output makes its agent:
//
//     Zel::Ptr<Zel::NboAttrLog::Demuxer> d = new Zel::NboAttrLog::Demuxer(out, "publisher", 0);
//     auto sa = dir->zelNboAttrLogSaIs(Zel::StreamAdapter::kNotifyFlag, 0, out, nullptr);
//     sa->doSerializeOrphan();   // announces the directory; its switches follow
//
//   The agent observes its entity through its adapter, which stands at the head
//   of the entity's observer list, and turns every change into the records of
//   docs/wire-format.md: at once when the output has room, else at the next
//   flush, from the dirty bits and keys of its flow-out. Each child of a
//   collection of children gets an agent of its own, announced by an
//   instantiating record that carries the child's constructor arguments and
//   identifier. A switch's agent derives from the SMBus device's agent of the
//   base model, which sends the inherited attributes.
//
//   Agents of children hold their entities weakly: a child that leaves its
//   collection and is let go takes its agent off the demultiplexer.
//
// Threads: not thread-safe; reference counts atomic only when the switch is on.
#pragma once

#include "model/NonTransparentCommand.h"
#include "model/NonTransparentDevice.h"
#include "model/PcieSwitch.h"
#include "model/PcieSwitchDir.h"
#include "model/StandalonePciBridgeDir.h"
#include "model/Types.h"
#include "runtime/inventory/Agents.h"

namespace Zel {

// A register command travels as its four fields, U32 each, in declaration order.
template <>
struct AttrLogItem<Inventory::NonTransparentCommand> {
    static constexpr std::uint32_t size = 16;
    static void write(NboAttrLog::Out& o, Inventory::NonTransparentCommand const& c) {
#define ZEL_ATTR_CTOR_ARG(name, Name, id, V) o << c.name();
#include "runtime/AttrListBegin.h"
        INVENTORY_NON_TRANSPARENT_COMMAND_ATTRS
#include "runtime/AttrListEnd.h"
    }
    static Inventory::NonTransparentCommand read(NboAttrLog::In& in, NboAttrLog::Demuxer*) {
        return Inventory::NonTransparentCommand(&in, StreamBogon());
    }
};

}  // namespace Zel

#include "runtime/AgentRows.h"
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    ZEL_AGENT_TABLE(Class, INVENTORY_ATTRS(LIST))
#include "model/Types.def"
#include "runtime/AttrListEnd.h"

#include "runtime/AgentCtorArgs.h"
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    ZEL_AGENT_CTOR_ARGS(Class, INVENTORY_ALL_ATTRS(LIST))
#include "model/Types.def"
#include "runtime/AttrListEnd.h"

// The agent classes: their reactions expanded from their own lists, their
// adapters' callbacks from their lists with what they inherit.
#include "runtime/AgentMembers.h"
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    ZEL_AGENT_CLASS(Class, Base, INVENTORY_ATTRS(LIST))
#include "model/Types.def"
#include "runtime/AttrListEnd.h"

#include "runtime/AgentCallbacks.h"
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    ZEL_AGENT_ADAPTER_CLASS(Class, INVENTORY_ALL_ATTRS(LIST))
#include "model/Types.def"
#include "runtime/AttrListEnd.h"

#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) ZEL_AGENT_EXTERN(Class, Base)
#include "model/Types.def"
