// Attribute operations of the entities' generic objects, kind by kind, with their
// errors in the order they are checked.
#include <gmock/gmock.h>

#include "GenericSupport.h"
#include "runtime/EntityRef.h"
#include "support/Recorder.h"

namespace {

using namespace generic_testing;

// The expected texts below print operation codes as numbers: kGet shows as 0, kCount as 1, kSet as
// 128 and kDel as 129. A changed code therefore breaks those strings even where the behaviour
// stays the same.
constexpr auto kGet = GenericIf::kGet;
constexpr auto kCount = GenericIf::kCount;
constexpr auto kVersion = GenericIf::kVersion;
constexpr auto kContains = GenericIf::kContains;
constexpr auto kSet = GenericIf::kSet;
constexpr auto kDel = GenericIf::kDel;

// The first member is the key in commandSequence: once this is stored, index 1 reads it back and
// no index is passed when writing it.
NonTransparentCommand const kCommand{1, 0x10, 0xff, 5};

// Expected command texts go through the same conversion function instead of being spelt out, so
// these tests do not fix the format. strep({}) is the text of a value-initialized command, which
// is what reading an absent id gives.
std::string strep(NonTransparentCommand const& c) {
    return Inventory::valueToStrep(c).str();
}

// The members are filled by position. A null index or value means that the argument is absent,
// which differs from one of the wrong type: the first error names the parameter, the second names
// the type that was passed.
struct Case {
    GenericPtr target;
    Zel::AttributeId id;
    GenericIf::OpId op;
    GenericConstPtr index;
    GenericPtr value;
    std::string expected;  // show() of the result, or "error: " and the error's text
};

// Runs the cases in order (later cases see what earlier ones changed).
void run(std::vector<Case> const& cases) {
    // A failed expectation does not stop the loop, so one wrong case that changes state can make
    // later ones fail too. Look at the lowest reported case number first.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        // The call is wrapped in a lambda so that outcome() runs it and can turn an exception into
        // the "error: " text. target is dereferenced without a check and must not be null.
        EXPECT_EQ(outcome([&] {
                      return c.target->attributeOp({c.id, c.op}, c.index, c.value);
                  }),
                  c.expected)
            << "case " << i << ": attribute " << c.id << " code " << c.op;
    }
}

// Seeds one unused port and one command on top of the base fixture; the counts expected below
// start from these. The framework builds a new fixture for each test, so changes made to the
// entities in one test do not reach the next.
struct AttributeOpTest : GenericFixture {
    AttributeOpTest() {
        sw->unusedPortIs(3, 9);
        ntb->commandSequenceIs(kCommand);
    }
};

// The cases pair a const object with calls that would mostly fail for another reason as well, such
// as an unknown attribute, a surplus index or a missing value. Getting the same text each time
// shows that constness is checked before the rest.
TEST_F(AttributeOpTest, ModifyingAConstObjectFailsFirstWhateverTheAttribute) {
    GenericPtr const gsConst = genericOf(sw, true);
    GenericPtr const gdConst = genericOf(ntb, true);
    GenericPtr const gdirConst = genericOf(dir, true);
    std::string const refused = "error: attempting to modify a const instance";
    // Operation 200 is neither kSet nor kDel and is still refused as modifying, and attribute 999
    // is refused without its id being reported. The two kGet cases at the end show that reading a
    // const object still works.
    run({
        {gsConst, 516, kSet, nullptr, Zel::genericValue(true), refused},
        {gsConst, 516, kSet, val(1u), nullptr, refused},                // before the index check
        {gsConst, 519, kSet, nullptr, Zel::genericValue(3u), refused},  // before op-not-supported
        {gsConst, 258, kSet, nullptr, Zel::genericValue(Zel::String8("x")), refused},  // inherited
        {gsConst, 514, kSet, val(GpioPinId(1)), nullptr, refused},
        {gsConst, 522, kDel, val(std::uint8_t{3}), nullptr, refused},
        {gsConst, 999, kDel, nullptr, nullptr, refused},
        {gsConst, 516, 200, nullptr, nullptr, refused},
        {gdConst, 262, kSet, nullptr, nullptr, refused},
        {gdConst, 260, kSet, nullptr, nullptr, refused},
        {gdirConst, 258, kDel, val(Zel::Name("sw")), nullptr, refused},
        {gsConst, 516, kGet, nullptr, nullptr, "false"},
        {gsConst, 522, kGet, val(std::uint8_t{3}), nullptr, "9"},
    });
    // The refused calls must also leave no trace. The kDel of port 3 would have dropped the value
    // 9, and the kDel on the directory would have removed the switch.
    EXPECT_EQ(sw->unusedPort(3), 9);
    EXPECT_EQ(ntb->commandSequenceCount(), 1u);
    EXPECT_EQ(dir->pcieSwitchCount(), 1u);
    // Results of a const object are const.
    EXPECT_TRUE(gsConst->attributeOp({516, kGet}, nullptr, nullptr)->isConst());
    // The same device is read through a const and a non-const switch object here and in the next
    // line, so the constness of the result comes from the object asked and not from the device.
    EXPECT_TRUE(gsConst->attributeOp({521, kGet}, val(Zel::Name("ntb0")), nullptr)->isConst());
    EXPECT_FALSE(gs->attributeOp({521, kGet}, val(Zel::Name("ntb0")), nullptr)->isConst());
}

