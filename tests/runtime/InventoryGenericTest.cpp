// Generic objects of the base inventory model's entities: attribute operations by
// identifier, the order of their errors, delegation to the base type, and
// lifetime.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/EntityRef.h"
#include "runtime/Generic.h"
#include "runtime/GenericValue.h"
#include "runtime/inventory/ComponentBase.h"
#include "runtime/inventory/Generic.h"
#include "runtime/inventory/GenericValues.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/SmbusDevice.h"

namespace {

using Inventory::GpioPin;
using Inventory::PciDevice;
using Inventory::StandalonePciBridge;
using Inventory::Smbus::Bus;
using Inventory::Smbus::Device;
using Zel::AttrKind;
using Zel::GenericIf;
using Zel::GenericIfException;
using Zel::Ptr;
using Zel::String8;
using Zel::ZelType;
using Kind = GenericIfException::Kind;

// A device class of its own without a type object of its own, as a module's
// switch is to Smbus::Device; it counts its destructions.
class Retimer : public Device {
public:
    // The counter belongs to the test, so it has to be declared before every reference that can
    // keep the device alive; the destructor still writes through the pointer.
    Retimer(Zel::Name const& name, int* destroyed)
        : Device(name, Hardware::SmbusDeviceId(0x51)), destroyed_(destroyed) {}
    // Adds one rather than setting a flag, so a test can tell a single destruction from a double
    // one.
    ~Retimer() override { ++*destroyed_; }

private:
    int* destroyed_;
};

// The parts of a caught error, copied into values of their own because the exception object ends
// with its catch block.
struct Failure {
    Kind kind;
    std::string detail;
    std::string text;
};

// Runs f and hands back the generic-interface error it throws. An exception of another type passes
// through and fails the test in the framework. If f throws nothing, the failure is recorded here
// and a filler with unknownArg is returned, a kind that no test below expects, so the caller's own
// comparison of the kind fails as well.
template <class F>
Failure failureOf(F&& f) {
    try {
        f();
    } catch (GenericIfException const& e) {
        return {e.kind(), e.detail().str(), e.what()};
    }
    ADD_FAILURE() << "no generic-interface error";
    return {Kind::unknownArg, "", ""};
}

// Shortens attributeOp for the common case without an index. The order differs from the call it
// wraps: here the value comes before the index, while attributeOp takes the index first.
Ptr<GenericIf> op(GenericIf& g, Zel::AttributeId id, GenericIf::OpId code,
                  Ptr<GenericIf> const& value = nullptr,
                  Ptr<GenericIf const> const& index = nullptr) {
    return g.attributeOp({id, code}, index, value);
}

// Goes through the static entry of ZelType, which picks the type object from the instance; the
// tests that need one particular type object call its genericIf_ instead. A null entity gives a
// null result.
Ptr<GenericIf> genericOf(Zel::Entity* e, bool isConst = false) {
    return ZelType::genericIf(e, isConst);
}

// Returned as a plain entity because the tests reach it only through its generic object. The
// identifier 3 is compared again in the test of shared values, so the two must change together.
Ptr<Zel::Entity> pin() {
    return new GpioPin("3", "reset", Inventory::GpioPinId(3), 1, GpioPin::ActiveType::activeLow,
                       GpioPin::Direction::output);
}

// One instance of each entity type of the base model.
std::vector<Ptr<Zel::Entity>> oneOfEach() {
    // Each raw pointer becomes a counted reference as the vector's element list is built, so the
    // vector's owner keeps all the entities alive while their generic objects are tested.
    return {new Inventory::ComponentBase("c"),
            new Device("d", Hardware::SmbusDeviceId(0x50)),
            new Bus("bus"),
            pin(),
            new Inventory::PciComponent("pc"),
            new PciDevice("pd"),
            new Inventory::PciBridge("pb"),
            new StandalonePciBridge("sb", 7)};
}

// Every attribute a generic client can see on each type is served, with the
// value type the registry gives it: read every one, write back what was read,
// and find constructor arguments read-only.
TEST(InventoryGeneric, EveryDescribedAttributeIsServedWithItsValueType) {
    for (auto const& e : oneOfEach()) {
        // The expectations come from the registry of the instance's own type, not from a list in
        // the test, so an attribute newly described there is checked without a change here.
        ZelType const* t = e->fwkType();
        SCOPED_TRACE(t->fullName());
        auto g = genericOf(e.ptr());
        ASSERT_NE(g, nullptr);
        for (auto const& a : t->attributeQ()) {
            AttrKind const kind = Zel::attrKind(*a);
            // Internal attributes are not offered to generic clients, so no expectation is placed
            // on them.
            if (kind == AttrKind::internal)
                continue;
            SCOPED_TRACE(a->name().str());
            // The value read is kept because it is also what gets written below: it surely has the
            // right type, so a refused write can only be due to the attribute itself.
            Ptr<GenericIf> got = op(*g, a->id(), GenericIf::kGet);
            if (kind == AttrKind::entityReference) {
                // A null result is the normal answer for an unset reference, not an error. The
                // entities are new, so no reference has been given a target.
                EXPECT_EQ(got, nullptr) << "no reference is set yet";
            } else {
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(got->type(), a->valueType());
            }
            bool const runtimeOwn = a->id() < 256;  // name and parent: the runtime's
            if (kind == AttrKind::constructorArgument || runtimeOwn) {
                EXPECT_EQ(failureOf([&] { op(*g, a->id(), GenericIf::kSet, got); }).kind,
                          Kind::opNotSupported);
            } else {
                // A successful set returns null. For a reference, got is null here, and writing it
                // clears what is already clear; for a scalar the current value is written again.
                EXPECT_EQ(op(*g, a->id(), GenericIf::kSet, got), nullptr);
            }
        }
    }
}

// Writes go through the typed mutators, whichever level of the hierarchy
// declares the attribute; reading back gives the value written.
TEST(InventoryGeneric, SetChangesTheEntityAndGetReadsItBack) {
    Ptr<Device> device = new Device("d", Hardware::SmbusDeviceId(0x50));
    Ptr<StandalonePciBridge> bridge = new StandalonePciBridge("sb", 7);
    Ptr<PciDevice> endpoint = new PciDevice("pd");
    // An identifier has a meaning only together with its target's type: 258 is the description of
    // the device but the bus number of the bridge, and 386 is secondaryBus on the bridge but
    // vendorId on the endpoint. Each case therefore names its target.
    struct Case {
        Zel::Entity* target;
        Zel::AttributeId id;
        Ptr<GenericIf> value;
        // Reads the attribute through the typed accessor, so the write is confirmed without
        // relying on the generic get. The lambdas capture the local pointers by reference and must
        // not outlive this test's scope.
        std::function<bool()> typedHasIt;
    } const cases[] = {
        {device.ptr(), 258, Zel::genericValue(String8("retimer")),
         [&] { return device->description() == String8("retimer"); }},
        {device.ptr(), 266, Zel::genericValue(String8("v2")),
         [&] { return device->api() == String8("v2"); }},
        {device.ptr(), 267, Zel::genericValue(Inventory::Requirement::required),
         [&] { return device->requirement() == Inventory::Requirement::required; }},
        {device.ptr(), 268, Zel::genericValue(std::uint16_t{700}),
         [&] { return device->uNum() == 700; }},
        {device.ptr(), 388, Zel::genericValue(Hardware::SmbusAddrSize::twoBytes),
         [&] { return device->addrSize() == Hardware::SmbusAddrSize::twoBytes; }},
        {device.ptr(), 389, Zel::genericValue(true),
         [&] { return device->writeNoStopReadCurrent(); }},
        {device.ptr(), 391, Zel::genericValue(Hardware::SmbusDelay::delay5ms),
         [&] { return device->readDelay() == Hardware::SmbusDelay::delay5ms; }},
        {device.ptr(), 393, Zel::genericValue(Hardware::SmbusTimeout::timeout100ms),
         [&] { return device->busTimeout() == Hardware::SmbusTimeout::timeout100ms; }},
        {bridge.ptr(), 258, Zel::genericValue(std::uint8_t{4}), [&] { return bridge->bus() == 4; }},
        {bridge.ptr(), 260, Zel::genericValue(std::uint8_t{2}),
         [&] { return bridge->function() == 2; }},
        {bridge.ptr(), 386, Zel::genericValue(std::uint8_t{5}),
         [&] { return bridge->secondaryBus() == 5; }},
        {endpoint.ptr(), 386, Zel::genericValue(std::uint16_t{0x1234}),
         [&] { return endpoint->vendorId() == 0x1234; }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target->fwkType()->name() + " " + std::to_string(c.id));
        auto g = genericOf(c.target);
        // The order matters: the write comes first, then the typed check, then the generic read. A
        // set and a get that agreed with each other but missed the entity would be caught by the
        // middle step.
        EXPECT_EQ(op(*g, c.id, GenericIf::kSet, c.value), nullptr);
        EXPECT_TRUE(c.typedHasIt());
        auto got = op(*g, c.id, GenericIf::kGet);
        ASSERT_NE(got, nullptr);
        // Type and text are compared rather than the objects, since a read need not return the
        // very object that was written.
        EXPECT_EQ(got->type(), c.value->type());
        EXPECT_EQ(got->strRep(), c.value->strRep());
    }
}

// Logs three of the device's notifications in the order they arrive. Changes to other attributes
// leave no entry, so a test that uses another attribute has to add its override here first.
class DeviceRecorder : public Device::NotifieeConst {
public:
    std::vector<std::string> log;
    void onDescription() override { log.push_back("description"); }
    void onUpstreamBus() override { log.push_back("upstreamBus"); }
    void onAddrSize() override { log.push_back("addrSize"); }
};

// A generic write notifies exactly what the mutator notifies: once per change,
// nothing for a value that is already there.
TEST(InventoryGeneric, SetNotifiesTypedObserversAsTheMutatorDoes) {
    Ptr<Device> device = new Device("d", Hardware::SmbusDeviceId(0x50));
    Ptr<Bus> bus = new Bus("bus");
    Ptr<DeviceRecorder> recorder = new DeviceRecorder;
    // Naming the device to observe and joining its list are separate steps, and both are done
    // before the first write so that no notification is missed.
    recorder->notifierIs(device);
    recorder->isRegisteredNotifieeIs(true);
    auto g = genericOf(device.ptr());
    auto const description = Zel::genericValue(String8("x"));
    op(*g, 258, GenericIf::kSet, description);
    // The same value again, which adds nothing to the log. Of the six writes here four are
    // changes: description, addrSize, the bus being set and the bus being cleared.
    op(*g, 258, GenericIf::kSet, description);
    op(*g, 388, GenericIf::kSet, Zel::genericValue(Hardware::SmbusAddrSize::fourBytes));
    op(*g, 387, GenericIf::kSet, genericOf(bus.ptr()));
    // A second call to genericOf for the same bus. Whether the reference changes is decided by the
    // entity inside, so this write is silent too.
    op(*g, 387, GenericIf::kSet, genericOf(bus.ptr()));
    // Clearing a set reference is a change like any other and accounts for the second upstreamBus
    // entry.
    op(*g, 387, GenericIf::kSet, nullptr);
    EXPECT_EQ(recorder->log,
              (std::vector<std::string>{"description", "addrSize", "upstreamBus", "upstreamBus"}));
}

// On a mutable object several of these cases would fail in other ways: 387 with an index as
// badIndex, 386 and 999 as opNotSupported. Getting constViolation for each of them shows that the
// const check comes before the index, the operation and the identifier are looked at.
TEST(InventoryGeneric, ConstObjectsRefuseEveryModificationFirst) {
    Ptr<Device> device = new Device("d", Hardware::SmbusDeviceId(0x50));
    auto g = genericOf(device.ptr(), true);
    // One text serves every case. It is the wrong type for addrSize (388), so that case also shows
    // that the const check precedes the check of the value.
    auto const text = Zel::genericValue(String8("x"));
    auto const index = Zel::genericValue(std::uint8_t{0});
    struct Case {
        char const* what;
        Zel::AttributeId id;
        GenericIf::OpId code;
        Ptr<GenericIf const> index;
    } const cases[] = {
        {"inherited scalar", 258, GenericIf::kSet, nullptr},
        {"own scalar", 388, GenericIf::kSet, nullptr},
        {"constructor argument", 386, GenericIf::kSet, nullptr},
        {"with an index", 387, GenericIf::kSet, index},
        {"delete", 388, GenericIf::kDel, nullptr},
        {"another modifying code", 258, 200, nullptr},
        {"the runtime's name", 128, GenericIf::kSet, nullptr},
        {"an unknown identifier", 999, GenericIf::kSet, nullptr},
    };
    for (auto const& c : cases) {
        // Calls attributeOp directly because the index varies by case. The lambda only refers to
        // the case, which is enough as failureOf runs it at once.
        Failure const f = failureOf([&] { g->attributeOp({c.id, c.code}, c.index, text); });
        EXPECT_EQ(f.kind, Kind::constViolation) << c.what;
        EXPECT_EQ(f.text, "attempting to modify a const instance") << c.what;
    }
    // The description is still empty although two of the cases aimed at it with a value of the
    // right type.
    EXPECT_EQ(device->description(), String8());
    // Reading is allowed, and what it gives is const too.
    auto got = op(*g, 386, GenericIf::kGet);
    // The flag comes from the object that was asked, not from the attribute: the same read on a
    // mutable object gives a mutable value.
    EXPECT_TRUE(got->isConst());
    EXPECT_EQ(got->strRep(), String8("0x50"));
}

TEST(InventoryGeneric, MisplacedIndexesAndUnsupportedOperations) {
    Ptr<Device> device = new Device("d", Hardware::SmbusDeviceId(0x50));
    Ptr<Zel::Entity> gpio = pin();
    Ptr<StandalonePciBridge> bridge = new StandalonePciBridge("sb", 7);
    auto const index = Zel::genericValue(std::uint8_t{0});
    // Passed with every case, reads included. It is the wrong type for the text attributes and for
    // addrSize, so badIndex or opNotSupported, rather than a type error, shows that those checks
    // run before the value is examined.
    auto const u32 = Zel::genericValue(std::uint32_t{9});
    struct Case {
        Zel::Entity* target;
        Zel::AttributeId id;
        GenericIf::OpId code;
        Ptr<GenericIf const> index;
        Kind kind;
        // The error's detail is the attribute's name where the type knows the identifier, and the
        // number as text where it does not, as with 999.
        char const* detail;
    } const cases[] = {
        // An index is refused before the operation is looked at.
        {device.ptr(), 258, GenericIf::kGet, index, Kind::badIndex, "description"},
        {device.ptr(), 386, GenericIf::kGet, index, Kind::badIndex, "deviceId"},
        {device.ptr(), 388, GenericIf::kSet, index, Kind::badIndex, "addrSize"},
        {device.ptr(), 386, 77, index, Kind::badIndex, "deviceId"},
        {bridge.ptr(), 258, GenericIf::kGet, index, Kind::badIndex, "bus"},
        // Constructor arguments are read-only.
        {device.ptr(), 386, GenericIf::kSet, nullptr, Kind::opNotSupported, "deviceId"},
        {gpio.ptr(), 258, GenericIf::kSet, nullptr, Kind::opNotSupported, "pinName"},
        {bridge.ptr(), 514, GenericIf::kSet, nullptr, Kind::opNotSupported, "slotId"},
        // Only get and set serve a scalar or a reference.
        {device.ptr(), 258, GenericIf::kCount, nullptr, Kind::opNotSupported, "description"},
        {device.ptr(), 387, GenericIf::kDel, nullptr, Kind::opNotSupported, "upstreamBus"},
        {bridge.ptr(), 386, 300, nullptr, Kind::opNotSupported, "secondaryBus"},
        // What no level of the model serves ends at the runtime's base.
        {device.ptr(), 6, GenericIf::kGet, nullptr, Kind::opNotSupported, "isNondestructing"},
        {device.ptr(), 128, GenericIf::kSet, nullptr, Kind::opNotSupported, "name"},
        {device.ptr(), 999, GenericIf::kGet, nullptr, Kind::opNotSupported, "999"},
    };
    for (auto const& c : cases) {
        auto g = genericOf(c.target);
        Failure const f = failureOf([&] { g->attributeOp({c.id, c.code}, c.index, u32); });
        EXPECT_EQ(f.kind, c.kind) << c.detail;
        EXPECT_EQ(f.detail, c.detail);
    }
    // The indexed write to 388 was refused before it reached the entity, which still has its
    // initial size.
    EXPECT_EQ(device->addrSize(), Hardware::SmbusAddrSize::oneByte);
}

// The bridge's own level does not serve 128 or 129. The request is handed from level to level
// through the base types until the runtime's base answers it.
TEST(InventoryGeneric, TheRuntimesAttributesAreServedThroughTheChain) {
    Ptr<StandalonePciBridge> bridge = new StandalonePciBridge("sb", 7);
    auto g = genericOf(bridge.ptr());
    auto name = op(*g, 128, GenericIf::kGet);
    ASSERT_NE(name, nullptr);
    // Unwraps the generic value into a typed one, so the comparison is between names and not
    // between their texts.
    EXPECT_EQ(Zel::genericArg<Zel::Name>(name.ptr(), "name"), Zel::Name("sb"));
    // Served, but null because the new bridge has no parent; an unserved identifier would throw
    // instead.
    EXPECT_EQ(op(*g, 129, GenericIf::kGet), nullptr);
}

TEST(InventoryGeneric, EntityReferencesTakeAGenericEntityAndAbsentClearsThem) {
    Ptr<Device> device = new Device("d", Hardware::SmbusDeviceId(0x50));
    Ptr<Bus> bus = new Bus("bus");
    auto g = genericOf(device.ptr());
    // The bus is wrapped as const and is still accepted: the flag guards changes made through that
    // wrapper, while this write changes only the device.
    op(*g, 387, GenericIf::kSet, genericOf(bus.ptr(), true));
    EXPECT_EQ(device->upstreamBus(), bus);
    auto got = op(*g, 387, GenericIf::kGet);
    ASSERT_NE(got, nullptr);
    // The result is a generic object of the referenced entity, with the bus's type and the bus's
    // address.
    EXPECT_EQ(got->type(), Bus::_fwkType());
    EXPECT_EQ(got->voidPtrIs(Bus::_fwkType()), bus.ptr());
    // The constness of the wrapper written above is not remembered. The result takes its flag from
    // g, which is mutable.
    EXPECT_FALSE(got->isConst());

    op(*g, 387, GenericIf::kSet, nullptr);
    EXPECT_EQ(device->upstreamBus(), nullptr);
    EXPECT_EQ(op(*g, 387, GenericIf::kGet), nullptr);
}

TEST(InventoryGeneric, AValueOfTheWrongTypeIsTheTypeErrorAndChangesNothing) {
    Ptr<Device> device = new Device("d", Hardware::SmbusDeviceId(0x50));
    Ptr<Bus> bus = new Bus("bus");
    // Set before the failing writes so that one which cleared the reference before checking its
    // value would be noticed at the end.
    device->upstreamBusIs(bus);
    Ptr<PciDevice> endpoint = new PciDevice("pd");
    auto g = genericOf(device.ptr());
    // What the detail says depends on what was wrong. A value of another type is named by its
    // type, as with bool or U8; a missing value, or a wrapper without an instance, is reported
    // under the attribute's name. Null is an error for scalars such as 258 and 388, whereas for a
    // reference like 387 it is a valid way to clear it.
    struct Case {
        Zel::AttributeId id;
        Ptr<GenericIf> value;
        char const* detail;
    } const cases[] = {
        {387, Zel::genericValue(true), "bool"},
        {387, genericOf(endpoint.ptr()), "PciDevice"},
        // A generic object of the right type that wraps nothing names no bus.
        {387, Bus::_fwkType()->genericIf_(endpoint.ptr(), false), "upstreamBus"},
        {258, nullptr, "description"},
        {258, Zel::genericValue(std::uint8_t{1}), "U8"},
        {388, Zel::genericValue(std::uint32_t{1}), "U32"},
        {388, nullptr, "addrSize"},
    };
    for (auto const& c : cases) {
        Failure const f = failureOf([&] { op(*g, c.id, GenericIf::kSet, c.value); });
        EXPECT_EQ(f.kind, Kind::type) << c.detail;
        EXPECT_EQ(f.detail, c.detail);
    }
    // All three attributes are as they were before the loop, so the value is checked completely
    // before the entity is touched.
    EXPECT_EQ(device->upstreamBus(), bus);
    EXPECT_EQ(device->description(), String8());
    EXPECT_EQ(device->addrSize(), Hardware::SmbusAddrSize::oneByte);
}

// The lookup covers inherited attributes: the device finds its description (258) and the runtime's
// name (128) along with its own busTimeout (393). The bridge's three identifiers lie 128 apart,
// 258, 386 and 514, and the first two mean something else on the device.
TEST(InventoryGeneric, AttributeIdsAreLookedUpOnTheTypesScope) {
    Ptr<Device> device = new Device("d", Hardware::SmbusDeviceId(0x50));
    Ptr<StandalonePciBridge> bridge = new StandalonePciBridge("sb", 7);
    auto d = genericOf(device.ptr());
    auto b = genericOf(bridge.ptr());
    EXPECT_EQ(d->attributeId("description"), 258);
    EXPECT_EQ(d->attributeId("uNum"), 268);
    EXPECT_EQ(d->attributeId("busTimeout"), 393);
    EXPECT_EQ(d->attributeId("name"), 128);
    EXPECT_EQ(b->attributeId("bus"), 258);
    EXPECT_EQ(b->attributeId("secondaryBus"), 386);
    EXPECT_EQ(b->attributeId("slotId"), 514);
    // A name that exists only on another type is not found here; the error has the same kind as an
    // unsupported operation.
    EXPECT_EQ(failureOf([&] { d->attributeId("secondaryBus"); }).kind, Kind::opNotSupported);
}

// A void pointer carries no type, so the caller names the type it will cast to and gets the
// address of that very subobject. The expected addresses are made with static_cast because a base
// subobject need not start where the whole object does.
TEST(InventoryGeneric, VoidPtrIsAcceptsTheTypeAndItsAncestorsOnly) {
    Ptr<StandalonePciBridge> bridge = new StandalonePciBridge("sb", 7);
    auto g = genericOf(bridge.ptr());
    StandalonePciBridge const* b = bridge.ptr();
    struct Case {
        ZelType const* type;
        void const* expected;
    } const accepted[] = {
        {StandalonePciBridge::_fwkType(), b},
        {Inventory::PciBridge::_fwkType(), static_cast<Inventory::PciBridge const*>(b)},
        {Inventory::PciComponent::_fwkType(), static_cast<Inventory::PciComponent const*>(b)},
        {Zel::Entity::_fwkType(), static_cast<Zel::Entity const*>(b)},
        {Zel::PtrInterface::_fwkType(), static_cast<Zel::PtrInterface const*>(b)},
    };
    for (auto const& c : accepted)
        EXPECT_EQ(g->voidPtrIs(c.type), c.expected) << c.type->fullName();
    // A sibling in the PCI hierarchy, an unrelated entity and a builtin are refused alike.
    for (ZelType const* other :
         {PciDevice::_fwkType(), Device::_fwkType(), Zel::Builtin<unsigned char>::_fwkType()}) {
        Failure const f = failureOf([&] { g->voidPtrIs(other); });
        EXPECT_EQ(f.kind, Kind::type) << other->fullName();
        // The detail names the type of the object that was asked, not the type that was asked for.
        EXPECT_EQ(f.detail, "StandalonePciBridge");
    }
}

TEST(InventoryGeneric, CloneKeepsTheEntityTheTypeAndTheConstFlag) {
    Ptr<Device> device = new Device("d", Hardware::SmbusDeviceId(0x50));
    for (bool isConst : {false, true}) {
        auto g = genericOf(device.ptr(), isConst);
        auto copy = g->clone();
        // Compares the pointers: a clone is a second generic object, even though the entity behind
        // it is the same one.
        ASSERT_NE(copy, g);
        EXPECT_EQ(copy->isConst(), isConst);
        EXPECT_EQ(copy->type(), Device::_fwkType());
        EXPECT_EQ(copy->voidPtrIs(Device::_fwkType()), device.ptr());
        auto const value = Zel::genericValue(String8(isConst ? "const" : "mutable"));
        if (isConst) {
            EXPECT_EQ(failureOf([&] { op(*copy, 258, GenericIf::kSet, value); }).kind,
                      Kind::constViolation);
        } else {
            // Written through the copy and read from the original device, which shows that cloning
            // the generic object does not clone the entity.
            op(*copy, 258, GenericIf::kSet, value);
            EXPECT_EQ(device->description(), String8("mutable"));
        }
    }
}

// The runtime asks the instance's own type object; a type object asked directly
// makes an object of itself, over any instance of its class.
TEST(InventoryGeneric, GenericObjectsComeFromTheRightTypeObject) {
    for (auto const& e : oneOfEach()) {
        for (bool isConst : {false, true}) {
            auto g = genericOf(e.ptr(), isConst);
            ASSERT_NE(g, nullptr);
            // Besides the type and the flag, the entity behind the object is compared by address,
            // so a wrapper around a copy would fail.
            EXPECT_EQ(g->type(), e->fwkType());
            EXPECT_EQ(g->isConst(), isConst);
            auto const* typed = dynamic_cast<Zel::GenericIfEntity const*>(g.ptr());
            ASSERT_NE(typed, nullptr);
            EXPECT_EQ(typed->entity(), e.ptr());
            // The text of an entity's generic object is the text the runtime gives for the raw
            // pointer, so both routes name an entity alike.
            EXPECT_EQ(g->strRep(), Zel::valueToStrepOfRawPtr(e.ptr()));
        }
        EXPECT_TRUE(e->fwkType()->hasGenericIfSupport());
    }
    // No entity gives no generic object, unlike the instance of a foreign class further down,
    // which gives an object that is empty.
    EXPECT_EQ(genericOf(nullptr), nullptr);

    // Needed by the constructor only, as this test does not check the count. Declared first, it
    // outlives both the retimer and the generic object that refers to it.
    int destroyed = 0;
    Ptr<Retimer> retimer = new Retimer("r", &destroyed);
    auto g = genericOf(retimer.ptr());
    // Retimer has no type object of its own, so the nearest base that has one, Device, speaks for
    // it.
    EXPECT_EQ(g->type(), Device::_fwkType());
    op(*g, 258, GenericIf::kSet, Zel::genericValue(String8("through the base")));
    EXPECT_EQ(retimer->description(), String8("through the base"));
    // Each generic object can give the one for its base type, the route by which inherited
    // attributes are reached. From Device the chain leads to ComponentBase and ends there with
    // null. Casting to a reference makes a wrong type throw instead of giving a null pointer.
    auto base = dynamic_cast<Zel::GenericIfPtrInterface&>(*g).baseGenericIf();
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->type(), Inventory::ComponentBase::_fwkType());
    EXPECT_EQ(dynamic_cast<Zel::GenericIfPtrInterface&>(*base).baseGenericIf(), nullptr);

