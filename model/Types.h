// The type objects of the module and the attribute descriptors cached at load:
// declared with the model, so that every layer above it reaches them.
//
// Each model type has one `_Type` object, created on its first request
// (T::_fwkType()), marked nondestructing and never released. The first request
// runs the module's registration (zelInitInvPcieSwitch, registration/), which
// describes every type of the list of types (model/Types.def) to the runtime's
// registry from its attribute lists (model/Attributes.h): sizes, flags,
// constructor arguments, the attributes inherited from the base type, then the
// type's own attributes. When the runtime's introspection reactor is not ready
// the registration is left for a later request; the type objects exist
// regardless.
//
// Loading the shared library enters the types into the tree of type names and
// fills the cached descriptors (Inventory::zel::cachedAttr), looked up once by
// name. Nothing in the module reads them: an agent that needs a descriptor (a
// write through a read-only proxy) asks its entity's type object for it by
// identifier. They are there for the module's clients.
//
// Also here, from the list of types: each entity class's base (Zel::DirectBase)
// and the compile-time check that each type's own attribute identifiers are
// distinct, ascending and inside the block of its depth (runtime/AttrList.h).
//
// Where the bodies are: the type objects' operations, _fwkType() and the
// entities' agent factory in model/Types.cpp, each through the hooks that its
// layer fills (LayerHooks below); construction and registration in
// registration/; the generic objects in generic/; the agents, the stream
// factory and the child agents in replication/.
//
// Threads: the load and the first requests run on one thread.
#pragma once

#include <span>
#include <string_view>
#include <type_traits>

#include "model/Attributes.h"
#include "model/NonTransparentCommand.h"
#include "model/NonTransparentDevice.h"
#include "model/PcieSwitch.h"
#include "model/PcieSwitchDir.h"
#include "model/StandalonePciBridgeDir.h"
#include "runtime/Type.h"
#include "runtime/inventory/Types.h"

namespace Inventory::zel {

// The directory factory of T, from its row in the list of types: nullptr for a
// type that is not a directory. Whether it is one is told by the row's type
// (an address is no constant to compare under every build's options).
template <class T>
struct FactoryOf;
template <class T>
inline constexpr Zel::Ptr<T> (*factoryOf)(Zel::Name const&) = FactoryOf<T>::value;
template <class T>
inline constexpr bool isDirectory = FactoryOf<T>::isDirectory;

// What the layers above the model give each type of the list of types. Each
// layer fills its hooks from its load (model/Types.def expanded in a
// constructor that runs before the module's load initializer); a hook stays
// null while its layer is not linked, and the type object then answers as the
// runtime's base type object does. Through them the model's classes and type
// objects call no code of the layers above, so that each layer links without
// them (docs/architecture.md).
template <class T>
struct LayerHooks {
    // registration/: the type object once registered, and its request, which
    // makes it (and runs the registration when it can).
    typename T::_Type* slot = nullptr;
    typename T::_Type* (*request)() = nullptr;
    // generic/: the ZelType operations of the same names.
    Zel::Ptr<Zel::GenericIf> (*genericIfOfValue)(void const* value, bool isConst) = nullptr;
    Zel::Ptr<Zel::GenericIf> (*genericIfOfList)(Zel::GenericIf const* arguments,
                                                bool isConst) = nullptr;
    Zel::Ptr<Zel::GenericIf> (*genericIfOfText)(Zel::String8 const& text, bool isConst) = nullptr;
    Zel::Ptr<Zel::GenericIf> (*genericIfOf)(Zel::PtrInterface* object, bool isConst) = nullptr;
    // replication/: the entity's agent on an output (zelNboAttrLogSaIs), a
    // new entity from the constructor arguments at the input's read position
    // (the stream factory), and the agent of a child of one of T's
    // collections of children (childAttrLogIs; false when attr is not one of
    // them).
    Zel::ValidPtr<Zel::Entity::ZelNboAttrLogSa> (*agentIs)(
        T* entity, Zel::PtrInterface::NotifieeConst::Zel_BitSet flags, std::uint32_t number,
        Zel::Ptr<Zel::NboAttrLog::Out> const& out, Zel::PtrInterface* entry) = nullptr;
    Zel::Ptr<Zel::Entity> (*entityIs)(Zel::NboAttrLog::In& input) = nullptr;
    bool (*childAgentIs)(Zel::ZelAttr const* attr, Zel::Entity* child,
                         Zel::Ptr<Zel::NboAttrLog::Out> const& out,
                         Zel::Ptr<Zel::Entity::ZelNboAttrLogSa>& agent) = nullptr;
};
template <class T>
inline LayerHooks<T> layerHooks;

// Set by registration/ once the registration has run: from then on a request
// for a type object is one test of its slot.
extern bool registrationDone;

// What the type objects of the module's entity types share, each through its
// layer's hook: the generic object over the entity a text form names, or over
// object when it is a T (one without an instance otherwise). A directory's
// type object (T has a factory) also makes new directories: from a name (its
// factory; dir is not used) and from a generic argument list of one name; the
// others leave both to the runtime. The stream factory and the agents of
// children come from replication/.
template <class T>
class EntityType : public Zel::ZelType {
public:
    using Zel::ZelType::genericIf;
    using Zel::ZelType::newEntity;
    using Zel::ZelType::ZelType;
    Zel::Ptr<Zel::GenericIf> genericIf(Zel::String8 const& text, bool isConst) const override;
    Zel::Ptr<Zel::GenericIf> genericIf_(Zel::PtrInterface* object, bool isConst) const override;
    Zel::Ptr<Zel::GenericIf> genericIf(Zel::GenericIf const* arguments,
                                       bool isConst) const override;
    Zel::Ptr<Zel::Entity> newEntity(Zel::Name const& name, Zel::Dir* dir) const override;
    // A new entity, attached nowhere, from the constructor arguments at the
    // input's read position: its name, then the others in order; the other
    // arguments are not used.
    Zel::Ptr<Zel::Entity> newEntity(Zel::Ptr<Zel::NboAttrLog::In> const& input,
                                    Zel::PtrInterface::NotifieeConst::Zel_BitSet flags,
                                    std::uint32_t number, Zel::PtrInterface* entry) const override;
    // The agent of a child of one of T's collections of children (attr), made
    // or found for out by the agent of the child's parent and announced there;
    // any other attribute goes to the base type object.
    Zel::Ptr<Zel::Entity::ZelNboAttrLogSa> childAttrLogIs(
        Zel::ZelAttr const* attr, Zel::Entity* child,
        Zel::Ptr<Zel::NboAttrLog::Out> const& out) const override;
};

// The depth of T's block of attribute identifiers: a value type's is 0.
template <class T>
constexpr unsigned depthOf() noexcept {
    if constexpr (std::is_base_of_v<Zel::Entity, T>)
        return Zel::classDepth<T>;
    else
        return 0;
}

}  // namespace Inventory::zel

