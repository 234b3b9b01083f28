/*
 * Checks the runtime's type objects: what they say about the inventory model and the builtins, how
 * their flags and attributes may change, how types enter the tree of names, and how the reactor
 * builds a type inside nested contexts. A type keeps its attributes in two places, a scope where a
 * later definition replaces an earlier one of the same name, and an ordered queue that keeps both;
 * many expectations turn on that difference. The tree and the global reactor outlive a single
 * test, so tests enter names under prefixes of their own, and the test that swaps the global
 * reactor's state puts it back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/Builtin.h"
#include "runtime/Introspection.h"
#include "runtime/Type.h"
#include "runtime/inventory/ComponentBase.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/SmbusDevice.h"
#include "runtime/inventory/Types.h"
#include "runtime/inventory/Values.h"

namespace {

using Zel::AttributeId;
using Zel::AttrKind;
using Zel::Builtin;
using Zel::IntrospectionReactor;
using Zel::Ptr;
using Zel::String8;
using Zel::ZelAttr;
using Zel::ZelType;
using Flags = ZelAttr::AttrFlags;
using Introspection = ZelAttr::ZelAttrIntrospectionFlags;
namespace FlagSet = Zel::AttrFlagSet;

// Walks the queue and not the scope, so a name that was defined twice is listed twice, in the
// order of entry.
std::vector<std::string> namesOf(ZelType const* t) {
    std::vector<std::string> out;
    for (auto const& a : t->attributeQ())
        out.push_back(a->name().str());
    return out;
}

// Identifiers in queue order with repeats kept, which is why 6 shows up twice for an SMBus device.
std::vector<AttributeId> idsOf(ZelType const* t) {
    std::vector<AttributeId> out;
    for (auto const& a : t->attributeQ())
        out.push_back(a->id());
    return out;
}

// A test type, held by the caller.
Ptr<ZelType> newType(char const* name, ZelType const* base = Zel::Entity::_fwkType()) {
    // No enclosing type and default flags. The type has no full name until it is entered in the
    // tree.
    return Ptr<ZelType>(new ZelType(name, nullptr, base, {}));
}

// ---- Type objects of the runtime and of the base inventory model

TEST(BaseModelTypes, DerivedTypeListsItsBaseAttributesFirstInTheBaseOrder) {
    struct Pair {
        ZelType const* derived;
        ZelType const* base;
    };
    Pair const pairs[] = {
        {Zel::Entity::_fwkType(), Zel::PtrInterface::_fwkType()},
        {Inventory::ComponentBase::_fwkType(), Zel::Entity::_fwkType()},
        {Inventory::Smbus::Device::_fwkType(), Inventory::ComponentBase::_fwkType()},
        {Inventory::Smbus::Bus::_fwkType(), Zel::Entity::_fwkType()},
        {Inventory::GpioPin::_fwkType(), Zel::Entity::_fwkType()},
        {Inventory::PciComponent::_fwkType(), Zel::Entity::_fwkType()},
        {Inventory::PciDevice::_fwkType(), Inventory::PciComponent::_fwkType()},
        {Inventory::PciBridge::_fwkType(), Inventory::PciComponent::_fwkType()},
        {Inventory::StandalonePciBridge::_fwkType(), Inventory::PciBridge::_fwkType()},
    };
    for (Pair const& p : pairs) {
        SCOPED_TRACE(p.derived->fullName());
        EXPECT_EQ(p.derived->baseType(), p.base);
        auto const& mine = p.derived->attributeQ();
        auto const& theirs = p.base->attributeQ();
        // Has to stop the test when it fails, because the loop below indexes both queues up to the
        // base's size.
        ASSERT_GE(mine.size(), theirs.size());
        for (std::size_t i = 0; i < theirs.size(); ++i) {
            // A derived type holds counterparts of its base's attributes: separate objects that
            // agree in name, identifier, value type and flags but name the derived type as their
            // container.
            EXPECT_NE(mine[i], theirs[i]);
            EXPECT_EQ(mine[i]->name(), theirs[i]->name());
            EXPECT_EQ(mine[i]->id(), theirs[i]->id());
            EXPECT_EQ(mine[i]->valueType(), theirs[i]->valueType());
            EXPECT_EQ(mine[i]->flags(), theirs[i]->flags());
            EXPECT_EQ(mine[i]->containerType(), p.derived);
        }
    }

    // The whole queue of an SMBus device: Zel::Entity's, ComponentBase's, its own.
    ZelType const* device = Inventory::Smbus::Device::_fwkType();
    // Entity gives the first six entries and the component repeats 6 as the seventh. The loops
    // then add 258 to 268 from ComponentBase and 386 to 393 from the device, 26 entries in all.
    // Each class numbers its own attributes from a block of 128: 258 is 128 * 2 + 2 and 386 is 128
    // * 3 + 2.
    std::vector<AttributeId> expected = {6, 128, 129, 153, 154, 0, 6};
    for (AttributeId id = 258; id <= 268; ++id)
        expected.push_back(id);
    for (AttributeId id = 386; id <= 393; ++id)
        expected.push_back(id);
    EXPECT_EQ(idsOf(device), expected);
    std::vector<std::string> const names = namesOf(device);
    // The last eight names are the device's own attributes, in the order of identifiers 386 to
    // 393.
    EXPECT_EQ(
        std::vector<std::string>(names.end() - 8, names.end()),
        (std::vector<std::string>{"deviceId", "upstreamBus", "addrSize", "writeNoStopReadCurrent",
                                  "writeDelay", "readDelay", "bug30005ExtraDelays", "busTimeout"}));
}

// The registry and the classes' own attribute names agree on every identifier.
TEST(BaseModelTypes, AttributeNamesMatchTheClassesAttributeStrings) {
    // Real objects are needed here, since attributeString is asked of an instance and attributeQ
    // of its type object. Both sources must give the same name for each identifier in the queue.
    Ptr<Zel::Entity> const instances[] = {
        new Inventory::Smbus::Device("d", Hardware::SmbusDeviceId(0x50)),
        new Inventory::GpioPin("3", "reset", Inventory::GpioPinId(3), 1,
                               Inventory::GpioPin::ActiveType::activeLow,
                               Inventory::GpioPin::Direction::output),
        new Inventory::PciDevice("dev"),
        new Inventory::StandalonePciBridge("br", 7),
    };
    for (auto const& e : instances) {
        ZelType const* t = e->fwkType();
        // Stops before t is dereferenced in the lines that follow.
        ASSERT_NE(t, nullptr);
        SCOPED_TRACE(t->fullName());
        for (auto const& a : t->attributeQ())
            EXPECT_EQ(e->attributeString(a->id()), String8(a->name())) << a->id();
    }
}

TEST(BaseModelTypes, InstancesNameTheirOwnTypeObject) {
    // The objects are held as Ptr<Zel::Entity>, so fwkType has to answer for the class that was
    // constructed and not for the pointer's static type.
    Ptr<Zel::Entity> entity = new Zel::Entity("e");
    Ptr<Zel::Entity> bus = new Inventory::Smbus::Bus("bus");
    Ptr<Zel::Entity> bridge = new Inventory::PciBridge("b");
    EXPECT_EQ(entity->fwkType(), Zel::Entity::_fwkType());
    EXPECT_EQ(bus->fwkType(), Inventory::Smbus::Bus::_fwkType());
    EXPECT_EQ(bridge->fwkType(), Inventory::PciBridge::_fwkType());
    EXPECT_EQ(bridge->fwkType()->fullName(), String8("Inventory::PciBridge"));
}

TEST(BaseModelTypes, LookupsFindTheLatestDefinitionAndInheritedNames) {
    ZelType const* device = Inventory::Smbus::Device::_fwkType();
    // isNondestructing is inherited from Zel::Entity and defined again by the
    // component: the scope gives the later one, the queue keeps both.
    auto nd = device->attr("isNondestructing");
    ASSERT_TRUE(nd);
    // Entity's six attributes take indexes 0 to 5, so index 6 is the component's own definition,
    // the later of the two.
    EXPECT_EQ(nd, device->attributeQ()[6]);
    EXPECT_EQ(nd->containerType(), device);
    auto sa = device->attr("zelNboAttrLogSaForMsgChannel");
    ASSERT_TRUE(sa);
    // The attribute comes from Zel::Entity, but the device holds a counterpart: the container is
    // the device while the identifier stays 153.
    EXPECT_EQ(sa->containerType(), device);
    EXPECT_EQ(sa->id(), 153);
    EXPECT_FALSE(device->attr("pin"));

    // Identifiers are per type.
    struct ById {
        ZelType const* type;
        AttributeId id;
        char const* name;
    };
    // 258 means description, pinName or bus depending on the type, and 386 means secondaryBus or
    // vendorId. An identifier is therefore of use only together with its type.
    ById const cases[] = {
        {device, 258, "description"},
        {Inventory::GpioPin::_fwkType(), 258, "pinName"},
        {Inventory::PciComponent::_fwkType(), 258, "bus"},
        {Inventory::PciBridge::_fwkType(), 386, "secondaryBus"},
        {Inventory::PciDevice::_fwkType(), 386, "vendorId"},
        {device, 6, "isNondestructing"},
    };
    for (ById const& c : cases) {
        auto a = c.type->attrById(c.id);
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->name(), Zel::Name(c.name));
    }
    // 6 is in the queue twice; the lookup by identifier gives the later definition, the same one
    // the lookup by name gives.
    EXPECT_EQ(device->attrById(6), nd);
    // 514 is 128 * 4 + 2 and so lies in the block of a class one level deeper than the device,
    // whose own block ends at 511.
    EXPECT_FALSE(device->attrById(514));
}

TEST(BaseModelTypes, KindsFollowTheFlagRules) {
    struct Case {
        ZelType const* type;
        char const* name;
        AttrKind kind;
    };
    ZelType const* device = Inventory::Smbus::Device::_fwkType();
    // The kind is worked out from the attribute as the type holds it. The device's name is a
    // counterpart of Entity's, so that row also shows that the flags survive inheritance.
    Case const cases[] = {
        {device, "deviceId", AttrKind::constructorArgument},
        {device, "upstreamBus", AttrKind::entityReference},
        {device, "addrSize", AttrKind::scalar},
        {device, "isNondestructing", AttrKind::internal},
        {device, "fwkKey", AttrKind::internal},
        {device, "zelHasAttrLogInterface", AttrKind::internal},
        {device, "name", AttrKind::constructorArgument},
        {device, "parent", AttrKind::entityReference},
        {Inventory::GpioPin::_fwkType(), "direction", AttrKind::constructorArgument},
        {Inventory::StandalonePciBridge::_fwkType(), "slotId", AttrKind::constructorArgument},
    };
    for (Case const& c : cases) {
        auto a = c.type->attr(c.name);
        // A misspelt or missing name gives a null Ptr, and attrKind needs an attribute to
        // dereference.
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(Zel::attrKind(*a), c.kind) << c.name;
    }
    // The value type of a reference is the type of the entity it refers to, with no separate type
    // for the pointer.
    EXPECT_EQ(device->attr("upstreamBus")->valueType(), Inventory::Smbus::Bus::_fwkType());
    EXPECT_EQ(device->attr("busTimeout")->valueType(), Hardware::_fwkType_SmbusTimeout());
}

TEST(BaseModelTypes, CollectionKindsAndKindNames) {
    Ptr<ZelType> t = newType("Holder");
    ZelAttr* scope = t->attrScope();
    auto values = scope->attrIs("commands", Builtin<unsigned>::_fwkType(), nullptr, nullptr,
                                FlagSet::valueCollection, 300);
    // The key member name decides the kind: commands and ports have the same flags, but only
    // commands names a key member. That leaves commands a value collection and makes ports a value
    // map.
    values->keyMemberNameIs("id");
    auto map = scope->attrIs("ports", Builtin<unsigned char>::_fwkType(), nullptr, nullptr,
                             FlagSet::valueCollection, 301);
    auto children = scope->attrIs("pins", Inventory::GpioPin::_fwkType(), nullptr, nullptr,
                                  FlagSet::instantiatingCollection, 302);
    children->keyMemberNameIs("id");
    EXPECT_EQ(Zel::attrKind(*values), AttrKind::valueCollection);
    EXPECT_EQ(Zel::attrKind(*map), AttrKind::valueMap);
    EXPECT_EQ(Zel::attrKind(*children), AttrKind::instantiatingCollection);
    EXPECT_STREQ(Zel::attrKindName(AttrKind::valueMap), "value map");
    EXPECT_STREQ(Zel::attrKindName(AttrKind::constructorArgument), "constructor argument");
    EXPECT_STREQ(Zel::attrKindName(AttrKind::instantiatingCollection), "instantiating collection");
}

TEST(BaseModelTypes, TypeFlagsSizesAndConstructorArguments) {
    ZelType const* pin = Inventory::GpioPin::_fwkType();
    EXPECT_TRUE(pin->isEntity());
    EXPECT_FALSE(pin->isValueType());
    EXPECT_EQ(pin->size(), sizeof(Inventory::GpioPin));
    // The names and the types are parallel lists: id at index 2 goes with Inventory::GpioPinId,
    // and count at index 3 with U8. Types are given by full name.
    EXPECT_EQ(pin->constructorArgNames(),
              (std::vector<String8>{"name", "pinName", "id", "count", "activeType", "direction"}));
    EXPECT_EQ(
        pin->constructorArgTypes(),
        (std::vector<String8>{"Zel::Name", "Zel::String", "Inventory::GpioPinId", "U8",
                              "Inventory::GpioPin::ActiveType", "Inventory::GpioPin::Direction"}));
    EXPECT_EQ(Inventory::Smbus::Device::_fwkType()->constructorArgTypes(),
              (std::vector<String8>{"Zel::Name", "Hardware::SmbusDeviceId"}));

    struct Value {
        ZelType const* type;
        char const* fullName;
        // Set only for types declared inside a class, here the two enumerations of GpioPin; a
        // namespace does not count as an enclosing type.
        ZelType const* enclosing;
    };
    Value const values[] = {
        {Inventory::GpioPinId::_fwkType(), "Inventory::GpioPinId", nullptr},
        {Hardware::SmbusDeviceId::_fwkType(), "Hardware::SmbusDeviceId", nullptr},
        {Inventory::GpioPin::_fwkType_ActiveType(), "Inventory::GpioPin::ActiveType", pin},
        {Inventory::GpioPin::_fwkType_Direction(), "Inventory::GpioPin::Direction", pin},
        {Inventory::_fwkType_Requirement(), "Inventory::Requirement", nullptr},
        {Inventory::_fwkType_NonTransparentDeviceType(), "Inventory::NonTransparentDeviceType",
         nullptr},
        {Hardware::_fwkType_SmbusAddrSize(), "Hardware::SmbusAddrSize", nullptr},
        {Hardware::_fwkType_SmbusDelay(), "Hardware::SmbusDelay", nullptr},
        {Hardware::_fwkType_SmbusTimeout(), "Hardware::SmbusTimeout", nullptr},
    };
    for (Value const& v : values) {
        SCOPED_TRACE(v.fullName);
        EXPECT_EQ(v.type->fullName(), String8(v.fullName));
        // Building the table has already requested each type object, and a requested type can be
        // found in the tree by its full name.
        EXPECT_EQ(ZelType::typeNode(v.fullName), v.type);
        EXPECT_EQ(v.type->enclosingType(), v.enclosing);
        EXPECT_TRUE(v.type->isValueType());
        EXPECT_FALSE(v.type->isEntity());
        EXPECT_TRUE(v.type->attributeQ().empty());
    }
    EXPECT_EQ(Inventory::_fwkType_Requirement()->size(), 4u);
    EXPECT_EQ(Inventory::GpioPinId::_fwkType()->size(), 1u);

    // Only direct children are listed: StandalonePciBridge derives from PciBridge and so is not
    // among them.
    auto const& derived = Inventory::PciComponent::_fwkType()->derivedTypes();
    EXPECT_EQ(derived, (std::vector<ZelType const*>{Inventory::PciDevice::_fwkType(),
                                                    Inventory::PciBridge::_fwkType()}));
}

TEST(BaseModelTypes, EntityTypeCannotMakeAnEntityFromANameByDefault) {
    try {
        Inventory::Smbus::Device::_fwkType()->newEntity("d", nullptr);
        // FAIL leaves the test by returning, so the catch below sees only what newEntity throws.
        FAIL() << "no exception";
    } catch (Zel::Exception const& e) {
        // Matches part of the message, so wording around it may change; the type's full name and
        // the refusal must be there.
        EXPECT_NE(std::string(e.what()).find("'Inventory::Smbus::Device' cannot make an entity"),
                  std::string::npos)
            << e.what();
    }
}

// ---- Built-in types

TEST(Builtin, NamesAndIdentity) {
    struct Case {
        ZelType const* type;
        char const* name;
        char const* fullName;
        std::size_t size;
    };
    // The short name and the full name differ only for types in a namespace: U8 is U8 in both,
    // while String is entered in the tree as Zel::String.
    Case const cases[] = {
        {Builtin<unsigned char>::_fwkType(), "U8", "U8", 1},
        {Builtin<unsigned short>::_fwkType(), "U16", "U16", 2},
        {Builtin<unsigned int>::_fwkType(), "U32", "U32", 4},
        {Builtin<bool>::_fwkType(), "bool", "bool", sizeof(bool)},
        {Builtin<String8>::_fwkType(), "String", "Zel::String", sizeof(String8)},
        {Zel::Name::_fwkType(), "Name", "Zel::Name", sizeof(Zel::Name)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.fullName);
        ASSERT_NE(c.type, nullptr);
        EXPECT_EQ(c.type->name(), String8(c.name));
        EXPECT_EQ(c.type->fullName(), String8(c.fullName));
        EXPECT_EQ(c.type->size(), c.size);
        EXPECT_TRUE(c.type->isValueType());
        EXPECT_TRUE(c.type->isNondestructing());
        EXPECT_EQ(ZelType::typeNode(c.fullName), c.type);
    }
    // The type object is made once: repeated requests give the same address, and Name reaches the
    // same object by its own function and through Builtin. Code elsewhere in these tests relies on
    // this when it compares types by pointer.
    EXPECT_EQ(Builtin<unsigned char>::_fwkType(), Builtin<unsigned char>::_fwkType());
    EXPECT_EQ(Zel::Name::_fwkType(), Builtin<Zel::Name>::_fwkType());
    // A type object survives its last release.
    { Ptr<ZelType const> held = Builtin<bool>::_fwkType(); }
    EXPECT_EQ(Builtin<bool>::_fwkType()->name(), String8("bool"));
}

// ---- Flags

TEST(ZelAttrIntrospectionFlags, SixBitsOnly) {
    // 63 is 0x3f, all six bits set and the largest value accepted.
    EXPECT_EQ(Introspection(63).value(), 63);
    EXPECT_EQ(Introspection(0x23).value(), 0x23);
    // 64 is the first value past the limit. The other two would slip through if the constructor
    // cut the value down: 0x100 has a zero low byte, and 0xffffffff masked to six bits would be
    // 0x3f.
    for (std::uint32_t bad : {64u, 0x100u, 0xffffffffu}) {
        try {
            Introspection f(bad);
            FAIL() << "no exception for " << bad;
        } catch (Zel::RangeException const& e) {
            EXPECT_STREQ(e.what(), "ZelAttrIntrospectionFlags::value > 0x3f not allowed");
        }
    }
}

// Counts the constraint hook and refuses one combination of its own.
class HookedType : public ZelType {
public:
    // Starts with one bit set in each word, so a setter that wrote a whole word and not just its
    // own bit would show up as a lost 0x100 or 0x4.
    HookedType() : ZelType("Hooked", nullptr, nullptr, ZelTypeFlags(0x00000100, 0x00000004)) {}
    void typeFlagsDoEmbeddedWriteConstraints() override {
        // Counts before the base's check runs, so an attempt that the check refuses by throwing is
        // counted as well.
        ++calls;
        ZelType::typeFlagsDoEmbeddedWriteConstraints();
    }
    int calls = 0;
};

TEST(ZelTypeFlags, SettersChangeOnlyDifferingBitsAndRunTheConstraintHook) {
    Ptr<HookedType> t = new HookedType;
    struct Step {
        std::function<void()> set;
        std::uint32_t word0;
        std::uint32_t word1;
        int calls;
    };
    // The steps run in order on the same type. The entity flag is 0x08000000 and generic support
    // 0x20000000 in word1, so 0x4 becomes 0x08000004, then 0x28000004, then 0x20000004 once the
    // entity flag is cleared; the value type flag is bit 0 of word0. Each setter is called twice
    // with the same value, and the second call must leave the count alone because nothing differs.
    Step const steps[] = {
        {[&] { t->isEntityIs(true); }, 0x100, 0x08000004, 1},
        {[&] { t->isEntityIs(true); }, 0x100, 0x08000004, 1},
        {[&] { t->hasGenericIfSupportIs(true); }, 0x100, 0x28000004, 2},
        {[&] { t->hasGenericIfSupportIs(true); }, 0x100, 0x28000004, 2},
        {[&] { t->isEntityIs(false); }, 0x100, 0x20000004, 3},
        {[&] { t->isEntityIs(false); }, 0x100, 0x20000004, 3},
        {[&] { t->isValueTypeIs(true); }, 0x101, 0x20000004, 4},
        {[&] { t->isValueTypeIs(true); }, 0x101, 0x20000004, 4},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        steps[i].set();
        EXPECT_EQ(t->typeFlags().word0(), steps[i].word0);
        EXPECT_EQ(t->typeFlags().word1(), steps[i].word1);
        EXPECT_EQ(t->calls, steps[i].calls);
    }
    // A value type cannot become an entity: the hook refuses and the flags stay.
    EXPECT_THROW(t->isEntityIs(true), Zel::RangeException);
    // The refused change did reach the hook, so the count goes from 4 to 5 while both flag words
    // keep the values of the last step.
    EXPECT_EQ(t->calls, 5);
    EXPECT_EQ(t->typeFlags(), ZelType::ZelTypeFlags(0x101, 0x20000004));
    EXPECT_FALSE(t->isEntity());
}

// ---- Attributes

TEST(ZelAttr, CounterpartKeepsEverythingButTheContainer) {
    Ptr<ZelType> base = newType("Base");
    // Derived is the one type here that has base as its base; Other hangs directly under
    // Zel::Entity and serves as an unrelated type further down.
    Ptr<ZelType> derived = newType("Derived", base.ptr());
    Ptr<ZelType> other = newType("Other");
    auto key = base->attrScope()->attrIs("id", Builtin<unsigned>::_fwkType(), nullptr, nullptr,
                                         FlagSet::constructorArgument, 258);
    auto a = base->attrScope()->attrIs("slot", Inventory::GpioPin::_fwkType(), key.ptr(), key.ptr(),
                                       FlagSet::instantiatingCollection, 259);
    // The optional fields are given values of their own before the copy is taken, so a field that
    // counterpart failed to carry over would differ from its expected value.
    a->keyTypeIs(Inventory::GpioPinId::_fwkType());
    a->elementConstructorArgNameQEnq("pinName");
    a->elementConstructorArgTypeQEnq("Zel::String");
    a->keyMemberNameIs("id");
    a->elementNameFromKeyIs(true);
    a->introspectionFlagsIs(Introspection(0x22));

    Ptr<ZelAttr> c = a->counterpart(derived.ptr());
    ASSERT_TRUE(c);
    EXPECT_NE(c, a);
    EXPECT_EQ(c->containerType(), derived.ptr());
    EXPECT_EQ(c->name(), a->name());
    EXPECT_EQ(c->id(), 259);
    EXPECT_EQ(c->valueType(), Inventory::GpioPin::_fwkType());
    EXPECT_EQ(c->keyType(), Inventory::GpioPinId::_fwkType());
    EXPECT_EQ(c->flags(), FlagSet::instantiatingCollection);
    EXPECT_EQ(c->introspectionFlags(), Introspection(0x22));
    // The key attributes are carried over as the same pointers. They still belong to base and are
    // not replaced by counterparts in derived.
    EXPECT_EQ(c->keyAttr(), key.ptr());
    EXPECT_EQ(c->secondAttr(), key.ptr());
    EXPECT_EQ(c->keyMemberName(), Zel::Name("id"));
    EXPECT_EQ(c->elementConstructorArgNames(), a->elementConstructorArgNames());
    EXPECT_EQ(c->elementConstructorArgTypes(), a->elementConstructorArgTypes());
    EXPECT_TRUE(c->elementNameFromKey());
    EXPECT_EQ(a->containerType(), base.ptr());  // the original is unchanged

    // Only for a type that derives from the container.
    for (ZelType const* notDerived :
         {static_cast<ZelType const*>(base.ptr()), static_cast<ZelType const*>(other.ptr()),
          Zel::Entity::_fwkType(), static_cast<ZelType const*>(nullptr)}) {
        // The container itself is refused too, so a type does not count as deriving from itself.
        // Zel::Entity fails because it is above base and not below it.
        EXPECT_THROW(a->counterpart(notDerived), Zel::RangeException);
    }
}

TEST(ZelAttr, ScopeAndQueueKeepTheirRules) {
    Ptr<ZelType> t = newType("Keeper");
    Ptr<ZelType> other = newType("Stranger");
    ZelAttr* scope = t->attrScope();
    ZelType const* u8 = Builtin<unsigned char>::_fwkType();

    auto first = scope->attrIs("bar", u8, nullptr, nullptr, FlagSet::scalar, 258);
    EXPECT_EQ(t->attr("bar"), first);
    EXPECT_TRUE(t->attributeQ().empty());  // attrIs enters the scope only
    // The same name again replaces the scope's entry without an error; first lives on only because
    // this test holds it.
    auto second = scope->attrIs("bar", u8, nullptr, nullptr, FlagSet::scalar, 259);
    EXPECT_EQ(t->attr("bar"), second);
    // Returns the attribute it removed. The earlier definition does not come back: the name is
    // then unknown, and a second removal gives null.
    EXPECT_EQ(scope->attrDel("bar"), second);
    EXPECT_FALSE(t->attr("bar"));
    EXPECT_FALSE(scope->attrDel("bar"));

    t->attributeQEnq(first);  // the queue enters the scope too
    EXPECT_EQ(t->attr("bar"), first);
    // The same attribute may be in the queue only once.
    EXPECT_THROW(t->attributeQEnq(first), Zel::RangeException);
    // Made in the scope of another type, so its container is not t and t's queue must refuse it.
    auto foreign = other->attrScope()->attrIs("x", u8, nullptr, nullptr, FlagSet::scalar, 258);
    EXPECT_THROW(t->attributeQEnq(foreign), Zel::RangeException);
    EXPECT_THROW(t->attributeQEnq(nullptr), Zel::RangeException);
    EXPECT_THROW(scope->attrIs("", u8, nullptr, nullptr, FlagSet::scalar, 1), Zel::RangeException);
    EXPECT_THROW(scope->attrIs("y", nullptr, nullptr, nullptr, FlagSet::scalar, 1),
                 Zel::RangeException);
    // None of the refused calls left anything behind: the queue holds the one accepted attribute.
    EXPECT_EQ(namesOf(t.ptr()), std::vector<std::string>{"bar"});

    // Default collection: a collection of this type, or nothing.
    EXPECT_THROW(t->defaultCollectionIs(first), Zel::RangeException);
    auto coll =
        other->attrScope()->attrIs("items", u8, nullptr, nullptr, FlagSet::valueCollection, 260);
    // This one is a collection, but it belongs to the other type.
    EXPECT_THROW(t->defaultCollectionIs(coll), Zel::RangeException);
    // Entered in the scope only and never queued, which is enough for it to become the default
    // collection.
    auto mine = scope->attrIs("items", u8, nullptr, nullptr, FlagSet::valueCollection, 260);
    t->defaultCollectionIs(mine);
    EXPECT_EQ(t->defaultCollection(), mine);
    t->defaultCollectionIs(nullptr);
    EXPECT_FALSE(t->defaultCollection());

    // Argument lists: a type name follows its argument's name.
    EXPECT_THROW(t->constructorArgTypeQEnq("U8"), Zel::RangeException);
    // Each name allows one type after it. The first type is refused for want of a name, this pair
    // is accepted, and the next type is refused because no argument is waiting for one.
    t->constructorArgNameQEnq("name");
    t->constructorArgTypeQEnq("Zel::Name");
    EXPECT_THROW(t->constructorArgTypeQEnq("U8"), Zel::RangeException);
    EXPECT_EQ(t->constructorArgTypes(), std::vector<String8>{"Zel::Name"});
    // The same rule holds for a collection's element arguments: no element name was given, so
    // there is nothing for U8 to belong to.
    EXPECT_THROW(mine->elementConstructorArgTypeQEnq("U8"), Zel::RangeException);
}

TEST(ZelType, DerivedTypeListIsKeptByTheBase) {
    Ptr<ZelType> base = newType("Root");
    Ptr<ZelType> child = newType("Leaf", base.ptr());
    Ptr<ZelType> stranger = newType("Elsewhere");
    base->derivedTypeQEnq(child.ptr());
    // A second entry of the same type is accepted and changes nothing; the list still has one
    // element.
    base->derivedTypeQEnq(child.ptr());
    EXPECT_EQ(base->derivedTypes(), std::vector<ZelType const*>{child.ptr()});
    // Elsewhere derives from Zel::Entity and not from Root, so Root must not list it.
    EXPECT_THROW(base->derivedTypeQEnq(stranger.ptr()), Zel::RangeException);
    EXPECT_TRUE(child->isDerivedFrom(base.ptr()));
    // The relation runs through the whole chain: Leaf, Root, Zel::Entity, Zel::PtrInterface.
    EXPECT_TRUE(child->isDerivedFrom(Zel::PtrInterface::_fwkType()));
    EXPECT_FALSE(base->isDerivedFrom(child.ptr()));
    // The base's list holds plain pointers and does not keep the child alive, so the child has to
    // be taken off the list when its last Ptr goes.
    child = nullptr;  // a destroyed type leaves its base's list
    EXPECT_TRUE(base->derivedTypes().empty());
}

// ---- The tree of type names

TEST(TypeTree, EntersLooksUpAndListsInTreeOrder) {
    Ptr<ZelType> a = newType("A");
    Ptr<ZelType> a0 = newType("A0");
    Ptr<ZelType> inner = newType("Inner");
    Ptr<ZelType> b = newType("B");
    // The names are entered out of order on purpose for the listing below, which must come out in
    // tree order whatever the order of entry.
    ZelType::typeNodeIs(b.ptr(), "TreeTest::B");
    ZelType::typeNodeIs(a0.ptr(), "TreeTest::A0");
    // Entered while TreeTest::A has no type yet, so a nested name does not have to wait for its
    // parent.
    ZelType::typeNodeIs(inner.ptr(), "TreeTest::A::Inner");
    ZelType::typeNodeIs(a.ptr(), "TreeTest::A");
    ZelType::typeNodeIs(a.ptr(), "TreeTest::A");  // again: nothing changes

    EXPECT_EQ(a->fullName(), String8("TreeTest::A"));
    EXPECT_EQ(ZelType::typeNode("TreeTest::A::Inner"), inner.ptr());
    EXPECT_FALSE(ZelType::typeNode("TreeTest::Missing"));
    EXPECT_FALSE(ZelType::typeNode("not a name"));
    // Depth first: A's nested type comes before A0, although "A0" < "A::Inner" byte-wise.
    EXPECT_EQ(ZelType::typeNodes("TreeTest"), (std::vector<Ptr<ZelType const>>{a, inner, a0, b}));
    EXPECT_EQ(ZelType::typeNodes("TreeTest::A"), (std::vector<Ptr<ZelType const>>{a, inner}));
    // The argument is matched by whole name components: TreeTes is a prefix of the text TreeTest
    // but names no node.
    EXPECT_TRUE(ZelType::typeNodes("TreeTes").empty());

    // The runtime's types are there once requested.
    Inventory::Smbus::Device::_fwkType();
    bool sawEntity = false;
    for (auto const& t : ZelType::typeNodes())
        sawEntity = sawEntity || t == Zel::Entity::_fwkType();
    EXPECT_TRUE(sawEntity);
    EXPECT_EQ(ZelType::typeNode("Inventory::Smbus::Device"), Inventory::Smbus::Device::_fwkType());

    // A type held only by the tree lives on.
    ZelType const* raw = b.ptr();
    b = nullptr;
    EXPECT_EQ(ZelType::typeNode("TreeTest::B"), raw);
}

TEST(TypeTree, RefusesMalformedAndConflictingNames) {
    Ptr<ZelType> w = newType("W");
    // Rejected in turn: nothing at all, an empty last or first component, three and four colons, a
    // blank, a hyphen, and a single colon as the separator.
    for (char const* bad : {"", "W::", "::W", "X:::W", "X::::W", "X W", "X::W-", "X:W"}) {
        EXPECT_THROW(ZelType::typeNodeIs(w.ptr(), bad), Zel::RangeException) << bad;
    }
    // The last component must be the type's own name, and W is not V.
    EXPECT_THROW(ZelType::typeNodeIs(w.ptr(), "ConflictTest::V"), Zel::RangeException);
    EXPECT_THROW(ZelType::typeNodeIs(nullptr, "ConflictTest::W"), Zel::RangeException);
    // A refused entry must not leave a full name on the type.
    EXPECT_TRUE(w->fullName().empty());

    ZelType::typeNodeIs(w.ptr(), "ConflictTest::W");
    Ptr<ZelType> twin = newType("W");
    // Here the name is taken by another type; in the next check the name is free, but the type
    // already has a different one. Both count as a name in use.
    EXPECT_THROW(ZelType::typeNodeIs(twin.ptr(), "ConflictTest::W"), Zel::NameInUseException);
    EXPECT_THROW(ZelType::typeNodeIs(w.ptr(), "ConflictTest::Other::W"), Zel::NameInUseException);
    // The refused second name must not be found afterwards, and the first one still leads to w.
    EXPECT_FALSE(ZelType::typeNode("ConflictTest::Other::W"));
    EXPECT_EQ(ZelType::typeNode("ConflictTest::W"), w.ptr());
}

// ---- The introspection reactor

TEST(IntrospectionReactor, GlobalReactorIsReadyByDefaultAndFollowsItsState) {
    Ptr<IntrospectionReactor> r = IntrospectionReactor::global();
    EXPECT_EQ(r, IntrospectionReactor::global());
    EXPECT_TRUE(r->isReady());
    // Kept so that the global reactor can be given back the same state at the end of the test.
    Ptr<IntrospectionReactor::State> saved = r->state();
    ASSERT_TRUE(saved);

    // The reactor looks at the state object each time it is asked, so a change made through saved
    // shows at once in isReady.
    saved->enabledIs(false);
    EXPECT_FALSE(r->isReady());
    EXPECT_THROW(r->handleNameSpace("ReadyTest"), Zel::InternalException);
    // A call refused for want of readiness opens no context.
    EXPECT_EQ(r->contextDepth(), 0u);

    saved->enabledIs(true);
    // Without a state object the reactor is not ready, whatever the detached state says; saved was
    // enabled again just before.
    r->stateIs(nullptr);
    EXPECT_FALSE(r->isReady());
    EXPECT_THROW(r->handleScopeExit(), Zel::InternalException);

    r->stateIs(new IntrospectionReactor::State(false));
    EXPECT_FALSE(r->isReady());
    r->state()->enabledIs(true);
    EXPECT_TRUE(r->isReady());

    // Must come before the test ends, since the global reactor is shared with whatever runs later.
    // The namespace opened and closed after it shows that the reactor works again.
    r->stateIs(saved);
    r->handleNameSpace("ReadyTest");
    r->handleScopeExit();
    EXPECT_EQ(r->contextDepth(), 0u);
}

// A registration that follows the module's sequence: namespace, type, inherited
// attributes, own attributes, a collection through the scope, default collection.
TEST(IntrospectionReactor, RegistrationBuildsTheTypeInContext) {
    // A reactor of its own keeps the open contexts apart from the global one, but the types it
    // handles still go into the shared tree.
    Ptr<IntrospectionReactor> r = new IntrospectionReactor;
    ZelType const* entity = Zel::Entity::_fwkType();
    Ptr<ZelType> shelf = newType("Shelf");
    // Slot names shelf as its enclosing type and has no base, which is why handleType is given a
    // null base for it further down.
    Ptr<ZelType> slot = new ZelType("Slot", shelf.ptr(), nullptr, {});

    r->handleNameSpace("RegTest");
    r->handleType(shelf.ptr(), entity);
    // The full name is put together from the open contexts: the namespace RegTest and the type's
    // own name.
    EXPECT_EQ(shelf->fullName(), String8("RegTest::Shelf"));
    EXPECT_EQ(ZelType::typeNode("RegTest::Shelf"), shelf.ptr());
    EXPECT_EQ(r->currentType(), shelf.ptr());
    shelf->isEntityIs(true);
    shelf->constructorArgNameQEnq("name");
    shelf->constructorArgTypeQEnq("Zel::Name");

    for (auto const& inherited : entity->attributeQ()) {
        Ptr<ZelAttr> c = inherited->counterpart(shelf.ptr());
        // Queue first, then handleAttr, which refuses an attribute that is not in the open type's
        // queue.
        shelf->attributeQEnq(c);
        r->handleAttr(c);
        EXPECT_EQ(r->currentAttr(), c.ptr());
        // Closes the attribute's context before the next round, because a second attribute cannot
        // be handled while one is open.
        r->handleAttrContextExit();
    }
    // Does the whole sequence in one call: it makes the attribute, queues it and leaves no
    // attribute context open, so the next definition can follow directly.
    Ptr<ZelAttr> nd = r->defNoninstantiatingAttr(
        shelf.ptr(), "isNondestructing", Builtin<bool>::_fwkType(), nullptr,
        FlagSet::isNondestructing, Introspection(0), Zel::Entity::kIsNondestructingAttr);
    Ptr<ZelAttr> ports = r->defNoninstantiatingAttr(
        shelf.ptr(), "port", Builtin<unsigned char>::_fwkType(), Builtin<unsigned char>::_fwkType(),
        FlagSet::valueCollection, Introspection(2), 259);
    EXPECT_EQ(ports->keyType(), Builtin<unsigned char>::_fwkType());
    EXPECT_EQ(ports->introspectionFlags(), Introspection(2));
    // The flags say value collection, but no key member name was set, so the kind is a value map.
    EXPECT_EQ(Zel::attrKind(*ports), AttrKind::valueMap);

    ZelAttr* scope = shelf->attrScope();
    // Clears the name in the scope before it is defined; with nothing there the call just returns
    // null.
    scope->attrDel("item");
    // Looks the key up in shelf and not in Entity, so the collection's key is shelf's own
    // counterpart. The check of keyAttr's container below depends on it.
    Ptr<ZelAttr const> key = shelf->attr("name");
    ASSERT_TRUE(key);
    Ptr<ZelAttr> item = scope->attrIs("item", Inventory::PciBridge::_fwkType(), key.ptr(), nullptr,
                                      FlagSet::instantiatingCollection, 258);
    item->keyTypeIs(Zel::Name::_fwkType());
    item->elementConstructorArgNameQEnq("name");
    item->elementConstructorArgTypeQEnq("Zel::Name");
    item->keyMemberNameIs("name");
    item->elementNameFromKeyIs(false);
    item->introspectionFlagsIs(Introspection(0x23));
    // attrIs put the collection in the scope only; it has to be queued as well before handleAttr
    // will take it.
    shelf->attributeQEnq(item);
    r->handleAttr(item);
    r->handleAttrContextExit();
    shelf->defaultCollectionIs(shelf->attr("item"));

    // The base given must match the type's own, and Slot has none. The open type Shelf becomes
    // part of the full name.
    r->handleType(slot.ptr(), nullptr);  // nested in the open type
    EXPECT_EQ(slot->fullName(), String8("RegTest::Shelf::Slot"));
    EXPECT_EQ(r->currentScopeName(), String8("RegTest::Shelf::Slot"));
    // Contexts close from the inside out: this leaves Slot, the next leaves Shelf, and the third
    // leaves the namespace, for a depth of 0.
    r->handleScopeExit();
    r->handleScopeExit();
    EXPECT_EQ(r->currentScopeName(), String8("RegTest"));
    r->handleScopeExit();
    EXPECT_EQ(r->contextDepth(), 0u);

    // The inherited names come first and already include isNondestructing, so the queue has it
    // twice, while the scope gives the later definition nd.
    std::vector<std::string> expected = namesOf(entity);
    expected.insert(expected.end(), {"isNondestructing", "port", "item"});
    EXPECT_EQ(namesOf(shelf.ptr()), expected);
    EXPECT_EQ(shelf->attr("isNondestructing"), nd);
    EXPECT_EQ(shelf->attr("item")->keyAttr()->containerType(), shelf.ptr());
    EXPECT_EQ(shelf->defaultCollection(), item);
    EXPECT_EQ(Zel::attrKind(*item), AttrKind::instantiatingCollection);

    // Namespaces nest, and a type already in the tree under that name stays.
    Ptr<ZelType> deep = newType("Deep");
    r->handleNameSpace("RegTest");
    r->handleNameSpace("Inner");
    EXPECT_EQ(r->currentScopeName(), String8("RegTest::Inner"));
    // Entered by hand before the reactor sees it. handleType accepts this because the name matches
    // the open contexts.
    ZelType::typeNodeIs(deep.ptr(), "RegTest::Inner::Deep");
    r->handleType(deep.ptr(), entity);
    EXPECT_EQ(deep->fullName(), String8("RegTest::Inner::Deep"));
    r->handleScopeExit();
    // Three contexts were opened, the two namespaces and Deep, and two are closed, so RegTest
    // stays open for the check of the misplaced type.
    r->handleScopeExit();
    Ptr<ZelType> misplaced = newType("Misplaced");
    ZelType::typeNodeIs(misplaced.ptr(), "Elsewhere::Misplaced");
    EXPECT_THROW(r->handleType(misplaced.ptr(), entity), Zel::NameInUseException);
    // Only RegTest is open: the refused type, whose name in the tree does not fit this context,
    // was not pushed.
    EXPECT_EQ(r->contextDepth(), 1u);
}

TEST(IntrospectionReactor, RefusesCallsOutOfContext) {
    Ptr<ZelType> alpha = newType("Alpha");
    Ptr<ZelType> beta = newType("Beta");
    ZelType const* u8 = Builtin<unsigned char>::_fwkType();
    // The three attributes differ in where they are: queued is in alpha's queue, loose only in
    // alpha's scope, and betaAttr in another type's queue.
    Ptr<ZelAttr> queued = alpha->attrScope()->attrIs("q", u8, nullptr, nullptr, FlagSet::scalar, 2);
    alpha->attributeQEnq(queued);
    Ptr<ZelAttr> loose = alpha->attrScope()->attrIs("l", u8, nullptr, nullptr, FlagSet::scalar, 3);
    Ptr<ZelAttr> betaAttr =
        beta->attrScope()->attrIs("b", u8, nullptr, nullptr, FlagSet::scalar, 2);
    beta->attributeQEnq(betaAttr);

    using Call = std::function<void(IntrospectionReactor&)>;
    // Used with a new reactor each time but with the same alpha, which works because entering a
    // type again under its own name changes nothing.
    auto nsAndAlpha = [&](IntrospectionReactor& r) {
        r.handleNameSpace("CtxTest");
        r.handleType(alpha.ptr(), Zel::Entity::_fwkType());
    };
    auto define = [&](ZelType* t) {
        // t is copied because the returned callable outlives define's parameter; u8 lives in the
        // test body, so a reference to it stays valid.
        return [&, t](IntrospectionReactor& r) {
            r.defNoninstantiatingAttr(t, "x", u8, nullptr, FlagSet::scalar, Introspection(2), 9);
        };
    };
    struct Case {
        char const* what;
        // before builds a legal context and must not throw; call is the single step that has to be
        // refused in it.
        Call before;
        Call call;
    };
    Case const cases[] = {
        {"attribute with nothing open", [](IntrospectionReactor&) {},
         [&](IntrospectionReactor& r) { r.handleAttr(queued); }},
        {"attribute in a namespace only",
         [](IntrospectionReactor& r) { r.handleNameSpace("CtxTest"); }, define(alpha.ptr())},
        {"attribute of a type that is not open", nsAndAlpha, define(beta.ptr())},
        {"handled attribute of another type", nsAndAlpha,
         [&](IntrospectionReactor& r) { r.handleAttr(betaAttr); }},
        {"handled attribute not in the queue", nsAndAlpha,
         [&](IntrospectionReactor& r) { r.handleAttr(loose); }},
        {"second attribute context",
         [&](IntrospectionReactor& r) {
             nsAndAlpha(r);
             r.handleAttr(queued);
         },
         [&](IntrospectionReactor& r) { r.handleAttr(queued); }},
        {"definition while an attribute is open",
         [&](IntrospectionReactor& r) {
             nsAndAlpha(r);
             r.handleAttr(queued);
         },
         define(alpha.ptr())},
        {"scope exit with nothing open", [](IntrospectionReactor&) {},
         [](IntrospectionReactor& r) { r.handleScopeExit(); }},
        {"scope exit while an attribute is open",
         [&](IntrospectionReactor& r) {
             nsAndAlpha(r);
             r.handleAttr(queued);
         },
         [](IntrospectionReactor& r) { r.handleScopeExit(); }},
        {"attribute context exit with none open", nsAndAlpha,
         [](IntrospectionReactor& r) { r.handleAttrContextExit(); }},
        {"namespace inside a type", nsAndAlpha,
         [](IntrospectionReactor& r) { r.handleNameSpace("Inner"); }},
        {"type inside an attribute context",
         [&](IntrospectionReactor& r) {
             nsAndAlpha(r);
             r.handleAttr(queued);
         },
         [&](IntrospectionReactor& r) { r.handleType(beta.ptr(), Zel::Entity::_fwkType()); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A new reactor for each case, so contexts left open by one case cannot affect the next.
        Ptr<IntrospectionReactor> r = new IntrospectionReactor;
        c.before(*r);
        std::size_t const depth = r->contextDepth();
        EXPECT_THROW(c.call(*r), Zel::InternalException);
        // A refused call must neither open nor close a context, so the depth is what it was after
        // the setup.
        EXPECT_EQ(r->contextDepth(), depth);
    }
    // The refused definitions of x added nothing to alpha, although they were run against it
    // several times over.
    EXPECT_EQ(namesOf(alpha.ptr()), std::vector<std::string>{"q"});

    // Bad arguments in context.
    Ptr<IntrospectionReactor> r = new IntrospectionReactor;
    nsAndAlpha(*r);
    // Beta's base is Zel::Entity, so a null base contradicts the type object. That is a fault in
    // the argument and not in the context, hence the different exception.
    EXPECT_THROW(r->handleType(beta.ptr(), nullptr), Zel::RangeException);  // wrong base
    // This call is for attributes that do not instantiate, so the flags of an instantiating
    // collection are refused.
    EXPECT_THROW(
        r->defNoninstantiatingAttr(alpha.ptr(), "kids", Inventory::GpioPin::_fwkType(), nullptr,
                                   FlagSet::instantiatingCollection, Introspection(0x22), 10),
        Zel::RangeException);
    // Alpha is open, where a well-formed namespace name is refused with InternalException. A
    // RangeException here shows that the name is checked before the context.
    EXPECT_THROW(r->handleNameSpace("bad name"), Zel::RangeException);
    // Drops the namespace and alpha together, without one exit call for each.
    r->contextDelAll();
    EXPECT_EQ(r->contextDepth(), 0u);
}

}  // namespace

// The check every list of types runs on each type at compile time.
TEST(AttributeBlocks, IdentifiersMustBeDistinctAscendingAndInTheTypesBlock) {
    struct Case {
        char const* what;
        std::initializer_list<Zel::AttributeId> ids;
        unsigned depth;
        bool valid;
    };
    // A block runs from 128 * depth to 128 * depth + 127: depth 2 covers 256 to 383 and depth 0
    // covers 0 to 127. At depth 3 the block starts at 384, so 258, which is right for the base, is
    // refused there.
    Case const cases[] = {
        {"none", {}, 2, true},
        {"the whole block", {256, 383}, 2, true},
        {"gaps", {258, 300, 301}, 2, true},
        {"a value type's block", {2, 3, 4, 5}, 0, true},
        {"a duplicate", {258, 259, 259}, 2, false},
        {"descending", {259, 258}, 2, false},
        {"below the block", {255, 258}, 2, false},
        {"above the block", {258, 384}, 2, false},
        {"the base's block", {258}, 3, false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(Zel::attrIdsInBlock(c.ids, c.depth), c.valid) << c.what;
}

TEST(AttributeBlocks, DepthFollowsTheBasesOfTheListOfTypes) {
    // Entity counts as depth 1, and evaluating this in a static_assert shows that the depth is
    // known at compile time.
    static_assert(Zel::classDepth<Zel::Entity> == 1);
    EXPECT_EQ(Zel::classDepth<Inventory::ComponentBase>, 2u);
    EXPECT_EQ(Zel::classDepth<Inventory::Smbus::Device>, 3u);
    // Entity 1, PciComponent 2, PciBridge 3, StandalonePciBridge 4.
    EXPECT_EQ(Zel::classDepth<Inventory::StandalonePciBridge>, 4u);
    // 128 * 3 + 2 is 386, the identifier that starts the device's own attributes in its queue, so
    // the constant and the depth agree.
    EXPECT_EQ(Inventory::Smbus::Device::kDeviceIdAttr, 128 * 3 + 2);
}
