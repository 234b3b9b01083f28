// The directories' list constructors and the argument-list form of their type
// objects (the command's are with the command).
#include "GenericSupport.h"

namespace {

using namespace generic_testing;

// Both ways of making a directory run against one table of argument lists: the static list
// constructor and the type object's genericIf. They must agree on the result and on the error
// text. A further directory type needs one more row here.
TEST(DirectoryListConstructor, OneNameMakesANewDirectoryAttachedNowhere) {
    struct Case {
        Zel::ZelType const* type;
        GenericPtr (*constructor)(GenericConstPtr const&);
        char const* shortName;
    };
    for (auto const& c : std::vector<Case>{
             {PcieSwitchDir::_fwkType(), &PcieSwitchDir::GenericIf_::genericIfListConstructor,
              "PcieSwitchDir"},
             {StandalonePciBridgeDir::_fwkType(),
              &StandalonePciBridgeDir::GenericIf_::genericIfListConstructor,
              "StandalonePciBridgeDir"},
         }) {
        GenericPtr const made = c.constructor(list({val(Zel::Name("d0"))}));
        ASSERT_TRUE(made);
        EXPECT_EQ(made->type(), c.type);
        EXPECT_FALSE(made->isConst());
        Zel::Entity const* d = entityOf(made);
        EXPECT_EQ(d->name(), Zel::Name("d0"));
        EXPECT_EQ(d->parent(), nullptr);
        // Another call makes another directory; the type object's form is never const.
        GenericPtr const again = c.type->genericIf(list({val(Zel::Name("d0"))}).ptr(), true);
        // The pointers differ although both directories are called "d0", so the name is not looked
        // up for an existing one. made still holds the first directory here, so its address cannot
        // have been reused.
        EXPECT_NE(entityOf(again), d);
        EXPECT_FALSE(again->isConst());

        // Built per row because the message ends in the class's short name, without a namespace.
        std::string const tooMany = std::string("error: too many arguments for ") + c.shortName;
        struct Bad {
            GenericPtr arguments;
            std::string expected;
        };
        // A null inside the list counts as a missing name, while a null in place of the list is
        // reported as a missing list. A value of another type is reported by a type name instead.
        for (auto const& b : std::vector<Bad>{
                 {list({}), "error: wrong or missing argument: name"},
                 {list({nullptr}), "error: wrong or missing argument: name"},
                 {list({val(Zel::String8("d1"))}), "error: wrong or missing argument: Zel::String"},
                 {list({val(Zel::Name("d1")), val(Zel::Name("d2"))}), tooMany},
                 {val(Zel::Name("d1")), "error: wrong or missing argument: Zel::GenericIf::List_"},
                 {nullptr, "error: wrong or missing argument: Zel::GenericIf::List_"},
             }) {
            EXPECT_EQ(outcome([&] { return c.constructor(b.arguments); }), b.expected)
                << c.shortName;
            EXPECT_EQ(outcome([&] { return c.type->genericIf(b.arguments.ptr(), false); }),
                      b.expected)
                << c.shortName;
        }
    }
}

}  // namespace
