// The attribute bindings behind the module's generic objects.
//
// OVERVIEW
//   A generic object answers attribute operations by identifier. What each
//   attribute is, and which typed members serve it, is data: one row per
//   attribute in a table of its class (generic/EntityGenericIf.cpp):
//
//     {519, "slotId", scalar<&PcieSwitch::slotId>},
//     {516, "managed", scalar<&PcieSwitch::managed, &PcieSwitch::managedIs>},
//     {514, "pin", collection<&PcieSwitch::pinMap, &PcieSwitch::pinIs, &PcieSwitch::pinDel>,
//      "id", kPinArgs},
//
//   The kind of an attribute follows from the members its row names:
//     scalar<get>                  a constructor argument: get
//     scalar<get, set>             a scalar, or an entity reference when get
//                                  returns a Zel::Ptr: get, set
//     collection<map, set, del>    a keyed collection: get, count, version,
//                                  contains, set, del. Which one set is:
//         a creating mutator (it returns an entity): an instantiating
//             collection; set takes an argument list, read in the order of the
//             mutator's parameters and named by the row's argument names
//         a mutator of a key and a value: a value map, keyed by the index
//         a mutator of one value: a value collection, keyed by a member
//
//   Every operation of a kind is written once, here; a row only says which
//   members serve the attribute. The same rows serve the attribute iterators:
//   a collection's kind carries the operations of its typed iterator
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

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/Collection.h"
#include "runtime/Generic.h"
#include "runtime/GenericValue.h"
#include "runtime/HashMap.h"
#include "runtime/inventory/GenericValues.h"