// Fixes the order of checks on single values: index first, then operation, then argument. Setting
// slotId with an index complains about the index, and without one about operation 128. A
// successful set returns a null result, shown as "null".
TEST_F(AttributeOpTest, SwitchScalarsAndConstructorArgument) {
    run({
        {gs, 519, kGet, nullptr, nullptr, "7"},
        {gs, 519, kGet, val(1u), nullptr, "error: attribute slotId takes no index"},
        {gs, 519, kSet, nullptr, Zel::genericValue(8u),
         "error: operation 128 not supported by attribute slotId"},
        {gs, 519, kSet, val(1u), nullptr, "error: attribute slotId takes no index"},
        {gs, 519, kCount, nullptr, nullptr, "error: operation 1 not supported by attribute slotId"},
        {gs, 516, kGet, nullptr, nullptr, "false"},
        {gs, 516, kSet, nullptr, Zel::genericValue(true), "null"},
        {gs, 516, kGet, nullptr, nullptr, "true"},
        {gs, 516, kSet, nullptr, nullptr, "error: wrong or missing argument: managed"},
        {gs, 516, kSet, nullptr, Zel::genericValue(std::uint8_t{1}),
         "error: wrong or missing argument: U8"},
        {gs, 516, kDel, nullptr, nullptr,
         "error: operation 129 not supported by attribute managed"},
        {gs, 516, kContains, val(1u), nullptr, "error: attribute managed takes no index"},
        {gs, 517, kSet, nullptr, Zel::genericValue(true), "null"},
        {gs, 518, kSet, nullptr, Zel::genericValue(Zel::String8("up0")), "null"},
        {gs, 518, kGet, nullptr, nullptr, "'up0'"},
        {gs, 520, kSet, nullptr, Zel::genericValue(Zel::String8("x16")), "null"},
        {gs, 520, kGet, nullptr, nullptr, "'x16'"},
    });
    // Reading back through the typed accessors proves that the generic writes reached the entity,
    // which a generic get alone would not show.
    EXPECT_TRUE(sw->managed());
    EXPECT_TRUE(sw->biosConfig());
    EXPECT_EQ(sw->upstreamBridge(), Zel::String8("up0"));
    EXPECT_EQ(sw->slotKind(), Zel::String8("x16"));
}

