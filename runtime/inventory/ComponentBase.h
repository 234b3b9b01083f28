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
// Attributes: INVENTORY_COMPONENT_BASE_ATTRS (runtime/inventory/Attributes.h).
//
// Threads: not thread-safe.
#pragma once

#include <cstdint>

#include "runtime/Entity.h"
#include "runtime/inventory/Attributes.h"
#include "runtime/inventory/Values.h"

namespace Inventory {

class ComponentBase : public Zel::Entity {
public:
    class NotifieeConst;
    class Notifiee;
    ZEL_ATTR_LOG_INTERFACE()

#include "runtime/AttrListIds.h"
    INVENTORY_COMPONENT_BASE_ATTRS
#include "runtime/AttrListEnd.h"

    explicit ComponentBase(Zel::Name const& name);
    ~ComponentBase() override;

    void isNondestructingIs(bool flag) override;
    static Zel::ZelType const* _fwkType();
    Zel::ZelType const* fwkType() const override;

    // The strings: accessor and mutator.
#define ZEL_ATTR_STRING(attr, Attr, id)         \
    Zel::String8 const& attr() const noexcept { \
        return attr##_;                         \
    }                                           \
    virtual void attr##Is(Zel::String8 const& value);
#include "runtime/AttrListBegin.h"
    INVENTORY_COMPONENT_BASE_ATTRS
#include "runtime/AttrListEnd.h"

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
#define ZEL_ATTR_STRING(attr, Attr, id) Zel::String8 attr##_;
#include "runtime/AttrListBegin.h"
    INVENTORY_COMPONENT_BASE_ATTRS
#include "runtime/AttrListEnd.h"
    Requirement requirement_ = Requirement::unknown;
    std::uint16_t uNum_ = 0;
};

class ComponentBase::NotifieeConst : public Zel::Entity::NotifieeConst {
public:
    void notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) override;
    Zel::Ptr<ComponentBase const> notifier() const {
        return Zel::Ptr<ComponentBase const>(static_cast<ComponentBase const*>(notifierEntity()));
    }

#include "runtime/AttrListCallbacks.h"
    INVENTORY_COMPONENT_BASE_ATTRS
#include "runtime/AttrListEnd.h"
};

class ComponentBase::Notifiee : public ComponentBase::NotifieeConst {
public:
    Zel::Ptr<ComponentBase> notifier() const {
        return Zel::Ptr<ComponentBase>(const_cast<ComponentBase*>(NotifieeConst::notifier().ptr()));
    }
};

}  // namespace Inventory
