// The keyed-collection bindings behind the module's generic objects, on the
// runtime's rows (runtime/GenericBinding.h).
//
// OVERVIEW
//   A generic object answers attribute operations by identifier. What each
//   attribute is, and which typed members serve it, is data: one row per
//   attribute in a table of its class, expanded from the class's attribute
//   list (generic/EntityGenericIf.cpp). For the switch the rows read:
//
//     {kSlotIdAttr, "slotId", scalar<&PcieSwitch::slotId>},
//     {kManagedAttr, "managed", scalar<&PcieSwitch::managed, &PcieSwitch::managedIs>},
//     {kPinAttr, "pin", collection<&PcieSwitch::pinMap, &PcieSwitch::pinIs, &PcieSwitch::pinDel>,
//      "id", element arguments},
//
//   The kind of an attribute follows from the members its row names. The
//   runtime serves scalar<get> and scalar<get, set>; the module adds
//     collection<map, set, del>    a keyed collection: get, count, version,
//                                  contains, set, del. Which one set is:
//         a creating mutator (it returns an entity): an instantiating
//             collection; set takes an argument list, read in the order of the
//             mutator's parameters and named by the row's argument names
//         a mutator of a key and a value: a value map, keyed by the index
//         a mutator of one value: a value collection, keyed by a member
//
//   Every operation of a kind is written once; a row only says which members
//   serve the attribute. The same rows serve the attribute iterators: a
//   collection's kind carries the operations of its typed iterator
//   (GenericWalk), which the generic object's iterator handles own.
//
// ERRORS, in the order they are checked (after the const check, which the
// generic object makes first):
//   - a non-collection given an index, and set of a value collection or of an
//     instantiating collection given an index: the misplaced-index error;
//   - an operation code the kind does not serve: the op-not-supported error
//     (name, code, false);
//   - a missing index: the type error with the row's index text; a missing
//     value: the type error with the attribute's name (an entity reference is
//     cleared instead); an argument list that is not a list: the type error
//     "Zel::GenericIf::List_"; a missing list element: the type error with the
//     argument's name; a surplus element: the unknown-argument error with the
//     attribute's name.
//   No mutator runs before every argument has been read.
//
// Threads: not thread-safe, like the entities the rows reach.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "model/Collection.h"
#include "runtime/GenericBinding.h"
#include "runtime/HashMap.h"
#include "runtime/inventory/GenericValues.h"

