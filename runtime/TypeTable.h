// Describing type objects from tables: the steps every type of the runtime, of
// the base inventory model and of a module goes through, written once.
//
//   constexpr Zel::TypeTable::Attr kWidgetAttrs[] = {
//       {"colour", 258, &Zel::Builtin<unsigned>::_fwkType, Zel::AttrFlagSet::scalar, 2}};
//   constexpr Zel::TypeTable::Row kRows[] = {
//       {"Widget", "Shop::Widget", nullptr, &Zel::Entity::_fwkType, sizeof(Widget),
//        Zel::TypeTable::Kind::entity, kWidgetAttrs}};
//   Zel::ZelType* slots[1] = {};
//   Zel::TypeTable::typesIs(kRows, slots);
//
// Attribute rows are usually not written by hand: a layer expands its attribute
// lists into them with runtime/TypeTableRows.h.
//
// DESCRIBING ONE TYPE, describe(type, row, reactor), in this order:
//   1. with a reactor: handleType(type, its base);
//   2. size; the value-type flag (when clear) or the entity flag; the
//      generic-interface flag when the row asks for it;
//   3. the constructor arguments as name / type-name pairs: the base type's,
//      then the row's constructor-argument attributes in row order, each typed
//      by the full name of its value type (so a type's list is what its
//      constructor takes: "name" from Zel::Entity, then what each class adds);
//   4. the counterparts of the base type's attributes, in the base's order
//      (with a reactor: handleAttr and handleAttrContextExit for each);
//   5. the row's own attributes in order. A plain attribute (a value map among
//      them, with its key type) is made through the reactor's
//      defNoninstantiatingAttr when there is one, else directly on the type's
//      scope. A collection with a key member (a value collection or an
//      instantiating one) is defined through the type's scope: the scope's
//      entry of that name is deleted, the key member looked up, the attribute
//      made, its key type set; for an instantiating collection its element
//      constructor arguments are those of the element type (less the first,
//      "name", when elements are named from their key); then the key member
//      name, the named-from-key property, the introspection flags; it is
//      entered into the queue (with a reactor: handleAttr, handleAttrContextExit);
//   6. the default collection (the attribute whose row says so), looked up on
//      the type's scope;
//   7. with a reactor: handleScopeExit.
// A base and an element type must be described before the types that use
// them; an error of the runtime propagates.
//
// typesIs(rows, slots) creates the type objects of all rows first, in row order
// (a row's base and enclosing type must come from an earlier row or from
// elsewhere), then describes them in row order without a reactor. A type's
// value types and base may thus be any type of the same table, itself included.
//
// Threads: as Type.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/Type.h"

namespace Zel {
class IntrospectionReactor;
}

namespace Zel::TypeTable {

using TypeFn = ZelType const* (*)();

struct Attr {
    char const* name;
    AttributeId id;
    TypeFn valueType;
    ZelAttr::AttrFlags flags;
    std::uint8_t introspection;
    // Collections: the key type; and, for those defined through the type's
    // scope, the key member (null for a value map, which is a plain attribute).
    TypeFn keyType = nullptr;
    char const* keyMember = nullptr;
    // Instantiating collections whose elements take their name from the key.
    bool elementNameFromKey = false;
    // The collection a generic client lists by default (at most one per type).
    bool defaultCollection = false;
};

// object: neither flag (Zel::PtrInterface); value: value-type flag; entity: entity flag.
enum class Kind : std::uint8_t { object, value, entity };

struct Row {
    // Used by typesIs only, which creates the type object.
    char const* name;
    char const* fullName;
    TypeFn enclosing;  // null: not nested in a type
    // Used by both.
    TypeFn base;  // null: no base
    std::size_t size;
    Kind kind;
    std::span<Attr const> attrs;
    bool genericIf = false;  // sets the generic-interface flag
};

// Takes over a freshly allocated type object for the rest of the process: enters
// it into the tree of type names under fullName and into its base's list of
// derived types, then marks it nondestructing. On an error the object is
// destroyed and the error propagates.
ZelType* keptTypeObject(ZelType* fresh, char const* fullName);

// Describes type from row (see above); reactor may be null. type's base must be
// row's.
void describe(ZelType* type, Row const& row, IntrospectionReactor* reactor);

// Creates the type objects of all rows into slots, then describes them (see
// above). slots must have one entry per row. Called once per table: the caller
// guards it.
void typesIs(std::span<Row const> rows, std::span<ZelType*> slots);

}  // namespace Zel::TypeTable
