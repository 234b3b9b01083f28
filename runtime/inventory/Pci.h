// PCI types of the base inventory model.
//
//   PciComponent          a function on a PCI bus: bus, device and function numbers
//   PciDevice             a PCI component that is an endpoint: adds its vendor id
//   PciBridge             a PCI component that bridges to a secondary bus
//   StandalonePciBridge   a bridge that sits in no switch, in a slot of its own
//
// Mutators compare first and notify the observers of the class that declares the
// callback; observers of base classes stand in the same list and are passed over.
//
// Attributes: INVENTORY_PCI_COMPONENT_ATTRS, INVENTORY_PCI_DEVICE_ATTRS,
// INVENTORY_PCI_BRIDGE_ATTRS and INVENTORY_STANDALONE_PCI_BRIDGE_ATTRS
// (runtime/inventory/Attributes.h).
//
// Also here: Inventory::NonTransparentDeviceType, the kind of a non-transparent
// bridge device.
//
// Threads: not thread-safe.
#pragma once

#include <cstdint>

#include "runtime/Entity.h"
#include "runtime/Text.h"
#include "runtime/inventory/Attributes.h"

namespace Inventory {

class PciComponent : public Zel::Entity {
public:
    class NotifieeConst;
    ZEL_ATTR_LOG_INTERFACE()

#include "runtime/AttrListIds.h"
    INVENTORY_PCI_COMPONENT_ATTRS
#include "runtime/AttrListEnd.h"

    explicit PciComponent(Zel::Name const& name);
    ~PciComponent() override;

    std::uint8_t bus() const noexcept {
        return bus_;
    }
    void busIs(std::uint8_t v);
    std::uint8_t device() const noexcept {
        return device_;
    }
    void deviceIs(std::uint8_t v);
    std::uint8_t function() const noexcept {
        return function_;
    }
    void functionIs(std::uint8_t v);

    void isNondestructingIs(bool flag) override;
    static char const* zelTypeName() noexcept {
        return "Inventory::PciComponent";
    }
    static Zel::ZelType const* _fwkType();
    Zel::ZelType const* fwkType() const override;

private:
    std::uint8_t bus_ = 0;
    std::uint8_t device_ = 0;
    std::uint8_t function_ = 0;
};

class PciComponent::NotifieeConst : public Zel::Entity::NotifieeConst {
public:
    void notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) override;
    Zel::Ptr<PciComponent const> notifier() const {
        return Zel::Ptr<PciComponent const>(static_cast<PciComponent const*>(notifierEntity()));
    }
#include "runtime/AttrListCallbacks.h"
    INVENTORY_PCI_COMPONENT_ATTRS
#include "runtime/AttrListEnd.h"
};

class PciDevice : public PciComponent {
public:
    class NotifieeConst;
    ZEL_ATTR_LOG_INTERFACE()
#include "runtime/AttrListIds.h"
    INVENTORY_PCI_DEVICE_ATTRS
#include "runtime/AttrListEnd.h"

    explicit PciDevice(Zel::Name const& name) : PciComponent(name) {}
    std::uint16_t vendorId() const noexcept {
        return vendorId_;
    }
    void vendorIdIs(std::uint16_t v);
    static char const* zelTypeName() noexcept {
        return "Inventory::PciDevice";
    }
    static Zel::ZelType const* _fwkType();
    Zel::ZelType const* fwkType() const override;

private:
    std::uint16_t vendorId_ = 0;
};

class PciDevice::NotifieeConst : public PciComponent::NotifieeConst {
public:
#include "runtime/AttrListCallbacks.h"
    INVENTORY_PCI_DEVICE_ATTRS
#include "runtime/AttrListEnd.h"
};

class PciBridge : public PciComponent {
public:
    class NotifieeConst;
    ZEL_ATTR_LOG_INTERFACE()
#include "runtime/AttrListIds.h"
    INVENTORY_PCI_BRIDGE_ATTRS
#include "runtime/AttrListEnd.h"

    explicit PciBridge(Zel::Name const& name) : PciComponent(name) {}
    std::uint8_t secondaryBus() const noexcept {
        return secondaryBus_;
    }
    void secondaryBusIs(std::uint8_t v);
    static char const* zelTypeName() noexcept {
        return "Inventory::PciBridge";
    }
    static Zel::ZelType const* _fwkType();
    Zel::ZelType const* fwkType() const override;

private:
    std::uint8_t secondaryBus_ = 0;
};

class PciBridge::NotifieeConst : public PciComponent::NotifieeConst {
public:
#include "runtime/AttrListCallbacks.h"
    INVENTORY_PCI_BRIDGE_ATTRS
#include "runtime/AttrListEnd.h"
};

class StandalonePciBridge : public PciBridge {
public:
    ZEL_ATTR_LOG_INTERFACE()
#include "runtime/AttrListIds.h"
    INVENTORY_STANDALONE_PCI_BRIDGE_ATTRS
#include "runtime/AttrListEnd.h"

    StandalonePciBridge(Zel::Name const& name, std::uint32_t slotId)
        : PciBridge(name), slotId_(slotId) {}
    std::uint32_t slotId() const noexcept {
        return slotId_;
    }
    static char const* zelTypeName() noexcept {
        return "Inventory::StandalonePciBridge";
    }
    static Zel::ZelType const* _fwkType();
    Zel::ZelType const* fwkType() const override;

private:
    std::uint32_t slotId_;
};

// Which side of a non-transparent bridge a device stands for.
enum class NonTransparentDeviceType : std::uint32_t { unknown = 0, virtualSide = 1, linkSide = 2 };

Zel::String8 valueToStrep(NonTransparentDeviceType v);
// The enumerator of a number; RangeException for a number none names.
NonTransparentDeviceType NonTransparentDeviceTypeInstance(std::uint32_t v);
Zel::ZelType const* _fwkType_NonTransparentDeviceType();

}  // namespace Inventory

namespace Zel {
template <>
struct ValueParser<Inventory::NonTransparentDeviceType> {
    static Inventory::NonTransparentDeviceType read(TextIt& begin, TextIt end);
};
}  // namespace Zel
