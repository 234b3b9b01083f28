// The register command's generic object: comparisons, fields, errors, the type
// object's three ways of making one, and the list constructor.
#include "GenericSupport.h"

namespace {

using namespace generic_testing;
using Holder = NonTransparentCommand::GenericIf_;

// Wraps a NonTransparentCommand in a generic object and checks what comes back when it is
// compared, read, cloned or built through the generic interface. The tables run through outcome(),
// which turns a result or a thrown Zel::Exception into text, so that values and errors can stand
// side by side. The tests share no state but this constant. Its four fields differ, so a get that
// reads the wrong one gives the wrong text.
NonTransparentCommand const kCommand{1, 0x10, 0xff, 5};

GenericPtr holder(NonTransparentCommand const& c, bool isConst = false) {
    return NonTransparentCommand::GenericIf_Is(c, isConst);
}

// Attribute 0 stands for the command as a whole and takes the comparisons; 2 to 5 are id, address,
// regValue and delay, and 6 lies past the last field. The rows also fix the order of checks:
// setting delay with an index gives the const error on a const holder but the index error on one
// that is not, so the const check comes first.
TEST(CommandGenericIf, OperationsByAttributeAndCode) {
    struct Case {
        bool isConst;
        Zel::AttributeId id;
        GenericIf::OpId op;
        GenericConstPtr index;
        std::string expected;
    };
    GenericConstPtr const same = holder(kCommand);
    // Differs from kCommand in delay alone, so equality has to look as far as the last field.
    GenericConstPtr const other = holder({1, 0x10, 0xff, 6});
    std::vector<Case> const cases = {
        {false, 0, Holder::kEqual, same, "true"},
        {false, 0, Holder::kEqual, other, "false"},
        {false, 0, Holder::kNotEqual, other, "true"},
        {false, 0, Holder::kNotEqual, same, "false"},
        {true, 0, Holder::kEqual, same, "true"},
        {false, 0, Holder::kEqual, nullptr, "error: wrong or missing argument: zelOpArg"},
        {false, 0, Holder::kNotEqual, val(5u), "error: wrong or missing argument: U32"},
        {false, 0, Holder::kIsDefault, nullptr, "false"},
        {false, 0, GenericIf::kGet, nullptr, "error: operation 0 not supported by attribute 0"},
        {false, 2, GenericIf::kGet, nullptr, "1"},
        {false, 3, GenericIf::kGet, nullptr, "16"},
        {false, 4, GenericIf::kGet, nullptr, "255"},
        {true, 5, GenericIf::kGet, nullptr, "5"},
        {false, 2, GenericIf::kGet, val(1u), "error: attribute id takes no index"},
        {false, 5, GenericIf::kSet, nullptr,
         "error: operation 128 not supported by attribute delay"},
        {false, 5, GenericIf::kSet, val(1u), "error: attribute delay takes no index"},
        {false, 3, GenericIf::kCount, nullptr,
         "error: operation 1 not supported by attribute address"},
        {true, 5, GenericIf::kSet, val(1u), "error: attempting to modify a const instance"},
        {true, 0, GenericIf::kDel, nullptr, "error: attempting to modify a const instance"},
        {false, 6, GenericIf::kGet, nullptr, "error: operation 0 not supported by attribute 6"},
    };
    for (auto const& c : cases) {
        GenericPtr const h = holder(kCommand, c.isConst);
        EXPECT_EQ(outcome([&] {
                      return h->attributeOp({c.id, c.op}, c.index, nullptr);
                  }),
                  c.expected)
            << "attribute " << c.id << " code " << c.op << (c.isConst ? " const" : "");
    }
    EXPECT_EQ(show(holder({})->attributeOp({0, Holder::kIsDefault}, nullptr, nullptr)), "true");
}

TEST(CommandGenericIf, ResultsCarryTheHolderConstFlag) {
    for (bool isConst : {false, true}) {
        GenericPtr const h = holder(kCommand, isConst);
        EXPECT_EQ(h->attributeOp({4, GenericIf::kGet}, nullptr, nullptr)->isConst(), isConst);
        EXPECT_EQ(h->attributeOp({0, Holder::kIsDefault}, nullptr, nullptr)->isConst(), isConst);
    }
}

TEST(CommandGenericIf, HoldsACopyReadBackAsACommand) {
    NonTransparentCommand c = kCommand;
    Zel::Ptr<Holder> h = NonTransparentCommand::GenericIf_Is(c, false);
    // Clearing the source after wrapping shows that the holder has its own copy; one that referred
    // to c would now read as a default command.
    c = {};
    EXPECT_EQ(Zel::genericArg<NonTransparentCommand>(h.ptr(), "command"), kCommand);
    EXPECT_EQ(h->type(), NonTransparentCommand::_fwkType());
    EXPECT_EQ(h->strRep(), Inventory::valueToStrep(kCommand));

    h->valIs({7, 7, 7, 7});
    EXPECT_EQ(h->val(), NonTransparentCommand(7, 7, 7, 7));
    EXPECT_EQ(show(h->attributeOp({2, GenericIf::kGet}, nullptr, nullptr)), "7");

    // The type asked for must match the held one, and the error names the type held, not the one
    // asked for. The empty pointer gives outcome() something to show: it would read "null" if
    // nothing were thrown.
    EXPECT_EQ(outcome([&] {
                  h->voidPtrIs(Zel::Builtin<unsigned int>::_fwkType());
                  return GenericPtr();
              }),
              "error: wrong or missing argument: NonTransparentCommand");
    EXPECT_EQ(h->attributeId("regValue"), 4);
    EXPECT_THROW(h->attributeId("register"), Zel::GenericIfException);
}

TEST(CommandGenericIf, CloneCopiesCommandAndConstFlag) {
    GenericPtr const original = holder(kCommand, true);
    GenericPtr const copy = original->clone();
    ASSERT_NE(copy.ptr(), original.ptr());
    EXPECT_TRUE(copy->isConst());
    EXPECT_EQ(show(copy->attributeOp({0, Holder::kEqual}, original, nullptr)), "true");
    EXPECT_FALSE(holder(kCommand)->clone()->isConst());
}

TEST(CommandGenericIf, TypeObjectMakesHoldersFromValuesAndTexts) {
    auto const* type = NonTransparentCommand::_fwkType();
    // The cast selects the overload that takes a pointer to a value; a null one yields a default
    // command instead of an error.
    auto fromNull = type->genericIf(static_cast<void const*>(nullptr), true);
    EXPECT_EQ(Zel::genericArg<NonTransparentCommand>(fromNull.ptr(), "c"), NonTransparentCommand());
    EXPECT_TRUE(fromNull->isConst());

    auto fromValue = type->genericIf(static_cast<void const*>(&kCommand), false);
    EXPECT_EQ(Zel::genericArg<NonTransparentCommand>(fromValue.ptr(), "c"), kCommand);
    EXPECT_FALSE(fromValue->isConst());

    auto fromText = type->genericIf(Inventory::valueToStrep(kCommand), true);
    EXPECT_EQ(Zel::genericArg<NonTransparentCommand>(fromText.ptr(), "c"), kCommand);
    EXPECT_TRUE(fromText->isConst());
    // The text lacks its closing parenthesis, and must throw rather than yield a default or
    // half-read command.
    EXPECT_THROW(type->genericIf(Zel::String8("Value('Inventory::NonTransparentCommand'"), false),
                 Zel::RangeException);
}

TEST(CommandGenericIf, ListConstructor) {
    auto const* type = NonTransparentCommand::_fwkType();
    struct Case {
        GenericPtr arguments;
        std::string expected;
    };
    // Either no arguments or all four are accepted. With two given, the error names regValue, the
    // first field left without a value; a null element counts as absent too, so a gap in second
    // place names address. An element of the wrong type is reported by the type it has, U8 here,
    // and a fifth element is refused.
    std::vector<Case> const cases = {
        {list({}), Inventory::valueToStrep(NonTransparentCommand()).str()},
        {list({val(1u), val(2u), val(3u), val(4u)}),
         Inventory::valueToStrep(NonTransparentCommand(1, 2, 3, 4)).str()},
        {list({val(1u), val(2u)}), "error: wrong or missing argument: regValue"},
        {list({val(1u), nullptr, val(3u), val(4u)}), "error: wrong or missing argument: address"},
        {list({val(1u), val(2u), val(std::uint8_t{3}), val(4u)}),
         "error: wrong or missing argument: U8"},
        {list({val(1u), val(2u), val(3u), val(4u), val(5u)}),
         "error: too many arguments for NonTransparentCommand"},
        {Zel::genericValue(1u), "error: wrong or missing argument: Zel::GenericIf::List_"},
        {nullptr, "error: wrong or missing argument: Zel::GenericIf::List_"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(outcome([&] { return Holder::genericIfListConstructor(c.arguments); }),
                  c.expected);
        EXPECT_EQ(outcome([&] { return type->genericIf(c.arguments.ptr(), true); }), c.expected);
    }
    // Never const, whatever the type object is asked for.
    EXPECT_FALSE(type->genericIf(list({}).ptr(), true)->isConst());
}

}  // namespace