    // An instance of another class: an object without an instance, which serves
    // no attribute.
    Ptr<PciDevice> endpoint = new PciDevice("pd");
    // Bypasses the choice by instance: the type object of Device is handed a PciDevice and still
    // answers with an object of type Device.
    auto none = Device::_fwkType()->genericIf_(endpoint.ptr(), false);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->type(), Device::_fwkType());
    // Null and not an error: the type asked for is the right one, there is just no instance behind
    // it.
    EXPECT_EQ(none->voidPtrIs(Device::_fwkType()), nullptr);
    // Both an inherited attribute (258) and one of the device's own (386) are refused, so the
    // missing instance is noticed at either level.
    EXPECT_EQ(failureOf([&] { op(*none, 258, GenericIf::kGet); }).kind, Kind::opNotSupported);
    EXPECT_EQ(failureOf([&] { op(*none, 386, GenericIf::kGet); }).kind, Kind::opNotSupported);
    EXPECT_EQ(none->strRep(), String8("None"));
}

// Results of bytes and enumerators are the shared values: the same object on
// every read, one per const flag, that genericValue gives too.
TEST(InventoryGeneric, SmallResultsAreTheSharedValuesOfTheirConstFlag) {
    Ptr<Zel::Entity> const p = pin();
    for (bool isConst : {false, true}) {
        auto g = genericOf(p.ptr(), isConst);
        for (Zel::AttributeId id : {259, 260, 261, 262}) {  // id, count, activeType, direction
            SCOPED_TRACE(id);
            auto const first = op(*g, id, GenericIf::kGet);
            auto const again = op(*g, id, GenericIf::kGet);
            // Ptr equality means the same object, not merely equal contents, which is the point of
            // this test.
            EXPECT_EQ(first, again);
            EXPECT_TRUE(first->isShared());
            EXPECT_EQ(first->isConst(), isConst);
            // The value and its constness together select the shared object, so a mutable and a
            // const reader never receive the same one.
            EXPECT_NE(first, op(*genericOf(p.ptr(), !isConst), id, GenericIf::kGet));
        }
        // The attribute read and a direct genericValue call draw on the same shared objects; 259
        // is the pin's identifier, 3.
        EXPECT_EQ(op(*g, 259, GenericIf::kGet),
                  Zel::genericValue(Inventory::GpioPinId(3), isConst));
    }
}

