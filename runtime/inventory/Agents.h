// The state agents of the base inventory model: Inventory::ComponentBase,
// Smbus::Device, Smbus::Bus, GpioPin, PciComponent, PciDevice, PciBridge and
// StandalonePciBridge each have a nested ZelNboAttrLogSa, with its adapter
// (ZelNboAttrLogSaAdapter_) and flow-out (FlowOut), built on the runtime's
// table-driven agent (runtime/attrlog/Agent.h) from the types' attribute lists
// (runtime/inventory/Attributes.h). A type's agent derives from its base type's
// agent, so that each handles the attributes its type declares and hands the
// rest to the base: a switch's agent sends the component and SMBus attributes
// through the agents of those types.
//
// Also here: how the base model's values travel (identifiers as one byte, the
// enumerations as 32-bit numbers of the values they name).
//
// Threads: not thread-safe.
#pragma once

#include "runtime/attrlog/Agent.h"
#include "runtime/inventory/ComponentBase.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/SmbusDevice.h"
#include "runtime/inventory/Values.h"

namespace Zel {

// The size, the write and the read have to agree on one byte. A change to one of them alone would
// leave the reader at the wrong place for whatever follows in the payload.
template <>
struct AttrLogItem<Inventory::GpioPinId> {
    static constexpr std::uint32_t size = 1;
    static void write(NboAttrLog::Out& o, Inventory::GpioPinId v) { o << v.value(); }
    // The demultiplexer goes unused because the value is a plain number and refers to no entity.
    // Pin 5 is rebuilt from the byte 5 alone.
    static Inventory::GpioPinId read(NboAttrLog::In& in, NboAttrLog::Demuxer*) {
        return Inventory::GpioPinId(in.nextU8());
    }
};
// The form is the same as for GpioPinId, but the two identifiers are distinct types and a
// specialization matches only its exact type, so each needs its own.
template <>
struct AttrLogItem<Hardware::SmbusDeviceId> {
    static constexpr std::uint32_t size = 1;
    static void write(NboAttrLog::Out& o, Hardware::SmbusDeviceId v) { o << v.value(); }
    static Hardware::SmbusDeviceId read(NboAttrLog::In& in, NboAttrLog::Demuxer*) {
        return Hardware::SmbusDeviceId(in.nextU8());
    }
};

// The enumerations: a number is valid when the type's Instance function takes it.
#define INVENTORY_ENUM_VALUES(E, instance)      \
    template <>                                 \
    struct EnumValues<E> {                      \
        static bool valid(std::uint32_t v) {    \
            Expect scope(ExceptionIds::kRange); \
            try {                               \
                instance(v);                    \
                return true;                    \
            } catch (RangeException const&) {   \
                return false;                   \
            }                                   \
        }                                       \
    };
// Validity is found by trying: the instance function is called, its result is dropped, and a
// RangeException becomes false. Any other exception passes through to the caller. The valid
// numbers are therefore listed nowhere here; a value added to an instance function is accepted at
// once. These specializations stand ahead of the agent tables because a specialization must be
// declared before its first use.
INVENTORY_ENUM_VALUES(Inventory::Requirement, Inventory::RequirementInstance)
INVENTORY_ENUM_VALUES(Hardware::SmbusAddrSize, Hardware::SmbusAddrSizeInstance)
INVENTORY_ENUM_VALUES(Hardware::SmbusDelay, Hardware::SmbusDelayInstance)
INVENTORY_ENUM_VALUES(Hardware::SmbusTimeout, Hardware::SmbusTimeoutInstance)
INVENTORY_ENUM_VALUES(Inventory::GpioPin::ActiveType, Inventory::ActiveTypeInstance)
INVENTORY_ENUM_VALUES(Inventory::GpioPin::Direction, Inventory::DirectionInstance)
INVENTORY_ENUM_VALUES(Inventory::NonTransparentDeviceType,
                      Inventory::NonTransparentDeviceTypeInstance)
#undef INVENTORY_ENUM_VALUES

}  // namespace Zel

#include "runtime/AgentRows.h"
ZEL_AGENT_TABLE(Inventory::ComponentBase, INVENTORY_COMPONENT_BASE_ATTRS)
ZEL_AGENT_TABLE(Inventory::Smbus::Device, INVENTORY_SMBUS_DEVICE_ATTRS)
ZEL_AGENT_TABLE(Inventory::Smbus::Bus, INVENTORY_SMBUS_BUS_ATTRS)
ZEL_AGENT_TABLE(Inventory::GpioPin, INVENTORY_GPIO_PIN_ATTRS)
ZEL_AGENT_TABLE(Inventory::PciComponent, INVENTORY_PCI_COMPONENT_ATTRS)
ZEL_AGENT_TABLE(Inventory::PciDevice, INVENTORY_PCI_DEVICE_ATTRS)
ZEL_AGENT_TABLE(Inventory::PciBridge, INVENTORY_PCI_BRIDGE_ATTRS)
ZEL_AGENT_TABLE(Inventory::StandalonePciBridge, INVENTORY_STANDALONE_PCI_BRIDGE_ATTRS)
#include "runtime/AttrListEnd.h"

