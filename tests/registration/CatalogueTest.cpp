// The catalogue as the registry shows it, checked against an independent table.
#include <gtest/gtest.h>

#include <set>

#include "model/Types.h"
#include "runtime/Builtin.h"
#include "runtime/Introspection.h"

namespace {

using Zel::ZelAttr;
using Zel::ZelType;

// Looks a type up by its full name in the registry. A name that is not registered gives null, so
// callers assert on the result before using it. The raw pointer holds no reference and relies on
// the registry to keep the type object alive.
ZelType const* type(char const* fullName) {
    return Zel::ZelType::typeNode(fullName).ptr();
}

// One row of the independent table: what the registry should report for one attribute that a type
// adds to those of its base. The values are written out by hand rather than taken from the
// module's headers, so a changed registration shows up as a mismatch.
struct Expected {
    char const* type;
    char const* name;
    Zel::AttributeId id;
    char const* kind;
    char const* valueType;
    char const* keyType;  // "" for none
    // The two raw flag words and the introspection value are compared whole, so a single differing
    // bit fails the row.
    std::uint32_t word0, word1, introspection;
    // Filled for the instantiating collections, in the order in which the element's constructor
    // takes its arguments. It is empty for other kinds, value collections and maps included.
    std::vector<std::string> elementArgs;  // name:type pairs
};

// Rows of one type must stand in the order of that type's attribute queue, because the test pairs
// them by position and not by name or identifier. That order is not numeric: fwkKey has identifier
// 0 and comes last in its types. An attribute added to the module needs its row at the matching
// place.
std::vector<Expected> const kCatalogue = {
    {"Inventory::NonTransparentCommand",
     "id",
     2,
     "constructor argument",
     "U32",
     "",
     0x00220109,
     0x40000400,
     2,
     {}},
    {"Inventory::NonTransparentCommand",
     "address",
     3,
     "constructor argument",
     "U32",
     "",
     0x00220109,
     0x40000400,
     2,
     {}},
    {"Inventory::NonTransparentCommand",
     "regValue",
     4,
     "constructor argument",
     "U32",
     "",
     0x00220109,
     0x40000400,
     2,
     {}},
    {"Inventory::NonTransparentCommand",
     "delay",
     5,
     "constructor argument",
     "U32",
     "",
     0x00220109,
     0x40000400,
     2,
     {}},
    {"Inventory::NonTransparentDevice",
     "isNondestructing",
     6,
     "internal",
     "bool",
     "",
     0x00002043,
     0x01000000,
     0,
     {}},
    {"Inventory::NonTransparentDevice",
     "zelHasAttrLogInterface",
     154,
     "internal",
     "bool",
     "",
     0x00022001,
     0x00000400,
     8,
     {}},
    {"Inventory::NonTransparentDevice",
     "window",
     258,
     "constructor argument",
     "U8",
     "",
     0x00220109,
     0x40000400,
     2,
     {}},
    {"Inventory::NonTransparentDevice",
     "bar",
     259,
     "constructor argument",
     "U8",
     "",
     0x00220109,
     0x40000400,
     2,
     {}},
    {"Inventory::NonTransparentDevice",
     "pciComponent",
     260,
     "entity reference",
     "Inventory::PciComponent",
     "",
     0x08220143,
     0x01000400,
     2,
     {}},
    {"Inventory::NonTransparentDevice",
     "pciDevice",
     261,
     "entity reference",
     "Inventory::PciDevice",
     "",
     0x08220143,
     0x01000400,
     2,
     {}},
    {"Inventory::NonTransparentDevice",
     "commandSequence",
     262,
     "value collection",
     "Inventory::NonTransparentCommand",
     "U32",
     0x01a20143,
     0x01000400,
     0x22,
     {}},
    {"Inventory::NonTransparentDevice",
     "type",
     263,
     "scalar",
     "Inventory::NonTransparentDeviceType",
     "",
     0x00220143,
     0x01000400,
     2,
     {}},
    {"Inventory::NonTransparentDevice",
     "fwkKey",
     0,
     "internal",
     "Zel::Name",
     "",
     0x00200001,
     0x00000400,
     0,
     {}},
    {"Inventory::PcieSwitch",
     "zelHasAttrLogInterface",
     154,
     "internal",
     "bool",
     "",
     0x00022001,
     0x00000400,
     8,
     {}},
    {"Inventory::PcieSwitch",
     "pin",
     514,
     "instantiating collection",
     "Inventory::GpioPin",
     "Inventory::GpioPinId",
     0x09a20143,
     0x11000400,
     0x22,
     {"pinName:Zel::String", "id:Inventory::GpioPinId", "count:U8",
      "activeType:Inventory::GpioPin::ActiveType", "direction:Inventory::GpioPin::Direction"}},
    {"Inventory::PcieSwitch",
     "bridge",
     515,
     "instantiating collection",
     "Inventory::PciBridge",
     "Zel::Name",
     0x09a20143,
     0x11000400,
     0x22,
     {"name:Zel::Name"}},
    {"Inventory::PcieSwitch", "managed", 516, "scalar", "bool", "", 0x00220143, 0x01000400, 2, {}},
    {"Inventory::PcieSwitch",
     "biosConfig",
     517,
     "scalar",
     "bool",
     "",
     0x00220143,
     0x01000400,
     2,
     {}},
    {"Inventory::PcieSwitch",
     "upstreamBridge",
     518,
     "scalar",
     "Zel::String",
     "",
     0x00220143,
     0x01000400,
     2,
     {}},
    {"Inventory::PcieSwitch",
     "slotId",
     519,
     "constructor argument",
     "U32",
     "",
     0x00220109,
     0x40000400,
     2,
     {}},
    {"Inventory::PcieSwitch",
     "slotKind",
     520,
     "scalar",
     "Zel::String",
     "",
     0x00220143,
     0x01000400,
     2,
     {}},
    {"Inventory::PcieSwitch",
     "nonTransparentDevice",
     521,
     "instantiating collection",
     "Inventory::NonTransparentDevice",
     "Zel::Name",
     0x09a20143,
     0x11000400,
     0x22,
     {"name:Zel::Name", "window:U8", "bar:U8"}},
    {"Inventory::PcieSwitch",
     "unusedPort",
     522,
     "value map",
     "U8",
     "U8",
     0x01a20143,
     0x01000400,
     2,
     {}},
    {"Inventory::PcieSwitch",
     "fwkKey",
     0,
     "internal",
     "Zel::Name",
     "",
     0x00200001,
     0x00000400,
     0,
     {}},
    {"Inventory::PcieSwitchDir",
     "isNondestructing",
     6,
     "internal",
     "bool",
     "",
     0x00002043,
     0x01000000,
     0,
     {}},
    {"Inventory::PcieSwitchDir",
     "zelHasAttrLogInterface",
     154,
     "internal",
     "bool",
     "",
     0x00022001,
     0x00000400,
     8,
     {}},
    {"Inventory::PcieSwitchDir",
     "pcieSwitch",
     258,
     "instantiating collection",
     "Inventory::PcieSwitch",
     "Zel::Name",
     0x09a20143,
     0x11000400,
     0x23,
     {"name:Zel::Name", "deviceId:Hardware::SmbusDeviceId", "slotId:U32"}},
    {"Inventory::StandalonePciBridgeDir",
     "isNondestructing",
     6,
     "internal",
     "bool",
     "",
     0x00002043,
     0x01000000,
     0,
     {}},
    {"Inventory::StandalonePciBridgeDir",
     "zelHasAttrLogInterface",
     154,
     "internal",
     "bool",
     "",
     0x00022001,
     0x00000400,
     8,
     {}},
    {"Inventory::StandalonePciBridgeDir",
     "standalonePciBridge",
     258,
     "instantiating collection",
     "Inventory::StandalonePciBridge",
     "Zel::Name",
     0x09a20143,
     0x11000400,
     0x23,
     {"name:Zel::Name", "slotId:U32"}},
};

// The module's own attributes of a type: the tail of its queue after the base's.
std::vector<Zel::Ptr<ZelAttr const>> ownAttributes(ZelType const* t) {
    // This depends on a derived type's queue starting with a counterpart of each base attribute,
    // in the base's order; SwitchListsItsBasesAttributesFirstInTheirOrder checks that for the
    // switch. The queue must be at least as long as the base's, or the range built here would be
    // invalid.
    auto const& q = t->attributeQ();
    // A type without a base, such as NonTransparentCommand, inherits nothing, so its whole queue
    // is returned.
    std::size_t inherited = t->baseType() ? t->baseType()->attributeQ().size() : 0;
    return {q.begin() + static_cast<std::ptrdiff_t>(inherited), q.end()};
}

TEST(Catalogue, EveryAttributeOfEveryTypeAsTheRegistryShowsIt) {
    // Counts the rows met so far per type. During the first loop the count is the position of the
    // next row in that type's own attributes; afterwards it is the total to expect.
    std::map<std::string, std::size_t> seen;
    for (auto const& e : kCatalogue) {
        ZelType const* t = type(e.type);
        // An ASSERT ends the whole test here, since the following lines dereference the type.
        ASSERT_NE(t, nullptr) << e.type;
        auto own = ownAttributes(t);
        // The post-increment hands out 0 for a type's first row. For PcieSwitch,
        // zelHasAttrLogInterface gets 0, pin gets 1, and fwkKey, the eleventh row, gets 10.
        std::size_t const index = seen[e.type]++;
        // Guards the indexing below when the registry has fewer attributes than the table has
        // rows.
        ASSERT_LT(index, own.size()) << e.type << " " << e.name;
        ZelAttr const& a = *own[index];
        SCOPED_TRACE(std::string(e.type) + "::" + e.name);
        EXPECT_EQ(a.name().str(), e.name);
        EXPECT_EQ(a.id(), e.id);
        EXPECT_STREQ(Zel::attrKindName(Zel::attrKind(a)), e.kind);
        EXPECT_EQ(a.valueType()->fullName().str(), e.valueType);
        // An attribute without a key has a null key type, which the table writes as an empty
        // string.
        EXPECT_EQ(a.keyType() ? a.keyType()->fullName().str() : "", e.keyType);
        EXPECT_EQ(a.flags().word0(), e.word0);
        EXPECT_EQ(a.flags().word1(), e.word1);
        EXPECT_EQ(a.introspectionFlags().value(), e.introspection);
        std::vector<std::string> args;
        // Names and types are parallel lists; joining them as name:type lets one comparison cover
        // the order, the count and the pairing.
        for (std::size_t i = 0; i < a.elementConstructorArgNames().size(); ++i) {
            args.push_back(a.elementConstructorArgNames()[i].str() + ":" +
                           a.elementConstructorArgTypes()[i].str());
        }
        EXPECT_EQ(args, e.elementArgs);
        EXPECT_EQ(a.containerType(), t);
    }
    // The loop above finds rows that the registry lacks or shows differently. This one finds the
    // opposite, an attribute registered without a row, by comparing totals. A type with no row at
    // all is not looked at.
    for (auto const& [name, count] : seen) {
        EXPECT_EQ(ownAttributes(type(name.c_str())).size(), count) << name << ": no attribute more";
    }
}

TEST(Catalogue, TypesHaveTheirFlagsConstructorArgumentsAndDefaultCollections) {
    // Empty strings stand for no base type and no default collection. Constructor arguments
    // include those that are not the type's own attributes: the switch takes name and deviceId
    // besides its own slotId.
    struct Case {
        char const* type;
        char const* base;
        bool valueType;
        std::vector<std::string> ctorArgs;
        char const* defaultCollection;
    } const cases[] = {
        {"Inventory::NonTransparentCommand",
         "",
         true,
         {"id:U32", "address:U32", "regValue:U32", "delay:U32"},
         ""},
        {"Inventory::NonTransparentDevice",
         "Zel::Entity",
         false,
         {"name:Zel::Name", "window:U8", "bar:U8"},
         ""},
        {"Inventory::PcieSwitch",
         "Inventory::Smbus::Device",
         false,
         {"name:Zel::Name", "deviceId:Hardware::SmbusDeviceId", "slotId:U32"},
         ""},
        {"Inventory::PcieSwitchDir", "Zel::Entity", false, {"name:Zel::Name"}, "pcieSwitch"},
        {"Inventory::StandalonePciBridgeDir",
         "Zel::Entity",
         false,
         {"name:Zel::Name"},
         "standalonePciBridge"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.type);
        ZelType const* t = type(c.type);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->baseType() ? t->baseType()->fullName().str() : "", c.base);
        EXPECT_EQ(t->isValueType(), c.valueType);
        // Among these five types, being a value type and being an entity exclude each other, so
        // one column of the table serves both checks.
        EXPECT_EQ(t->isEntity(), !c.valueType);
        EXPECT_TRUE(t->hasGenericIfSupport());
        EXPECT_GT(t->size(), 0u);
        std::vector<std::string> args;
        for (std::size_t i = 0; i < t->constructorArgNames().size(); ++i) {
            args.push_back(t->constructorArgNames()[i].str() + ":" +
                           t->constructorArgTypes()[i].str());
        }
        EXPECT_EQ(args, c.ctorArgs);
        EXPECT_EQ(t->defaultCollection() ? t->defaultCollection()->name().str() : "",
                  c.defaultCollection);
        // The link between base and derived type must hold in both directions: the base has to
        // list this type too. The value type has no base and skips this.
        if (t->baseType()) {
            auto const& derived = t->baseType()->derivedTypes();
            EXPECT_NE(std::find(derived.begin(), derived.end(), t), derived.end());
        }
    }
}

