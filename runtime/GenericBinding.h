// Attribute bindings: the rows from which generic objects serve the attributes
// of a class, and the dispatch that serves them.
//
// OVERVIEW
//   A generic object answers attribute operations by identifier. What each
//   attribute is, and which typed members serve it, is data: one row per
//   attribute a class declares itself, in a table of that class:
//
//     template <>
//     struct Table<Device> : Zel::GenericTableOf<Device, ComponentBase> {
//         static constexpr Row rows[] = {
//             {Device::kDeviceIdAttr, "deviceId", Zel::scalar<&Device::deviceId>},
//             {Device::kUpstreamBusAttr, "upstreamBus",
//              Zel::scalar<&Device::upstreamBus, &Device::upstreamBusIs>},
//         };
//     };
//
//   and the generic object of an entity hands each operation to the table:
//
//     checkConst(op);
//     return Zel::tableAttributeOp<Table<Device>>(*this, device, op, index, value);
//
//   The kind of an attribute follows from the members its row names. The
//   runtime writes the kinds that need nothing of a model:
//     scalar<get>         a constructor argument: get
//     scalar<get, set>    a scalar, or an entity reference when get returns a
//                         Zel::Ptr: get, set
//   A layer with keyed collections adds its kinds on the same rows (a kind is
//   an operation and, for a collection, the operations of its typed iterator).
//
// TABLES
//   GenericTableOf<T, Bases...> says how the generic objects of T see it:
//   Bases are the classes between T and Zel::Entity, nearest first. voidPtrIs
//   views the entity as T, each base, Zel::Entity and Zel::PtrInterface; an
//   identifier without a row of T goes to the generic object of T's base type
//   when T has bases, and to Zel::GenericIfEntity::attributeOp otherwise (or
//   when the base type has no generic object). The table adds `rows`, the
//   attributes T declares itself. GenericTableOn<T> is the same with the bases
//   taken from T's row in its layer's list of types (Zel::DirectBase); a table
//   expanded from a list (ZEL_GENERIC_TABLE, runtime/GenericRows.h) uses it.
//
// ERRORS of the runtime's kinds, in the order they are checked (after the
// const check, which the generic object makes first):
//   - an index: the misplaced-index error;
//   - an operation code the kind does not serve: the op-not-supported error
//     (name, code, false);
//   - a missing value: the type error with the attribute's name (an entity
//     reference is cleared instead); a generic object of another type: the
//     type error naming that type; for an entity reference, one of the right
//     type without an instance: the type error with the attribute's name.
//   No mutator runs before its argument has been read.
//
// Threads: not thread-safe, like the entities the rows reach.
#pragma once

#include <cassert>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/AttrList.h"
#include "runtime/Generic.h"
#include "runtime/GenericValue.h"

// What the rows name and the dispatch calls (a row's operation, a collection's
// walker) is instantiated in each library that holds rows, and called only
// from there: hidden, so that those calls go straight to their target and not
// through the procedure linkage table.
#define ZEL_GENERIC_ROW_FN [[gnu::visibility("hidden")]]

namespace Zel {

using GenericPtr = Ptr<GenericIf>;
using GenericConstPtr = Ptr<GenericIf const>;

// The operation of one attribute call and the generic object's const flag,
// which every result carries. One register: a row's operation takes it with
// the object, the row, the index and the value, all passed in registers
// (nothing is built in the dispatch's frame).
struct GenericCall {
    GenericIf::OpId op;
    bool isConst;
};

template <class T>
struct GenericRow;

// The operations on a typed iterator of one collection of T; `it` is the
// heap-allocated iterator that `first`, `at` and `copy` return and `destroy`
// deletes. A null `it` stands at the end.
template <class T>
struct GenericWalk {
    void* (*first)(T const& object);
    // The iterator at the element of that key; at the end, without a
    // collection, when the key is absent. key null: the type error indexText.
    void* (*at)(T const& object, GenericIf const* key, char const* indexText);
    GenericPtr (*element)(void const* it, bool isConst);
    GenericConstPtr (*key)(void const* it);
    void (*advance)(void* it);
    // key, then advance; null at the end.
    GenericConstPtr (*keyInc)(void* it);
    void* (*copy)(void const* it);
    bool (*nonNull)(void const* it);
    void (*destroy)(void* it);
};

template <class T>
struct GenericKind {
    GenericPtr (*op)(T& object, GenericRow<T> const& row, GenericCall call, GenericIf const* index,
                     GenericIf const* value);
    GenericWalk<T> const* walk;  // null: not a collection
    // Whether walk is set, as a constant: comparing a walk's address with null
    // is not one in every build.
    bool walks = false;
};

template <class T>
struct GenericRow {
    AttributeId id;
    char const* name;
    GenericKind<T> kind;
    // Collections: what a missing index is called in the type error.
    char const* indexText = nullptr;
    // Instantiating collections: the element constructor arguments, in order.
    std::span<char const* const> args = {};
};

// The row of that identifier, or null.
template <class T>
GenericRow<T> const* genericRow(std::span<GenericRow<T> const> rows, AttributeId id) noexcept {
    for (auto const& r : rows) {
        if (r.id == id)
            return &r;
    }
    return nullptr;
}

// ---- member traits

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
    { v.ptr() } -> std::convertible_to<Entity const*>;
};

