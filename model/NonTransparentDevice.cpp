/*
 * Carries out the changes of a device and tells its observers. References and the type go through
 * the runtime's scalar setter with their attribute id and callback; commands go through the shared
 * collection templates and are announced by commandSequenceNotify. Deletion by id, by iterator and
 * of the whole sequence all end in commandSequenceDelElement, so a removal has one path and one
 * place that notifies.
 */
#include "model/NonTransparentDevice.h"

namespace Inventory {

NonTransparentDevice::NonTransparentDevice(Zel::Name const& name, std::uint8_t window,
                                           std::uint8_t bar)
    : Zel::Entity(name), window_(window), bar_(bar), commandSequence_(1) {}

NonTransparentDevice::~NonTransparentDevice() {
    // Observers are not told of the teardown: the list goes first, then the
    // members (commands, references, name) in reverse declaration order.
    zelNotifieeListDelAll();
}

void NonTransparentDevice::pciComponentIs(Zel::Ptr<PciComponent> const& v) {
    zelScalarIs<NotifieeConst>(pciComponent_, v, kPciComponentAttr, &NotifieeConst::onPciComponent);
}

void NonTransparentDevice::pciDeviceIs(Zel::Ptr<PciDevice> const& v) {
    zelScalarIs<NotifieeConst>(pciDevice_, v, kPciDeviceAttr, &NotifieeConst::onPciDevice);
}

void NonTransparentDevice::typeIs(NonTransparentDeviceType v) {
    zelScalarIs<NotifieeConst>(type_, v, kTypeAttr, &NotifieeConst::onType);
}

// An absent id gives the all-zero command. For id 7 the caller can tell, because the result's id()
// is 0; for id 0 it looks the same as a stored command of four zeros.
NonTransparentCommand NonTransparentDevice::commandSequence(std::uint32_t id) const {
    ZelCommandSequence const* record = commandSequence_[id];
    return record ? record->value() : NonTransparentCommand();
}

// The key is the command's own id. With {1, 2, 3, 4} stored, giving {1, 2, 3, 5} overwrites that
// record and notifies 1; giving it again does nothing.
void NonTransparentDevice::commandSequenceIs(NonTransparentCommand const& command) {
    zel::valueIs(
        commandSequence_, command.id(), command, [&] { newCommandSequence(command); },
        [this](std::uint32_t k) { commandSequenceNotify(k); });
}

// Neither looks for an existing record nor notifies: valueIs calls it only after its lookup found
// none, and notifies afterwards.
Zel::Ptr<NonTransparentDevice::ZelCommandSequence> NonTransparentDevice::newCommandSequence(
    NonTransparentCommand const& command) {
    Zel::Ptr<ZelCommandSequence> record = new ZelCommandSequence(command);
    commandSequence_.newMember(record.ptr());
    return record;
}

// An absent id passes on a null record, for which valueDel returns the all-zero command without
// notifying.
NonTransparentCommand NonTransparentDevice::commandSequenceDel(std::uint32_t id) {
    return commandSequenceDelElement(commandSequence_[id]);
}

NonTransparentCommand NonTransparentDevice::commandSequenceDel(
    CommandSequenceIteratorConst const& it) {
    return commandSequenceDelElement(it.ptr());
}

// Observers run after the record has left the table but before its value is read for the result;
// valueDel keeps the record alive until then.
NonTransparentCommand NonTransparentDevice::commandSequenceDelElement(ZelCommandSequence* record) {
    return zel::valueDel(commandSequence_, record,
                         [this](std::uint32_t k) { commandSequenceNotify(k); });
}

void NonTransparentDevice::commandSequenceDelAll() {
    zel::childDelAll(commandSequence_,
                     [this](CommandSequenceIteratorConst const& it) { commandSequenceDel(it); });
}

// The callback holds its own copy of id, so it does not depend on the caller's variable.
void NonTransparentDevice::commandSequenceNotify(std::uint32_t id) {
    zelNotify<NotifieeConst>(kCommandSequenceAttr,
                             [id](NotifieeConst& n) { n.onCommandSequence(id); });
}

void NonTransparentDevice::isNondestructingIs(bool flag) {
    zelIsNondestructingIs<NotifieeConst>(flag);
}

// Commands have no parent to check, so the table's own audit is enough here, without
// auditChildren.
std::uint32_t NonTransparentDevice::zelAuditErrors() const {
    return Zel::Entity::zelAuditErrors() + commandSequence_.auditG();
}

NonTransparentDevice::NotifieeConst::~NotifieeConst() = default;

void NonTransparentDevice::NotifieeConst::notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) {
    zelNotifierIs(Zel::zelNotifierCast<NonTransparentDevice>(p));
}

}  // namespace Inventory
