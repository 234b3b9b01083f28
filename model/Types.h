// The type objects of the module and the attribute descriptors cached at load:
// declared with the model, so that every layer above it reaches them.
//
// Each model type has one `_Type` object, created on its first request
// (T::_fwkType()), marked nondestructing and never released. The first request
// runs the module's registration (zelInitInvPcieSwitch, registration/), which
// describes all five types to the runtime's registry from their attribute lists
// (model/Attributes.h): sizes, flags, constructor arguments, the attributes
// inherited from the base type, then the module's own attributes. When the
// runtime's introspection reactor is not ready the registration is left for a
// later request; the type objects exist regardless.
//
// Loading the shared library enters the types into the tree of type names and
// fills the cached descriptors (Inventory::zel::cachedAttr) that the replication
// agents hand to the runtime.
//
// Where the bodies are: construction, registration and newEntity in
// registration/; the generic objects (genericIf, genericIf_) in generic/.
//
// Threads: the load and the first requests run on one thread.
#pragma once

#include "model/Attributes.h"
#include "model/NonTransparentCommand.h"
#include "model/NonTransparentDevice.h"
#include "model/PcieSwitch.h"
#include "model/PcieSwitchDir.h"
#include "model/StandalonePciBridgeDir.h"
#include "runtime/Type.h"

namespace Inventory::zel {

// What the type objects of the module's entity types share: the generic object
// over the entity a text form names, or over object when it is a T (one
// without an instance otherwise).
template <class T>
class EntityType : public Zel::ZelType {
public:
    using Zel::ZelType::genericIf;
    using Zel::ZelType::newEntity;
    using Zel::ZelType::ZelType;
    Zel::Ptr<Zel::GenericIf> genericIf(Zel::String8 const& text, bool isConst) const override;
    Zel::Ptr<Zel::GenericIf> genericIf_(Zel::PtrInterface* object, bool isConst) const override;
    // A new entity, attached nowhere, from the constructor arguments at the
    // input's read position: its name, then the others in order
    // (replication/); the other arguments are not used.
    Zel::Ptr<Zel::Entity> newEntity(Zel::Ptr<Zel::NboAttrLog::In> const& input,
                                    Zel::PtrInterface::NotifieeConst::Zel_BitSet flags,
                                    std::uint32_t number, Zel::PtrInterface* entry) const override;
    // The agent of a child of one of T's collections of children (attr), made
    // or found for out by the agent of the child's parent and announced there
    // (replication/); any other attribute goes to the base type object.
    Zel::Ptr<Zel::Entity::ZelNboAttrLogSa> childAttrLogIs(
        Zel::ZelAttr const* attr, Zel::Entity* child,
        Zel::Ptr<Zel::NboAttrLog::Out> const& out) const override;
};

// A directory's type object adds new directories: from a name (Factory; dir is
// not used) and from a generic argument list of one name.
template <class T, Zel::Ptr<T> (*Factory)(Zel::Name const&)>
class DirectoryType : public EntityType<T> {
public:
    using EntityType<T>::EntityType;
    using EntityType<T>::genericIf;
    using EntityType<T>::newEntity;
    Zel::Ptr<Zel::Entity> newEntity(Zel::Name const& name, Zel::Dir* dir) const override;
    Zel::Ptr<Zel::GenericIf> genericIf(Zel::GenericIf const* arguments,
                                       bool isConst) const override;
};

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

class NonTransparentDevice::_Type : public zel::EntityType<NonTransparentDevice> {
public:
    _Type();
    ~_Type() override;
};

class PcieSwitch::_Type : public zel::EntityType<PcieSwitch> {
public:
    _Type();
    ~_Type() override;
};

class PcieSwitchDir::_Type : public zel::DirectoryType<PcieSwitchDir, &pcieSwitchDirFactory> {
public:
    _Type();
    ~_Type() override;
};

class StandalonePciBridgeDir::_Type
    : public zel::DirectoryType<StandalonePciBridgeDir, &standalonePciBridgeDirFactory> {
public:
    _Type();
    ~_Type() override;
};

// Runs the registration once, when the runtime's reactor is ready.
void zelInitInvPcieSwitch();

namespace zel {

// The descriptors looked up once at load, in load order: per type, each
// attribute of its list (zelHasAttrLogInterface preceded by the inherited
// zelNboAttrLogSaForMsgChannel), named <type><Attribute>.
#define ZEL_CACHED_PASTE_(type, Name) type##Name,
#define ZEL_CACHED_(type, Name) ZEL_CACHED_PASTE_(type, Name)
#define ZEL_ATTR(name, Name, id) ZEL_CACHED_(ZEL_CACHED_TYPE_, Name)
#define ZEL_ATTR_ATTRLOG_INTERFACE(name, Name, id)              \
    ZEL_CACHED_(ZEL_CACHED_TYPE_, ZelNboAttrLogSaForMsgChannel) \
    ZEL_CACHED_(ZEL_CACHED_TYPE_, Name)
enum class CachedAttr : unsigned {
#include "runtime/AttrListBegin.h"
#define ZEL_CACHED_TYPE_ nonTransparentDevice
    INVENTORY_NON_TRANSPARENT_DEVICE_ATTRS
#undef ZEL_CACHED_TYPE_
#define ZEL_CACHED_TYPE_ pcieSwitch
        INVENTORY_PCIE_SWITCH_ATTRS
#undef ZEL_CACHED_TYPE_
#define ZEL_CACHED_TYPE_ pcieSwitchDir
            INVENTORY_PCIE_SWITCH_DIR_ATTRS
#undef ZEL_CACHED_TYPE_
#define ZEL_CACHED_TYPE_ standalonePciBridgeDir
                INVENTORY_STANDALONE_PCI_BRIDGE_DIR_ATTRS
#undef ZEL_CACHED_TYPE_
#include "runtime/AttrListEnd.h"
                    count
};
#undef ZEL_CACHED_
#undef ZEL_CACHED_PASTE_

// The cached descriptor, or null when the type did not hold it at load.
Zel::ZelAttr const* cachedAttr(CachedAttr which) noexcept;

}  // namespace zel
}  // namespace Inventory