namespace Inventory::zel {

using GenericPtr = Zel::Ptr<Zel::GenericIf>;
using GenericConstPtr = Zel::Ptr<Zel::GenericIf const>;

// The arguments of one attribute operation.
struct GenericCall {
    Zel::GenericIf::OpId op;
    Zel::GenericIf const* index;
    Zel::GenericIf const* value;
    bool isConst;  // the generic object's: every result carries it
};

template <class T>
struct GenericRow;

// The operations on a typed iterator of one collection of T; `it` is the
// heap-allocated Map::IteratorConst that `first`, `at` and `copy` return and
// `destroy` deletes. A null `it` stands at the end.
template <class T>
struct GenericWalk {
    void* (*first)(T const& object);
    // The iterator at the element of that key; at the end, without a
    // collection, when the key is absent. key null: the type error indexText.
    void* (*at)(T const& object, Zel::GenericIf const* key, char const* indexText);
    GenericPtr (*element)(void const* it, bool isConst);
    GenericConstPtr (*key)(void const* it);
    void (*advance)(void* it);
    void* (*copy)(void const* it);
    bool (*nonNull)(void const* it);
    void (*destroy)(void* it);
};

template <class T>
struct GenericKind {
    GenericPtr (*op)(T& object, GenericRow<T> const& row, GenericCall const& call);
    GenericWalk<T> const* walk;  // null: not a collection
};

template <class T>
struct GenericRow {
    Zel::AttributeId id;
    char const* name;
    GenericKind<T> kind;
    // Collections: what a missing index is called in the type error.
    char const* indexText = nullptr;
    // Instantiating collections: the element constructor arguments, in order.
    std::span<char const* const> args = {};
};

// The row of that identifier, or null.
template <class T>
GenericRow<T> const* genericRow(std::span<GenericRow<T> const> rows, Zel::AttributeId id) noexcept {
    for (auto const& r : rows) {
        if (r.id == id)
            return &r;
    }
    return nullptr;
}

// ---- member and collection traits

template <class M>
struct Member;
template <class C, class R, class... A>
struct Member<R (C::*)(A...)> {
    using Class = C;
    using Value = std::remove_cvref_t<R>;
    using Args = std::tuple<std::remove_cvref_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <class C, class R, class... A>
struct Member<R (C::*)(A...) noexcept> : Member<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct Member<R (C::*)(A...) const> : Member<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct Member<R (C::*)(A...) const noexcept> : Member<R (C::*)(A...)> {};

template <auto M>
using ClassOf = typename Member<decltype(M)>::Class;
template <auto M>
using ValueOf = typename Member<decltype(M)>::Value;

// A counted reference to an entity: results and arguments that are generic
// objects of entities rather than generic values.
template <class V>
concept EntityHandle = requires(V const& v) {
    { v.ptr() } -> std::convertible_to<Zel::Entity const*>;
};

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

// ---- results and arguments

// A result as a generic object: an entity's own generic object (null for
// none), or a generic value made by the value type's object.
template <class V>
GenericPtr genericResult(V const& v, bool isConst) {
    if constexpr (EntityHandle<V>) {
        return Zel::ZelType::genericIf(static_cast<Zel::PtrInterface*>(v.ptr()), isConst);
    } else {
        return Zel::TypeOf<V>::get()->genericIf(static_cast<void const*>(&v), isConst);
    }
}

// A value read from a generic argument. Values: absent is the type error
// naming `what`. Entity references: absent is null; a generic object without
// an instance is the type error naming `what`.
template <class V>
V genericValueArg(Zel::GenericIf const* g, char const* what) {
    if constexpr (EntityHandle<V>) {
        using E = std::remove_pointer_t<decltype(std::declval<V const&>().ptr())>;
        if (!g)
            return nullptr;
        auto const* e = static_cast<E const*>(g->voidPtrIs(E::_fwkType()));
        if (!e)
            Zel::GenericIf::throwTypeException(what);
        return V(const_cast<E*>(e));
    } else {
        return Zel::genericArg<V>(g, what);
    }
}

// The argument list an operation was given; anything else is the type error
// "Zel::GenericIf::List_".
Zel::GenericIf::List_ const& genericArgumentList(Zel::GenericIf const* value);

template <class A>
A genericListArg(std::vector<GenericConstPtr> const& items, std::size_t i, char const* name) {
    if (i >= items.size())
        Zel::GenericIf::throwTypeException(name);
    return genericValueArg<A>(items[i].ptr(), name);
}

// Reads the elements of list in order as A..., named by names; an element left
// over is the unknown-argument error naming `what`.
template <class... A>
std::tuple<A...> genericListArgs(std::type_identity<std::tuple<A...>>,
                                 Zel::GenericIf::List_ const& list,
                                 std::span<char const* const> names, char const* what) {
    assert(names.size() == sizeof...(A) && "argument names and mutator parameters disagree");
    auto const& items = list.items();
    // Braced initialisation reads the elements left to right.
    auto args = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::tuple<A...>{genericListArg<A>(items, I, names[I])...};
    }
    (std::index_sequence_for<A...>{});
    if (items.size() > sizeof...(A))
        Zel::GenericIf::throwUnknownArgException(what);
    return args;
}

[[noreturn]] void throwGenericOpNotSupported(char const* name, Zel::GenericIf::OpId op);

inline void checkNoGenericIndex(char const* name, Zel::GenericIf const* index) {
    if (index)
        Zel::GenericIf::throwBadIndexAttrException(name);
}

// ---- scalars: constructor arguments, scalars, entity references

template <auto Get, auto Set>
GenericPtr scalarOp(ClassOf<Get>& object, GenericRow<ClassOf<Get>> const& row,
                    GenericCall const& c) {
    checkNoGenericIndex(row.name, c.index);
    if (c.op == Zel::GenericIf::kGet)
        return genericResult((object.*Get)(), c.isConst);
    if constexpr (!std::is_null_pointer_v<decltype(Set)>) {
        static_assert(std::is_same_v<ValueOf<Get>,
                                     std::tuple_element_t<0, typename Member<decltype(Set)>::Args>>,
                      "accessor and mutator disagree on the value type");
        if (c.op == Zel::GenericIf::kSet) {
            (object.*Set)(genericValueArg<ValueOf<Get>>(c.value, row.name));
            return nullptr;
        }
    }
    throwGenericOpNotSupported(row.name, c.op);
}

template <auto Get, auto Set = nullptr>
inline constexpr GenericKind<ClassOf<Get>> scalar{&scalarOp<Get, Set>, nullptr};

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
class Walker {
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
    // Keys are always const.
    static GenericConstPtr key(void const* it) {
        return nonNull(it) ? genericResult(typename C::K(cast(it)->key()), true) : nullptr;
    }
    static void advance(void* it) {
        if (it)
            cast(it)->advance();
    }
    static void* copy(void const* it) { return it ? new It(*cast(it)) : nullptr; }
    static bool nonNull(void const* it) { return it && cast(it)->nonNull(); }
    static void destroy(void* it) { delete cast(it); }
};

template <auto MapOf>
inline constexpr GenericWalk<typename CollectionOf<MapOf>::Owner> walkOf{
    &Walker<MapOf>::first,   &Walker<MapOf>::at,      &Walker<MapOf>::element,
    &Walker<MapOf>::key,     &Walker<MapOf>::advance, &Walker<MapOf>::copy,
    &Walker<MapOf>::nonNull, &Walker<MapOf>::destroy};

template <auto MapOf, auto Set>
GenericPtr collectionSet(typename CollectionOf<MapOf>::Owner& object,
                         GenericRow<typename CollectionOf<MapOf>::Owner> const& row,
                         GenericCall const& c) {
    using C = CollectionOf<MapOf>;
    using S = Member<decltype(Set)>;
    if constexpr (C::ofEntities) {
        checkNoGenericIndex(row.name, c.index);
        auto args = genericListArgs(std::type_identity<typename S::Args>{},
                                    genericArgumentList(c.value), row.args, row.name);
        auto created = std::apply(
            [&](auto const&... a) { return Zel::Ptr<typename C::V>((object.*Set)(a...)); }, args);
        return genericResult(created, c.isConst);
    } else if constexpr (S::arity == 2) {
        auto const key = Zel::genericArg<typename C::K>(c.index, row.indexText);
        (object.*Set)(key, genericValueArg<typename C::V>(c.value, row.name));
        return nullptr;
    } else {
        checkNoGenericIndex(row.name, c.index);
        (object.*Set)(genericValueArg<typename C::V>(c.value, row.name));
        return nullptr;
    }
}

template <auto MapOf, auto Set, typename CollectionOf<MapOf>::DelFn Del>
GenericPtr collectionOp(typename CollectionOf<MapOf>::Owner& object,
                        GenericRow<typename CollectionOf<MapOf>::Owner> const& row,
                        GenericCall const& c) {
    using C = CollectionOf<MapOf>;
    using Zel::GenericIf;
    auto const& map = (object.*MapOf)();
    auto key = [&] { return Zel::genericArg<typename C::K>(c.index, row.indexText); };
    switch (c.op) {
        case GenericIf::kGet: return genericElement<typename C::Map>(map[key()], c.isConst);
        case GenericIf::kCount: return genericResult(std::uint32_t{map.count()}, c.isConst);
        case GenericIf::kVersion: return genericResult(std::uint32_t{map.version()}, c.isConst);
        case GenericIf::kContains: return genericResult(map[key()] != nullptr, c.isConst);
        case GenericIf::kSet: return collectionSet<MapOf, Set>(object, row, c);
        case GenericIf::kDel: return genericResult((object.*Del)(key()), c.isConst);
        default: throwGenericOpNotSupported(row.name, c.op);
    }
}

template <auto MapOf, auto Set, typename CollectionOf<MapOf>::DelFn Del>
inline constexpr GenericKind<typename CollectionOf<MapOf>::Owner> collection{
    &collectionOp<MapOf, Set, Del>, &walkOf<MapOf>};

// ---- views of an entity as its classes

template <class... C>
struct ClassList {};

// obj as the class whose type object is t, among C... (null when obj is);
// a type not among them is the type error naming `typeName`.
template <class T, class... C>
void const* viewAs(ClassList<C...>, Zel::ZelType const* t, T const* obj,
                   Zel::String8 const& typeName) {
    void const* view = nullptr;
    bool const found =
        ((t == C::_fwkType() ? (view = static_cast<C const*>(obj), true) : false) || ...);
    if (!found)
        Zel::GenericIf::throwTypeException(typeName);
    return view;
}

}  // namespace Inventory::zel
