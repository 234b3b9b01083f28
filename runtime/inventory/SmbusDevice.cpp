/*
 * Implements construction and the setters of an SMBus device, where each setter passes its field,
 * attribute id and callback to zelScalarIs.
 */
#include "runtime/inventory/SmbusDevice.h"

namespace Inventory::Smbus {

// Only the address is given here. The settings keep their in-class defaults, such as one-byte
// addresses and no delays, until a setter runs.
Device::Device(Zel::Name const& name, Hardware::SmbusDeviceId deviceId)
    : ComponentBase(name), deviceId_(deviceId) {}

Device::~Device() = default;

void Device::upstreamBusIs(Zel::Ptr<Bus> const& bus) {
    // Only replacing the reference goes through this path; a change inside the Bus object itself
    // does not call onUpstreamBus.
    zelScalarIs<NotifieeConst>(upstreamBus_, bus, kUpstreamBusAttr, &NotifieeConst::onUpstreamBus);
}
void Device::addrSizeIs(Hardware::SmbusAddrSize v) {
    zelScalarIs<NotifieeConst>(addrSize_, v, kAddrSizeAttr, &NotifieeConst::onAddrSize);
}
void Device::writeNoStopReadCurrentIs(bool v) {
    zelScalarIs<NotifieeConst>(writeNoStopReadCurrent_, v, kWriteNoStopReadCurrentAttr,
                               &NotifieeConst::onWriteNoStopReadCurrent);
}
void Device::writeDelayIs(Hardware::SmbusDelay v) {
    zelScalarIs<NotifieeConst>(writeDelay_, v, kWriteDelayAttr, &NotifieeConst::onWriteDelay);
}
void Device::readDelayIs(Hardware::SmbusDelay v) {
    zelScalarIs<NotifieeConst>(readDelay_, v, kReadDelayAttr, &NotifieeConst::onReadDelay);
}
void Device::bug30005ExtraDelaysIs(bool v) {
    zelScalarIs<NotifieeConst>(bug30005ExtraDelays_, v, kBug30005ExtraDelaysAttr,
                               &NotifieeConst::onBug30005ExtraDelays);
}
void Device::busTimeoutIs(Hardware::SmbusTimeout v) {
    zelScalarIs<NotifieeConst>(busTimeout_, v, kBusTimeoutAttr, &NotifieeConst::onBusTimeout);
}

}  // namespace Inventory::Smbus
