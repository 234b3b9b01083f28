// The value rules of the inventory file format (tools/InventoryJson.h) that its
// reader and its writer share, and the rows in which the writer reads an
// entity, which the tree sync (tools/TreeSync.h) compares by. Internal to the
// tools that read and write the format.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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

// ---- the attributes of an entity as the file holds them

// The attributes an entity of type t writes as an element of collection (or
// as a root, collection null), in the order it writes them: the arguments
// its collection makes it from first (the first `arguments` rows), so that a
// reader can make it before it reads the rest, then the others. Worked out
// once per type and collection: type objects live until the process ends.
//
// An attribute of a base type is read from the base type's generic object
// (baseGenericIf, `level` steps down the chain of bases, BaseViews), got once
// per entity: asked of the entity's own generic object, each such read would
// make that chain again.
struct WrittenAttribute {
    Zel::Ptr<Zel::ZelAttr const> attr;
    Zel::AttrKind kind;
    std::string quoted;  // the name as a JSON string
    std::size_t level;   // steps from the entity's type to the attribute's container
};
constexpr std::size_t kLevels = 8;  // bases read through their own generic objects
struct WrittenEntity {
    std::string type;  // a root's type as a JSON string; empty for an element
    bool named;        // the entity's name is written ("name")
    std::size_t arguments = 0;
    std::vector<WrittenAttribute> attributes;
};
WrittenEntity const& writtenEntity(ZelType const* t, Zel::ZelAttr const* collection);

// The generic objects of one entity as each of its bases sees it, made when
// first needed: at(level) is where a row of that level is read. *entity must
// outlive this object.
class BaseViews {
public:
    explicit BaseViews(GenericIf& entity) : entity_(entity) {}
    GenericIf& at(std::size_t level);

private:
    GenericIf& entity_;
    Zel::Ptr<GenericIf> bases_[kLevels + 1];
};

}  // namespace PcieInventory::inventory_json
