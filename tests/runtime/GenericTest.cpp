// The runtime's generic layer: values, their codecs, errors and deferral.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/Entity.h"
#include "runtime/Generic.h"
#include "runtime/GenericValue.h"

namespace {

using Zel::GenericIf;
using Zel::GenericIfException;

// Makes generic values through type objects and genericValue, reads them back with genericArg, and
// exercises their second role as observers of attribute changes. Small values come from shared
// objects that take no count and ignore observer calls, while clones and larger values are
// private. In the deferral tests a client offers each change to zelOnAttribute and delivers it
// itself when that returns false; an open DeferredNotifications scope collects changes and
// delivers them as it closes. The thread-safe switch is global, so the tests that turn it on turn
// it off again. Expected errors go through kindOf, which turns the exception into a kind to
// compare.
template <class F>
GenericIfException::Kind kindOf(F&& f) {
    try {
        f();
    } catch (GenericIfException const& e) {
        return e.kind();
    }
    // The failure is recorded here, so the kind returned next is filler: a caller that expects
    // Kind::type still fails when nothing was thrown.
    ADD_FAILURE() << "no generic-interface error";
    return GenericIfException::Kind::type;
}

TEST(GenericValue, TypeObjectsMakeValuesFromCopiesAndTexts) {
    std::uint8_t const seven = 7;
    auto v = Zel::Builtin<unsigned char>::_fwkType()->genericIf(&seven, true);
    EXPECT_EQ(Zel::genericArg<std::uint8_t>(v.ptr(), "count"), 7);
    EXPECT_TRUE(v->isConst());
    EXPECT_EQ(v->strRep(), Zel::String8("7"));
    // A null pointer in place of a value is no error: it gives the type's zero.
    auto zero =
        Zel::Builtin<unsigned int>::_fwkType()->genericIf(static_cast<void const*>(nullptr), false);
    EXPECT_EQ(Zel::genericArg<unsigned>(zero.ptr(), "x"), 0u);

    struct Case {
        Zel::ZelType const* type;
        char const* text;
        char const* strRep;
    } const cases[] = {
        {Zel::Builtin<bool>::_fwkType(), "true", "true"},
        {Zel::Builtin<Zel::String8>::_fwkType(), "'a b'", "'a b'"},
        {Zel::Builtin<Zel::Name>::_fwkType(), "'sw0'", "'sw0'"},
        {Zel::Builtin<unsigned short>::_fwkType(), "65535", "65535"},
    };
    for (auto const& c : cases) {
        auto g = c.type->genericIf(Zel::String8(c.text), false);
        EXPECT_EQ(g->strRep(), Zel::String8(c.strRep)) << c.text;
        EXPECT_EQ(g->type(), c.type);
    }
    // One above the largest 16-bit number must be refused, not wrapped to 0.
    EXPECT_THROW(Zel::Builtin<unsigned short>::_fwkType()->genericIf(Zel::String8("65536"), false),
                 Zel::RangeException);
}

TEST(GenericValue, ReadingAnotherTypeOrNothingIsTheTypeError) {
    auto b = Zel::genericValue(true);
    // The types must match exactly: a bool is not converted to a byte, although its value would
    // fit.
    EXPECT_EQ(kindOf([&] { Zel::genericArg<std::uint8_t>(b.ptr(), "count"); }),
              GenericIfException::Kind::type);
    try {
        // The second argument is there for the message: it ends the text of what() and is the
        // whole of detail().
        Zel::genericArg<std::uint8_t>(nullptr, "count");
        ADD_FAILURE() << "an absent argument was accepted";
    } catch (GenericIfException const& e) {
        EXPECT_STREQ(e.what(), "wrong or missing argument: count");
        EXPECT_EQ(e.detail(), Zel::String8("count"));
        EXPECT_TRUE(e.isA(Zel::ExceptionIds::kGenericIf));
    }
}

TEST(GenericValue, ModifyingAValueIsRefusedConstFirst) {
    auto mutableValue = Zel::genericValue(std::uint8_t{1});
    auto constValue = Zel::genericValue(std::uint8_t{1}, true);
    // The same call on the value that is not const reports opNotSupported, so a const value fails
    // on two grounds; this pins that constness is checked first.
    EXPECT_EQ(kindOf([&] {
                  constValue->attributeOp({0, GenericIf::kSet}, nullptr, nullptr);
              }),
              GenericIfException::Kind::constViolation);
    EXPECT_EQ(kindOf([&] {
                  mutableValue->attributeOp({0, GenericIf::kSet}, nullptr, nullptr);
              }),
              GenericIfException::Kind::opNotSupported);
    EXPECT_TRUE(constValue->clone()->isConst());
}

// Values compare by value and type, whether shared, copied or const.
TEST(GenericValue, SameValueComparesValuesOfOneType) {
    using Zel::genericValue;
    auto const name = [](char const* s) { return genericValue(Zel::Name(s)); };
    // 70000 lies above the shared range, so its two copies are separate objects and equality
    // cannot come from comparing pointers. The last rows show that equal text or an equal number
    // in another type is still different.
    struct Case {
        char const* what;
        Zel::Ptr<GenericIf> a, b;
        bool same;
    } const cases[] = {
        {"none and none", nullptr, nullptr, true},
        {"none and a value", nullptr, genericValue(false), false},
        {"a shared value and itself", genericValue(true), genericValue(true), true},
        {"a value const and not", genericValue(true, true), genericValue(true), true},
        {"two copies of a large number", genericValue(70000u), genericValue(70000u), true},
        {"two large numbers", genericValue(70000u), genericValue(70001u), false},
        {"equal strings", genericValue(Zel::String8("a b")), genericValue(Zel::String8("a b")),
         true},
        {"strings that differ at the end", genericValue(Zel::String8("a b")),
         genericValue(Zel::String8("a c")), false},
        {"equal names", name("sw0"), name("sw0"), true},
        {"a name and the string of its text", name("sw0"), genericValue(Zel::String8("sw0")),
         false},
        {"one number in two types", genericValue(std::uint8_t{7}), genericValue(7u), false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Zel::sameGenericValue(c.a.ptr(), c.b.ptr()), c.same) << c.what;
        // The reversed call puts the absent value on either side and shows that the answer does
        // not depend on the order.
        EXPECT_EQ(Zel::sameGenericValue(c.b.ptr(), c.a.ptr()), c.same) << c.what << ", reversed";
    }
}

// Bools, bytes and numbers and enumerators below 256 have one generic object
// per value and const flag; other values, other value types and values of
// another type object are new objects each time.
TEST(SharedValue, SmallValuesShareOneObjectPerValueAndConstFlag) {
    bool const yes = true;
    struct Case {
        char const* what;
        Zel::Ptr<GenericIf> a, b;
        bool same;    // one object
        bool shared;  // a is a shared value
    } const cases[] = {
        {"bool", Zel::genericValue(true), Zel::genericValue(true), true, true},
        {"the other bool", Zel::genericValue(false), Zel::genericValue(true), false, true},
        {"const and not", Zel::genericValue(true, true), Zel::genericValue(true), false, true},
        {"U8", Zel::genericValue(std::uint8_t{200}), Zel::genericValue(std::uint8_t{200}), true,
         true},
        {"U32 255", Zel::genericValue(255u), Zel::genericValue(255u), true, true},
        {"U32 256", Zel::genericValue(256u), Zel::genericValue(256u), false, false},
        {"string", Zel::genericValue(Zel::String8("x")), Zel::genericValue(Zel::String8("x")),
         false, false},
        {"from the type object", Zel::Builtin<bool>::_fwkType()->genericIf(&yes, false),
         Zel::genericValue(true), true, true},
        {"parsed", Zel::Builtin<bool>::_fwkType()->genericIf(Zel::String8("true"), false),
         Zel::genericValue(true), true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing the pointers tests identity, not value: the two 256 objects are equal in value
        // and still expected to differ here.
        EXPECT_EQ(c.a == c.b, c.same);
        EXPECT_EQ(c.a->isShared(), c.shared);
        EXPECT_EQ(c.a->type(), c.b->type());
    }
    // These indexes follow the rows above (1 is the other bool, 2 const and not, 5 U32 256), so a
    // row inserted before them means renumbering.
    EXPECT_EQ(cases[1].a->strRep(), Zel::String8("false"));
    EXPECT_EQ(cases[5].a->strRep(), Zel::String8("256"));
    EXPECT_TRUE(cases[2].a->isConst());
    EXPECT_FALSE(cases[2].b->isConst());

    // A type object of its own with the U8 codec: its values are its own.
    Zel::Ptr<Zel::ZelType> slot =
        new Zel::ZelType("Slot", nullptr, nullptr, {Zel::ZelType::ZelTypeFlags::kValueType, 0});
    slot->valueCodecIs(Zel::valueCodec<std::uint8_t>());
    std::uint8_t const seven = 7;
    auto own = slot->genericIf(&seven, false);
    EXPECT_EQ(own->type(), slot.ptr());
    EXPECT_FALSE(own->isShared());
    // Same codec and same number, but another type object: the shared 7 of U8 must not be handed
    // out, and genericArg below refuses the value because it goes by the type object, not the
    // codec.
    EXPECT_NE(own, Zel::genericValue(seven));
    EXPECT_EQ(kindOf([&] { Zel::genericArg<std::uint8_t>(own.ptr(), "slot"); }),
              GenericIfException::Kind::type);
}

// Results and arguments of a shared value take no count on it: its reference
// word stays as it was made, with the thread-safe switch on or off, and so
// does the object.
TEST(SharedValue, PointersToItCountNothing) {
    for (bool threadSafe : {false, true}) {
        Zel::VFPtrInterface::enableThreadSafePointers = threadSafe;
        Zel::Ptr<GenericIf> const v = Zel::genericValue(true, true);
        std::uint32_t const word = v->referenceWord();
        EXPECT_EQ(v->references(), Zel::PtrInterface::kSaturatedCount) << threadSafe;
        {
            // A hundred and one more pointers are alive inside this block; the word is compared
            // while they exist and again after they are gone, so neither taking nor dropping a
            // reference may touch it.
            std::vector<Zel::Ptr<GenericIf>> held(100, Zel::genericValue(true, true));
            Zel::Ptr<GenericIf const> const copy = v;
            EXPECT_EQ(v->referenceWord(), word) << threadSafe;
        }
        EXPECT_EQ(v->referenceWord(), word) << threadSafe;
        EXPECT_EQ(Zel::genericArg<bool>(v.ptr(), "flag"), true);
    }
    Zel::VFPtrInterface::enableThreadSafePointers = false;
}

// A shared value outlives its clients and stays as it was made whatever a
// client asks of it as an observer; its clone is a private value.
TEST(SharedValue, OutlivesItsClientsAndIgnoresObserverOperations) {
    Zel::Ptr<GenericIf> v = Zel::genericValue(std::uint8_t{77});
    GenericIf* const raw = v.ptr();
    // Drops the test's only pointer to the value. Asking for 77 again must give the same address,
    // which shows that the object was kept and not made anew.
    v = nullptr;
    v = Zel::genericValue(std::uint8_t{77});
    ASSERT_EQ(v.ptr(), raw);
    EXPECT_EQ(Zel::genericArg<std::uint8_t>(v.ptr(), "count"), 77);

    Zel::Ptr<Zel::Entity> e = new Zel::Entity("e");
    std::uint32_t const entityRefs = e->references();
    // On an ordinary observer, notifierIs attaches it to the entity, as the clone at the end
    // shows. Here the entity must gain neither a notifiee nor a reference.
    v->isRegisteredNotifieeIs(true);
    v->notifierIs(e);
    EXPECT_EQ(v->notifierEntity(), nullptr);
    EXPECT_EQ(e->notifieeCount(), 0u);
    EXPECT_EQ(e->references(), entityRefs);
    // Each of these three requests would change the state that all holders of the value share, so
    // the checks below expect the state it was made with.
    v->hasNotificationActiveIs(false);
    v->zelDoZombieReactors(true);
    v->isNondestructingIs(false);
    EXPECT_TRUE(v->hasNotificationActive());
    EXPECT_FALSE(v->zelMarkedForDeletion());
    EXPECT_TRUE(v->isNondestructing());
    v->onAttribute(5);
    v->onAttribute(5, v);
    EXPECT_EQ(v->attributeNotifications(), 0u);
    {
        Zel::DeferredNotifications scope;
        scope.fullNotificationIs(*v, true);
        std::uint8_t count = 0;
        // False means the scope did not take the change, even though full notification was asked
        // for; nothing is pending and the caller's counter stays at 0.
        EXPECT_FALSE(v->zelOnAttribute(7, &count));
        EXPECT_EQ(scope.pending(), 0u);
        EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(v->zelPendingAttribute(), 0);

    auto copy = v->clone();
    EXPECT_NE(copy, v);
    EXPECT_FALSE(copy->isShared());
    EXPECT_EQ(Zel::genericArg<std::uint8_t>(copy.ptr(), "count"), 77);
    copy->notifierIs(e);
    EXPECT_EQ(copy->notifierEntity(), e.ptr()) << "a private value is an ordinary observer";
}

// With counts atomic, threads that meet a value first at the same time all get
// the one object that was published.
TEST(SharedValue, ThreadsRacingForTheFirstUseGetOneObject) {
    // Must be on before the first thread starts, since the threads take and drop references to the
    // same objects at once.
    Zel::VFPtrInterface::enableThreadSafePointers = true;
    constexpr int kThreads = 8;
    // Each thread writes its own stretch of 64 slots, so the vector needs no lock: thread 2 at
    // step 5 stores the object for 105 in slot 133.
    std::vector<GenericIf*> seen(kThreads * 64, nullptr);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &seen] {
                for (int i = 0; i < 64; ++i) {
                    auto const v = Zel::genericValue(static_cast<unsigned short>(100 + i), true);
                    seen[static_cast<std::size_t>(t * 64 + i)] = v.ptr();
                }
            });
        }
        for (auto& t : threads)
            t.join();
    }
    for (int i = 0; i < 64; ++i) {
        // The threads have dropped their pointers by now. The stored addresses can still be
        // compared because the published object stays alive and is handed out again here.
        auto const one = Zel::genericValue(static_cast<unsigned short>(100 + i), true);
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(seen[static_cast<std::size_t>(t * 64 + i)], one.ptr()) << i;
        EXPECT_GE(one->references(), 2u) << "the slot's reference and ours";
    }
    Zel::VFPtrInterface::enableThreadSafePointers = false;
}

