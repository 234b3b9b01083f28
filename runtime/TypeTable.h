// Describing a type object from tables: the steps that the runtime's own types
// and those of the base inventory model repeat for every type, written once.
//
//   constexpr Zel::TypeTable::Attr kWidgetAttrs[] = {
//       {"colour", 258, &Zel::Builtin<unsigned>::_fwkType, Zel::AttrFlagSet::scalar, 2}};
//   constexpr Zel::TypeTable::Row kRows[] = {
//       {"Widget", "Shop::Widget", nullptr, &Zel::Entity::_fwkType, sizeof(Widget),
//        Zel::TypeTable::Kind::entity, kWidgetArgs, kWidgetAttrs}};
//   Zel::ZelType* slots[1] = {};
//   Zel::TypeTable::typesIs(kRows, slots);
//
// typesIs creates the type objects of all rows first, in row order (a row's base
// and enclosing type must come from an earlier row or from elsewhere), then
// describes them in row order: size, kind flag, constructor arguments, the
// counterparts of the base's attributes, then the row's own attributes. A type's
// value types and base may thus be any type of the same table, itself included.
//
// Threads: as Type.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/Type.h"

namespace Zel::TypeTable {

using TypeFn = ZelType const* (*)();

struct Arg {
    char const* name;
    char const* typeName;
};

struct Attr {
    char const* name;
    AttributeId id;
    TypeFn valueType;
    ZelAttr::AttrFlags flags;
    std::uint8_t introspection;
};

// object: neither flag (Zel::PtrInterface); value: value-type flag; entity: entity flag.
enum class Kind : std::uint8_t { object, value, entity };

struct Row {
    char const* name;
    char const* fullName;
    TypeFn enclosing;  // null: not nested in a type
    TypeFn base;       // null: no base
    std::size_t size;
    Kind kind;
    std::span<Arg const> args;
    std::span<Attr const> attrs;
};

// Takes over a freshly allocated type object for the rest of the process: enters
// it into the tree of type names under fullName and into its base's list of
// derived types, then marks it nondestructing. On an error the object is
// destroyed and the error propagates.
ZelType* keptTypeObject(ZelType* fresh, char const* fullName);

// Creates the type objects of all rows into slots, then describes them (see
// above). slots must have one entry per row. Called once per table: the caller
// guards it.
void typesIs(std::span<Row const> rows, std::span<ZelType*> slots);

}  // namespace Zel::TypeTable