namespace Inventory {

class NonTransparentCommand::_Type : public Zel::ZelType {
public:
    _Type();
    ~_Type() override;
    // The generic objects of commands (generic/): a holder over a copy of *value
    // (the zero command when value is null), over the command an argument list
    // builds, or over the command a text form gives.
    using Zel::ZelType::genericIf;
    Zel::Ptr<Zel::GenericIf> genericIf(void const* value, bool isConst) const override;
    Zel::Ptr<Zel::GenericIf> genericIf(Zel::GenericIf const* arguments,
                                       bool isConst) const override;
    Zel::Ptr<Zel::GenericIf> genericIf(Zel::String8 const& text, bool isConst) const override;
};

}  // namespace Inventory

#define INVENTORY_ENTITY_TYPE(Class, ShortName, slot, Base, LIST, Factory)              \
    template <>                                                                         \
    struct Inventory::zel::FactoryOf<Class> {                                           \
        static constexpr Zel::Ptr<Class> (*value)(Zel::Name const&) = Factory;          \
        static constexpr bool isDirectory = !std::is_null_pointer_v<decltype(Factory)>; \
    };
#include "model/Types.def"

#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    class Class::_Type : public ::Inventory::zel::EntityType<Class> { \
    public:                                                           \
        _Type();                                                      \
        ~_Type() override;                                            \
    };
#include "model/Types.def"

#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    template <>                                                       \
    struct Zel::DirectBase<Class> {                                   \
        using type = Base;                                            \
    };
#include "model/Types.def"

#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    extern template class Inventory::zel::EntityType<Class>;
#include "model/Types.def"

#include "runtime/AttrListOwnIds.h"
#define INVENTORY_TYPE(Class, Name, slot, LIST)                                             \
    static_assert(                                                                          \
        ::Zel::attrIdsInBlock({INVENTORY_ATTRS(LIST)}, ::Inventory::zel::depthOf<Class>()), \
        #Class ": attribute identifiers not distinct, ascending and in the type's block");
#include "model/Types.def"
#include "runtime/AttrListEnd.h"

namespace Inventory {

// Runs the registration once, when the runtime's reactor is ready.
void zelInitInvPcieSwitch();

namespace zel {

// A descriptor cached at load: the attribute of that name of the type object,
// or null when the type did not hold it at that moment.
struct CachedAttr {
    Zel::ZelType const* type;
    char const* name;
    Zel::ZelAttr const* attr;
};

// Every cached descriptor, in load order: per entity type in the order of the
// list of types, each attribute of its own list (zelHasAttrLogInterface
// preceded by the inherited zelNboAttrLogSaForMsgChannel). Empty before the
// load.
std::span<CachedAttr const> cachedAttrs() noexcept;
// The cached descriptor of type's attribute name; null when there is none.
Zel::ZelAttr const* cachedAttr(Zel::ZelType const* type, std::string_view name) noexcept;

}  // namespace zel
}  // namespace Inventory