TEST(Catalogue, SwitchListsItsBasesAttributesFirstInTheirOrder) {
    ZelType const* sw = Inventory::PcieSwitch::_fwkType();
    // Compared by name and identifier, not by pointer, because the derived type's entries name the
    // derived type as their container.
    auto const& base = Inventory::Smbus::Device::_fwkType()->attributeQ();
    auto const& q = sw->attributeQ();
    // Strictly greater, as the switch adds attributes of its own. It also keeps q[i] within range
    // in the loop.
    ASSERT_GT(q.size(), base.size());
    for (std::size_t i = 0; i < base.size(); ++i) {
        EXPECT_EQ(q[i]->name(), base[i]->name());
        EXPECT_EQ(q[i]->id(), base[i]->id());
        EXPECT_EQ(q[i]->containerType(), sw) << "a counterpart belongs to the switch";
    }
    // Inherited attributes can be found by name on the derived type and keep the base's
    // identifiers, which lie below 514, the switch's own pin.
    EXPECT_EQ(sw->attr("description")->id(), 258);
    EXPECT_EQ(sw->attr("busTimeout")->id(), 393);
    EXPECT_EQ(Inventory::NonTransparentCommand::_fwkType()->attributeQ().size(), 4u)
        << "the value type inherits nothing";
}

