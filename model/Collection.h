// The collection operations every entity of the module shares.
//
// The named members of the entities (pcieSwitchIs, pinDel, bridgeDelAll, ...) say
// what is particular to their collection (key, element, constructor parameters,
// callback) and leave the steps to these templates:
//
//   childNew       set the parent attribute, insert, set the parent
//   childDel       remove an element, clear the child's parent, notify
//   childDelAll    delete at an iterator, advance, until the end
//   readdCheck     compare one constructor parameter of an existing element and
//                  raise the name-in-use error on a difference
//   valueIs        insert-or-update of a value collection, notifying only a change
//   valueDel       remove a value record, notify, return the value
//   closeChildCollections
//                  what an owner's destructor does first: its child collections
//                  refuse new children from then on
//
// Deleting at an iterator whose element is not in the collection (it was deleted
// already, perhaps with its key added again since, or the iterator belongs to
// another owner's collection) changes nothing and notifies nobody: the result is
// null (0 for a value), as for an absent key.
//
// Delete-all removes the elements the collection holds when it begins, each with
// its own notification, in iteration order. Elements that observers add while it
// runs stay in the collection (their insertion was notified like any other), even
// when they fall ahead of the walk: so a delete-all always ends, also when an
// observer adds back every key it hears removed.
//
// An owner's destructor closes its child collections before it deletes their
// children: an observer of a deletion that tries to add a child to the dying
// owner gets a RangeException (reported to it through onNotificationException),
// so no child is ever left pointing at an owner that is gone.
//
// A table's element is either the child entity itself or a record that holds it
// (then the record type provides fwkValue()); valueOf gives the child.
//
// Threads: not thread-safe, like the entities.
#pragma once

#include <type_traits>

#include "runtime/Entity.h"
#include "runtime/HashMap.h"
#include "runtime/inventory/Values.h"

namespace Inventory::zel {

// The node of a collection whose children carry no link of their own: it holds at
// most one child, whose name is its key, and clears that child's parent when it
// lets the child go or is destroyed. The named record types derive from it.
template <class T>
class ChildRecord : public Zel::PtrInterface {
public:
    ~ChildRecord() override { releaseChild(); }

