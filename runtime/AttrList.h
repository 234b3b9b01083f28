// Attribute lists: each type's attributes written once, expanded by every layer.
//
// OVERVIEW
//   Each entity and value type writes its attributes once, in declaration
//   order, as one list: an object-like macro whose rows are calls of the kind
//   macros below (runtime/inventory/Attributes.h for the base model,
//   model/Attributes.h for the module). A layer turns a list into its own rows
//   of data by defining the kinds it cares about, including
//   runtime/AttrListBegin.h, using the list, and including runtime/AttrListEnd.h:
//
//     #define ZEL_ATTR(name, Name, id) {id, #name},
//     #include "runtime/AttrListBegin.h"
//         INVENTORY_PCIE_SWITCH_ATTRS
//     #include "runtime/AttrListEnd.h"
//
//   Every kind the layer leaves undefined falls back to a more general one,
//   and in the end to ZEL_ATTR(name, Name, id), which expands to nothing unless
//   the layer defines it. So a layer defines only what it needs: ZEL_ATTR for
//   "every attribute", ZEL_ATTR_VALUE for "every notified value", and so on.
//
//   A type's list holds only what the type declares itself; a list of the
//   type with its inherited attributes is the base's list followed by its own
//   (INVENTORY_PCIE_SWITCH_ALL_ATTRS, ...). Literal identifiers stand in the
//   lists only: every other place takes them from an expansion (T::kNameAttr).
//
// THE KINDS (name: the accessor; Name: the same capitalised, as in onName() and
// kNameAttr; id: the attribute identifier)
//
//   ZEL_ATTR_NONDESTRUCTING(name, Name, id)
//       isNondestructing, the runtime's flag, registered again by every type
//       built directly on Zel::Entity. Notified (onIsNondestructing); set through
//       the entity's virtual isNondestructingIs.
//   ZEL_ATTR_ATTRLOG_INTERFACE(name, Name, id)
//       zelHasAttrLogInterface, registered by every type of the module.
//   ZEL_ATTR_KEY(name, Name, id, Key)
//       fwkKey: the key under which the parent's collection keeps the entity.
//       These three fall back to ZEL_ATTR_INTERNAL(name, Name, id).
//   ZEL_ATTR_CTOR_ARG(name, Name, id, Value)
//       a constructor argument: fixed for the entity's life, never notified; the
//       type's constructor takes these in list order (after the name, for an
//       entity, and after those of its base types).
//   ZEL_ATTR_SCALAR(name, Name, id, Value)
//       a value with accessor name(), mutator nameIs(v) and callback onName().
//   ZEL_ATTR_STRING(name, Name, id)
//       a scalar of Zel::String8 (replicated in pieces).
//   ZEL_ATTR_REFERENCE(name, Name, id, Target)
//       a plain reference to an entity: Zel::Ptr<Target> name(), nameIs(p).
//       These three fall back to ZEL_ATTR_VALUE(name, Name, id, Value), Value
//       being Zel::String8 for a string and Zel::Ptr<Target> for a reference.
//   ZEL_ATTR_CHILDREN(name, Name, id, Child, Key, keyMember, indexText, traits)
//       an instantiating collection of child entities: name(key), nameIs(args),
//       nameDel(key), nameMap(), onName(key); keyMember is the child's key
//       attribute; indexText names a missing index in the generic interface;
//       traits are Zel::AttrListTraits bits (0 for none).
//   ZEL_ATTR_VALUES(name, Name, id, Value, Key, keyMember, indexText)
//       a collection of values keyed by their own member keyMember:
//       nameIs(value), nameDel(key).
//   ZEL_ATTR_VALUE_MAP(name, Name, id, Value, Key, indexText)
//       values under a separate key: nameIs(key, value), nameDel(key).
//       These three fall back to ZEL_ATTR_COLLECTION(name, Name, id, Key).
//

#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <utility>

#include "runtime/Ptr.h"
#include "runtime/String.h"

namespace Zel {

class Entity;

// How observers take the key of a collection change: names by const
// reference, the rest by value.
template <class K>
using NotifiedKey = std::conditional_t<std::is_same_v<K, Name>, Name const&, K>;

// Properties of an instantiating collection that its list row carries.
struct AttrListTraits {
    // The elements' entity names are the text form of their keys.
    static constexpr unsigned namedFromKey = 1;
    // The collection a generic client lists by default.
    static constexpr unsigned defaultCollection = 2;
};

// The rows of an attribute-list expansion written as `{LIST Row{}}`: every row
// ends with a comma, so the one empty row at the end makes an empty list an
// array too; the span leaves it out.
template <class Row, std::size_t N>
constexpr std::span<Row const> listRows(Row const (&rows)[N]) noexcept {
    return std::span<Row const>(rows, N - 1);
}
// The same rows as an array of their own, for tables whose rows the compiler
// reads as constants (a row's members are called directly).
template <class Row, std::size_t N>
constexpr std::array<Row, N - 1> listArray(Row const (&rows)[N]) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Row, N - 1>{rows[I]...};
    }
    (std::make_index_sequence<N - 1>{});
}

// ---- the identifier blocks
//
// The class an entity class derives from, as the row of its type in its
// layer's list of types says (runtime/inventory/Types.def, model/Types.def);
// specialised by an expansion of that list. A class at depth d below
// Zel::PtrInterface (Zel::Entity at 1) owns the attribute identifiers
// 128 * d to 128 * d + 127; a value type owns the block of depth 0.
template <class T>
struct DirectBase;
template <>
struct DirectBase<Entity> {
    using type = PtrInterface;
};

template <class T>
constexpr unsigned classDepth = 1 + classDepth<typename DirectBase<T>::type>;
template <>
inline constexpr unsigned classDepth<PtrInterface> = 0;

// Whether a type's own attribute identifiers (those of its list that are not
// the runtime's internal ones, in list order) are distinct, ascending, and
// inside the block of depth.
constexpr bool attrIdsInBlock(std::initializer_list<AttributeId> ids, unsigned depth) noexcept {
    AttributeId const first = static_cast<AttributeId>(128 * depth);
    AttributeId previous = first - 1;
    for (AttributeId const id : ids) {
        if (id <= previous || id > first + 127)
            return false;
        previous = id;
    }
    return true;
}

}  // namespace Zel