#include "runtime/AgentCtorArgs.h"
ZEL_AGENT_CTOR_ARGS(Inventory::ComponentBase, INVENTORY_COMPONENT_BASE_ATTRS)
ZEL_AGENT_CTOR_ARGS(Inventory::Smbus::Device, INVENTORY_SMBUS_DEVICE_ALL_ATTRS)
ZEL_AGENT_CTOR_ARGS(Inventory::Smbus::Bus, INVENTORY_SMBUS_BUS_ATTRS)
ZEL_AGENT_CTOR_ARGS(Inventory::GpioPin, INVENTORY_GPIO_PIN_ATTRS)
ZEL_AGENT_CTOR_ARGS(Inventory::PciComponent, INVENTORY_PCI_COMPONENT_ATTRS)
ZEL_AGENT_CTOR_ARGS(Inventory::PciDevice, INVENTORY_PCI_DEVICE_ALL_ATTRS)
ZEL_AGENT_CTOR_ARGS(Inventory::PciBridge, INVENTORY_PCI_BRIDGE_ALL_ATTRS)
ZEL_AGENT_CTOR_ARGS(Inventory::StandalonePciBridge, INVENTORY_STANDALONE_PCI_BRIDGE_ALL_ATTRS)
#include "runtime/AttrListEnd.h"

