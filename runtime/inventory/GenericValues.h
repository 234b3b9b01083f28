// The type objects of the base model's value types, for generic values:
// Zel::genericValue(Inventory::GpioPinId(3)) and Zel::genericArg<...> find them
// through Zel::TypeOf.
#pragma once

#include "runtime/GenericValue.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/Values.h"

namespace Zel {

// The specialization calls fn at each lookup instead of storing its result, so including this
// header creates no static object whose initialization order could matter.
#define INVENTORY_TYPE_OF(T, fn)                     \
    template <>                                      \
    struct TypeOf<T> {                               \
        static ZelType const* get() { return fn(); } \
    };
// The second argument may be a static member, as for GpioPinId, or a namespace function, as for
// Requirement. A specialization must be seen before the first use of TypeOf for its type, so code
// that makes generic values of these types has to include this header.
INVENTORY_TYPE_OF(Inventory::GpioPinId, Inventory::GpioPinId::_fwkType)
INVENTORY_TYPE_OF(Inventory::GpioPin::ActiveType, Inventory::GpioPin::_fwkType_ActiveType)
INVENTORY_TYPE_OF(Inventory::GpioPin::Direction, Inventory::GpioPin::_fwkType_Direction)
INVENTORY_TYPE_OF(Hardware::SmbusDeviceId, Hardware::SmbusDeviceId::_fwkType)
INVENTORY_TYPE_OF(Inventory::Requirement, Inventory::_fwkType_Requirement)
INVENTORY_TYPE_OF(Hardware::SmbusAddrSize, Hardware::_fwkType_SmbusAddrSize)
INVENTORY_TYPE_OF(Hardware::SmbusDelay, Hardware::_fwkType_SmbusDelay)
INVENTORY_TYPE_OF(Hardware::SmbusTimeout, Hardware::_fwkType_SmbusTimeout)
INVENTORY_TYPE_OF(Inventory::NonTransparentDeviceType, Inventory::_fwkType_NonTransparentDeviceType)
#undef INVENTORY_TYPE_OF

}  // namespace Zel
