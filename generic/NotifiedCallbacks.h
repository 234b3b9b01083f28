// Begins an expansion of a notified list (generic/AdapterAttributes.h) into a
// generic object's callbacks, one per notified attribute, named as the typed
// observer's: on<Name>() for a value, on<Name>(key) for one key of a
// collection; each hands its identifier to zel::AdaptedGenericIf. No include guard: included once
// per expansion, closed by runtime/AttrListEnd.h.

#define ZEL_ATTR_NONDESTRUCTING(name, Name, id) \
    void on##Name() {                           \
        zelScalarChanged(id);                   \
    }
#define ZEL_ATTR_VALUE(name, Name, id, V) ZEL_ATTR_NONDESTRUCTING(name, Name, id)
#define ZEL_ATTR_COLLECTION(name, Name, id, Key)                                               \
    void on##Name(::Zel::NotifiedKey<Key> key) {                                               \
        zelKeyedChanged<&Notified::zel##Name##PendingKey, &Notified::zel##Name##PendingCount>( \
            id, key);                                                                          \
    }

#include "runtime/AttrListBegin.h"
