// Ends the expansion of an attribute list begun with runtime/AttrListBegin.h:
// every kind macro is undefined again. No include guard: included once per
// expansion.
#undef ZEL_ATTR
#undef ZEL_ATTR_INTERNAL
#undef ZEL_ATTR_NONDESTRUCTING
#undef ZEL_ATTR_ATTRLOG_INTERFACE
#undef ZEL_ATTR_KEY
#undef ZEL_ATTR_CTOR_ARG
#undef ZEL_ATTR_VALUE
#undef ZEL_ATTR_SCALAR
#undef ZEL_ATTR_STRING
#undef ZEL_ATTR_REFERENCE
#undef ZEL_ATTR_COLLECTION
#undef ZEL_ATTR_CHILDREN
#undef ZEL_ATTR_VALUES
#undef ZEL_ATTR_VALUE_MAP
#undef ZEL_ROW_
#undef ZEL_INTROSPECTION_
#undef ZEL_COLLECTION_INTROSPECTION_
#undef ZEL_ATTR_COLLECTION_ROW_
#undef ZEL_AGENT_TABLE
#undef ZEL_AGENT_CTOR_ARGS
#undef ZEL_GENERIC_TABLE
#undef ZEL_AGENT_CLASS
#undef ZEL_AGENT_ADAPTER_CLASS
