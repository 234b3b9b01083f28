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
template <>
struct AttrLogItem<Hardware::SmbusDeviceId> {
    static constexpr std::uint32_t size = 1;
    static void write(NboAttrLog::Out& o, Hardware::SmbusDeviceId v) { o << v.value(); }
    static Hardware::SmbusDeviceId read(NboAttrLog::In& in, NboAttrLog::Demuxer*) {
        return Hardware::SmbusDeviceId(in.nextU8());
    }
};

// The enumerations: a number is valid when the type's Instance function takes it.
template <class E, auto Instance>
struct EnumValuesOf {
    static bool valid(std::uint32_t v) {
        Expect scope(ExceptionIds::kRange);
        try {
            Instance(v);
            return true;
        } catch (RangeException const&) {
            return false;
        }
    }
};

}  // namespace Zel

#define INVENTORY_BASE_ENUM(Type, Name, Enclosing, FwkType, Instance) \
    template <>                                                       \
    struct Zel::EnumValues<Type> : Zel::EnumValuesOf<Type, &Instance> {};
#include "runtime/inventory/Types.def"

#include "runtime/AgentRows.h"
#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST) ZEL_AGENT_TABLE(Class, INVENTORY_ATTRS(LIST))
#include "runtime/inventory/Types.def"

#include "runtime/AttrListEnd.h"

#include "runtime/AgentCtorArgs.h"
#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST) \
    ZEL_AGENT_CTOR_ARGS(Class, INVENTORY_ALL_ATTRS(LIST))
#include "runtime/inventory/Types.def"

#include "runtime/AttrListEnd.h"

// The agent classes: their reactions expanded from their own lists, their
// adapters' callbacks from their lists with what they inherit.
#include "runtime/AgentMembers.h"
#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST) \
    ZEL_AGENT_CLASS(Class, Base, INVENTORY_ATTRS(LIST))
#include "runtime/inventory/Types.def"

#include "runtime/AttrListEnd.h"

#include "runtime/AgentCallbacks.h"
#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST) \
    ZEL_AGENT_ADAPTER_CLASS(Class, INVENTORY_ALL_ATTRS(LIST))
#include "runtime/inventory/Types.def"

#include "runtime/AttrListEnd.h"

#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST) ZEL_AGENT_EXTERN(Class, Base)
#include "runtime/inventory/Types.def"
