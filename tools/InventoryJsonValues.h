// The value rules of the inventory file format (tools/InventoryJson.h) that its
// reader and its writer share. Internal to the two.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "runtime/Builtin.h"
#include "runtime/Generic.h"
#include "runtime/Type.h"
#include "runtime/inventory/GpioPin.h"

namespace PcieInventory::inventory_json {

using Zel::GenericIf;
using Zel::ZelType;

// ---- value rules, shared by the reader and the writer

// The value types the file format treats by kind, found once.
struct ValueTypes {
    ZelType const* u8 = Zel::Builtin<unsigned char>::_fwkType();
    ZelType const* u16 = Zel::Builtin<unsigned short>::_fwkType();
    ZelType const* u32 = Zel::Builtin<unsigned int>::_fwkType();
    ZelType const* boolean = Zel::Builtin<bool>::_fwkType();
    ZelType const* string = Zel::Builtin<Zel::String8>::_fwkType();
    ZelType const* name = Zel::Builtin<Zel::Name>::_fwkType();
    ZelType const* pinId = Inventory::GpioPinId::_fwkType();
};

inline ValueTypes const& valueTypes() {
    static ValueTypes const types;
    return types;
}

inline bool isTextType(ZelType const* t) {
    return t == valueTypes().string || t == valueTypes().name;
}

// The largest value of a number type, or 0 for a type that is not one. Numbers
// are the unsigned built-ins and the pin identifier, whose text form is its
// decimal value.
inline std::uint64_t numberMax(ZelType const* t) {
    ValueTypes const& types = valueTypes();
    if (t == types.u8)
        return std::numeric_limits<unsigned char>::max();
    if (t == types.u16)
        return std::numeric_limits<unsigned short>::max();
    if (t == types.u32)
        return std::numeric_limits<unsigned int>::max();
    if (t == types.pinId)
        return std::numeric_limits<std::uint8_t>::max();
    return 0;
}

inline std::string displayName(ZelType const* t) {
    return t->displayName().str();
}

inline Zel::Entity* entityOf(GenericIf const& g) {
    return static_cast<Zel::Entity*>(const_cast<void*>(g.voidPtrIs(Zel::Entity::_fwkType())));
}

}  // namespace PcieInventory::inventory_json
