// Inventory::NonTransparentDevice: a non-transparent bridge device of a switch.
//
// A device keeps its window and bar numbers (fixed at construction), its command
// sequence (the register commands kept for it, keyed by each command's id), its
// kind, and plain references to the PCI component and PCI device that stand for
// it in the PCI inventory (setting them does not make the device their parent).
// Switches create devices with nonTransparentDeviceIs.
//
// Invariants:
//   1. The command sequence holds at most one command per id; commandSequenceIs
//      inserts or overwrites and notifies onCommandSequence(id) only on a change.
//   2. Mutators compare first (the references by identity) and notify only a
//      change; every observer in the device's list is a NotifieeConst of this
//      class.
//   3. Destruction notifies nobody: the observer list is emptied first, then the
//      commands and references are released.
//
// Attributes: INVENTORY_NON_TRANSPARENT_DEVICE_ATTRS (model/Attributes.h).
//
// Threads: not thread-safe; reference counts atomic only when the switch is on.
#pragma once

#include <cstdint>

#include "model/Attributes.h"
#include "model/Collection.h"
#include "model/NonTransparentCommand.h"
#include "runtime/inventory/Pci.h"

namespace Inventory {

class NonTransparentDevice : public Zel::Entity {
public:
    class NotifieeConst;
    class Notifiee;
    class _Type;
    class GenericIf_;
    ZEL_ATTR_LOG_INTERFACE()

    // The type object, created on first request (registration/).
    static _Type* _fwkType();
    Zel::ZelType const* fwkType() const override;
    class ZelCommandSequence;

    using CommandSequenceMap =
        Zel::HashMap<ZelCommandSequence, unsigned int, NonTransparentCommand>;
    using CommandSequenceIteratorConst = CommandSequenceMap::IteratorConst;
    using CommandSequenceIterator = CommandSequenceMap::Iterator;
    using CommandSequenceTIterator = CommandSequenceMap::Iterator;

#include "runtime/AttrListIds.h"
    INVENTORY_NON_TRANSPARENT_DEVICE_ATTRS
#include "runtime/AttrListEnd.h"

    NonTransparentDevice(Zel::Name const& name, std::uint8_t window, std::uint8_t bar);
    ~NonTransparentDevice() override;

    std::uint8_t window() const noexcept {
        return window_;
    }
    std::uint8_t bar() const noexcept {
        return bar_;
    }
    Zel::Ptr<PciComponent> pciComponent() const noexcept {
        return pciComponent_;
    }
    void pciComponentIs(Zel::Ptr<PciComponent> const& v);
    Zel::Ptr<PciDevice> pciDevice() const noexcept {
        return pciDevice_;
    }
    void pciDeviceIs(Zel::Ptr<PciDevice> const& v);
    NonTransparentDeviceType type() const noexcept {
        return type_;
    }
    void typeIs(NonTransparentDeviceType v);

    // The command with that id; the all-zero command when absent.
    NonTransparentCommand commandSequence(std::uint32_t id) const;
    std::uint32_t commandSequenceCount() const noexcept {
        return commandSequence_.count();
    }
    CommandSequenceIteratorConst commandSequenceIteratorConst() const {
        return CommandSequenceIteratorConst(&commandSequence_);
    }
    CommandSequenceIterator commandSequenceIterator() {
        return CommandSequenceIterator(&commandSequence_);
    }
    CommandSequenceMap const& commandSequenceMap() const noexcept {
        return commandSequence_;
    }
    void commandSequenceIs(NonTransparentCommand const& command);
    Zel::Ptr<ZelCommandSequence> newCommandSequence(NonTransparentCommand const& command);
    // The removed command; the all-zero command when absent.
    NonTransparentCommand commandSequenceDel(std::uint32_t id);
    NonTransparentCommand commandSequenceDel(CommandSequenceIteratorConst const& it);
    void commandSequenceDelAll();
    void commandSequenceNotify(std::uint32_t id);

    void isNondestructingIs(bool flag) override;
    std::uint32_t zelAuditErrors() const override;
    static char const* zelTypeName() noexcept {
        return "Inventory::NonTransparentDevice";
    }

    // The switch's chain: key and link.
    Zel::Name const& fwkKey() const noexcept {
        return name();
    }
    Zel::HashMapLink& fwkHmLink() noexcept {
        return fwkHmNext_;
    }

private:
    NonTransparentCommand commandSequenceDelElement(ZelCommandSequence* record);

    std::uint8_t window_;
    std::uint8_t bar_;
    Zel::Ptr<PciComponent> pciComponent_;
    Zel::Ptr<PciDevice> pciDevice_;
    CommandSequenceMap commandSequence_;
    NonTransparentDeviceType type_ = NonTransparentDeviceType::unknown;
    Zel::HashMapLink fwkHmNext_;
};

// The node of the command sequence: a copy of one command; its key is the
// command's id.
class NonTransparentDevice::ZelCommandSequence : public Zel::PtrInterface {
public:
    explicit ZelCommandSequence(NonTransparentCommand const& command) : command_(command) {}
    NonTransparentCommand& value() noexcept { return command_; }
    NonTransparentCommand const& value() const noexcept { return command_; }
    std::uint32_t fwkKey() const noexcept { return command_.id(); }
    Zel::HashMapLink& fwkHmLink() noexcept { return fwkHmNext_; }

private:
    NonTransparentCommand command_;
    Zel::HashMapLink fwkHmNext_;
};

class NonTransparentDevice::NotifieeConst : public Zel::Entity::NotifieeConst {
public:
    ~NotifieeConst() override;
    void notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) override;
    Zel::Ptr<NonTransparentDevice const> notifier() const {
        return Zel::Ptr<NonTransparentDevice const>(
            static_cast<NonTransparentDevice const*>(notifierEntity()));
    }

#include "runtime/AttrListCallbacks.h"
    INVENTORY_NON_TRANSPARENT_DEVICE_ATTRS
#include "runtime/AttrListEnd.h"
};

class NonTransparentDevice::Notifiee : public NonTransparentDevice::NotifieeConst {
public:
    Zel::Ptr<NonTransparentDevice> notifier() const {
        return Zel::Ptr<NonTransparentDevice>(
            const_cast<NonTransparentDevice*>(NotifieeConst::notifier().ptr()));
    }
};

}  // namespace Inventory