// ---- results and arguments

// A result as a generic object: an entity's own generic object (null for
// none), or a generic value made by the value type's object.
template <class V>
[[gnu::always_inline]] inline GenericPtr genericResult(V const& v, bool isConst) {
    if constexpr (EntityHandle<V>) {
        return ZelType::genericIf(static_cast<PtrInterface*>(v.ptr()), isConst);
    } else {
        // A shared value is what the type object would give; it is taken
        // straight from its slot.
        if constexpr (SharedValueIndex<V>::count > 0) {
            if (GenericIf* shared = GenericValue<V>::shared(v, isConst))
                return GenericPtr::adopt(shared);  // pinned: nothing to count
        }
        return typeObjectOf<V>()->genericIf(static_cast<void const*>(&v), isConst);
    }
}

// A value read from a generic argument. Values: absent is the type error
// naming `what`. Entity references: absent is null; a generic object without
// an instance is the type error naming `what`.
template <class V>
V genericValueArg(GenericIf const* g, char const* what) {
    if constexpr (EntityHandle<V>) {
        using E = std::remove_pointer_t<decltype(std::declval<V const&>().ptr())>;
        if (!g)
            return nullptr;
        auto const* e = static_cast<E const*>(g->voidPtrIs(typeObjectOf<E>()));
        if (!e)
            GenericIf::throwTypeException(what);
        return V(const_cast<E*>(e));
    } else {
        return genericArg<V>(g, what);
    }
}

// The argument list an operation was given; anything else is the type error
// "Zel::GenericIf::List_".
GenericIf::List_ const& genericArgumentList(GenericIf const* value);

template <class A>
A genericListArg(std::vector<GenericConstPtr> const& items, std::size_t i, char const* name) {
    if (i >= items.size())
        GenericIf::throwTypeException(name);
    return genericValueArg<A>(items[i].ptr(), name);
}

// Reads the elements of list in order as A..., named by names; an element left
// over is the unknown-argument error naming `what`.
template <class... A>
std::tuple<A...> genericListArgs(std::type_identity<std::tuple<A...>>, GenericIf::List_ const& list,
                                 std::span<char const* const> names, char const* what) {
    assert(names.size() == sizeof...(A) && "argument names and mutator parameters disagree");
    auto const& items = list.items();
    // Braced initialisation reads the elements left to right.
    auto args = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::tuple<A...>{genericListArg<A>(items, I, names[I])...};
    }
    (std::index_sequence_for<A...>{});
    if (items.size() > sizeof...(A))
        GenericIf::throwUnknownArgException(what);
    return args;
}

[[noreturn]] void throwGenericOpNotSupported(char const* name, GenericIf::OpId op);
// The misplaced-index error naming the attribute.
[[noreturn]] void throwGenericBadIndex(char const* name);

[[gnu::always_inline]] inline void checkNoGenericIndex(char const* name, GenericIf const* index) {
    if (index) [[unlikely]]
        throwGenericBadIndex(name);
}

// ---- scalars: constructor arguments, scalars, entity references

template <auto Get, auto Set>
[[gnu::always_inline]] inline GenericPtr scalarOpInline(ClassOf<Get>& object,
                                                        GenericRow<ClassOf<Get>> const& row,
                                                        GenericCall c, GenericIf const* index,
                                                        GenericIf const* value) {
    checkNoGenericIndex(row.name, index);
    if (c.op == GenericIf::kGet)
        return genericResult((object.*Get)(), c.isConst);
    if constexpr (!std::is_null_pointer_v<decltype(Set)>) {
        static_assert(std::is_same_v<ValueOf<Get>,
                                     std::tuple_element_t<0, typename Member<decltype(Set)>::Args>>,
                      "accessor and mutator disagree on the value type");
        if (c.op == GenericIf::kSet) {
            (object.*Set)(genericValueArg<ValueOf<Get>>(value, row.name));
            return nullptr;
        }
    }
    throwGenericOpNotSupported(row.name, c.op);
}

template <auto Get, auto Set>
ZEL_GENERIC_ROW_FN [[gnu::noinline]] GenericPtr scalarOp(ClassOf<Get>& object,
                                                         GenericRow<ClassOf<Get>> const& row,
                                                         GenericCall c, GenericIf const* index,
                                                         GenericIf const* value) {
    return scalarOpInline<Get, Set>(object, row, c, index, value);
}

// Values of a few bytes are served inside the dispatch itself; strings,
// names and references by a call.
template <class V>
inline constexpr bool kScalarInDispatch = std::is_trivially_copyable_v<V> &&
                                          sizeof(V) <= sizeof(void*) && !EntityHandle<V>;