// The agent classes: their reactions expanded from their own lists, their
// adapters' callbacks from their lists with what they inherit.
namespace Inventory {

// The agent passes itself to AgentOf as the first argument, so the shared code knows the concrete
// type. With TableAgent as the third argument the chain of inventory agents ends here. This class
// must stay above the Smbus::Device agent, which derives from it and needs it complete.
class ComponentBase::ZelNboAttrLogSa
    : public Zel::AgentOf<ComponentBase::ZelNboAttrLogSa, ComponentBase, ::Zel::TableAgent> {
public:
    // Only declared here: the adapter's base takes this agent as a template argument, so its
    // definition follows once the agent is complete.
    class ZelNboAttrLogSaAdapter_;
    // A class of its own instead of an alias, so each agent has a distinct nested FlowOut type. It
    // adds nothing but the inherited constructors.
    class FlowOut : public AgentOf::FlowOut {
    public:
        using AgentOf::FlowOut::FlowOut;
    };
    using AgentOf::AgentOf;
#include "runtime/AgentMembers.h"
    INVENTORY_COMPONENT_BASE_ATTRS
#include "runtime/AttrListEnd.h"
};

// The adapter derives from AgentAdapter and not from the agent; the agent appears only as a
// template argument.
class ComponentBase::ZelNboAttrLogSa::ZelNboAttrLogSaAdapter_
    : public Zel::AgentAdapter<ComponentBase, ComponentBase::ZelNboAttrLogSa> {
public:
    using AgentAdapter::AgentAdapter;
#include "runtime/AgentCallbacks.h"
    // The type inherits from no other inventory type, so its own list is already the complete one.
    INVENTORY_COMPONENT_BASE_ATTRS
#include "runtime/AttrListEnd.h"
};

// Derives from the ComponentBase agent through AgentOf, whose third argument names it. An
// attribute missing from this type's table goes on to that agent.
class Smbus::Device::ZelNboAttrLogSa
    : public Zel::AgentOf<Smbus::Device::ZelNboAttrLogSa, Smbus::Device,
                          ComponentBase::ZelNboAttrLogSa> {
public:
    class ZelNboAttrLogSaAdapter_;
    // AgentOf means the nearest base here, the one made for Smbus::Device. Its name hides the
    // AgentOf further up, below the ComponentBase agent.
    class FlowOut : public AgentOf::FlowOut {
    public:
        using AgentOf::FlowOut::FlowOut;
    };
    using AgentOf::AgentOf;
#include "runtime/AgentMembers.h"
    // Own attributes only. The _ALL_ list would declare again in this class what the ComponentBase
    // agent already declares.
    INVENTORY_SMBUS_DEVICE_ATTRS
#include "runtime/AttrListEnd.h"
};

// Does not derive from the ComponentBase adapter, so unlike the agent it cannot leave inherited
// attributes to a base class.
class Smbus::Device::ZelNboAttrLogSa::ZelNboAttrLogSaAdapter_
    : public Zel::AgentAdapter<Smbus::Device, Smbus::Device::ZelNboAttrLogSa> {
public:
    using AgentAdapter::AgentAdapter;
#include "runtime/AgentCallbacks.h"
    // The complete list gives this adapter the callbacks for the component attributes as well. An
    // attribute added to ComponentBase has to reach this list too.
    INVENTORY_SMBUS_DEVICE_ALL_ATTRS
#include "runtime/AttrListEnd.h"
};

// Starts a chain of its own on TableAgent. A bus shares the Smbus scope with Device but none of
// its agent code, nor that of ComponentBase.
class Smbus::Bus::ZelNboAttrLogSa
    : public Zel::AgentOf<Smbus::Bus::ZelNboAttrLogSa, Smbus::Bus, ::Zel::TableAgent> {
public:
    class ZelNboAttrLogSaAdapter_;
    class FlowOut : public AgentOf::FlowOut {
    public:
        using AgentOf::FlowOut::FlowOut;
    };
    using AgentOf::AgentOf;
#include "runtime/AgentMembers.h"
    INVENTORY_SMBUS_BUS_ATTRS
#include "runtime/AttrListEnd.h"
};

class Smbus::Bus::ZelNboAttrLogSa::ZelNboAttrLogSaAdapter_
    : public Zel::AgentAdapter<Smbus::Bus, Smbus::Bus::ZelNboAttrLogSa> {
public:
    using AgentAdapter::AgentAdapter;
#include "runtime/AgentCallbacks.h"
    // The same list as the agent's, as there is nothing inherited to add.
    INVENTORY_SMBUS_BUS_ATTRS
#include "runtime/AttrListEnd.h"
};

// Another agent directly on TableAgent: an attribute outside the pin's own list finds no further
// inventory agent to go to.
class GpioPin::ZelNboAttrLogSa
    : public Zel::AgentOf<GpioPin::ZelNboAttrLogSa, GpioPin, ::Zel::TableAgent> {
public:
    class ZelNboAttrLogSaAdapter_;
    class FlowOut : public AgentOf::FlowOut {
    public:
        using AgentOf::FlowOut::FlowOut;
    };
    using AgentOf::AgentOf;
#include "runtime/AgentMembers.h"
    INVENTORY_GPIO_PIN_ATTRS
#include "runtime/AttrListEnd.h"
};

class GpioPin::ZelNboAttrLogSa::ZelNboAttrLogSaAdapter_
    : public Zel::AgentAdapter<GpioPin, GpioPin::ZelNboAttrLogSa> {
public:
    using AgentAdapter::AgentAdapter;
#include "runtime/AgentCallbacks.h"
    // Agent and adapter expand one list, so a new pin attribute gets its reaction and its callback
    // together.
    INVENTORY_GPIO_PIN_ATTRS
#include "runtime/AttrListEnd.h"
};

// The common root of the PCI agents. PciDevice and PciBridge derive from it directly and
// StandalonePciBridge through PciBridge, so a change here reaches all three.
class PciComponent::ZelNboAttrLogSa
    : public Zel::AgentOf<PciComponent::ZelNboAttrLogSa, PciComponent, ::Zel::TableAgent> {
public:
    class ZelNboAttrLogSaAdapter_;
    class FlowOut : public AgentOf::FlowOut {
    public:
        using AgentOf::FlowOut::FlowOut;
    };
    using AgentOf::AgentOf;
#include "runtime/AgentMembers.h"
    INVENTORY_PCI_COMPONENT_ATTRS
#include "runtime/AttrListEnd.h"
};

class PciComponent::ZelNboAttrLogSa::ZelNboAttrLogSaAdapter_
    : public Zel::AgentAdapter<PciComponent, PciComponent::ZelNboAttrLogSa> {
public:
    using AgentAdapter::AgentAdapter;
#include "runtime/AgentCallbacks.h"
    // The derived PCI adapters do not pick up these callbacks; they expand their own from their
    // _ALL_ lists.
    INVENTORY_PCI_COMPONENT_ATTRS
#include "runtime/AttrListEnd.h"
};

// A sibling of the PciBridge agent: both rest on the PciComponent agent and neither sees the
// other's attributes.
class PciDevice::ZelNboAttrLogSa
    : public Zel::AgentOf<PciDevice::ZelNboAttrLogSa, PciDevice, PciComponent::ZelNboAttrLogSa> {
public:
    class ZelNboAttrLogSaAdapter_;
    class FlowOut : public AgentOf::FlowOut {
    public:
        using AgentOf::FlowOut::FlowOut;
    };
    using AgentOf::AgentOf;
#include "runtime/AgentMembers.h"
    INVENTORY_PCI_DEVICE_ATTRS
#include "runtime/AttrListEnd.h"
};

class PciDevice::ZelNboAttrLogSa::ZelNboAttrLogSaAdapter_
    : public Zel::AgentAdapter<PciDevice, PciDevice::ZelNboAttrLogSa> {
public:
    using AgentAdapter::AgentAdapter;
#include "runtime/AgentCallbacks.h"
    // Covers the device's attributes and those of PciComponent, while the agent above lists only
    // the former.
    INVENTORY_PCI_DEVICE_ALL_ATTRS
#include "runtime/AttrListEnd.h"
};

// Both a derived agent and a base: it hands component attributes down to PciComponent and receives
// those that StandalonePciBridge does not declare. It must therefore stay between the two.
class PciBridge::ZelNboAttrLogSa
    : public Zel::AgentOf<PciBridge::ZelNboAttrLogSa, PciBridge, PciComponent::ZelNboAttrLogSa> {
public:
    class ZelNboAttrLogSaAdapter_;
    class FlowOut : public AgentOf::FlowOut {
    public:
        using AgentOf::FlowOut::FlowOut;
    };
    using AgentOf::AgentOf;
#include "runtime/AgentMembers.h"
    INVENTORY_PCI_BRIDGE_ATTRS
#include "runtime/AttrListEnd.h"
};

class PciBridge::ZelNboAttrLogSa::ZelNboAttrLogSaAdapter_
    : public Zel::AgentAdapter<PciBridge, PciBridge::ZelNboAttrLogSa> {
public:
    using AgentAdapter::AgentAdapter;
#include "runtime/AgentCallbacks.h"
    // Component and bridge attributes together, for the same reason as in the other derived
    // adapters.
    INVENTORY_PCI_BRIDGE_ALL_ATTRS
#include "runtime/AttrListEnd.h"
};

// The longest chain here. An attribute is looked for in this type's table, then in PciBridge's,
// then in PciComponent's, so one declared by PciComponent is handled two agents further down.
class StandalonePciBridge::ZelNboAttrLogSa
    : public Zel::AgentOf<StandalonePciBridge::ZelNboAttrLogSa, StandalonePciBridge,
                          PciBridge::ZelNboAttrLogSa> {
public:
    class ZelNboAttrLogSaAdapter_;
    class FlowOut : public AgentOf::FlowOut {
    public:
        using AgentOf::FlowOut::FlowOut;
    };
    using AgentOf::AgentOf;
#include "runtime/AgentMembers.h"
    INVENTORY_STANDALONE_PCI_BRIDGE_ATTRS
#include "runtime/AttrListEnd.h"
};

class StandalonePciBridge::ZelNboAttrLogSa::ZelNboAttrLogSaAdapter_
    : public Zel::AgentAdapter<StandalonePciBridge, StandalonePciBridge::ZelNboAttrLogSa> {
public:
    using AgentAdapter::AgentAdapter;
#include "runtime/AgentCallbacks.h"
    // Has to span all three levels, since this single class supplies the callbacks for every
    // attribute a standalone bridge has.
    INVENTORY_STANDALONE_PCI_BRIDGE_ALL_ATTRS
#include "runtime/AttrListEnd.h"
};

}  // namespace Inventory