// An absent key is no error for this map: port 4 reads as 0. Deleting returns the value that was
// removed, so the first kDel of port 3 gives 9 and the second gives 0.
TEST_F(AttributeOpTest, SwitchValueMapUnusedPort) {
    // The cast matters because arguments are matched by exact type: val(3u) is refused as U32
    // although the number would fit.
    auto const port = [](unsigned p) { return val(std::uint8_t(p)); };
    // The version is taken before the cases run, so the kVersion case has to stay ahead of the
    // first kSet in the list. After a write the text held here could be out of date.
    std::string const version = std::to_string(sw->unusedPortMap().version());
    // The count goes from 1 to 2 when port 5 is set to 6, and the failed sets in between add
    // nothing.
    run({
        {gs, 522, kGet, port(3), nullptr, "9"},
        {gs, 522, kGet, port(4), nullptr, "0"},
        {gs, 522, kGet, nullptr, nullptr, "error: wrong or missing argument: zel_index"},
        {gs, 522, kGet, val(3u), nullptr, "error: wrong or missing argument: U32"},
        {gs, 522, kCount, nullptr, nullptr, "1"},
        {gs, 522, kVersion, port(200), nullptr, version},  // the index is not looked at
        {gs, 522, kContains, port(3), nullptr, "true"},
        {gs, 522, kContains, port(4), nullptr, "false"},
        {gs, 522, kContains, nullptr, nullptr, "error: wrong or missing argument: zel_index"},
        {gs, 522, kSet, port(5), port(6), "null"},
        {gs, 522, kSet, port(5), nullptr, "error: wrong or missing argument: unusedPort"},
        {gs, 522, kSet, nullptr, port(6), "error: wrong or missing argument: zel_index"},
        {gs, 522, kCount, nullptr, nullptr, "2"},
        {gs, 522, kDel, port(3), nullptr, "9"},
        {gs, 522, kDel, port(3), nullptr, "0"},
        {gs, 522, kDel, nullptr, nullptr, "error: wrong or missing argument: zel_index"},
        {gs, 522, 4, nullptr, nullptr, "error: operation 4 not supported by attribute unusedPort"},
    });
    // Port 3 was deleted and port 5 added, so one entry is left, as at the start, but a different
    // one.
    EXPECT_EQ(sw->unusedPort(5), 6);
    EXPECT_EQ(sw->unusedPortCount(), 1u);
}

// For these collections kSet creates an element and returns it, taking its constructor arguments
// as a list in the value, while kGet and kDel find an element by index. A key that is not there
// gives null, not an error.
TEST_F(AttributeOpTest, SwitchInstantiatingCollections) {
    auto const name = [](char const* n) { return val(Zel::Name(n)); };
    // The order is name, window, bar. The list is passed twice on purpose: repeating identical
    // arguments returns the existing device, and the count of 2 right after shows that no second
    // one was made.
    auto const args = list({val(Zel::Name("ntb1")), val(std::uint8_t{3}), val(std::uint8_t{4})});
    // A missing index is reported under a name that depends on the attribute: name for 521,
    // bridge_Name for 515 and id for 514. The text "1" is not converted to a pin id but refused as
    // a Zel::Name.
    run({
        {gs, 521, kGet, name("ntb0"), nullptr, "/gdir/sw/nonTransparentDevice/ntb0"},
        {gs, 521, kGet, name("ntb9"), nullptr, "null"},
        {gs, 521, kGet, nullptr, nullptr, "error: wrong or missing argument: name"},
        {gs, 521, kCount, nullptr, nullptr, "1"},
        {gs, 521, kContains, name("ntb0"), nullptr, "true"},
        {gs, 521, kSet, nullptr, args, "/gdir/sw/nonTransparentDevice/ntb1"},
        {gs, 521, kSet, nullptr, args, "/gdir/sw/nonTransparentDevice/ntb1"},
        {gs, 521, kCount, nullptr, nullptr, "2"},
        {gs, 521, kDel, name("ntb1"), nullptr, "/ntb1"},  // removed: no parent any more
        {gs, 521, kDel, name("ntb1"), nullptr, "null"},
        {gs, 521, kDel, nullptr, nullptr, "error: wrong or missing argument: name"},
        {gs, 515, kGet, nullptr, nullptr, "error: wrong or missing argument: bridge_Name"},
        {gs, 515, kGet, name("br9"), nullptr, "null"},
        {gs, 515, kCount, nullptr, nullptr, "0"},
        {gs, 514, kGet, nullptr, nullptr, "error: wrong or missing argument: id"},
        {gs, 514, kGet, name("1"), nullptr, "error: wrong or missing argument: Zel::Name"},
        {gs, 514, kContains, val(GpioPinId(1)), nullptr, "false"},
        {gs, 514, kDel, val(GpioPinId(1)), nullptr, "null"},
    });
    EXPECT_EQ(sw->nonTransparentDeviceCount(), 1u);
    // Read only after the first batch, because creating and deleting ntb1 may have moved the
    // version. That is why this single case has its own run.
    std::string const version = std::to_string(sw->nonTransparentDeviceMap().version());
    run({{gs, 521, kVersion, nullptr, nullptr, version}});
}

