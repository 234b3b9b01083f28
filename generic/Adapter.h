// The adapters of the module's generic objects: T::GenericIf_::GenericIf_Adapter_
// for every entity type of the list of types (model/Types.def).
//
// Each is a typed observer of its entity (T::Notifiee) that its generic object
// makes, registers and holds (generic/AdapterBase.h). It overrides one callback
// per notified attribute of generic/AdapterAttributes.h and forwards it:
//   on<Attr>()      of a scalar or reference: the generic object's on<Attr>()
//   on<Attr>(key)   of a collection: the generic object's on<Attr>(key)
//   on<Attr>()      of a collection (the whole collection changed):
//                   onAttribute(id) on the generic object, at once
// A detached adapter (its generic object gone) forwards nothing.
//
// Threads: not thread-safe.
#pragma once

#include "generic/EntityGenericIf.h"

// The overrides of an adapter class body, from its type's notified list.
#define ZEL_ATTR_NONDESTRUCTING(name, Name, id)       \
    void on##Name() override {                        \
        forward([](GenericIf_& g) { g.on##Name(); }); \
    }
#define ZEL_ATTR_VALUE(name, Name, id, V) ZEL_ATTR_NONDESTRUCTING(name, Name, id)
#define ZEL_ATTR_COLLECTION(name, Name, id, Key)             \
    void on##Name(::Zel::NotifiedKey<Key> key) override {    \
        forward([&key](GenericIf_& g) { g.on##Name(key); }); \
    }                                                        \
    void on##Name() override {                               \
        forward([](GenericIf_& g) { g.onAttribute(id); });   \
    }
#include "runtime/AttrListBegin.h"

#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    class Class::GenericIf_::GenericIf_Adapter_ final                 \
        : public ::Inventory::zel::GenericAdapter<Class> {            \
    public:                                                           \
        using GenericAdapter::GenericAdapter;                         \
        INVENTORY_NOTIFIED(LIST)                                      \
    };
#include "model/Types.def"

#include "runtime/AttrListEnd.h"