// An identifier is unique within a type, not across types, so a lookup needs both. For the switch
// 258 is the inherited description, while for the other three types it is an attribute of their
// own. Equal names would collapse in the set and fail the final comparison.
TEST(Catalogue, Identifier258NamesFourDifferentAttributes) {
    std::set<std::string> names;
    for (char const* t : {"Inventory::NonTransparentDevice", "Inventory::PcieSwitchDir",
                          "Inventory::StandalonePciBridgeDir", "Inventory::PcieSwitch"}) {
        auto a = type(t)->attrById(258);
        ASSERT_TRUE(a) << t;
        names.insert(a->name().str());
    }
    EXPECT_EQ(names, (std::set<std::string>{"window", "pcieSwitch", "standalonePciBridge",
                                            "description"}));
}

// The rules the flag words follow across the catalogue, checked on the flags
// themselves so that a wrong entry fails here even if the table above agrees.
TEST(Catalogue, FlagRulesHoldAcrossTheCatalogue) {
    for (char const* name : {"Inventory::NonTransparentCommand", "Inventory::NonTransparentDevice",
                             "Inventory::PcieSwitch", "Inventory::PcieSwitchDir",
                             "Inventory::StandalonePciBridgeDir"}) {
        ZelType const* t = type(name);
        // Inherited attributes are left out, so the rules are checked on what the module itself
        // registers.
        for (auto const& a : ownAttributes(t)) {
            SCOPED_TRACE(std::string(name) + "::" + a->name().str());
            auto const w0 = a->flags().word0(), w1 = a->flags().word1();
            ZelType const* v = a->valueType();
            // Either bit is enough to count as a collection here, so that an entry with just one
            // of them set is caught by the check for both bits below.
            bool const collection = (w0 & 0x01800000u) != 0;
            bool const entityValued = v->isEntity();
            // Both conditions are needed. commandSequence is a collection of values, and
            // pciComponent refers to an entity without being a collection, so neither has the
            // instantiating bit; pin meets both and has it.
            bool const instantiating = collection && entityValued;
            // Derived from the type's constructor argument names and not from the flags, which
            // keeps the check independent. For NonTransparentDevice the names are name, window and
            // bar, so window and bar count while pciDevice does not. Identifier 0, used by fwkKey,
            // is ruled out beforehand.
            bool const ctorArg = a->id() != 0 && (t->constructorArgNames().end() !=
                                                  std::find(t->constructorArgNames().begin(),
                                                            t->constructorArgNames().end(),
                                                            Zel::String8(a->name())));
            EXPECT_EQ((w0 & 0x08000000u) != 0, entityValued) << "entity bit: values are entities";
            EXPECT_EQ((w0 & 0x01800000u) == 0x01800000u, collection) << "both collection bits";
            EXPECT_EQ((w1 & 0x10000000u) != 0, instantiating) << "instantiating bit";
            EXPECT_EQ((w1 & 0x40000000u) != 0, ctorArg) << "constructor-argument bit";
            // The low nine bits take one of two patterns when bit 0x100 is set: 0x00220109 gives
            // 0x109 for a constructor argument, 0x00220143 gives 0x143 for the rest. Words without
            // that bit, such as 0x00002043 of isNondestructing, are not held to either.
            if (ctorArg) {
                EXPECT_EQ(w0 & 0x1ffu, 0x109u);
            } else if (w0 & 0x100u) {
                EXPECT_EQ(w0 & 0x1ffu, 0x143u);
            }
            std::uint32_t const intro = a->introspectionFlags().value();
            if (a->name() == Zel::Name("isNondestructing") || a->name() == Zel::Name("fwkKey")) {
                EXPECT_EQ(intro, 0u);
            } else if (a->name() == Zel::Name("zelHasAttrLogInterface")) {
                EXPECT_EQ(intro, 8u);
            } else if (instantiating || (collection && !a->keyMemberName().empty())) {
                // The type's default collection has the lowest bit set as well: pcieSwitch in
                // PcieSwitchDir has 0x23, while pin in PcieSwitch has 0x22. A value collection
                // with a key member, such as commandSequence, is treated the same way; unusedPort,
                // a value map, falls through to 2.
                EXPECT_EQ(intro,
                          t->defaultCollection() && t->defaultCollection()->name() == a->name()
                              ? 0x23u
                              : 0x22u);
            } else {
                EXPECT_EQ(intro, 2u);
            }
        }
    }
}

