// The members of Zel::TableGenericIf<T> (runtime/GenericEntity.h). Included only
// where T's table (Zel::GenericTable<T>) is defined, which also instantiates the
// template explicitly for T.
#pragma once

#include "runtime/GenericBinding.h"
#include "runtime/GenericEntity.h"

namespace Zel {

template <class T>
TableGenericIf<T>::TableGenericIf(T* object, bool isConst) : GenericIfEntity(isConst) {
    zelFirstNotifierIs(object);
}

template <class T>
TableGenericIf<T>::~TableGenericIf() = default;

template <class T>
ZelType const* TableGenericIf<T>::type() const {
    return T::_fwkType();
}

// Hands the table's cast the object pointer as it stands, with no null test here, along with this
// generic object itself.
template <class T>
void const* TableGenericIf<T>::voidPtrIs(ZelType const* t) const {
    return tableVoidPtrIs<GenericTable<T>>(*this, obj(), t);
}

// Decides at compile time, from T's table, whether there is a base to ask. A null answer ends the
// search in attributeId and makes viaBase throw, so callers must test the result.
template <class T>
Ptr<GenericIf> TableGenericIf<T>::baseGenericIf() const {
    if constexpr (GenericTable<T>::throughBaseType) {
        return GenericIfEntity::baseGenericIf();
    } else {
        return nullptr;
    }
}

// Looks in T's own type first, so a name declared there hides the same name further down. Then the
// base's generic object repeats the search on its own type, and GenericIfEntity answers only when
// there is no base object.
template <class T>
AttributeId TableGenericIf<T>::attributeId(String8 const& name) const {
    if (auto attr = type()->attr(Name(name)))
        return attr->id();
    if (auto base = baseGenericIf())
        return base->attributeId(name);
    return GenericIfEntity::attributeId(name);
}

template <class T>
Ptr<GenericIf> TableGenericIf<T>::attributeOp(AttributeOp const& op,
                                              Ptr<GenericIf const> const& index,
                                              Ptr<GenericIf> const& value) {
    // Must stay ahead of the dispatch: an operation refused here has not yet touched the object.
    checkConst(op);
    return tableAttributeOp<GenericTable<T>>(*this, obj(), op, index, value);
}

template <class T>
Ptr<GenericIf> TableGenericIf<T>::clone() const {
    // The new generic object refers to the same T, not to a copy of it. The cast only fits the
    // parameter type; constness travels on in the isConst() flag.
    return type()->genericIf_(const_cast<T*>(obj()), isConst());
}

// ---- attribute iterators

template <class T>
template <class F, class G>
[[gnu::always_inline]] inline auto TableGenericIf<T>::withWalk(AttributeId id,
                                                               AttributeIteratorConst const* it,
                                                               F&& f, G&& otherwise) const
    -> decltype(otherwise()) {
    using R = decltype(otherwise());
    // The callbacks for starting a walk dereference obj(), so a missing object has to leave before
    // any row is chosen. It takes the same way out as an id without a collection.
    if (!obj())
        return otherwise();
    // Turns the run-time id into a compile-time row index: if the id's row is the third in the
    // table, the lambda runs with i equal to 2. An id that matches no row ends in otherwise.
    return tableSwitch<GenericTable<T>>(
        id,
        [&](auto i) -> R {
            constexpr auto const& row = GenericTable<T>::rows[i];
            if constexpr (row.kind.walks) {
                // A handle of another object may be another type's: checked out
                // of line, so that the steps of a walk save no registers for it.
                if (it && it->owner != this) [[unlikely]]
                    checkHandleType(*it);
                // The walk travels as a type, so walk.value is a constant inside f. Whatever f
                // returns must convert to R, which is taken from otherwise.
                return f(std::integral_constant<GenericWalk<T> const*, row.kind.walk>{}, row);
            } else {
                return otherwise();
            }
        },
        otherwise);
}

// Compares types, not objects: a handle made by another object of the same type passes, and so
// does one without an owner.
template <class T>
void TableGenericIf<T>::checkHandleType(AttributeIteratorConst const& it) const {
    // A handle of another type's object holds another table's iterator.
    if (it.owner && it.owner->type() != type())
        throwTypeException(type()->displayName());
}

// Repeats the operation on the base's generic object. P and A are deduced apart, so arguments may
// convert at the call; a handle passed as an lvalue stays a reference, so a step taken by the base
// changes the caller's handle.
template <class T>
template <class R, class... P, class... A>
R TableGenericIf<T>::viaBase(AttributeId id, R (GenericIf::*op)(P...) const, A&&... a) const {
    if (auto base = baseGenericIf())
        return ((*base).*op)(std::forward<A>(a)...);
    throwNoCollection(*this, id);
}

template <class T>
auto TableGenericIf<T>::attributeIteratorConst(AttributeId id) const -> AttributeIteratorConst {
    // No handle exists yet, so there is none to check.
    return withWalk(
        id, nullptr,
        [&](auto walk, auto const&) -> AttributeIteratorConst {
            // The handle keeps the id because each later step uses it to find the walk again; the
            // iterator alone doesn't tell which walk made it.
            return {this, id, walk.value->first(*obj())};
        },
        [&] { return viaBase(id, &GenericIf::attributeIteratorConst, id); });
}

template <class T>
auto TableGenericIf<T>::attributeIteratorKeyConst(AttributeId id,
                                                  Ptr<GenericIf const> const& key) const
    -> AttributeIteratorConst {
    return withWalk(
        id, nullptr,
        [&](auto walk, auto const& row) -> AttributeIteratorConst {
            return {this, id, walk.value->at(*obj(), key.ptr(), row.indexText)};
        },
        [&] { return viaBase(id, &GenericIf::attributeIteratorKeyConst, id, key); });
}

// Spells out the base call and the throw itself, because viaBase accepts only const members and
// this overload is not const.
template <class T>
Ptr<GenericIf> TableGenericIf<T>::attributeIterator_iterObj(AttributeIteratorConst const& it) {
    return withWalk(
        it.attribute, &it,
        [&](auto walk, auto const&) { return walk.value->element(it.iterator, isConst()); },
        [&]() -> Ptr<GenericIf> {
            if (auto base = baseGenericIf())
                return base->attributeIterator_iterObj(it);
            throwNoCollection(*this, it.attribute);
        });
}

template <class T>
Ptr<GenericIf const> TableGenericIf<T>::attributeIterator_iterObj(
    AttributeIteratorConst const& it) const {
    using Op = Ptr<GenericIf const> (GenericIf::*)(AttributeIteratorConst const&) const;
    return withWalk(
        it.attribute, &it,
        [&](auto walk, auto const&) -> Ptr<GenericIf const> {
            return walk.value->element(it.iterator, isConst());
        },
        [&] {
            // The cast picks the const overload; the bare name would be ambiguous.
            return viaBase(it.attribute, static_cast<Op>(&GenericIf::attributeIterator_iterObj),
                           it);
        });
}

template <class T>
Ptr<GenericIf> TableGenericIf<T>::attributeIterator_iterInc(AttributeIteratorConst& it) const {
    return withWalk(
        it.attribute, &it,
        [&](auto walk, auto const&) -> Ptr<GenericIf> {
            // Advances the iterator inside the caller's handle; the null result carries no
            // information.
            walk.value->advance(it.iterator);
            return nullptr;
        },
        [&] { return viaBase(it.attribute, &GenericIf::attributeIterator_iterInc, it); });
}

template <class T>
Ptr<GenericIf const> TableGenericIf<T>::attributeIterator_iterKey(
    AttributeIteratorConst const& it) const {
    return withWalk(
        it.attribute, &it, [&](auto walk, auto const&) { return walk.value->key(it.iterator); },
        [&] { return viaBase(it.attribute, &GenericIf::attributeIterator_iterKey, it); });
}

template <class T>
Ptr<GenericIf const> TableGenericIf<T>::attributeIterator_iterKeyInc(
    AttributeIteratorConst& it) const {
    return withWalk(
        it.attribute, &it, [&](auto walk, auto const&) { return walk.value->keyInc(it.iterator); },
        [&] { return viaBase(it.attribute, &GenericIf::attributeIterator_iterKeyInc, it); });
}

// Returns a bare iterator without owner or attribute. The caller has to pair it with the same
// attribute id, since that id selects the walk able to read or destroy it.
template <class T>
void* TableGenericIf<T>::attributeIterator_iterClone(AttributeIteratorConst const& it) const {
    return withWalk(
        it.attribute, &it, [&](auto walk, auto const&) { return walk.value->copy(it.iterator); },
        [&] { return viaBase(it.attribute, &GenericIf::attributeIterator_iterClone, it); });
}

// With neither an object nor a base this throws instead of answering false.
template <class T>
bool TableGenericIf<T>::attributeIterator_nonNull(AttributeIteratorConst const& it) const {
    return withWalk(
        it.attribute, &it, [&](auto walk, auto const&) { return walk.value->nonNull(it.iterator); },
        [&] { return viaBase(it.attribute, &GenericIf::attributeIterator_nonNull, it); });
}

template <class T>
Ptr<GenericIf> TableGenericIf<T>::attributeIterator_iterDel(AttributeIteratorConst& it) const {
    return withWalk(
        it.attribute, &it,
        [&](auto walk, auto const&) -> Ptr<GenericIf> {
            walk.value->destroy(it.iterator);
            // Cleared after the destroy, so that the caller's handle doesn't keep a pointer to an
            // iterator that is gone.
            it.iterator = nullptr;
            return nullptr;
        },
        [&] { return viaBase(it.attribute, &GenericIf::attributeIterator_iterDel, it); });
}

}  // namespace Zel