TEST_F(AttributeOpTest, SwitchPinsAndBridgesAreGenericObjectsOfTheBaseModel) {
    REQUIRE_BASE_MODEL_GENERIC_OBJECTS();
    // The pin's key is the second argument, not the first: it is found under id 12 and its path
    // ends in pin/12, while "reset" plays no part in the lookup.
    auto const pinArgs = list({val(Zel::String8("reset")), val(GpioPinId(12)), val(std::uint8_t{1}),
                               val(AT::activeLow), val(Direction::output)});
    auto pin = gs->attributeOp({514, kSet}, nullptr, pinArgs);
    // Stops the test here on a null result, before entityOf is applied to it.
    ASSERT_TRUE(pin);
    EXPECT_EQ(entityOf(pin), sw->pin(GpioPinId(12)).ptr());
    EXPECT_EQ(show(gs->attributeOp({514, kGet}, val(GpioPinId(12)), nullptr)), "/gdir/sw/pin/12");

    auto bridge = gs->attributeOp({515, kSet}, nullptr, list({val(Zel::Name("br0"))}));
    ASSERT_TRUE(bridge);
    // The element of `bridge` is the bridge its record holds.
    EXPECT_EQ(entityOf(bridge), sw->bridge("br0").ptr());
    EXPECT_EQ(show(gs->attributeOp({515, kGet}, val(Zel::Name("br0")), nullptr)),
              "/gdir/sw/bridge/br0");
    // Deleting hands back the removed bridge, whose path has shrunk from /gdir/sw/bridge/br0 to
    // /br0 because it no longer has a parent.
    EXPECT_EQ(show(gs->attributeOp({515, kDel}, val(Zel::Name("br0")), nullptr)), "/br0");
    EXPECT_EQ(sw->bridgeCount(), 0u);
}

TEST_F(AttributeOpTest, DeviceReferencesCommandsAndType) {
    // The reference is set up front so that the later kSet of 261 without a value has something to
    // clear. Without this, the null read afterwards would prove nothing.
    Zel::Ptr<Inventory::PciDevice> pci = new Inventory::PciDevice("pci0");
    ntb->pciDeviceIs(pci);
    auto const id = [](unsigned i) { return val(i); };
    // Its key is 2, which is why it is then found at index 2. Since the key travels inside the
    // value, passing an index along with it is an error.
    NonTransparentCommand const second{2, 0x20, 1, 0};
    // Device references, unlike the other attributes here, accept a missing value in kSet. For
    // commandSequence the count is 2 after the write, and deleting id 1 returns kCommand once and
    // the default command the second time. The 128 and 129 in the first column near the end are
    // attribute ids, not the operation codes of the same number.
    run({
        {gd, 258, kGet, nullptr, nullptr, "1"},
        {gd, 259, kGet, nullptr, nullptr, "2"},
        {gd, 259, kSet, nullptr, nullptr, "error: operation 128 not supported by attribute bar"},
        {gd, 260, kGet, nullptr, nullptr, "null"},
        {gd, 260, kGet, id(0), nullptr, "error: attribute pciComponent takes no index"},
        // A generic object of another type is the runtime's type error.
        {gd, 260, kSet, nullptr, gs, "error: wrong or missing argument: PcieSwitch"},
        {gd, 261, kSet, nullptr, nullptr, "null"},  // no value clears the reference
        {gd, 261, kGet, nullptr, nullptr, "null"},
        {gd, 262, kGet, id(1), nullptr, strep(kCommand)},
        {gd, 262, kGet, id(9), nullptr, strep({})},
        {gd, 262, kGet, nullptr, nullptr, "error: wrong or missing argument: id"},
        {gd, 262, kSet, nullptr, NonTransparentCommand::GenericIf_Is(second, true), "null"},
        {gd, 262, kSet, id(2), NonTransparentCommand::GenericIf_Is(second, false),
         "error: attribute commandSequence takes no index"},
        {gd, 262, kSet, nullptr, nullptr, "error: wrong or missing argument: commandSequence"},
        {gd, 262, kSet, nullptr, id(2), "error: wrong or missing argument: U32"},
        {gd, 262, kCount, nullptr, nullptr, "2"},
        {gd, 262, kContains, id(2), nullptr, "true"},
        {gd, 262, kDel, id(1), nullptr, strep(kCommand)},
        {gd, 262, kDel, id(1), nullptr, strep({})},
        {gd, 263, kGet, nullptr, nullptr, "unknown"},
        {gd, 263, kSet, nullptr, Zel::genericValue(Inventory::NonTransparentDeviceType::linkSide),
         "null"},
        {gd, 263, kGet, nullptr, nullptr, "linkSide"},
        // Not the device's own: the runtime's entity operations.
        {gd, 128, kGet, nullptr, nullptr, "'ntb0'"},
        {gd, 129, kGet, nullptr, nullptr, "/gdir/sw"},
        {gd, 264, kGet, nullptr, nullptr, "error: operation 0 not supported by attribute 264"},
        {gd, 6, kGet, nullptr, nullptr,
         "error: operation 0 not supported by attribute isNondestructing"},
    });
    // Checks the typed side of the cases above: the reference is cleared, and of the two commands
    // only the one with id 2 remains.
    EXPECT_EQ(ntb->pciDevice(), nullptr);
    EXPECT_EQ(ntb->commandSequence(2), second);
    EXPECT_EQ(ntb->commandSequenceCount(), 1u);
    EXPECT_EQ(ntb->type(), Inventory::NonTransparentDeviceType::linkSide);
    // A command read is a holder of a copy.
    auto command = gd->attributeOp({262, kGet}, id(2), nullptr);
    // Unpacks the typed value from the generic holder and compares it as a command, not by its
    // text.
    EXPECT_EQ(Zel::genericArg<NonTransparentCommand>(command.ptr(), "c"), second);
}

