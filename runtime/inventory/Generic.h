// Generic objects of the base inventory model's entities.
//
// OVERVIEW
//   The type objects of Inventory::ComponentBase, Smbus::Device, Smbus::Bus,
//   GpioPin, PciComponent, PciDevice, PciBridge and StandalonePciBridge carry an
//   object codec (Zel::ObjectCodec), so that the runtime makes a generic object
//   of any of their instances:
//
//     Zel::Ptr<Zel::GenericIf> g = Zel::ZelType::genericIf(device.ptr(), false);
//     g->attributeOp({258, Zel::GenericIf::kSet}, nullptr,
//                    Zel::genericValue(Zel::String8("retimer")));   // descriptionIs
//     auto bus = g->attributeOp({387, Zel::GenericIf::kGet}, nullptr, nullptr);
//
//   The runtime's Zel::TableGenericIf<T> (runtime/GenericEntity.h) serves them
//   all. Each type's table has a row (runtime/GenericBinding.h) for each
//   attribute it declares itself (not those it inherits), expanded from its
//   attribute list (runtime/inventory/Attributes.h): identifier, name, the typed
//   accessor and, for scalars and entity references, the typed mutator, so a
//   change made here notifies and replicates like any other.
//
// ATTRIBUTE OPERATIONS (attributeOp), in this order:
//   1. A modifying code (128 to 255) on a const object: the const error, whatever
//      the attribute.
//   2. An identifier the type does not bind goes to the generic object of the
//      base type (baseGenericIf()), and at the top of the model to
//      Zel::GenericIfEntity::attributeOp, which serves name (128) and parent
//      (129). An object without an instance (see below) serves nothing.
//   3. An index: the misplaced-index error (none of these attributes is a
//      collection).
//   4. By the row's kind: get of anything; set of a scalar (the value is read
//      as the attribute's value type, absent: the type error naming the
//      attribute) or of an entity reference (absent: the reference is cleared;
//      otherwise a generic object of the referenced type). Anything else: the
//      op-not-supported error naming the attribute.
//   Results are generic values (Zel::genericValue) and, for references, the
//   referenced entity's own generic object (Zel::ZelType::genericIf), or null.
//   attributeId(name) is the runtime's lookup on the type's attribute scope,
//   which holds the inherited names too.
//
// INVARIANTS
//   1. type() is the type object whose codec made the object. The Smbus::Device
//      codec makes an object over any Smbus::Device, a PCIe switch included, and
//      that object reports Smbus::Device and serves Smbus::Device's view of it.
//   2. The object holds its entity counted: the entity lives at least as long as
//      the object. The entity is null when the codec was given an object of
//      another class (or null); such an object answers voidPtrIs with null and
//      every attribute operation with the op-not-supported error.
//   3. voidPtrIs(t) accepts the object's type and its ancestors up to
//      Zel::PtrInterface and gives a pointer to the entity as t's class; any
//      other type is the type error with the object's short type name.
//
// Generic objects of the base model are not observers of their entity: they
// relay no notification.
//
// Threads: not thread-safe, like the entities they wrap.
#pragma once

#include "runtime/GenericEntity.h"
#include "runtime/Type.h"

namespace Inventory {

class ComponentBase;
class GpioPin;
class PciBridge;
class PciComponent;
class PciDevice;
class StandalonePciBridge;
namespace Smbus {
class Bus;
class Device;
}  // namespace Smbus

// The generic object of each entity class T of the base model.
template <class T>
using EntityGenericIf = Zel::TableGenericIf<T>;

// The object codec of T's type object (the base model's types attach theirs when
// they are described). Defined for the entity classes of the list of types
// (runtime/inventory/Types.def).
template <class T>
Zel::ObjectCodec const* genericObjectCodec();

}  // namespace Inventory

#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST) \
    extern template Zel::ObjectCodec const* Inventory::genericObjectCodec<Class>();
#include "runtime/inventory/Types.def"