// A client that records what reaches it.
struct Client : GenericIf {
    Client() : GenericIf(false) {}
    Zel::ZelType const* type() const override { return Zel::Builtin<bool>::_fwkType(); }
    // The clone starts with nothing heard and a zero counter; it is a fresh client, not a copy of
    // this one's history.
    Zel::Ptr<GenericIf> clone() const override { return new Client; }
    std::vector<Zel::AttributeId> heard;
    void onAttribute(Zel::AttributeId id) override { heard.push_back(id); }
    // A change: deferred when a scope collects, else delivered at once.
    void change(Zel::AttributeId id) {
        // True means a scope has taken the change and will deliver it later, so delivering here as
        // well would make the client hear it twice.
        if (!zelOnAttribute(id, &count))
            onAttribute(id);
    }
    std::uint8_t count = 0;
};

TEST(Deferral, CollectsChangesAndDeliversEachObjectOnce) {
    Zel::Ptr<Client> a = new Client, b = new Client;
    a->change(5);
    EXPECT_EQ(a->heard, std::vector<Zel::AttributeId>{5}) << "no scope: at once";
    a->heard.clear();
    {
        Zel::DeferredNotifications scope;
        a->change(7);
        a->change(7);
        b->change(7);
        b->change(8);
        EXPECT_TRUE(a->heard.empty());
        // Pending counts objects, not changes: four changes on two clients give 2.
        EXPECT_EQ(scope.pending(), 2u);
        // The change to 5 was delivered at once and left the counter alone, so just the two
        // changes to 7 are in it.
        EXPECT_EQ(a->count, 2) << "the caller's counter counts deferred changes";
        EXPECT_EQ(b->zelPendingAttribute(), GenericIf::kAllAttributes) << "two attributes: all";
    }
    // The scope delivered as it closed, and the two changes to the same attribute were merged into
    // one call.
    EXPECT_EQ(a->heard, std::vector<Zel::AttributeId>{7});
    EXPECT_TRUE(b->heard.empty()) << "the base spells out nothing for 'all'; a type's object does";
    EXPECT_EQ(a->zelPendingAttribute(), 0);
}

