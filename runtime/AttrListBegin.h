// Begins the expansion of an attribute list (runtime/AttrList.h): every kind
// macro the including layer left undefined falls back to a more general one, in
// the end to ZEL_ATTR, which expands to nothing unless the layer defines it.
// No include guard: included once per expansion, closed by runtime/AttrListEnd.h.

#ifndef ZEL_ATTR
#define ZEL_ATTR(name, Name, id)
#endif

#ifndef ZEL_ATTR_INTERNAL
#define ZEL_ATTR_INTERNAL(name, Name, id) ZEL_ATTR(name, Name, id)
#endif
#ifndef ZEL_ATTR_NONDESTRUCTING
#define ZEL_ATTR_NONDESTRUCTING(name, Name, id) ZEL_ATTR_INTERNAL(name, Name, id)
#endif
#ifndef ZEL_ATTR_ATTRLOG_INTERFACE
#define ZEL_ATTR_ATTRLOG_INTERFACE(name, Name, id) ZEL_ATTR_INTERNAL(name, Name, id)
#endif
#ifndef ZEL_ATTR_KEY
#define ZEL_ATTR_KEY(name, Name, id, Key) ZEL_ATTR_INTERNAL(name, Name, id)
#endif

#ifndef ZEL_ATTR_CTOR_ARG
#define ZEL_ATTR_CTOR_ARG(name, Name, id, Value) ZEL_ATTR(name, Name, id)
#endif

#ifndef ZEL_ATTR_VALUE
#define ZEL_ATTR_VALUE(name, Name, id, Value) ZEL_ATTR(name, Name, id)
#endif
#ifndef ZEL_ATTR_SCALAR
#define ZEL_ATTR_SCALAR(name, Name, id, Value) ZEL_ATTR_VALUE(name, Name, id, Value)
#endif
#ifndef ZEL_ATTR_STRING
#define ZEL_ATTR_STRING(name, Name, id) ZEL_ATTR_VALUE(name, Name, id, ::Zel::String8)
#endif
#ifndef ZEL_ATTR_REFERENCE
#define ZEL_ATTR_REFERENCE(name, Name, id, Target) \
    ZEL_ATTR_VALUE(name, Name, id, ::Zel::Ptr<Target>)
#endif

#ifndef ZEL_ATTR_COLLECTION
#define ZEL_ATTR_COLLECTION(name, Name, id, Key) ZEL_ATTR(name, Name, id)
#endif
#ifndef ZEL_ATTR_CHILDREN
#define ZEL_ATTR_CHILDREN(name, Name, id, Child, Key, keyMember, indexText, traits) \
    ZEL_ATTR_COLLECTION(name, Name, id, Key)
#endif
#ifndef ZEL_ATTR_VALUES
#define ZEL_ATTR_VALUES(name, Name, id, Value, Key, keyMember, indexText) \
    ZEL_ATTR_COLLECTION(name, Name, id, Key)
#endif
#ifndef ZEL_ATTR_VALUE_MAP
#define ZEL_ATTR_VALUE_MAP(name, Name, id, Value, Key, indexText) \
    ZEL_ATTR_COLLECTION(name, Name, id, Key)
#endif