TEST_F(AttributeOpTest, DeviceReferenceSetFromTheReferencedEntity) {
    REQUIRE_BASE_MODEL_GENERIC_OBJECTS();
    Zel::Ptr<Inventory::PciComponent> component = new Inventory::PciComponent("pci1");
    EXPECT_EQ(show(gd->attributeOp({260, kSet}, nullptr, genericOf(component))), "null");
    EXPECT_EQ(ntb->pciComponent(), component);
    EXPECT_EQ(entityOf(gd->attributeOp({260, kGet}, nullptr, nullptr)), component.ptr());
    // A PCI device is a PCI component; a PCI component is no PCI device.
    Zel::Ptr<Inventory::PciDevice> device = new Inventory::PciDevice("pci2");
    // Storing the derived type in a base-type reference works and replaces the component set
    // before. The opposite direction, tried below, throws and is checked by exception type only.
    gd->attributeOp({260, kSet}, nullptr, genericOf(device));
    EXPECT_EQ(ntb->pciComponent().ptr(), device.ptr());
    EXPECT_THROW(gd->attributeOp({261, kSet}, nullptr, genericOf(component)),
                 Zel::GenericIfException);
}

TEST_F(AttributeOpTest, Directories) {
    // Used for two kSet calls in a row; as the arguments are identical, the second returns the
    // same switch and the directory's count stays at 2.
    auto const switchArgs = list({val(Zel::Name("sw2")), val(SmbusDeviceId(0x41)), val(3u)});
    // Both directories use id 258 for their own collection, so an id has meaning only together
    // with the object's type. Id 259 is unknown to the switch directory, and the error then prints
    // the number in place of a name.
    run({
        {gdir, 258, kGet, val(Zel::Name("sw")), nullptr, "/gdir/sw"},
        {gdir, 258, kGet, nullptr, nullptr, "error: wrong or missing argument: name"},
        {gdir, 258, kSet, nullptr, switchArgs, "/gdir/sw2"},
        {gdir, 258, kSet, nullptr, switchArgs, "/gdir/sw2"},
        {gdir, 258, kCount, nullptr, nullptr, "2"},
        {gdir, 258, kDel, val(Zel::Name("sw2")), nullptr, "/sw2"},
        {gdir, 259, kGet, nullptr, nullptr, "error: operation 0 not supported by attribute 259"},
        {gbridges, 258, kGet, nullptr, nullptr,
         "error: wrong or missing argument: standalonePciBridge_Name"},
        {gbridges, 258, kSet, nullptr, list({val(Zel::Name("b0"))}),
         "error: wrong or missing argument: slotId"},
        {gbridges, 258, kCount, nullptr, nullptr, "0"},
    });
    EXPECT_EQ(dir->pcieSwitchCount(), 1u);
}

