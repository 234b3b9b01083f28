/*
 * Expands the type list, emitting each class's attribute-log interface definitions and agent
 * instantiation.
 */
#include "runtime/inventory/Agents.h"

#include "runtime/attrlog/AgentIn.h"

#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST) \
    ZEL_ATTR_LOG_INTERFACE_DEFINITIONS(Class) ZEL_AGENT_INSTANTIATION(Class, Base)
#include "runtime/inventory/Types.def"
