// Begins an expansion of an attribute list (runtime/AttrList.h) into the
// identifiers its type owns, in list order and each followed by a comma: every
// attribute but the runtime's internal ones, which keep the runtime's numbers.
// For the check of a type's block (Zel::attrIdsInBlock):
//
//   static_assert(Zel::attrIdsInBlock({
//   #include "runtime/AttrListOwnIds.h"
//       INVENTORY_PCIE_SWITCH_ATTRS
//   #include "runtime/AttrListEnd.h"
//   }, Zel::classDepth<Inventory::PcieSwitch>));
//
// No include guard: included once per expansion.

#define ZEL_ATTR(name, Name, id) id,
#define ZEL_ATTR_INTERNAL(name, Name, id)

#include "runtime/AttrListBegin.h"
