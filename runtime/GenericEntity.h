// The generic object of an entity class, served from that class's table of
// attribute rows (runtime/GenericBinding.h): one class template for every
// entity type of the base model and of a module.
//
// OVERVIEW
//   Zel::TableGenericIf<T> wraps one T (or none) and a const flag. The rows of
//   Zel::GenericTable<T>, which the layer that owns T specialises where it makes
//   T's generic objects, say which typed members serve each attribute T
//   declares itself; everything else goes to the generic object of T's base
//   type, and at the top of the model to Zel::GenericIfEntity (name, parent):
//
//     template <>
//     struct Zel::GenericTable<Widget> : Zel::GenericTableOf<Widget> {
//         static constexpr Row rows[] = {{Widget::kColourAttr, "colour",
//                                         Zel::scalar<&Widget::colour, &Widget::colourIs>}};
//     };
//     template class Zel::TableGenericIf<Widget>;   // with runtime/GenericEntityImpl.h
//
// OPERATIONS, in this order:
//   1. A modifying code (128 to 255) on a const object: the const error,
//      whatever the attribute.
//   2. An identifier without a row of T, and every identifier of an object
//      without an entity: the generic object of the base type when T has bases
//      (baseGenericIf()), else Zel::GenericIfEntity::attributeOp.
//   3. The row's kind serves the operation.
//   The attribute iterators follow the same path: a collection row's walk
//   (GenericWalk) serves a handle of its attribute, the base type's object any
//   other attribute, and the runtime's error when there is none. A handle made
//   by a generic object of another type is the type error naming this type:
//   its typed iterator belongs to another table.
//   voidPtrIs(t) views the entity as T, its bases, Zel::Entity and
//   Zel::PtrInterface; attributeId(name) asks T's type object's scope, then the
//   base type's object, then the runtime. clone() is a new object of the same
//   type object over the same entity (type()->genericIf_).
//
// INVARIANTS
//   1. The entity is the object's notifier, held counted; the object itself is
//      never on the entity's observer list.
//   2. The entity is a T, or null (the object was made from an object of another
//      class): such an object serves nothing and views as null.
//   3. type() is T's type object.
//
// Threads: not thread-safe, like the entities they wrap.
#pragma once

#include "runtime/Generic.h"

namespace Zel {

template <class T>
struct GenericTable;

template <class T>
struct GenericWalk;

template <class T>
class TableGenericIf : public GenericIfEntity {
public:
    TableGenericIf(T* object, bool isConst);
    ~TableGenericIf() override;

    // The wrapped entity; no reference taken.
    T* obj() noexcept { return const_cast<T*>(static_cast<T const*>(notifierEntity())); }
    T const* obj() const noexcept { return static_cast<T const*>(notifierEntity()); }
    Entity* entity() const noexcept override { return const_cast<Entity*>(notifierEntity()); }

    ZelType const* type() const override;
    void const* voidPtrIs(ZelType const* t) const override;
    AttributeId attributeId(String8 const& name) const override;
    Ptr<GenericIf> attributeOp(AttributeOp const& op, Ptr<GenericIf const> const& index,
                               Ptr<GenericIf> const& value) override;

    AttributeIteratorConst attributeIteratorConst(AttributeId id) const override;
    AttributeIteratorConst attributeIteratorKeyConst(
        AttributeId id, Ptr<GenericIf const> const& key) const override;
    Ptr<GenericIf> attributeIterator_iterObj(AttributeIteratorConst const& it) override;
    Ptr<GenericIf const> attributeIterator_iterObj(AttributeIteratorConst const& it) const override;
    Ptr<GenericIf> attributeIterator_iterInc(AttributeIteratorConst& it) const override;
    Ptr<GenericIf const> attributeIterator_iterKey(AttributeIteratorConst const& it) const override;
    void* attributeIterator_iterClone(AttributeIteratorConst const& it) const override;
    bool attributeIterator_nonNull(AttributeIteratorConst const& it) const override;
    Ptr<GenericIf> attributeIterator_iterDel(AttributeIteratorConst& it) const override;
    Ptr<GenericIf const> attributeIterator_iterKeyInc(AttributeIteratorConst& it) const override;

    Ptr<GenericIf> clone() const override;
    // Null for a class without bases below Zel::Entity: GenericIfEntity serves
    // what the base would.
    Ptr<GenericIf> baseGenericIf() const override;

private:
    // f(walk, row) for the collection row of id, walk a constant (walk.value,
    // the row's GenericWalk); otherwise() for an attribute that is not a
    // collection of T, and for every attribute without an entity. Given the
    // handle it is for, a handle made by a generic object of another type is
    // the type error: its typed iterator belongs to another table.
    template <class F, class G>
    auto withWalk(AttributeId id, AttributeIteratorConst const* it, F&& f, G&& otherwise) const
        -> decltype(otherwise());
    // The type error when it was made by a generic object of another type.
    [[gnu::noinline, gnu::cold]] void checkHandleType(AttributeIteratorConst const& it) const;
    // An iterator operation on an attribute that is not a collection of T: the
    // base type's object, or the runtime's error.
    template <class R, class... P, class... A>
    R viaBase(AttributeId id, R (GenericIf::*op)(P...) const, A&&... a) const;
};

}  // namespace Zel
