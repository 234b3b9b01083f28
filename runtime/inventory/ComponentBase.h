// Inventory::ComponentBase: what every hardware component of the inventory has.
//
// A component is an entity with descriptive strings (description, model, vendor,
// revisions, serial number, manufacturer, date, api), a requirement and a unit
// number. Each attribute has an accessor, a mutator that compares first and
// notifies ComponentBase::NotifieeConst observers only on a change, and a
// callback without arguments (the observer reads the new value).
//
// The observer list of a component holds ComponentBase::NotifieeConst observers;
// derived types (Inventory::Smbus::Device, its derivations) notify their own
// callbacks through the same list and pass over observers of the base classes.
//
// Attribute identifiers: isNondestructing 6, then 258 to 268 in the order of
// INVENTORY_COMPONENT_BASE_STRINGS, requirement 267, uNum 268.
//
// Threads: not thread-safe.
#pragma once

#include <cstdint>

#include "runtime/Entity.h"
#include "runtime/inventory/Values.h"

// (name, Name, identifier) of each string attribute, in declaration order.
#define INVENTORY_COMPONENT_BASE_STRINGS(X) \
    X(description, Description, 258)        \
    X(modelName, ModelName, 259)            \
    X(vendorType, VendorType, 260)          \
    X(hardwareRev, HardwareRev, 261)        \
    X(firmwareRev, FirmwareRev, 262)        \
    X(serialNum, SerialNum, 263)            \
    X(mfgName, MfgName, 264)                \
    X(mfgDate, MfgDate, 265)                \
    X(api, Api, 266)

namespace Inventory {

class ComponentBase : public Zel::Entity {
public:
    class NotifieeConst;
    class Notifiee;

    static constexpr Zel::AttributeId kRequirementAttr = 267;
    static constexpr Zel::AttributeId kUNumAttr = 268;

    explicit ComponentBase(Zel::Name const& name);
    ~ComponentBase() override;

    void isNondestructingIs(bool flag) override;
    Zel::String8 attributeString(Zel::AttributeId id) const override;
    static Zel::ZelType const* _fwkType();
    Zel::ZelType const* fwkType() const override;

#define INVENTORY_DECLARE(attr, Attr, id)       \
    Zel::String8 const& attr() const noexcept { \
        return attr##_;                         \
    }                                           \
    virtual void attr##Is(Zel::String8 const& value);
    INVENTORY_COMPONENT_BASE_STRINGS(INVENTORY_DECLARE)
#undef INVENTORY_DECLARE

    Requirement requirement() const noexcept {
        return requirement_;
    }
    virtual void requirementIs(Requirement value);
    std::uint16_t uNum() const noexcept {
        return uNum_;
    }
    virtual void uNumIs(std::uint16_t value);

    static char const* zelTypeName() noexcept {
        return "Inventory::ComponentBase";
    }

private:
#define INVENTORY_FIELD(attr, Attr, id) Zel::String8 attr##_;
    INVENTORY_COMPONENT_BASE_STRINGS(INVENTORY_FIELD)
#undef INVENTORY_FIELD
    Requirement requirement_ = Requirement::unknown;
    std::uint16_t uNum_ = 0;
};

class ComponentBase::NotifieeConst : public Zel::Entity::NotifieeConst {
public:
    void notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) override;
    Zel::Ptr<ComponentBase const> notifier() const {
        return Zel::Ptr<ComponentBase const>(static_cast<ComponentBase const*>(notifierEntity()));
    }

    virtual void onIsNondestructing() {}
#define INVENTORY_CALLBACK(attr, Attr, id) \
    virtual void on##Attr() {}
    INVENTORY_COMPONENT_BASE_STRINGS(INVENTORY_CALLBACK)
#undef INVENTORY_CALLBACK
    virtual void onRequirement() {}
    virtual void onUNum() {}
};

class ComponentBase::Notifiee : public ComponentBase::NotifieeConst {
public:
    Zel::Ptr<ComponentBase> notifier() const {
        return Zel::Ptr<ComponentBase>(const_cast<ComponentBase*>(NotifieeConst::notifier().ptr()));
    }
};

}  // namespace Inventory
