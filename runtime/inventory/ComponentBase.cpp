#include "runtime/inventory/ComponentBase.h"

namespace Inventory {

ComponentBase::ComponentBase(Zel::Name const& name) : Zel::Entity(name) {}

ComponentBase::~ComponentBase() {
    zelNotifieeListDelAll();
}

void ComponentBase::isNondestructingIs(bool flag) {
    zelIsNondestructingIs<NotifieeConst>(flag);
}

#define INVENTORY_DEFINE(attr, Attr, id)                                          \
    void ComponentBase::attr##Is(Zel::String8 const& value) {                     \
        zelScalarIs<NotifieeConst>(attr##_, value, id, &NotifieeConst::on##Attr); \
    }
INVENTORY_COMPONENT_BASE_STRINGS(INVENTORY_DEFINE)
#undef INVENTORY_DEFINE

void ComponentBase::requirementIs(Requirement value) {
    zelScalarIs<NotifieeConst>(requirement_, value, kRequirementAttr,
                               &NotifieeConst::onRequirement);
}

void ComponentBase::uNumIs(std::uint16_t value) {
    zelScalarIs<NotifieeConst>(uNum_, value, kUNumAttr, &NotifieeConst::onUNum);
}

Zel::String8 ComponentBase::attributeString(Zel::AttributeId id) const {
    switch (id) {
#define INVENTORY_NAME(attr, Attr, id) \
    case id: return #attr;
        INVENTORY_COMPONENT_BASE_STRINGS(INVENTORY_NAME)
#undef INVENTORY_NAME
        case kRequirementAttr: return "requirement";
        case kUNumAttr: return "uNum";
        default: return Zel::Entity::attributeString(id);
    }
}

void ComponentBase::NotifieeConst::notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) {
    zelNotifierIs(Zel::zelNotifierCast<ComponentBase>(p));
}

}  // namespace Inventory
