// Begins an expansion of attribute lists (runtime/AttrList.h) into the callbacks
// of a typed observer class (T::NotifieeConst), in list order:
//
//   onName()                     a notified value (isNondestructing, scalar,
//                                string, reference)
//   onName(key)                  one key of a collection changed
//   onNamezelImmediate()         the collection is about to change at once
//   onName()                     the collection changed as a whole
//   zelNamePendingKey, zelNamePendingCount
//                                a deferred keyed change, kept for the generic
//                                adapters (the key's type; an 8-bit count)
//
// Constructor arguments and the other internal attributes have none. No include
// guard: included once per expansion.

#define ZEL_ATTR_NONDESTRUCTING(name, Name, id) \
    virtual void on##Name() {}
#define ZEL_ATTR_VALUE(name, Name, id, V) \
    virtual void on##Name() {}
#define ZEL_ATTR_COLLECTION(name, Name, id, Key)         \
    virtual void on##Name(::Zel::NotifiedKey<Key> key) { \
        (void)key;                                       \
    }                                                    \
    virtual void on##Name##zelImmediate() {}             \
    virtual void on##Name() {}                           \
    Key zel##Name##PendingKey{};                         \
    std::uint8_t zel##Name##PendingCount = 0;

#include "runtime/AttrListBegin.h"