TEST(Catalogue, IntrospectionFlagsAreSixBits) {
    // 63 is 0x3f, the largest value six bits hold; 64 is the first one past it.
    EXPECT_EQ(ZelAttr::ZelAttrIntrospectionFlags(63).value(), 63);
    // Caught by hand instead of with EXPECT_THROW so that the message can be compared too. The
    // failure line is reached if the constructor does not throw.
    try {
        ZelAttr::ZelAttrIntrospectionFlags(64);
        ADD_FAILURE() << "64 accepted";
    } catch (Zel::RangeException const& e) {
        EXPECT_STREQ(e.what(), "ZelAttrIntrospectionFlags::value > 0x3f not allowed");
    }
}

// An entity names its attributes, inherited ones included, from the type object
// the catalogue described.
TEST(Catalogue, EntitiesNameTheirAttributesFromIt) {
    auto dir = Inventory::pcieSwitchDirFactory("d");
    auto sw = dir->pcieSwitchIs("sw0", Hardware::SmbusDeviceId(0x50), 1);
    // The cases hold raw pointers, so dir and sw must stay in scope until the loop is done.
    struct Case {
        Zel::Entity const* entity;
        Zel::AttributeId id;
        char const* name;
    } const cases[] = {{dir.ptr(), 258, "pcieSwitch"},
                       {dir.ptr(), 6, "isNondestructing"},
                       {sw.ptr(), 514, "pin"},
                       {sw.ptr(), 515, "bridge"},
                       {sw.ptr(), 516, "managed"},
                       {sw.ptr(), 517, "biosConfig"},
                       {sw.ptr(), 518, "upstreamBridge"},
                       {sw.ptr(), 519, "slotId"},
                       {sw.ptr(), 520, "slotKind"},
                       {sw.ptr(), 521, "nonTransparentDevice"},
                       {sw.ptr(), 522, "unusedPort"},
                       {sw.ptr(), 258, "description"},
                       {sw.ptr(), 268, "uNum"},
                       {sw.ptr(), 386, "deviceId"},
                       {sw.ptr(), 393, "busTimeout"},
                       {sw.ptr(), 6, "isNondestructing"}};
    // The same identifier gives a different name depending on the entity: 258 is pcieSwitch on the
    // directory and description on the switch, while 6 is isNondestructing on both.
    for (auto const& c : cases)
        EXPECT_EQ(c.entity->attributeString(c.id), Zel::String8(c.name)) << c.id;
}

