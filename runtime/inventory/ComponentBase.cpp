/*
 * Hands the field, new value, attribute identifier and observer callback of each string, the
 * requirement and the unit number to one runtime helper, which holds the compare-and-notify step.
 */
#include "runtime/inventory/ComponentBase.h"

namespace Inventory {

ComponentBase::ComponentBase(Zel::Name const& name) : Zel::Entity(name) {}

ComponentBase::~ComponentBase() {
    // The derived parts of the object are already destroyed when this runs.
    zelNotifieeListDelAll();
}

void ComponentBase::isNondestructingIs(bool flag) {
    zelIsNondestructingIs<NotifieeConst>(flag);
}

// For description this yields descriptionIs, pairing description_ with kDescriptionAttr and
// onDescription, so a string added to the list needs no code here.
#define ZEL_ATTR_STRING(name, Name, id)                                                      \
    void ComponentBase::name##Is(Zel::String8 const& value) {                                \
        zelScalarIs<NotifieeConst>(name##_, value, k##Name##Attr, &NotifieeConst::on##Name); \
    }
#include "runtime/AttrListBegin.h"
INVENTORY_COMPONENT_BASE_ATTRS
#include "runtime/AttrListEnd.h"

void ComponentBase::requirementIs(Requirement value) {
    zelScalarIs<NotifieeConst>(requirement_, value, kRequirementAttr,
                               &NotifieeConst::onRequirement);
}

void ComponentBase::uNumIs(std::uint16_t value) {
    zelScalarIs<NotifieeConst>(uNum_, value, kUNumAttr, &NotifieeConst::onUNum);
}

void ComponentBase::NotifieeConst::notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) {
    zelNotifierIs(Zel::zelNotifierCast<ComponentBase>(p));
}

}  // namespace Inventory