// Arguments are consumed from left to right and the first bad one is reported by its parameter
// name, or by its type if it is present but wrong. With window and bar both missing, the error
// names window.
TEST_F(AttributeOpTest, ArgumentListsForCreatingElements) {
    auto const u8 = [](unsigned v) { return val(std::uint8_t(v)); };
    auto const ntb5 = val(Zel::Name("ntb5"));
    // A null entry counts as a missing argument when its position is expected, as with bar, but
    // still counts towards the length: a fourth null entry is one too many.
    run({
        {gs, 521, kSet, nullptr, nullptr,
         "error: wrong or missing argument: Zel::GenericIf::List_"},
        {gs, 521, kSet, nullptr, Zel::genericValue(Zel::Name("ntb5")),
         "error: wrong or missing argument: Zel::GenericIf::List_"},
        {gs, 521, kSet, val(Zel::Name("ntb5")), list({ntb5, u8(1), u8(2)}),
         "error: attribute nonTransparentDevice takes no index"},
        {gs, 521, kSet, nullptr, list({}), "error: wrong or missing argument: name"},
        {gs, 521, kSet, nullptr, list({ntb5}), "error: wrong or missing argument: window"},
        {gs, 521, kSet, nullptr, list({ntb5, u8(1), nullptr}),
         "error: wrong or missing argument: bar"},
        {gs, 521, kSet, nullptr, list({ntb5, val(1u), u8(2)}),
         "error: wrong or missing argument: U32"},
        {gs, 521, kSet, nullptr, list({ntb5, u8(1), u8(2), u8(3)}),
         "error: too many arguments for nonTransparentDevice"},
        {gs, 521, kSet, nullptr, list({ntb5, u8(1), u8(2), nullptr}),
         "error: too many arguments for nonTransparentDevice"},
        {gs, 514, kSet, nullptr, list({val(Zel::String8("reset")), val(GpioPinId(12))}),
         "error: wrong or missing argument: count"},
        {gs, 515, kSet, val(Zel::Name("br0")), list({val(Zel::Name("br0"))}),
         "error: attribute bridge takes no index"},
        {gdir, 258, kSet, nullptr,
         list({val(Zel::Name("sw3")), val(SmbusDeviceId(0x41)), val(3u), val(3u)}),
         "error: too many arguments for pcieSwitch"},
    });
    // Nothing was made by a call that failed on its arguments.
    EXPECT_EQ(sw->nonTransparentDeviceCount(), 1u);
    // These counts would betray an element created before its arguments had been fully checked.
    EXPECT_EQ(sw->pinCount(), 0u);
    EXPECT_EQ(sw->bridgeCount(), 0u);
    EXPECT_EQ(dir->pcieSwitchCount(), 1u);

    // The creating mutator's own error passes through.
    EXPECT_THAT(outcome([&] {
                    // ntb0 already exists with window 1 and bar 2. Asking for it with bar 3 is a
                    // conflict and throws, whereas identical arguments would return the existing
                    // device. Only the start of the message is compared.
                    return gs->attributeOp({521, kSet}, nullptr,
                                           list({val(Zel::Name("ntb0")), u8(1), u8(3)}));
                }),
                ::testing::StartsWith("error: Reinstantiating the entity with name 'ntb0'"));
    // The conflicting call must not have overwritten the existing device's bar with 3.
    EXPECT_EQ(ntb->bar(), 2);
}

// A recorder attached to the switch shows that generic writes notify just as typed ones do, and
// that a write without a change stays silent.
TEST_F(AttributeOpTest, WritesGoThroughTheTypedMutators) {
    // Declared before the recorder that writes into it, so that the local pointer to the recorder
    // is released first.
    testing_support::Log log;
    Zel::Ptr<testing_support::SwitchRecorder> rec = new testing_support::SwitchRecorder("S", log);
    // Attached after the fixture has set port 3, which is why the log has no entry for it.
    testing_support::attach(rec, sw);
    gs->attributeOp({516, kSet}, nullptr, Zel::genericValue(true));
    gs->attributeOp({516, kSet}, nullptr, Zel::genericValue(true));  // no change
    gs->attributeOp({522, kSet}, val(std::uint8_t{7}), Zel::genericValue(std::uint8_t{1}));
    gs->attributeOp({521, kDel}, val(Zel::Name("ntb0")), nullptr);
    // Four calls leave three entries, since the second set of managed to true changes nothing. Map
    // and collection entries carry the key concerned.
    EXPECT_EQ(log.entries, (std::vector<std::string>{"S:managed", "S:unusedPort 7",
                                                     "S:nonTransparentDevice ntb0"}));
}

