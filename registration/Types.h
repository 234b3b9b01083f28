// The type objects of the module and the attribute descriptors cached at load.
//
// Each model type has one `_Type` object, created on its first request
// (T::_fwkType()), marked nondestructing and never released. The first request
// runs the module's registration (zelInitInvPcieSwitch), which describes all five
// types to the runtime's registry: sizes, flags, constructor arguments, the
// attributes inherited from the base type, then the module's own attributes.
// When the runtime's introspection reactor is not ready the registration is left
// for a later request; the type objects exist regardless.
//
// Loading the shared library enters the types into the tree of type names and
// fills the cached descriptors (Inventory::zel::cachedAttr) that the replication
// agents hand to the runtime.
//
// Threads: the load and the first requests run on one thread.
#pragma once

#include "model/NonTransparentCommand.h"
#include "model/NonTransparentDevice.h"
#include "model/PcieSwitch.h"
#include "model/PcieSwitchDir.h"
#include "model/StandalonePciBridgeDir.h"
#include "runtime/Type.h"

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

class NonTransparentDevice::_Type : public Zel::ZelType {
public:
    _Type();
    ~_Type() override;
    // The generic objects of instances (generic/): over the entity a text form
    // names, or over object when it is of this class (null otherwise).
    using Zel::ZelType::genericIf;
    Zel::Ptr<Zel::GenericIf> genericIf(Zel::String8 const& text, bool isConst) const override;
    Zel::Ptr<Zel::GenericIf> genericIf_(Zel::PtrInterface* object, bool isConst) const override;
};

class PcieSwitch::_Type : public Zel::ZelType {
public:
    _Type();
    ~_Type() override;
    // The generic objects of instances (generic/): over the entity a text form
    // names, or over object when it is of this class (null otherwise).
    using Zel::ZelType::genericIf;
    Zel::Ptr<Zel::GenericIf> genericIf(Zel::String8 const& text, bool isConst) const override;
    Zel::Ptr<Zel::GenericIf> genericIf_(Zel::PtrInterface* object, bool isConst) const override;
};

class PcieSwitchDir::_Type : public Zel::ZelType {
public:
    _Type();
    ~_Type() override;
    // A new directory of that name; dir is not used.
    Zel::Ptr<Zel::Entity> newEntity(Zel::Name const& name, Zel::Dir* dir) const override;
    // The generic objects of instances (generic/): over a new directory an
    // argument list names, over the entity a text form names, or over object
    // when it is of this class (null otherwise).
    using Zel::ZelType::genericIf;
    Zel::Ptr<Zel::GenericIf> genericIf(Zel::GenericIf const* arguments,
                                       bool isConst) const override;
    Zel::Ptr<Zel::GenericIf> genericIf(Zel::String8 const& text, bool isConst) const override;
    Zel::Ptr<Zel::GenericIf> genericIf_(Zel::PtrInterface* object, bool isConst) const override;
};

class StandalonePciBridgeDir::_Type : public Zel::ZelType {
public:
    _Type();
    ~_Type() override;
    Zel::Ptr<Zel::Entity> newEntity(Zel::Name const& name, Zel::Dir* dir) const override;
    // The same three as the switch directory's.
    using Zel::ZelType::genericIf;
    Zel::Ptr<Zel::GenericIf> genericIf(Zel::GenericIf const* arguments,
                                       bool isConst) const override;
    Zel::Ptr<Zel::GenericIf> genericIf(Zel::String8 const& text, bool isConst) const override;
    Zel::Ptr<Zel::GenericIf> genericIf_(Zel::PtrInterface* object, bool isConst) const override;
};

// Runs the registration once, when the runtime's reactor is ready.
void zelInitInvPcieSwitch();

namespace zel {

// The descriptors looked up once at load, in load order.
enum class CachedAttr : unsigned {
    nonTransparentDeviceIsNondestructing,
    nonTransparentDeviceZelNboAttrLogSaForMsgChannel,
    nonTransparentDeviceZelHasAttrLogInterface,
    nonTransparentDeviceWindow,
    nonTransparentDeviceBar,
    nonTransparentDevicePciComponent,
    nonTransparentDevicePciDevice,
    nonTransparentDeviceCommandSequence,
    nonTransparentDeviceType,
    nonTransparentDeviceFwkKey,
    pcieSwitchZelNboAttrLogSaForMsgChannel,
    pcieSwitchZelHasAttrLogInterface,
    pcieSwitchPin,
    pcieSwitchBridge,
    pcieSwitchManaged,
    pcieSwitchBiosConfig,
    pcieSwitchUpstreamBridge,
    pcieSwitchSlotId,
    pcieSwitchSlotKind,
    pcieSwitchNonTransparentDevice,
    pcieSwitchUnusedPort,
    pcieSwitchFwkKey,
    pcieSwitchDirIsNondestructing,
    pcieSwitchDirZelNboAttrLogSaForMsgChannel,
    pcieSwitchDirZelHasAttrLogInterface,
    pcieSwitchDirPcieSwitch,
    standalonePciBridgeDirIsNondestructing,
    standalonePciBridgeDirZelNboAttrLogSaForMsgChannel,
    standalonePciBridgeDirZelHasAttrLogInterface,
    standalonePciBridgeDirStandalonePciBridge,
    count
};

// The cached descriptor, or null when the type did not hold it at load.
Zel::ZelAttr const* cachedAttr(CachedAttr which) noexcept;

}  // namespace zel
}  // namespace Inventory
