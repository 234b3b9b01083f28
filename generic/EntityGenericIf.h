// The generic objects of the module's entities: T::GenericIf_ for
// Inventory::PcieSwitch, NonTransparentDevice, PcieSwitchDir and
// StandalonePciBridgeDir.
//
// OVERVIEW
//   A generic object wraps one entity and a const flag and serves the entity's
//   attributes by identifier, with generic arguments and results (see
//   runtime/Generic.h). Clients get one from a type object:
//
//     Zel::Ptr<Zel::GenericIf> g = Zel::ZelType::genericIf(sw.ptr(), false);
//     g->attributeOp({PcieSwitch::kManagedAttr, Zel::GenericIf::kSet}, nullptr,
//     Zel::genericValue(true)); auto pins = g->attributeOp({PcieSwitch::kPinAttr,
//     Zel::GenericIf::kCount}, nullptr, nullptr);
//
//     Zel::Ptr<Zel::GenericIf::List_> args = new Zel::GenericIf::List_;
//     args->itemEnq(Zel::genericValue(Zel::Name("ntb0")));
//     args->itemEnq(Zel::genericValue(std::uint8_t{1}));
//     args->itemEnq(Zel::genericValue(std::uint8_t{2}));
//     auto device = g->attributeOp({PcieSwitch::kNonTransparentDeviceAttr, Zel::GenericIf::kSet},
//     nullptr, args);
//
//   Writes go through the typed mutators, so they notify and replicate like any
//   other change. The runtime's class template, Zel::TableGenericIf<T>
//   (runtime/GenericEntity.h), does the work for the four types from the table
//   of attribute bindings of each (runtime/GenericBinding.h, generic/Binding.h),
//   which EntityGenericIf.cpp expands from the attribute lists.
//
// ATTRIBUTE OPERATIONS (attributeOp), in this order:
//   1. A modifying code (128 to 255) on a const object: the const error,
//      whatever the attribute.
//   2. An identifier that is not the type's own (those of its attribute list,
//      model/Attributes.h), and every identifier of an
//      object without an entity: the switch passes the call to the generic
//      object of its base type (baseGenericIf()); the others, and the switch
//      when that has none, to Zel::GenericIfEntity::attributeOp.
//   3. The type's own attribute, by kind (generic/Binding.h).
//
// ATTRIBUTE ITERATORS
//   attributeIteratorConst(id) and attributeIteratorKeyConst(id, key) of a
//   collection return a handle {this, id, typed iterator}; the handle owns its
//   heap-allocated typed iterator until attributeIterator_iterDel(handle), which
//   deletes it and clears the handle. Every handle operation dispatches on the
//   handle's attribute; identifiers that are not collections of the type go
//   where step 2 above sends them.
//     - A key iterator at an absent key stands at the end, with no collection.
//     - The typed iterator holds its current element counted, so the element
//       may be removed during a walk: the next iterInc re-seeks to the element
//       that followed it (the collection's version changed).
//     - iterKey results are always const; iterObj results carry this object's
//       const flag.
//     - iterKeyInc is iterKey and iterInc in one call: the key of the element
//       the handle stood on, the handle moved past it; null at the end.
//     - Reading or advancing a handle whose nonNull is false, and using a handle
//       after iterDel, give null and do nothing.
//   Handle operations must be asked of a generic object of the same type as the
//   one that made the handle; another type's object answers the type error.
//
// OTHER OPERATIONS
//   voidPtrIs(t): the entity as t's class for the type and its ancestors (the
//   switch: Smbus::Device, ComponentBase, Zel::Entity, Zel::PtrInterface; the
//   others: Zel::Entity, Zel::PtrInterface); null for an object without an
//   entity; any other type is the type error with the short type name.
//   attributeId(name): the type's attribute scope; names it lacks are asked of
//   the base type's generic object (the switch) or of the runtime.
//   clone(): a new object over the same entity with the same const flag.
//   strRep(): the runtime's reference text of the entity.
//
// NOTIFICATION
//   Every change of the entity reaches the object's client as onAttribute(id)
//   or onAttribute(id, key), at once or when a deferral scope closes, through
//   the object's adapter (generic/AdapterBase.h). The object has one callback
//   per notified attribute, named as the typed observer's (onManaged(),
//   onPin(key), ...; generic/AdapterAttributes.h), which its adapter calls.
//
// INVARIANTS
//   1. The entity is the object's notifier in the runtime's notifiee base, held
//      counted; the object itself is never on the entity's observer list, its
//      adapter is.
//   2. The entity is of class T, or null (made from an object of another class).
//
// Threads: not thread-safe, like the entities they wrap.
#pragma once

#include "generic/AdapterBase.h"
#include "model/NonTransparentDevice.h"
#include "model/PcieSwitch.h"
#include "model/PcieSwitchDir.h"
#include "model/StandalonePciBridgeDir.h"
#include "model/Types.h"
#include "runtime/Generic.h"

// One generic object class per entity type of the list of types
// (model/Types.def), with a callback per notified attribute; a directory's has
// its list constructor from zel::AdaptedGenericIf.
#include "generic/NotifiedCallbacks.h"
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory)            \
    class Class::GenericIf_ : public ::Inventory::zel::AdaptedGenericIf<Class> { \
    public:                                                                      \
        class GenericIf_Adapter_;                                                \
        using AdaptedGenericIf::AdaptedGenericIf;                                \
        INVENTORY_NOTIFIED(LIST)                                                 \
    };
#include "model/Types.def"
#include "runtime/AttrListEnd.h"

#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    extern template class Zel::TableGenericIf<Class>;                 \
    extern template class Inventory::zel::AdaptedGenericIf<Class>;    \
    extern template class Inventory::zel::GenericAdapter<Class>;
#include "model/Types.def"