namespace Zel {
// These declarations keep each including unit from instantiating the agents' code again;
// Agents.cpp holds the matching definitions. A new agent needs a line in both places: with only
// the extern one, its non-inline members would be missing at link time.
extern template class AgentOf<Inventory::ComponentBase::ZelNboAttrLogSa, Inventory::ComponentBase,
                              Zel::TableAgent>;
extern template class AgentOf<Inventory::Smbus::Device::ZelNboAttrLogSa, Inventory::Smbus::Device,
                              Inventory::ComponentBase::ZelNboAttrLogSa>;
extern template class AgentOf<Inventory::Smbus::Bus::ZelNboAttrLogSa, Inventory::Smbus::Bus,
                              Zel::TableAgent>;
extern template class AgentOf<Inventory::GpioPin::ZelNboAttrLogSa, Inventory::GpioPin,
                              Zel::TableAgent>;
extern template class AgentOf<Inventory::PciComponent::ZelNboAttrLogSa, Inventory::PciComponent,
                              Zel::TableAgent>;
extern template class AgentOf<Inventory::PciDevice::ZelNboAttrLogSa, Inventory::PciDevice,
                              Inventory::PciComponent::ZelNboAttrLogSa>;
extern template class AgentOf<Inventory::PciBridge::ZelNboAttrLogSa, Inventory::PciBridge,
                              Inventory::PciComponent::ZelNboAttrLogSa>;
// As in the class definition, the base named is the PciBridge agent, not PciComponent's.
extern template class AgentOf<Inventory::StandalonePciBridge::ZelNboAttrLogSa,
                              Inventory::StandalonePciBridge,
                              Inventory::PciBridge::ZelNboAttrLogSa>;
}  // namespace Zel