template <auto Get, auto Set = nullptr>
inline constexpr GenericKind<ClassOf<Get>> scalar{
    kScalarInDispatch<ValueOf<Get>> ? &scalarOpInline<Get, Set> : &scalarOp<Get, Set>, nullptr};

// ---- views of an entity as its classes

template <class... C>
struct ClassList {};

// obj as the class whose type object is t, among C... (null when obj is);
// a type not among them is the type error naming `typeName`.
template <class T, class... C>
void const* viewAs(ClassList<C...>, ZelType const* t, T const* obj, String8 const& typeName) {
    void const* view = nullptr;
    bool const found =
        ((t == C::_fwkType() ? (view = static_cast<C const*>(obj), true) : false) || ...);
    if (!found)
        GenericIf::throwTypeException(typeName);
    return view;
}

// ---- tables: what a class's generic objects serve by themselves

// The base of the table of T (see TABLES above); the table adds `rows`.
template <class T, class... Bases>
struct GenericTableOf {
    using Object = T;
    using Row = GenericRow<T>;
    using Views = ClassList<T, Bases..., Entity, PtrInterface>;
    static constexpr bool throughBaseType = sizeof...(Bases) > 0;
};

// The same, the classes between T and Zel::Entity taken from the bases its
// list of types gives (Zel::DirectBase, runtime/AttrList.h).
template <class T, class... Chain>
struct GenericChain : GenericChain<typename DirectBase<T>::type, Chain..., T> {};
template <class... Chain>
struct GenericChain<Entity, Chain...> {
    using Views = ClassList<Chain..., Entity, PtrInterface>;
    static constexpr bool throughBaseType = sizeof...(Chain) > 1;
};
template <class T>
struct GenericTableOn : GenericChain<T> {
    using Object = T;
    using Row = GenericRow<T>;
};

// Calls f(std::integral_constant<std::size_t, I>) for the row I of the table
// whose identifier is id and returns what it returns; otherwise() when no row
// has it. Each row is compared against a constant, and f sees its row as a
// constant (Table::rows[I]), so that the members the row names are called
// directly.
template <class Table, std::size_t I = 0, class F, class G>
[[gnu::always_inline]] inline auto tableSwitch(AttributeId id, F&& f, G&& otherwise)
    -> decltype(otherwise()) {
    if constexpr (I == std::size(Table::rows)) {
        return otherwise();
    } else {
        if (id == Table::rows[I].id)
            return f(std::integral_constant<std::size_t, I>{});
        return tableSwitch<Table, I + 1>(id, f, otherwise);
    }
}

// The row of that identifier of obj, or null (also without an object).
template <class Table>
GenericRow<typename Table::Object> const* tableRow(typename Table::Object const* obj,
                                                   AttributeId id) noexcept {
    using Row = GenericRow<typename Table::Object>;
    if (!obj)
        return nullptr;
    return tableSwitch<Table>(
        id, [](auto i) -> Row const* { return &Table::rows[i]; },
        []() -> Row const* { return nullptr; });
}

// The generic object that answers what the table does not serve: that of the
// base type when the class has bases (null when the base type has none), else
// null.
template <class Table>
GenericPtr tableInherited(GenericIfPtrInterface const& self) {
    if constexpr (Table::throughBaseType) {
        return self.baseGenericIf();
    } else {
        return nullptr;
    }
}

// An attribute operation of self, whose entity is obj (or null), after the
// const check: the row of the identifier serves it; any other identifier, and
// every one without an entity, goes to the inherited generic object, else to
// the runtime's entity base.
template <class Table>
ZEL_GENERIC_ROW_FN [[gnu::noinline]] GenericPtr tableInheritedOp(GenericIfEntity& self,
                                                                 GenericIf::AttributeOp const& op,
                                                                 GenericConstPtr const& index,
                                                                 GenericPtr const& value) {
    if (auto base = tableInherited<Table>(self))
        return base->attributeOp(op, index, value);
    return self.GenericIfEntity::attributeOp(op, index, value);
}

template <class Table>
[[gnu::always_inline]] inline GenericPtr tableAttributeOp(GenericIfEntity& self,
                                                          typename Table::Object* obj,
                                                          GenericIf::AttributeOp const& op,
                                                          GenericConstPtr const& index,
                                                          GenericPtr const& value) {
    auto const inherited = [&] { return tableInheritedOp<Table>(self, op, index, value); };
    if (!obj)
        return inherited();
    return tableSwitch<Table>(
        op.attributeId,
        [&](auto i) -> GenericPtr {
            constexpr auto const& row = Table::rows[i];
            return row.kind.op(*obj, row, {op.opId, self.isConst()}, index.ptr(), value.ptr());
        },
        inherited);
}

// voidPtrIs of self, whose entity is obj (or null).
template <class Table>
void const* tableVoidPtrIs(GenericIf const& self, typename Table::Object const* obj,
                           ZelType const* t) {
    return viewAs(typename Table::Views{}, t, obj, self.type()->name());
}

}  // namespace Zel
