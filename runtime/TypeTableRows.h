// Begins an expansion of attribute lists (runtime/AttrList.h) into type-table
// rows (Zel::TypeTable::Attr, runtime/TypeTable.h): the registry's view of each
// kind, with its flag words and introspection flags.
//
//   constexpr Zel::TypeTable::Attr kSwitchAttrs[] = {
//   #include "runtime/TypeTableRows.h"
//       INVENTORY_PCIE_SWITCH_ATTRS
//   #include "runtime/AttrListEnd.h"
//   };
//
// Value and key types are Zel::TypeOf<T>::get (runtime/Builtin.h) of the C++
// types the list names. No include guard: included once per expansion.

#define ZEL_ROW_(name, id, V, flags, introspection, ...) \
    {#name, id, &::Zel::TypeOf<V>::get, ::Zel::AttrFlagSet::flags, introspection __VA_ARGS__},
#define ZEL_ATTR_NONDESTRUCTING(name, Name, id) ZEL_ROW_(name, id, bool, isNondestructing, 0)
#define ZEL_ATTR_ATTRLOG_INTERFACE(name, Name, id) ZEL_ROW_(name, id, bool, hasAttrLogInterface, 8)
#define ZEL_ATTR_KEY(name, Name, id, Key) ZEL_ROW_(name, id, Key, fwkKey, 0)
#define ZEL_ATTR_CTOR_ARG(name, Name, id, V) ZEL_ROW_(name, id, V, constructorArgument, 2)
#define ZEL_ATTR_SCALAR(name, Name, id, V) ZEL_ROW_(name, id, V, scalar, 2)
#define ZEL_ATTR_STRING(name, Name, id) ZEL_ROW_(name, id, ::Zel::String8, scalar, 2)
#define ZEL_ATTR_REFERENCE(name, Name, id, Target) ZEL_ROW_(name, id, Target, entityReference, 2)
// Collections show 0x22; a default collection 0x23 (3, then 3 with 0x20 added).
#define ZEL_ATTR_CHILDREN(name, Name, id, Child, Key, keyMember, indexText, traits) \
    ZEL_ROW_(name, id, Child, instantiatingCollection,                              \
             ((traits) & ::Zel::AttrListTraits::defaultCollection) ? 0x23 : 0x22, , \
             &::Zel::TypeOf<Key>::get, #keyMember,                                  \
             ((traits) & ::Zel::AttrListTraits::namedFromKey) != 0,                 \
             ((traits) & ::Zel::AttrListTraits::defaultCollection) != 0)
#define ZEL_ATTR_VALUES(name, Name, id, V, Key, keyMember, indexText) \
    ZEL_ROW_(name, id, V, valueCollection, 0x22, , &::Zel::TypeOf<Key>::get, #keyMember)
// A value map is a plain attribute with a key type.
#define ZEL_ATTR_VALUE_MAP(name, Name, id, V, Key, indexText) \
    ZEL_ROW_(name, id, V, valueCollection, 2, , &::Zel::TypeOf<Key>::get)

#include "runtime/AttrListBegin.h"