TEST(Catalogue, CachedDescriptorsAreFilledAtLoad) {
    auto const cached = Inventory::zel::cachedAttrs();
    // Four more than the 26 rows the table above has for the four entity types. One cached name
    // without a row is zelNboAttrLogSaForMsgChannel, looked up below.
    ASSERT_EQ(cached.size(), 30u) << "one per attribute of the entity types' own lists";
    for (auto const& c : cached) {
        ASSERT_NE(c.attr, nullptr) << c.name;
        // Pointer equality: the cache must hold the very descriptor the type returns, not an equal
        // copy.
        EXPECT_EQ(c.attr, c.type->attr(c.name).ptr()) << c.name;
    }
    // Checking both ends pins down the order of the list, from NonTransparentDevice to
    // StandalonePciBridgeDir.
    EXPECT_EQ(cached.front().type, Inventory::NonTransparentDevice::_fwkType());
    EXPECT_STREQ(cached.front().name, "isNondestructing");
    EXPECT_EQ(cached.back().type, Inventory::StandalonePciBridgeDir::_fwkType());
    EXPECT_STREQ(cached.back().name, "standalonePciBridge");
    using Inventory::zel::cachedAttr;
    EXPECT_EQ(cachedAttr(Inventory::PcieSwitch::_fwkType(), "pin")->id(), 514);
    EXPECT_EQ(cachedAttr(Inventory::PcieSwitchDir::_fwkType(), "zelNboAttrLogSaForMsgChannel")
                  ->containerType()
                  ->fullName()
                  .str(),
              "Inventory::PcieSwitchDir")
        << "inherited from the entity type";
    // The type itself does find description, with identifier 258, so null here tells that the
    // attribute is not in the cache, not that it does not exist.
    EXPECT_EQ(cachedAttr(Inventory::PcieSwitch::_fwkType(), "description"), nullptr)
        << "inherited attributes are not cached";
}

