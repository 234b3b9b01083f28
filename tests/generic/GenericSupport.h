// Helpers of the generic-interface tests: argument lists, results and errors as
// text, and whether the base model's entities have generic objects.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generic/CommandGenericIf.h"
#include "generic/EntityGenericIf.h"
#include "model/Types.h"
#include "runtime/GenericValue.h"
#include "runtime/inventory/GenericValues.h"

namespace generic_testing {

using Hardware::SmbusDeviceId;
using Inventory::GpioPinId;
using Inventory::NonTransparentCommand;
using Inventory::NonTransparentDevice;
using Inventory::PcieSwitch;
using Inventory::PcieSwitchDir;
using Inventory::StandalonePciBridgeDir;
using AT = Inventory::GpioPin::ActiveType;
using Direction = Inventory::GpioPin::Direction;
using Zel::GenericIf;
using GenericPtr = Zel::Ptr<Zel::GenericIf>;
using GenericConstPtr = Zel::Ptr<Zel::GenericIf const>;

// A generic argument list of the given elements (null stands for an absent one).
inline Zel::Ptr<GenericIf::List_> list(std::vector<GenericConstPtr> items) {
    return Zel::Ptr<GenericIf::List_>(new GenericIf::List_(std::move(items)));
}

template <class T>
GenericPtr val(T const& v) {
    return Zel::genericValue(v);
}

// A result as text: "null", or its strRep.
inline std::string show(GenericConstPtr const& g) {
    return g ? g->strRep().str() : std::string("null");
}

// What f gives as text: show(result), or "error: " and the runtime error's text.
template <class F>
std::string outcome(F&& f) {
    try {
        return show(f());
    } catch (Zel::Exception const& e) {
        return std::string("error: ") + e.what();
    }
}

// The generic object of an entity, of its own type.
template <class E>
GenericPtr genericOf(Zel::Ptr<E> const& e, bool isConst = false) {
    return Zel::ZelType::genericIf(static_cast<Zel::PtrInterface*>(e.ptr()), isConst);
}

// The entity a generic object wraps, as an Entity.
inline Zel::Entity const* entityOf(GenericConstPtr const& g) {
    return static_cast<Zel::Entity const*>(g->voidPtrIs(Zel::Entity::_fwkType()));
}

// True once the base inventory model gives its entities (pins, bridges, SMBus
// devices) generic objects; tests of results that are such entities need it.
inline bool baseModelHasGenericObjects() {
    static bool const has = [] {
        Zel::Ptr<Inventory::PciBridge> bridge = new Inventory::PciBridge("probe");
        try {
            return genericOf(bridge) != nullptr;
        } catch (Zel::Exception const&) {
            return false;
        }
    }();
    return has;
}

// A switch directory with one switch and one non-transparent device, a standalone
// bridge directory, and a generic object (not const) of each.
struct GenericFixture : ::testing::Test {
    Zel::Ptr<PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("gdir");
    Zel::Ptr<PcieSwitch> sw = dir->pcieSwitchIs("sw", SmbusDeviceId(0x40), 7);
    Zel::Ptr<NonTransparentDevice> ntb = sw->nonTransparentDeviceIs("ntb0", 1, 2);
    Zel::Ptr<StandalonePciBridgeDir> bridges = Inventory::standalonePciBridgeDirFactory("bdir");
    GenericPtr gs = genericOf(sw);
    GenericPtr gd = genericOf(ntb);
    GenericPtr gdir = genericOf(dir);
    GenericPtr gbridges = genericOf(bridges);
};

#define REQUIRE_BASE_MODEL_GENERIC_OBJECTS()                                         \
    do {                                                                             \
        if (!generic_testing::baseModelHasGenericObjects())                          \
            GTEST_SKIP() << "the base model's entities have no generic objects yet"; \
    } while (0)

}  // namespace generic_testing
