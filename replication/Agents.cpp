#include "replication/Agents.h"

#include "runtime/attrlog/AgentImpl.h"

Inventory::NonTransparentCommand::NonTransparentCommand(Zel::NboAttrLog::In* input,
                                                        Zel::StreamBogon) {
#define ZEL_ATTR_CTOR_ARG(name, Name, id, V) name##_ = input->nextU32();
#include "runtime/AttrListBegin.h"
    INVENTORY_NON_TRANSPARENT_COMMAND_ATTRS
#include "runtime/AttrListEnd.h"
}

ZEL_ATTR_LOG_INTERFACE_DEFINITIONS(Inventory::NonTransparentDevice)
ZEL_ATTR_LOG_INTERFACE_DEFINITIONS(Inventory::PcieSwitch)
ZEL_ATTR_LOG_INTERFACE_DEFINITIONS(Inventory::PcieSwitchDir)
ZEL_ATTR_LOG_INTERFACE_DEFINITIONS(Inventory::StandalonePciBridgeDir)

namespace Zel {
template class AgentOf<Inventory::NonTransparentDevice::ZelNboAttrLogSa,
                       Inventory::NonTransparentDevice, Zel::TableAgent>;
template class AgentOf<Inventory::PcieSwitch::ZelNboAttrLogSa, Inventory::PcieSwitch,
                       Inventory::Smbus::Device::ZelNboAttrLogSa>;
template class AgentOf<Inventory::PcieSwitchDir::ZelNboAttrLogSa, Inventory::PcieSwitchDir,
                       Zel::TableAgent>;
template class AgentOf<Inventory::StandalonePciBridgeDir::ZelNboAttrLogSa,
                       Inventory::StandalonePciBridgeDir, Zel::TableAgent>;
}  // namespace Zel