TEST_F(AttributeOpTest, InheritedAttributesAnswerThroughTheBaseTypesGenericObject) {
    REQUIRE_BASE_MODEL_GENERIC_OBJECTS();
    // On a switch, 258 is the inherited description, while on the directories the same number is
    // their collection.
    EXPECT_EQ(gs->attributeId("description"), 258);
    EXPECT_EQ(gs->attributeId("deviceId"), 386);
    // Attributes 128 and 129 are read here, giving the entity's name and its parent; the equal
    // numbers of kSet and kDel are operation codes and unrelated.
    run({
        {gs, 258, kSet, nullptr, Zel::genericValue(Zel::String8("retimer")), "null"},
        {gs, 258, kGet, nullptr, nullptr, "'retimer'"},
        {gs, 386, kGet, nullptr, nullptr, "0x40"},
        {gs, 128, kGet, nullptr, nullptr, "'sw'"},
        {gs, 129, kGet, nullptr, nullptr, "/gdir"},
    });
    EXPECT_EQ(sw->description(), Zel::String8("retimer"));
}

// Ties the numeric ids used throughout these tests to attribute names. An unknown name throws
// instead of returning some reserved id.
TEST_F(AttributeOpTest, AttributeIdsByName) {
    EXPECT_EQ(gs->attributeId("managed"), 516);
    EXPECT_EQ(gs->attributeId("unusedPort"), 522);
    EXPECT_EQ(gd->attributeId("commandSequence"), 262);
    EXPECT_EQ(gdir->attributeId("pcieSwitch"), 258);
    EXPECT_EQ(gbridges->attributeId("standalonePciBridge"), 258);
    EXPECT_THROW(gd->attributeId("nothing"), Zel::GenericIfException);
}

// The result is an untyped address, so it must already point at the requested base part of the
// object. Each expected pointer is cast to that base first, because with several bases its address
// can differ from that of the whole object.
TEST_F(AttributeOpTest, VoidPtrIsViewsTheEntityAsItsTypeAndAncestors) {
    EXPECT_EQ(gs->voidPtrIs(PcieSwitch::_fwkType()), static_cast<PcieSwitch const*>(sw.ptr()));
    EXPECT_EQ(gs->voidPtrIs(Inventory::Smbus::Device::_fwkType()),
              static_cast<Inventory::Smbus::Device const*>(sw.ptr()));
    EXPECT_EQ(gs->voidPtrIs(Inventory::ComponentBase::_fwkType()),
              static_cast<Inventory::ComponentBase const*>(sw.ptr()));
    EXPECT_EQ(gs->voidPtrIs(Zel::Entity::_fwkType()), static_cast<Zel::Entity const*>(sw.ptr()));
    EXPECT_EQ(gs->voidPtrIs(Zel::PtrInterface::_fwkType()),
              static_cast<Zel::PtrInterface const*>(sw.ptr()));
    EXPECT_EQ(gd->voidPtrIs(Zel::Entity::_fwkType()), static_cast<Zel::Entity const*>(ntb.ptr()));
    // expected holds the name of the object's own type, not of the type asked for, since that is
    // what the error reports.
    struct Refused {
        GenericPtr g;
        Zel::ZelType const* type;
        std::string expected;
    };
    // Being an ancestor of one entity type does not help another: Smbus::Device is accepted for
    // the switch above but refused for the device.
    for (auto const& r : std::vector<Refused>{
             {gs, NonTransparentDevice::_fwkType(), "PcieSwitch"},
             {gd, Inventory::Smbus::Device::_fwkType(), "NonTransparentDevice"},
             {gdir, PcieSwitch::_fwkType(), "PcieSwitchDir"},
             {gbridges, Zel::Builtin<unsigned>::_fwkType(), "StandalonePciBridgeDir"},
         }) {
        // The empty result exists only to suit outcome(). Should voidPtrIs fail to throw, it would
        // be shown as "null" and the comparison would fail.
        EXPECT_EQ(outcome([&] {
                      r.g->voidPtrIs(r.type);
                      return GenericPtr();
                  }),
                  "error: wrong or missing argument: " + r.expected);
    }
}

// Cloning copies the generic object but not the entity: the two objects differ, share the same
// switch and agree in constness.
TEST_F(AttributeOpTest, CloneTypeAndStrRep) {
    for (bool isConst : {false, true}) {
        GenericPtr const g = genericOf(sw, isConst);
        GenericPtr const copy = g->clone();
        ASSERT_NE(copy.ptr(), g.ptr());
        EXPECT_EQ(copy->isConst(), isConst);
        EXPECT_EQ(entityOf(copy), sw.ptr());
        // The clone must keep its concrete class, which the base pointer alone does not show.
        EXPECT_NE(dynamic_cast<PcieSwitch::GenericIf_*>(copy.ptr()), nullptr);
    }
    EXPECT_EQ(gs->type(), PcieSwitch::_fwkType());
    EXPECT_EQ(gd->type(), NonTransparentDevice::_fwkType());
    // The text is the entity's path. The switch is listed below its directory, and the bridge
    // directory stands at the top.
    EXPECT_EQ(gs->strRep(), Zel::String8("/gdir/sw"));
    EXPECT_EQ(gbridges->strRep(), Zel::String8("/bdir"));
}

