// The state agents of the module: Inventory::PcieSwitchDir,
// StandalonePciBridgeDir, PcieSwitch and NonTransparentDevice each have a nested
// ZelNboAttrLogSa with its adapter (ZelNboAttrLogSaAdapter_) and flow-out
// (FlowOut), built on the runtime's table-driven agent (runtime/attrlog/Agent.h)
// from the types' attribute lists (model/Attributes.h).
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
ZEL_AGENT_TABLE(Inventory::NonTransparentDevice, INVENTORY_NON_TRANSPARENT_DEVICE_ATTRS)
ZEL_AGENT_TABLE(Inventory::PcieSwitch, INVENTORY_PCIE_SWITCH_ATTRS)
ZEL_AGENT_TABLE(Inventory::PcieSwitchDir, INVENTORY_PCIE_SWITCH_DIR_ATTRS)
ZEL_AGENT_TABLE(Inventory::StandalonePciBridgeDir, INVENTORY_STANDALONE_PCI_BRIDGE_DIR_ATTRS)
#include "runtime/AttrListEnd.h"

#include "runtime/AgentCtorArgs.h"
ZEL_AGENT_CTOR_ARGS(Inventory::NonTransparentDevice, INVENTORY_NON_TRANSPARENT_DEVICE_ATTRS)
ZEL_AGENT_CTOR_ARGS(Inventory::PcieSwitch, INVENTORY_PCIE_SWITCH_ALL_ATTRS)
ZEL_AGENT_CTOR_ARGS(Inventory::PcieSwitchDir, INVENTORY_PCIE_SWITCH_DIR_ATTRS)
ZEL_AGENT_CTOR_ARGS(Inventory::StandalonePciBridgeDir, INVENTORY_STANDALONE_PCI_BRIDGE_DIR_ATTRS)
#include "runtime/AttrListEnd.h"

namespace Inventory {

class NonTransparentDevice::ZelNboAttrLogSa
    : public Zel::AgentOf<NonTransparentDevice::ZelNboAttrLogSa, NonTransparentDevice,
                          Zel::TableAgent> {
public:
    class ZelNboAttrLogSaAdapter_;
    class FlowOut : public AgentOf::FlowOut {
    public:
        using AgentOf::FlowOut::FlowOut;
    };
    using AgentOf::AgentOf;
#include "runtime/AgentMembers.h"
    INVENTORY_NON_TRANSPARENT_DEVICE_ATTRS
#include "runtime/AttrListEnd.h"
};

class NonTransparentDevice::ZelNboAttrLogSa::ZelNboAttrLogSaAdapter_
    : public Zel::AgentAdapter<NonTransparentDevice, NonTransparentDevice::ZelNboAttrLogSa> {
public:
    using AgentAdapter::AgentAdapter;
#include "runtime/AgentCallbacks.h"
    INVENTORY_NON_TRANSPARENT_DEVICE_ATTRS
#include "runtime/AttrListEnd.h"
};

class PcieSwitch::ZelNboAttrLogSa
    : public Zel::AgentOf<PcieSwitch::ZelNboAttrLogSa, PcieSwitch, Smbus::Device::ZelNboAttrLogSa> {
public:
    class ZelNboAttrLogSaAdapter_;
    class FlowOut : public AgentOf::FlowOut {
    public:
        using AgentOf::FlowOut::FlowOut;
    };
    using AgentOf::AgentOf;
#include "runtime/AgentMembers.h"
    INVENTORY_PCIE_SWITCH_ATTRS
#include "runtime/AttrListEnd.h"
};

class PcieSwitch::ZelNboAttrLogSa::ZelNboAttrLogSaAdapter_
    : public Zel::AgentAdapter<PcieSwitch, PcieSwitch::ZelNboAttrLogSa> {
public:
    using AgentAdapter::AgentAdapter;
#include "runtime/AgentCallbacks.h"
    INVENTORY_PCIE_SWITCH_ALL_ATTRS
#include "runtime/AttrListEnd.h"
};

class PcieSwitchDir::ZelNboAttrLogSa
    : public Zel::AgentOf<PcieSwitchDir::ZelNboAttrLogSa, PcieSwitchDir, Zel::TableAgent> {
public:
    class ZelNboAttrLogSaAdapter_;
    class FlowOut : public AgentOf::FlowOut {
    public:
        using AgentOf::FlowOut::FlowOut;
    };
    using AgentOf::AgentOf;
#include "runtime/AgentMembers.h"
    INVENTORY_PCIE_SWITCH_DIR_ATTRS
#include "runtime/AttrListEnd.h"
};

class PcieSwitchDir::ZelNboAttrLogSa::ZelNboAttrLogSaAdapter_
    : public Zel::AgentAdapter<PcieSwitchDir, PcieSwitchDir::ZelNboAttrLogSa> {
public:
    using AgentAdapter::AgentAdapter;
#include "runtime/AgentCallbacks.h"
    INVENTORY_PCIE_SWITCH_DIR_ATTRS
#include "runtime/AttrListEnd.h"
};

class StandalonePciBridgeDir::ZelNboAttrLogSa
    : public Zel::AgentOf<StandalonePciBridgeDir::ZelNboAttrLogSa, StandalonePciBridgeDir,
                          Zel::TableAgent> {
public:
    class ZelNboAttrLogSaAdapter_;
    class FlowOut : public AgentOf::FlowOut {
    public:
        using AgentOf::FlowOut::FlowOut;
    };
    using AgentOf::AgentOf;
#include "runtime/AgentMembers.h"
    INVENTORY_STANDALONE_PCI_BRIDGE_DIR_ATTRS
#include "runtime/AttrListEnd.h"
};

class StandalonePciBridgeDir::ZelNboAttrLogSa::ZelNboAttrLogSaAdapter_
    : public Zel::AgentAdapter<StandalonePciBridgeDir, StandalonePciBridgeDir::ZelNboAttrLogSa> {
public:
    using AgentAdapter::AgentAdapter;
#include "runtime/AgentCallbacks.h"
    INVENTORY_STANDALONE_PCI_BRIDGE_DIR_ATTRS
#include "runtime/AttrListEnd.h"
};

}  // namespace Inventory

namespace Zel {
extern template class AgentOf<Inventory::NonTransparentDevice::ZelNboAttrLogSa,
                              Inventory::NonTransparentDevice, Zel::TableAgent>;
extern template class AgentOf<Inventory::PcieSwitch::ZelNboAttrLogSa, Inventory::PcieSwitch,
                              Inventory::Smbus::Device::ZelNboAttrLogSa>;
extern template class AgentOf<Inventory::PcieSwitchDir::ZelNboAttrLogSa, Inventory::PcieSwitchDir,
                              Zel::TableAgent>;
extern template class AgentOf<Inventory::StandalonePciBridgeDir::ZelNboAttrLogSa,
                              Inventory::StandalonePciBridgeDir, Zel::TableAgent>;
}  // namespace Zel
