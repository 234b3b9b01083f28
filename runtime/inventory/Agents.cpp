/*
 * Gives the agents of the eight inventory types their single home in the program: the interface
 * definitions come first, then one explicit instantiation of AgentOf for each type. The header
 * declares the same instantiations extern, so a unit that includes it leaves that code to this
 * one.
 */
#include "runtime/inventory/Agents.h"

#include "runtime/attrlog/AgentIn.h"

ZEL_ATTR_LOG_INTERFACE_DEFINITIONS(Inventory::ComponentBase)
ZEL_ATTR_LOG_INTERFACE_DEFINITIONS(Inventory::Smbus::Device)
ZEL_ATTR_LOG_INTERFACE_DEFINITIONS(Inventory::Smbus::Bus)
ZEL_ATTR_LOG_INTERFACE_DEFINITIONS(Inventory::GpioPin)
ZEL_ATTR_LOG_INTERFACE_DEFINITIONS(Inventory::PciComponent)
ZEL_ATTR_LOG_INTERFACE_DEFINITIONS(Inventory::PciDevice)
ZEL_ATTR_LOG_INTERFACE_DEFINITIONS(Inventory::PciBridge)
ZEL_ATTR_LOG_INTERFACE_DEFINITIONS(Inventory::StandalonePciBridge)

namespace Zel {
template class AgentOf<Inventory::ComponentBase::ZelNboAttrLogSa, Inventory::ComponentBase,
                       TableAgent>;
// The third argument is the agent of the base type, and it must match the extern line in the
// header. With another base this would be a different specialization, and the declared one would
// stay undefined at link time.
template class AgentOf<Inventory::Smbus::Device::ZelNboAttrLogSa, Inventory::Smbus::Device,
                       Inventory::ComponentBase::ZelNboAttrLogSa>;
template class AgentOf<Inventory::Smbus::Bus::ZelNboAttrLogSa, Inventory::Smbus::Bus, TableAgent>;
template class AgentOf<Inventory::GpioPin::ZelNboAttrLogSa, Inventory::GpioPin, TableAgent>;
template class AgentOf<Inventory::PciComponent::ZelNboAttrLogSa, Inventory::PciComponent,
                       TableAgent>;
template class AgentOf<Inventory::PciDevice::ZelNboAttrLogSa, Inventory::PciDevice,
                       Inventory::PciComponent::ZelNboAttrLogSa>;
template class AgentOf<Inventory::PciBridge::ZelNboAttrLogSa, Inventory::PciBridge,
                       Inventory::PciComponent::ZelNboAttrLogSa>;
template class AgentOf<Inventory::StandalonePciBridge::ZelNboAttrLogSa,
                       Inventory::StandalonePciBridge, Inventory::PciBridge::ZelNboAttrLogSa>;
}  // namespace Zel