TEST_F(AttributeOpTest, TypeObjectsMakeGenericObjectsOfTheirClassOnly) {
    // An object of another class gives a generic object without an entity.
    GenericPtr const none = PcieSwitch::_fwkType()->genericIf_(dir.ptr(), false);
    ASSERT_TRUE(none);
    // The concrete class is needed to reach obj(), which tells an object without an entity apart
    // from a null pointer.
    auto const* g = dynamic_cast<PcieSwitch::GenericIf_*>(none.ptr());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->obj(), nullptr);
    EXPECT_EQ(none->voidPtrIs(PcieSwitch::_fwkType()), nullptr);
    EXPECT_EQ(none->strRep(), Zel::String8("None"));
    // Without an entity even a supported read such as managed is answered as unsupported, so
    // callers get an error and no null entity is used.
    EXPECT_EQ(outcome([&] {
                  return none->attributeOp({516, kGet}, nullptr, nullptr);
              }),
              "error: operation 0 not supported by attribute managed");
    EXPECT_EQ(outcome([&] {
                  // The text says "modifying operation" here, unlike for reads. The missing value
                  // is not mentioned, so this check comes before the argument check.
                  return none->attributeOp({516, kSet}, nullptr, nullptr);
              }),
              "error: modifying operation 128 not supported by attribute managed");
    // A null entity is accepted too, and the requested constness is still kept.
    EXPECT_EQ(NonTransparentDevice::_fwkType()->genericIf_(nullptr, true)->isConst(), true);

    // The counterpart to the cases above: an entity of the right class is held as it is.
    GenericPtr const kept = PcieSwitch::_fwkType()->genericIf_(sw.ptr(), true);
    EXPECT_EQ(static_cast<PcieSwitch::GenericIf_&>(*kept).obj(), sw.ptr());
    EXPECT_TRUE(kept->isConst());
}

TEST_F(AttributeOpTest, TypeObjectsMakeGenericObjectsFromReferenceTexts) {
    // The path is resolved starting from a root, so the directory has to be mounted before
    // "/gdir/sw" can be found.
    Zel::rootIs(dir);
    GenericPtr const g = PcieSwitch::_fwkType()->genericIf(Zel::String8("/gdir/sw"), true);
    EXPECT_EQ(entityOf(g), sw.ptr());
    EXPECT_TRUE(g->isConst());
    // A switch resolves no device in a reference path; a mounted device is found.
    Zel::rootIs(ntb);
    // The device is mounted as a root of its own, so its path is just its name, without the switch
    // in front.
    auto device = NonTransparentDevice::_fwkType()->genericIf(Zel::String8("/ntb0"), false);
    EXPECT_EQ(entityOf(device), ntb.ptr());
    // Roots are removed by entity name, not by pointer, and the directory's root stays in place
    // for the lookups that follow.
    Zel::rootDel("ntb0");
    EXPECT_EQ(entityOf(PcieSwitchDir::_fwkType()->genericIf(Zel::String8("/gdir"), false)),
              dir.ptr());
    // "None" is also what strRep gives for an object without an entity, so that text converts back
    // to such an object.
    auto nothing = PcieSwitch::_fwkType()->genericIf(Zel::String8("None"), false);
    EXPECT_EQ(static_cast<PcieSwitch::GenericIf_&>(*nothing).obj(), nullptr);
    // A path that leads nowhere throws, and so does "/gdir" below, which exists but is no switch.
    // This is stricter than genericIf_, where an entity of another class gives an object without
    // an entity.
    EXPECT_THROW(PcieSwitch::_fwkType()->genericIf(Zel::String8("/gdir/sw9"), false),
                 Zel::RangeException);
    EXPECT_THROW(PcieSwitch::_fwkType()->genericIf(Zel::String8("/gdir"), false),
                 Zel::RangeException);
    // Undoes the mount made at the top, so that the root does not stay registered after the test.
    Zel::rootDel("gdir");
}

}  // namespace