namespace Inventory::zel {

using Zel::checkNoGenericIndex;
using Zel::ClassList;
using Zel::ClassOf;
using Zel::EntityHandle;
using Zel::genericArgumentList;
using Zel::GenericCall;
using Zel::GenericConstPtr;
using Zel::GenericKind;
using Zel::genericListArgs;
using Zel::GenericPtr;
using Zel::genericResult;
using Zel::GenericRow;
using Zel::genericRow;
using Zel::genericValueArg;
using Zel::GenericWalk;
using Zel::Member;
using Zel::scalar;
using Zel::throwGenericOpNotSupported;
using Zel::ValueOf;
using Zel::viewAs;

template <class Map>
struct MapTraits;
template <class E, class K, class V>
struct MapTraits<Zel::HashMap<E, K, V>> {
    using Element = E;
    using Key = K;
    using Value = V;
    static constexpr bool ofEntities = std::is_base_of_v<Zel::Entity, V>;
};

// What a collection's accessor (T::pinMap, ...) gives, and the signature of its
// deleting mutator by key: the removed entity, or the removed value.
template <auto MapOf>
struct CollectionOf : MapTraits<ValueOf<MapOf>> {
    using Owner = ClassOf<MapOf>;
    using Map = ValueOf<MapOf>;
    using K = typename MapTraits<Map>::Key;
    using V = typename MapTraits<Map>::Value;
    using KeyParam = std::conditional_t<std::is_same_v<K, Zel::Name>, Zel::Name const&, K>;
    using Removed = std::conditional_t<MapTraits<Map>::ofEntities, Zel::Ptr<V>, V>;
    using DelFn = Removed (Owner::*)(KeyParam);
};

// ---- collections

// The element of a collection as a generic object: the entity (for a record,
// the entity it holds) or null; the value, or V{} when absent.
template <class Map>
GenericPtr genericElement(typename MapTraits<Map>::Element* e, bool isConst) {
    using V = typename MapTraits<Map>::Value;
    if constexpr (MapTraits<Map>::ofEntities) {
        return genericResult(Zel::Ptr<V>(valueOf<V>(e)), isConst);
    } else {
        return genericResult(e ? V(e->value()) : V{}, isConst);
    }
}

template <auto MapOf>
class ZEL_GENERIC_ROW_FN Walker {
    using C = CollectionOf<MapOf>;
    using It = typename C::Map::IteratorConst;
    static It* cast(void const* it) noexcept { return static_cast<It*>(const_cast<void*>(it)); }

public:
    static void* first(typename C::Owner const& object) { return new It(&(object.*MapOf)()); }
    static void* at(typename C::Owner const& object, Zel::GenericIf const* key,
                    char const* indexText) {
        auto const k = Zel::genericArg<typename C::K>(key, indexText);
        It it(&(object.*MapOf)(), k);
        return it && it.key() == k ? new It(std::move(it)) : new It();
    }
    static GenericPtr element(void const* it, bool isConst) {
        return nonNull(it) ? genericElement<typename C::Map>(cast(it)->ptr(), isConst) : nullptr;
    }
    // Keys are always const. key, advance and keyInc, called on every step of
    // a walk, are flattened: the library would otherwise call out of line for
    // each counted reference they make or move.
    [[gnu::flatten]] static GenericConstPtr key(void const* it) {
        return nonNull(it) ? genericResult(typename C::K(cast(it)->key()), true) : nullptr;
    }
    [[gnu::flatten]] static void advance(void* it) {
        if (it)
            cast(it)->advance();
    }
    [[gnu::flatten]] static GenericConstPtr keyInc(void* it) {
        if (!nonNull(it))
            return nullptr;
        GenericConstPtr k = genericResult(typename C::K(cast(it)->key()), true);
        cast(it)->advance();
        return k;
    }
    static void* copy(void const* it) { return it ? new It(*cast(it)) : nullptr; }
    static bool nonNull(void const* it) { return it && cast(it)->nonNull(); }
    static void destroy(void* it) { delete cast(it); }
};

template <auto MapOf>
inline constexpr GenericWalk<typename CollectionOf<MapOf>::Owner> walkOf{
    &Walker<MapOf>::first, &Walker<MapOf>::at,      &Walker<MapOf>::element,
    &Walker<MapOf>::key,   &Walker<MapOf>::advance, &Walker<MapOf>::keyInc,
    &Walker<MapOf>::copy,  &Walker<MapOf>::nonNull, &Walker<MapOf>::destroy};

template <auto MapOf, auto Set>
ZEL_GENERIC_ROW_FN GenericPtr
collectionSet(typename CollectionOf<MapOf>::Owner& object,
              GenericRow<typename CollectionOf<MapOf>::Owner> const& row, GenericCall c,
              Zel::GenericIf const* index, Zel::GenericIf const* value) {
    using C = CollectionOf<MapOf>;
    using S = Member<decltype(Set)>;
    if constexpr (C::ofEntities) {
        checkNoGenericIndex(row.name, index);
        auto args = genericListArgs(std::type_identity<typename S::Args>{},
                                    genericArgumentList(value), row.args, row.name);
        auto created = std::apply(
            [&](auto const&... a) { return Zel::Ptr<typename C::V>((object.*Set)(a...)); }, args);
        return genericResult(created, c.isConst);
    } else if constexpr (S::arity == 2) {
        auto const key = Zel::genericArg<typename C::K>(index, row.indexText);
        (object.*Set)(key, genericValueArg<typename C::V>(value, row.name));
        return nullptr;
    } else {
        checkNoGenericIndex(row.name, index);
        (object.*Set)(genericValueArg<typename C::V>(value, row.name));
        return nullptr;
    }
}

template <auto MapOf, auto Set, typename CollectionOf<MapOf>::DelFn Del>
ZEL_GENERIC_ROW_FN [[gnu::noinline]] GenericPtr collectionOp(
    typename CollectionOf<MapOf>::Owner& object,
    GenericRow<typename CollectionOf<MapOf>::Owner> const& row, GenericCall c,
    Zel::GenericIf const* index, Zel::GenericIf const* value) {
    using C = CollectionOf<MapOf>;
    using Zel::GenericIf;
    auto const& map = (object.*MapOf)();
    auto key = [&] { return Zel::genericArg<typename C::K>(index, row.indexText); };
    switch (c.op) {
        case GenericIf::kGet: return genericElement<typename C::Map>(map[key()], c.isConst);
        case GenericIf::kCount: return genericResult(std::uint32_t{map.count()}, c.isConst);
        case GenericIf::kVersion: return genericResult(std::uint32_t{map.version()}, c.isConst);
        case GenericIf::kContains: return genericResult(map[key()] != nullptr, c.isConst);
        case GenericIf::kSet: return collectionSet<MapOf, Set>(object, row, c, index, value);
        case GenericIf::kDel: return genericResult((object.*Del)(key()), c.isConst);
        default: throwGenericOpNotSupported(row.name, c.op);
    }
}

template <auto MapOf, auto Set, typename CollectionOf<MapOf>::DelFn Del>
inline constexpr GenericKind<typename CollectionOf<MapOf>::Owner> collection{
    &collectionOp<MapOf, Set, Del>, &walkOf<MapOf>, true};

}  // namespace Inventory::zel
