#include "model/PcieSwitch.h"

namespace Inventory {

PcieSwitch::PcieSwitch(Zel::Name const& name, Hardware::SmbusDeviceId deviceId,
                       std::uint32_t slotId)
    : Smbus::Device(name, deviceId), slotId_(slotId) {}

PcieSwitch::~PcieSwitch() = default;

void PcieSwitch::managedIs(bool v) {
    zelScalarIs<NotifieeConst>(managed_, v, kManagedAttr, &NotifieeConst::onManaged);
}
void PcieSwitch::biosConfigIs(bool v) {
    zelScalarIs<NotifieeConst>(biosConfig_, v, kBiosConfigAttr, &NotifieeConst::onBiosConfig);
}
void PcieSwitch::upstreamBridgeIs(Zel::String8 const& v) {
    zelScalarIs<NotifieeConst>(upstreamBridge_, v, kUpstreamBridgeAttr,
                               &NotifieeConst::onUpstreamBridge);
}
void PcieSwitch::slotKindIs(Zel::String8 const& v) {
    zelScalarIs<NotifieeConst>(slotKind_, v, kSlotKindAttr, &NotifieeConst::onSlotKind);
}

Zel::String8 PcieSwitch::attributeString(Zel::AttributeId id) const {
    switch (id) {
        case kPinAttr:
            return "pin";
        case kBridgeAttr:
            return "bridge";
        case kManagedAttr:
            return "managed";
        case kBiosConfigAttr:
            return "biosConfig";
        case kUpstreamBridgeAttr:
            return "upstreamBridge";
        case kSlotIdAttr:
            return "slotId";
        case kSlotKindAttr:
            return "slotKind";
        case kNonTransparentDeviceAttr:
            return "nonTransparentDevice";
        case kUnusedPortAttr:
            return "unusedPort";
        default:
            return Smbus::Device::attributeString(id);
    }
}

}  // namespace Inventory