TEST(Deferral, ChangesMadeWhileDeliveringGoStraightOut) {
    struct Chained : Client {
        Zel::Ptr<Client> other;
        void onAttribute(Zel::AttributeId id) override {
            Client::onAttribute(id);
            // Runs while the closing scope is delivering. The change to the other client must go
            // out at once, because a change added to a scope that is already emptying could be
            // left undelivered.
            other->change(id + 1);
        }
    };
    Zel::Ptr<Chained> a = new Chained;
    a->other = new Client;
    {
        Zel::DeferredNotifications scope;
        a->change(1);
    }
    EXPECT_EQ(a->other->heard, std::vector<Zel::AttributeId>{2});
}

TEST(List, HoldsItsItemsInOrderAbsentOnesIncluded) {
    // The null item keeps its place, so the list has three items after the append and the
    // positions of the others do not shift; the clone keeps the same count.
    Zel::Ptr<GenericIf::List_> list = new GenericIf::List_({Zel::genericValue(1u), nullptr});
    list->itemEnq(Zel::genericValue(true));
    ASSERT_EQ(list->items().size(), 3u);
    EXPECT_EQ(list->items()[1], nullptr);
    auto copy = list->clone();
    auto const* copied = dynamic_cast<GenericIf::List_ const*>(copy.ptr());
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->items().size(), 3u);
    EXPECT_EQ(list->type()->fullName(), Zel::String8("Zel::GenericList"));
}

}  // namespace
