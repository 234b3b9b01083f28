// Type objects of the runtime itself: the built-in values, Zel::Name,
// Zel::PtrInterface and Zel::Entity.
#include "runtime/Builtin.h"

#include "runtime/Entity.h"
#include "runtime/Exception.h"
#include "runtime/GenericValue.h"
#include "runtime/TypeTable.h"

namespace Zel {

namespace {

template <class T>
struct BuiltinName;
template <>
struct BuiltinName<unsigned char> {
    static constexpr char const* shortName = "U8";
    static constexpr char const* fullName = "U8";
};
template <>
struct BuiltinName<unsigned short> {
    static constexpr char const* shortName = "U16";
    static constexpr char const* fullName = "U16";
};
template <>
struct BuiltinName<unsigned int> {
    static constexpr char const* shortName = "U32";
    static constexpr char const* fullName = "U32";
};
template <>
struct BuiltinName<bool> {
    static constexpr char const* shortName = "bool";
    static constexpr char const* fullName = "bool";
};
template <>
struct BuiltinName<String8> {
    static constexpr char const* shortName = "String";
    static constexpr char const* fullName = "Zel::String";
};
template <>
struct BuiltinName<Name> {
    static constexpr char const* shortName = "Name";
    static constexpr char const* fullName = "Zel::Name";
};

}  // namespace

template <class T>
Builtin<T>::Builtin()
    : ZelType(BuiltinName<T>::shortName, nullptr, nullptr,
              ZelTypeFlags(ZelTypeFlags::kValueType, 0)) {
    sizeIs(sizeof(T));
    valueCodecIs(Zel::valueCodec<T>());
}

template <class T>
ZelType const* Builtin<T>::_fwkType() {
    static ZelType* const type = TypeTable::keptTypeObject(new Builtin, BuiltinName<T>::fullName);
    return type;
}

template class Builtin<unsigned char>;
template class Builtin<unsigned short>;
template class Builtin<unsigned int>;
template class Builtin<bool>;
template class Builtin<String8>;
template class Builtin<Name>;

ZelType const* Name::_fwkType() {
    return Builtin<Name>::_fwkType();
}

// ---- Zel::PtrInterface and Zel::Entity
//
// Identifiers: Zel::PtrInterface owns 0 to 127, Zel::Entity 128 to 255. fwkKey
// (0), the key under which a parent's collection keeps an entity, is an entity
// attribute; zeroReferences (5) is a notification without a value and has no
// attribute.

namespace {

using TypeTable::Attr;
using TypeTable::Kind;
using TypeTable::Row;

constexpr std::uint8_t kVisible = ZelAttr::ZelAttrIntrospectionFlags::kClientVisible;

constexpr Attr kPtrInterfaceAttrs[] = {
    {"isNondestructing", Entity::kIsNondestructingAttr, &Builtin<bool>::_fwkType,
     AttrFlagSet::isNondestructing, 0},
};

constexpr Attr kEntityAttrs[] = {
    {"name", Entity::kNameAttr, &Builtin<Name>::_fwkType, AttrFlagSet::constructorArgument,
     kVisible},
    {"parent", Entity::kParentAttr, &Entity::_fwkType, AttrFlagSet::entityReference, kVisible},
    {"zelNboAttrLogSaForMsgChannel", Entity::kNboAttrLogSaForMsgChannelAttr,
     &PtrInterface::_fwkType, AttrFlagSet::attrLogSa, 0},
    {"zelHasAttrLogInterface", Entity::kHasAttrLogInterfaceAttr, &Builtin<bool>::_fwkType,
     AttrFlagSet::hasAttrLogInterface, ZelAttr::ZelAttrIntrospectionFlags::kAttrLogInterface},
    {"fwkKey", Entity::kFwkKeyAttr, &Builtin<Name>::_fwkType, AttrFlagSet::fwkKey, 0},
};

constexpr Row kRuntimeTypes[] = {
    {"PtrInterface", "Zel::PtrInterface", nullptr, nullptr, sizeof(PtrInterface), Kind::object,
     kPtrInterfaceAttrs},
    {"Entity", "Zel::Entity", nullptr, &PtrInterface::_fwkType, sizeof(Entity), Kind::entity,
     kEntityAttrs},
};

enum RuntimeSlot { kPtrInterfaceSlot, kEntitySlot, kRuntimeSlotCount };

// Plain statics, never destroyed; filled on the first request (see Type.h on
// threads). The flag is set before the table runs, so that the requests the
// table makes of its own types find their slots instead of starting it again.
ZelType* gRuntimeSlot[kRuntimeSlotCount] = {};
bool gRuntimeTypesBegun = false;

ZelType const* runtimeType(RuntimeSlot slot) {
    if (!gRuntimeTypesBegun) {
        gRuntimeTypesBegun = true;
        TypeTable::typesIs(kRuntimeTypes, gRuntimeSlot);
    }
    if (!gRuntimeSlot[slot])
        throwInternalException("the runtime's type objects failed to register");
    return gRuntimeSlot[slot];
}

}  // namespace

ZelType const* PtrInterface::_fwkType() {
    return runtimeType(kPtrInterfaceSlot);
}

ZelType const* Entity::_fwkType() {
    return runtimeType(kEntitySlot);
}

ZelType const* Entity::fwkType() const {
    return _fwkType();
}

}  // namespace Zel
