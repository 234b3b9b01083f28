/*
 * Turns the attribute lists into the tables that answer generic operations on the switch, the
 * non-transparent device and the two directories, and supplies the calls that make their generic
 * objects. A row carries the typed members of one attribute and, for a collection that creates its
 * elements, the argument names with which collectionSet reads the list before it calls the
 * mutator. The tables have to be complete before the TableGenericIf instantiations that follow
 * them.
 */
#include "generic/EntityGenericIf.h"

#include <span>

#include "generic/Binding.h"
#include "generic/CommandGenericIf.h"
#include "model/Types.h"
#include "runtime/EntityRef.h"
#include "runtime/GenericEntityImpl.h"
#include "runtime/inventory/ComponentBase.h"

namespace Inventory::zel {

namespace {

// The names of a type's constructor arguments, in order: "name", then each
// constructor-argument attribute of its list with what it inherits. The
// arguments of an element of an instantiating collection, and of a
// directory's list constructor.
template <class T>
struct ArgNames;

// Each constructor argument leaves its quoted name and a comma, so a list expands straight into
// the initializer after "name". The trailing comma is legal there, and a list without constructor
// arguments leaves just "name".
#define ZEL_ATTR_CTOR_ARG(name, Name, id, V) #name,
#include "runtime/AttrListBegin.h"
#define INVENTORY_ARG_NAMES(T, LIST)                           \
    template <>                                                \
    struct ArgNames<T> {                                       \
        static constexpr char const* names[] = {"name", LIST}; \
    };
INVENTORY_ARG_NAMES(GpioPin, INVENTORY_GPIO_PIN_ATTRS)
INVENTORY_ARG_NAMES(PciBridge, INVENTORY_PCI_BRIDGE_ALL_ATTRS)
INVENTORY_ARG_NAMES(StandalonePciBridge, INVENTORY_STANDALONE_PCI_BRIDGE_ALL_ATTRS)
INVENTORY_ARG_NAMES(NonTransparentDevice, INVENTORY_NON_TRANSPARENT_DEVICE_ATTRS)
INVENTORY_ARG_NAMES(PcieSwitch, INVENTORY_PCIE_SWITCH_ALL_ATTRS)
INVENTORY_ARG_NAMES(PcieSwitchDir, INVENTORY_PCIE_SWITCH_DIR_ATTRS)
INVENTORY_ARG_NAMES(StandalonePciBridgeDir, INVENTORY_STANDALONE_PCI_BRIDGE_DIR_ATTRS)
#undef INVENTORY_ARG_NAMES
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
template <class T, Zel::Ptr<T> (*Factory)(Zel::Name const&)>
GenericPtr directoryFromList(Zel::GenericIf const* list) {
    // The factory runs only after the list has been read: an empty list fails with the type error
    // for "name", and a second element is reported as unknown under the type's name.
    auto const [name] =
        genericListArgs(std::type_identity<std::tuple<Zel::Name>>{}, genericArgumentList(list),
                        ArgNames<T>::names, T::_fwkType()->name().c_str());
    return genericResult(Factory(name), false);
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
// A value map can share this row because collectionSet tells the two apart by the mutator: two
// parameters mean a key and a value, one means a value alone.
#define ZEL_ATTR_VALUE_MAP(name, Name, id, V, Key, indexText) \
    ZEL_ATTR_VALUES(name, Name, id, V, Key, , indexText)
// The variable part follows T with no comma of its own, so a type with bases passes an empty
// argument first. The switch thus becomes GenericTableOf<PcieSwitch, Smbus::Device,
// ComponentBase>, and a type without bases GenericTableOf<T>.
#define INVENTORY_GENERIC_TABLE(T, LIST, ...)                          \
    template <>                                                        \
    struct Zel::GenericTable<T> : Zel::GenericTableOf<T __VA_ARGS__> { \
        static constexpr Row rows[] = {LIST};                          \
    };
#include "runtime/GenericRows.h"
INVENTORY_GENERIC_TABLE(Inventory::PcieSwitch, INVENTORY_PCIE_SWITCH_ATTRS, ,
                        Inventory::Smbus::Device, Inventory::ComponentBase)
INVENTORY_GENERIC_TABLE(Inventory::NonTransparentDevice, INVENTORY_NON_TRANSPARENT_DEVICE_ATTRS)
INVENTORY_GENERIC_TABLE(Inventory::PcieSwitchDir, INVENTORY_PCIE_SWITCH_DIR_ATTRS)
INVENTORY_GENERIC_TABLE(Inventory::StandalonePciBridgeDir,
                        INVENTORY_STANDALONE_PCI_BRIDGE_DIR_ATTRS)
#include "runtime/AttrListEnd.h"
#undef INVENTORY_GENERIC_TABLE

template class Zel::TableGenericIf<Inventory::PcieSwitch>;
template class Zel::TableGenericIf<Inventory::NonTransparentDevice>;
template class Zel::TableGenericIf<Inventory::PcieSwitchDir>;
template class Zel::TableGenericIf<Inventory::StandalonePciBridgeDir>;

namespace Inventory {

// ---- the type objects' generic objects

template <class T>
Zel::Ptr<Zel::GenericIf> zel::EntityType<T>::genericIf(Zel::String8 const& text,
                                                       bool isConst) const {
    // The temporary pointer lives to the end of the statement, which keeps the entity alive until
    // the generic object holds its own reference.
    return T::GenericIf_::genericIfOf(Zel::strepToValue<Zel::Ptr<T>>(text).ptr(), isConst);
}

template <class T>
Zel::Ptr<Zel::GenericIf> zel::EntityType<T>::genericIf_(Zel::PtrInterface* object,
                                                        bool isConst) const {
    // An object that is not a T gives a generic object without an instance, not an error.
    return T::GenericIf_::genericIfOf(object, isConst);
}

template <class T, Zel::Ptr<T> (*Factory)(Zel::Name const&)>
Zel::Ptr<Zel::GenericIf> zel::DirectoryType<T, Factory>::genericIf(Zel::GenericIf const* arguments,
                                                                   bool) const {
    return zel::directoryFromList<T, Factory>(arguments);
}

// The member templates are defined in this unit alone, so a further entity type needs its own line
// here to link.
template class zel::EntityType<NonTransparentDevice>;
template class zel::EntityType<PcieSwitch>;
template class zel::EntityType<PcieSwitchDir>;
template class zel::EntityType<StandalonePciBridgeDir>;
// The factory is part of the class's type, so it has to be the same one that the directory's type
// object names.
template Zel::Ptr<Zel::GenericIf>
zel::DirectoryType<PcieSwitchDir, &pcieSwitchDirFactory>::genericIf(Zel::GenericIf const*,
                                                                    bool) const;
template Zel::Ptr<Zel::GenericIf>
zel::DirectoryType<StandalonePciBridgeDir, &standalonePciBridgeDirFactory>::genericIf(
    Zel::GenericIf const*, bool) const;

// ---- list constructors

Zel::Ptr<Zel::GenericIf> PcieSwitchDir::GenericIf_::genericIfListConstructor(
    Zel::Ptr<Zel::GenericIf const> const& list) {
    // Shares its helper with the type object's genericIf, so both routes read the list alike and
    // give a modifiable result.
    return zel::directoryFromList<PcieSwitchDir, &pcieSwitchDirFactory>(list.ptr());
}

Zel::Ptr<Zel::GenericIf> StandalonePciBridgeDir::GenericIf_::genericIfListConstructor(
    Zel::Ptr<Zel::GenericIf const> const& list) {
    return zel::directoryFromList<StandalonePciBridgeDir, &standalonePciBridgeDirFactory>(
        list.ptr());
}

}  // namespace Inventory