TEST(Factories, MakeNewDirectoriesAttachedNowhere) {
    // Two calls with one name give two objects: the factory does not look for an existing
    // directory.
    auto a = Inventory::pcieSwitchDirFactory("d");
    auto b = Inventory::pcieSwitchDirFactory("d");
    EXPECT_NE(a.ptr(), b.ptr());
    Zel::Ptr<Zel::Entity> parent = new Zel::Entity("p");
    for (ZelType const* t :
         {static_cast<ZelType const*>(Inventory::PcieSwitchDir::_fwkType()),
          static_cast<ZelType const*>(Inventory::StandalonePciBridgeDir::_fwkType())}) {
        // The parent is a plain Entity, cast just to pass a non-null argument; newEntity must not
        // use it as a Dir. The null parent checked below shows that the new entity was not
        // attached to it.
        Zel::Ptr<Zel::Entity> e = t->newEntity("made", reinterpret_cast<Zel::Dir*>(parent.ptr()));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->name(), Zel::Name("made"));
        EXPECT_EQ(e->parent(), nullptr) << "dir is not used";
        EXPECT_EQ(e->fwkType(), t);
    }
    // The result comes back as a plain Entity pointer, so the cast confirms that the object really
    // is of the concrete class.
    EXPECT_TRUE(dynamic_cast<Inventory::StandalonePciBridgeDir*>(
        Inventory::StandalonePciBridgeDir::_fwkType()->newEntity("x", nullptr).ptr()));
    // The switch's constructor also needs a deviceId and a slotId, which newEntity has no way to
    // receive, so it throws instead of making up values.
    EXPECT_THROW(Inventory::PcieSwitch::_fwkType()->newEntity("x", nullptr), Zel::Exception)
        << "a switch cannot be made from a name alone";
}

}  // namespace
