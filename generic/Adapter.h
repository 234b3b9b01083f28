// The adapters of the module's generic objects: T::GenericIf_::GenericIf_Adapter_
// for Inventory::PcieSwitch, NonTransparentDevice, PcieSwitchDir and
// StandalonePciBridgeDir.
//
// Each is a typed observer of its entity (T::Notifiee) that its generic object
// makes, registers and holds (generic/AdapterBase.h). It overrides one callback
// per notified attribute of generic/AdapterAttributes.h and forwards it:
//   on<Attr>()      of a scalar or reference: the generic object's on<Attr>()
//   on<Attr>(key)   of a collection: the generic object's on<Attr>(key)
//   on<Attr>()      of a collection (the whole collection changed):
//                   onAttribute(id) on the generic object, at once
// A detached adapter (its generic object gone) forwards nothing.
//
// Threads: not thread-safe.
#pragma once

#include "generic/EntityGenericIf.h"

#define INVENTORY_ADAPTER_SCALAR(T, Attr, id)         \
    void on##Attr() override {                        \
        forward([](GenericIf_& g) { g.on##Attr(); }); \
    }
#define INVENTORY_ADAPTER_KEYED(T, Attr, id, Key)                    \
    void on##Attr(::Inventory::zel::NotifiedKey<Key> key) override { \
        forward([&key](GenericIf_& g) { g.on##Attr(key); });         \
    }                                                                \
    void on##Attr() override {                                       \
        forward([](GenericIf_& g) { g.onAttribute(id); });           \
    }

namespace Inventory {

class PcieSwitch::GenericIf_::GenericIf_Adapter_ final : public zel::GenericAdapter<PcieSwitch> {
public:
    using GenericAdapter::GenericAdapter;
    INVENTORY_PCIE_SWITCH_NOTIFIED(INVENTORY_ADAPTER_SCALAR, INVENTORY_ADAPTER_KEYED, PcieSwitch)
};

class NonTransparentDevice::GenericIf_::GenericIf_Adapter_ final
    : public zel::GenericAdapter<NonTransparentDevice> {
public:
    using GenericAdapter::GenericAdapter;
    INVENTORY_NON_TRANSPARENT_DEVICE_NOTIFIED(INVENTORY_ADAPTER_SCALAR, INVENTORY_ADAPTER_KEYED,
                                              NonTransparentDevice)
};

class PcieSwitchDir::GenericIf_::GenericIf_Adapter_ final
    : public zel::GenericAdapter<PcieSwitchDir> {
public:
    using GenericAdapter::GenericAdapter;
    INVENTORY_PCIE_SWITCH_DIR_NOTIFIED(INVENTORY_ADAPTER_SCALAR, INVENTORY_ADAPTER_KEYED,
                                       PcieSwitchDir)
};

class StandalonePciBridgeDir::GenericIf_::GenericIf_Adapter_ final
    : public zel::GenericAdapter<StandalonePciBridgeDir> {
public:
    using GenericAdapter::GenericAdapter;
    INVENTORY_STANDALONE_PCI_BRIDGE_DIR_NOTIFIED(INVENTORY_ADAPTER_SCALAR, INVENTORY_ADAPTER_KEYED,
                                                 StandalonePciBridgeDir)
};

}  // namespace Inventory
