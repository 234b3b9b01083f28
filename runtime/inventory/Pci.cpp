/*
 * Implements the setters, observer hookup and enum conversions of the PCI model. Each setter hands
 * its field, the new value, the attribute id and the matching callback to zelScalarIs, so all
 * attributes change along one path. Printing, number checks and parsing of the enumeration share
 * one name table.
 */
#include "runtime/inventory/Pci.h"

#include "runtime/Enum.h"

namespace Inventory {

namespace {
// The numbers must match the enumerators in Pci.h, because the conversions below cast between the
// two: linkSide is 2 in both.
constexpr Zel::EnumName kNtType[] = {{"unknown", 0}, {"virtualSide", 1}, {"linkSide", 2}};
}

PciComponent::PciComponent(Zel::Name const& name) : Zel::Entity(name) {}
PciComponent::~PciComponent() {
    // Done here while the object is still a PciComponent; once the Entity destructor runs, that
    // part is gone.
    zelNotifieeListDelAll();
}

void PciComponent::busIs(std::uint8_t v) {
    zelScalarIs<NotifieeConst>(bus_, v, kBusAttr, &NotifieeConst::onBus);
}
void PciComponent::deviceIs(std::uint8_t v) {
    zelScalarIs<NotifieeConst>(device_, v, kDeviceAttr, &NotifieeConst::onDevice);
}
void PciComponent::functionIs(std::uint8_t v) {
    zelScalarIs<NotifieeConst>(function_, v, kFunctionAttr, &NotifieeConst::onFunction);
}

void PciComponent::isNondestructingIs(bool flag) {
    zelIsNondestructingIs<NotifieeConst>(flag);
}

void PciComponent::NotifieeConst::notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) {
    // notifier() later applies an unchecked static_cast to PciComponent, so the pointer goes
    // through zelNotifierCast first.
    zelNotifierIs(Zel::zelNotifierCast<PciComponent>(p));
}

void PciDevice::vendorIdIs(std::uint16_t v) {
    zelScalarIs<NotifieeConst>(vendorId_, v, kVendorIdAttr, &NotifieeConst::onVendorId);
}
void PciBridge::secondaryBusIs(std::uint8_t v) {
    zelScalarIs<NotifieeConst>(secondaryBus_, v, kSecondaryBusAttr, &NotifieeConst::onSecondaryBus);
}
Zel::String8 valueToStrep(NonTransparentDeviceType v) {
    return Zel::enumToStrep(kNtType, static_cast<std::uint32_t>(v));
}
NonTransparentDeviceType NonTransparentDeviceTypeInstance(std::uint32_t v) {
    return static_cast<NonTransparentDeviceType>(
        Zel::enumInstance(kNtType, v, "Inventory::NonTransparentDeviceType"));
}

}  // namespace Inventory

namespace Zel {
Inventory::NonTransparentDeviceType ValueParser<Inventory::NonTransparentDeviceType>::read(
    TextIt& b, TextIt e) {
    return static_cast<Inventory::NonTransparentDeviceType>(
        enumFromSequence(Inventory::kNtType, b, e, "Inventory::NonTransparentDeviceType"));
}
}  // namespace Zel
