// Begins an expansion of attribute lists (runtime/AttrList.h) into the rows of
// a generic table (Zel::GenericTable<T>, runtime/GenericEntity.h) for the kinds
// the runtime serves: a constructor argument is read-only
// (scalar<&T::name>), a scalar, string or reference is read and written through
// its typed members (scalar<&T::name, &T::nameIs>). A layer with collections
// defines ZEL_ATTR_COLLECTION (or its three kinds) before including this.
// Inside a table `Object` is T (Zel::GenericTableOf):
//
//   static constexpr Row rows[] = {
//   #include "runtime/GenericRows.h"
//       INVENTORY_SMBUS_DEVICE_ATTRS
//   #include "runtime/AttrListEnd.h"
//   };
//
// No include guard: included once per expansion.

#define ZEL_ATTR_CTOR_ARG(name, Name, id, V) {id, #name, ::Zel::scalar<&Object::name>},
#define ZEL_ATTR_VALUE(name, Name, id, V) \
    {id, #name, ::Zel::scalar<&Object::name, &Object::name##Is>},

// The table of T from its list, its bases from its row in the list of types:
#define ZEL_GENERIC_TABLE(T, LIST)                             \
    template <>                                                \
    struct Zel::GenericTable<T> : Zel::GenericTableOn<T> {     \
        static constexpr Row rowArray[] = {LIST Row{}};        \
        static constexpr auto rows = Zel::listArray(rowArray); \
    };

#include "runtime/AttrListBegin.h"
