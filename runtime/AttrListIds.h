// Begins an expansion of attribute lists (runtime/AttrList.h) into identifier
// constants, inside the class the list belongs to:
//
//   class PcieSwitch : public Smbus::Device {
//   public:
//   #include "runtime/AttrListIds.h"
//       INVENTORY_PCIE_SWITCH_ATTRS  // static constexpr Zel::AttributeId kManagedAttr = ...;
//   #include "runtime/AttrListEnd.h"
//
// The internal attributes keep the runtime's constants (Zel::Entity). No include
// guard: included once per expansion.

#define ZEL_ATTR(name, Name, id) static constexpr ::Zel::AttributeId k##Name##Attr = id;
#define ZEL_ATTR_INTERNAL(name, Name, id)

#include "runtime/AttrListBegin.h"
