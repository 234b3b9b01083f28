#include "generic/EntityGenericIf.h"

#include <span>

#include "generic/Binding.h"
#include "generic/CommandGenericIf.h"
#include "model/Types.h"
#include "runtime/EntityRef.h"
#include "runtime/GenericEntityImpl.h"
#include "runtime/inventory/ComponentBase.h"
#include "runtime/inventory/Types.h"

namespace Inventory::zel {

namespace {

// The names of a type's constructor arguments, in order: "name", then each
// constructor-argument attribute of its list with what it inherits. The
// arguments of an element of an instantiating collection, and of a
// directory's list constructor.
template <class T>
struct ArgNames;

#define ZEL_ATTR_CTOR_ARG(name, Name, id, V) #name,
#include "runtime/AttrListBegin.h"
#define INVENTORY_ARG_NAMES_(T, ALL_LIST)                          \
    template <>                                                    \
    struct ArgNames<T> {                                           \
        static constexpr char const* names[] = {"name", ALL_LIST}; \
    };
#define INVENTORY_BASE_ENTITY(Class, Name, Base, LIST) \
    INVENTORY_ARG_NAMES_(Class, INVENTORY_ALL_ATTRS(LIST))
#include "runtime/inventory/Types.def"
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    INVENTORY_ARG_NAMES_(Class, INVENTORY_ALL_ATTRS(LIST))
#include "model/Types.def"
#undef INVENTORY_ARG_NAMES_
#include "runtime/AttrListEnd.h"

// The element arguments of an instantiating collection: those of the child's
// constructor, less the name when the child is named from its key.
template <class Child>
constexpr std::span<char const* const> elementArgs(unsigned traits) {
    // With names {"name", "slotId"}, a child named from its key gets {"slotId"} and any other
    // child gets both. The span points into a static array, so a row can keep it. Its order has to
    // match the parameters of the collection's creating mutator.
    return std::span<char const* const>(ArgNames<Child>::names)
        .subspan((traits & Zel::AttrListTraits::namedFromKey) ? 1 : 0);
}

// The list constructor of a directory: one name, then T's factory.
template <class T>
GenericPtr directoryFromList(Zel::GenericIf const* list) {
    auto const [name] =
        genericListArgs(std::type_identity<std::tuple<Zel::Name>>{}, genericArgumentList(list),
                        ArgNames<T>::names, T::_fwkType()->name().c_str());
    return genericResult(factoryOf<T>(name), false);
}

}  // namespace

}  // namespace Inventory::zel

// ---- the tables: one row per attribute a type declares itself, expanded from
// its attribute list; the switch's base classes lie between it and Zel::Entity

#define ZEL_ATTR_CHILDREN(name, Name, id, Child, Key, keyMember, indexText, traits)           \
    {id, #name,                                                                               \
     ::Inventory::zel::collection<&Object::name##Map, &Object::name##Is, &Object::name##Del>, \
     indexText, ::Inventory::zel::elementArgs<Child>(traits)},
// No argument names are given, since collectionSet reads them only for collections of entities.
#define ZEL_ATTR_VALUES(name, Name, id, V, Key, keyMember, indexText)                         \
    {id, #name,                                                                               \
     ::Inventory::zel::collection<&Object::name##Map, &Object::name##Is, &Object::name##Del>, \
     indexText},
#define ZEL_ATTR_VALUE_MAP(name, Name, id, V, Key, indexText) \
    ZEL_ATTR_VALUES(name, Name, id, V, Key, , indexText)
#include "runtime/GenericRows.h"
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    ZEL_GENERIC_TABLE(Class, INVENTORY_ATTRS(LIST))
#include "model/Types.def"
#include "runtime/AttrListEnd.h"

namespace Inventory {

// ---- the type objects' generic objects (model/Types.h: zel::LayerHooks)

namespace {

template <class T>
void genericHooksIs() {
    auto& hooks = zel::layerHooks<T>;
    hooks.genericIfOfText = [](Zel::String8 const& text, bool isConst) -> Zel::Ptr<Zel::GenericIf> {
        return T::GenericIf_::genericIfOf(Zel::strepToValue<Zel::Ptr<T>>(text).ptr(), isConst);
    };
    hooks.genericIfOf = &T::GenericIf_::genericIfOf;
    if constexpr (zel::isDirectory<T>) {
        hooks.genericIfOfList = [](Zel::GenericIf const* arguments,
                                   bool) -> Zel::Ptr<Zel::GenericIf> {
            return zel::directoryFromList<T>(arguments);
        };
    }
}

[[gnu::constructor(101)]] void entityGenericHooksIs() {
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) genericHooksIs<Class>();
#include "model/Types.def"
}

}  // namespace

}  // namespace Inventory

#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    template class Zel::TableGenericIf<Class>;
#include "model/Types.def"
