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
#define ZEL_INTROSPECTION_(bit) ::Zel::ZelAttr::ZelAttrIntrospectionFlags::bit
#define ZEL_ATTR_NONDESTRUCTING(name, Name, id) ZEL_ROW_(name, id, bool, isNondestructing, 0)
#define ZEL_ATTR_ATTRLOG_INTERFACE(name, Name, id) \
    ZEL_ROW_(name, id, bool, hasAttrLogInterface, ZEL_INTROSPECTION_(kAttrLogInterface))
#define ZEL_ATTR_KEY(name, Name, id, Key) ZEL_ROW_(name, id, Key, fwkKey, 0)
#define ZEL_ATTR_CTOR_ARG(name, Name, id, V) \
    ZEL_ROW_(name, id, V, constructorArgument, ZEL_INTROSPECTION_(kClientVisible))
#define ZEL_ATTR_SCALAR(name, Name, id, V) \
    ZEL_ROW_(name, id, V, scalar, ZEL_INTROSPECTION_(kClientVisible))
#define ZEL_ATTR_STRING(name, Name, id) \
    ZEL_ROW_(name, id, ::Zel::String8, scalar, ZEL_INTROSPECTION_(kClientVisible))
#define ZEL_ATTR_REFERENCE(name, Name, id, Target) \
    ZEL_ROW_(name, id, Target, entityReference, ZEL_INTROSPECTION_(kClientVisible))
// A keyed collection: visible and a collection; a default collection is also
// the default.
#define ZEL_COLLECTION_INTROSPECTION_(traits)                               \
    (ZEL_INTROSPECTION_(kClientVisible) | ZEL_INTROSPECTION_(kCollection) | \
     (((traits) & ::Zel::AttrListTraits::defaultCollection)                 \
          ? ZEL_INTROSPECTION_(kDefaultCollection)                          \
          : 0))
#define ZEL_ATTR_CHILDREN(name, Name, id, Child, Key, keyMember, indexText, traits)             \
    ZEL_ROW_(name, id, Child, instantiatingCollection, ZEL_COLLECTION_INTROSPECTION_(traits), , \
             &::Zel::TypeOf<Key>::get, #keyMember,                                              \
             ((traits) & ::Zel::AttrListTraits::namedFromKey) != 0,                             \
             ((traits) & ::Zel::AttrListTraits::defaultCollection) != 0)
#define ZEL_ATTR_VALUES(name, Name, id, V, Key, keyMember, indexText)          \
    ZEL_ROW_(name, id, V, valueCollection, ZEL_COLLECTION_INTROSPECTION_(0), , \
             &::Zel::TypeOf<Key>::get, #keyMember)
// A value map is a plain attribute with a key type.
#define ZEL_ATTR_VALUE_MAP(name, Name, id, V, Key, indexText)                    \
    ZEL_ROW_(name, id, V, valueCollection, ZEL_INTROSPECTION_(kClientVisible), , \
             &::Zel::TypeOf<Key>::get)

#include "runtime/AttrListBegin.h"