    Zel::Name const& fwkKey() const noexcept {
        static Zel::Name const kNone;
        return child_ ? child_->name() : kNone;
    }
    T* fwkValue() const noexcept { return child_.ptr(); }
    Zel::HashMapLink& fwkHmLink() noexcept { return fwkHmNext_; }

protected:
    Zel::Ptr<T> const& child() const noexcept { return child_; }
    // A record stands in its owner's table, under its child's name, for as
    // long as that child has its parent: a child of another name there would
    // change the record's key under the table. Raises the range error
    // instead; what raises it changes nothing.
    void checkReplaceable(char const* what) const {
        if (child_ && child_->parent())
            Zel::throwRangeException(Zel::String8("the ") + what + " " + child_->name().str() +
                                     " stands in its collection: its record keeps it");
    }
    // Holds child instead of the current one, whose parent is cleared.
    T* childIs(Zel::Ptr<T> child) {
        if (child_)
            child_->parentIs(nullptr);
        child_ = std::move(child);
        return child_.ptr();
    }
    // Lets the child go, clearing its parent; null when there was none.
    Zel::Ptr<T> releaseChild() {
        Zel::Ptr<T> c = std::move(child_);
        child_ = nullptr;
        if (c)
            c->parentIs(nullptr);
        return c;
    }

private:
    Zel::Ptr<T> child_;
    Zel::HashMapLink fwkHmNext_;
};

template <class V, class E>
V* valueOf(E* e) noexcept {
    if constexpr (std::is_same_v<E, V>) {
        return e;
    } else {
        return e ? e->fwkValue() : nullptr;
    }
}

[[noreturn]] void throwReinstantiating(Zel::Name const& name, char const* param,
                                       Zel::String8 const& given, Zel::String8 const& stored);

template <class T>
Zel::String8 strep(T const& v) {
    using Zel::valueToStrep;
    if constexpr (std::is_integral_v<T>) {
        return valueToStrep(static_cast<std::uint64_t>(v));
    } else {
        return valueToStrep(v);
    }
}

// Raises "Reinstantiating the entity with name N where constructor parameter
// attribute P has a different value of G than the current value of S not allowed"
// when given differs from stored.
template <class T>
void readdCheck(Zel::Name const& name, char const* param, T const& given, T const& stored) {
    if (given != stored)
        throwReinstantiating(name, param, strep(given), strep(stored));
}

// Inserts element (a new child, or a record holding one) into table and makes
// owner the child's parent under attribute id.
template <class E, class K, class V>
void childNew(Zel::Entity* owner, Zel::HashMap<E, K, V>& table, E* element, Zel::AttributeId id) {
    V* child = valueOf<V>(element);
    child->parentAttrIdIs(id);
    table.newMember(element);
    child->parentIs(owner);
}

// Removes element from table, clears its child's parent and calls notify(key):
// observers see the child already gone. Returns the child; null, with nothing
// changed, when element is null or not in table.
template <class E, class K, class V, class Notify>
Zel::Ptr<V> childDel(Zel::HashMap<E, K, V>& table, E* element, Notify&& notify) {
    if (!element)
        return nullptr;
    Zel::Ptr<E> keep(element);
    if (!table.deleteMember(element))
        return nullptr;
    auto const& key = element->fwkKey();  // unchanged by the removal; keep holds it
    Zel::Ptr<V> child(valueOf<V>(element));
    if (child)
        child->parentIs(nullptr);
    notify(key);
    return child;
}

// Deletes, through delAt(iterator) and in iteration order, every element that
// table holds when it begins; elements added meanwhile are passed over.
template <class E, class K, class V, class DelAt>
void childDelAll(Zel::HashMap<E, K, V>& table, DelAt&& delAt) {
    Zel::HashMapDelAllScope scope(table);
    typename Zel::HashMap<E, K, V>::Iterator it(&table);
    while (it) {
        if (!scope.isNewcomer(it.ptr()))
            delAt(it);
        it.advance();
    }
}

// The first step of an owner's destructor: its child collections refuse
// insertions from now on.
template <class... Tables>
void closeChildCollections(Tables&... tables) noexcept {
    (tables.closedIs(true), ...);
}

// Insert-or-update in a collection of values, whose records give value(): an
// equal stored value changes nothing; another one is overwritten; an absent key
// gets a record from make(). Only a change calls notify(key).
template <class E, class K, class V, class Make, class Notify>
void valueIs(Zel::HashMap<E, K, V>& table, K const& key, V const& value, Make&& make,
             Notify&& notify) {
    if (E* record = table[key]) {
        if (record->value() == value)
            return;
        record->value() = value;
    } else {
        make();
    }
    notify(key);
}

// Removes a value record and notifies its key; returns the value. V{}, with
// nothing changed, when record is null or not in table.
template <class E, class K, class V, class Notify>
V valueDel(Zel::HashMap<E, K, V>& table, E* record, Notify&& notify) {
    if (!record)
        return V{};
    Zel::Ptr<E> keep(record);
    if (!table.deleteMember(record))
        return V{};
    auto const& key = record->fwkKey();
    notify(key);
    return record->value();
}

// Checks that every child of table has owner as parent under attribute id, and
// the table's own invariants.
template <class E, class K, class V>
std::uint32_t auditChildren(Zel::Entity const* owner, Zel::HashMap<E, K, V> const& table,
                            Zel::AttributeId id) {
    std::uint32_t errors = table.auditG();
    for (typename Zel::HashMap<E, K, V>::IteratorConst it(&table); it; ++it) {
        V const* child = valueOf<V>(it.ptr());
        if (!child || child->parent() != owner || child->parentAttrId() != id)
            ++errors;
    }
    return errors;
}

}  // namespace Inventory::zel