TEST(InventoryGeneric, GenericObjectsKeepTheirEntityAlive) {
    int destroyed = 0;
    Ptr<Retimer> retimer = new Retimer("r", &destroyed);
    retimer->descriptionIs("kept");
    // A const generic object holds a full reference too; the flag limits changes, not ownership.
    Ptr<GenericIf> g = genericOf(retimer.ptr(), true);
    // A bare address for the comparison below. It holds no reference and so does not affect the
    // counts.
    Zel::Entity* raw = retimer.ptr();
    // From here on the generic object has the last reference to the retimer.
    retimer = nullptr;
    EXPECT_EQ(destroyed, 0);
    auto got = op(*g, 258, GenericIf::kGet);
    EXPECT_EQ(Zel::genericArg<String8>(got.ptr(), "description"), String8("kept"));
    Ptr<GenericIf> copy = g->clone();
    // The clone took a reference of its own, so releasing the object it was made from destroys
    // nothing.
    g = nullptr;
    EXPECT_EQ(destroyed, 0);
    // The entity type is asked for because raw is an entity pointer; both sides are then the
    // address of the same subobject.
    EXPECT_EQ(copy->voidPtrIs(Zel::Entity::_fwkType()), raw);
    // The last reference goes, and the count must reach exactly one.
    copy = nullptr;
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
