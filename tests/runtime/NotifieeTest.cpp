// The observer list and the notification walk, on the component base class.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "support/Recorder.h"

namespace {
// One counter per thread, so an allocation on another thread cannot disturb a measurement.
thread_local long tAllocations = 0;
}

// Replaces the global operator for the whole program, and the default array form calls it too. A
// request for zero bytes asks malloc for one, because malloc(0) may return null, which would look
// like exhausted memory.
void* operator new(std::size_t n) {
    ++tAllocations;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// Out of line: inlined into a new-expression's cleanup, free() on what operator
// new returned reads to the compiler as a mismatched pair.
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form has to be replaced along with the plain one, since the compiler may call either;
// free needs no size.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using Inventory::ComponentBase;
using testing_support::attach;
using testing_support::ComponentRecorder;
using testing_support::Log;
using Rec = Zel::Ptr<ComponentRecorder>;

// Each test gets a fresh log and component. The log is declared before the component and so is
// destroyed after it, which keeps it valid for observers that are notified as the component goes.
struct NotifieeTest : ::testing::Test {
    Log log;
    Zel::Ptr<ComponentBase> c = new ComponentBase("c");
    // The caller has to keep the result: being registered does not keep an observer alive, and one
    // that is released leaves the list.
    Rec make(char const* tag) {
        Rec r = new ComponentRecorder(tag, log);
        attach(r, c);
        return r;
    }
};

TEST_F(NotifieeTest, CallsObserversInListOrderOncePerChange) {
    Rec a = make("A"), b = make("B");
    c->descriptionIs("x");
    // The same value again, so neither observer is called.
    c->descriptionIs("x");
    c->modelNameIs("m");
    EXPECT_EQ(log.entries, (std::vector<std::string>{"A:description", "B:description",
                                                     "A:modelName", "B:modelName"}));
    EXPECT_EQ(c->notifieeCount(), 2u);
    EXPECT_EQ(c->auditErrors(), 0u);
}

TEST_F(NotifieeTest, StreamAdaptersStandAtTheHeadLastRegisteredFirst) {
    Rec a = make("A"), b = make("B");
    Rec s = new ComponentRecorder("S", log);
    // The flag is set before attaching, because the place in the list is chosen on registration. S
    // goes in front of A and B, then T in front of S.
    s->streamAdapter = true;
    attach(s, c);
    Rec t = new ComponentRecorder("T", log);
    t->streamAdapter = true;
    attach(t, c);
    c->uNumIs(3);
    EXPECT_EQ(log.entries, (std::vector<std::string>{"T:uNum", "S:uNum", "A:uNum", "B:uNum"}));
}

TEST_F(NotifieeTest, ThrowingObserverIsReportedAndTheWalkGoesOn) {
    Rec a = make("A"), b = make("B");
    // The recorder logs before it runs its hook, so the entry for the description precedes the one
    // for the exception. 258 is the description's identifier.
    a->hook = [] { throw std::runtime_error("boom"); };
    c->descriptionIs("x");
    EXPECT_EQ(log.entries,
              (std::vector<std::string>{"A:description", "A:exception 258", "B:description"}));
    EXPECT_EQ(a->notificationExceptions(), 1u);
    EXPECT_EQ(a->lastExceptionAttribute(), 258);
    EXPECT_EQ(c->description(), Zel::String8("x")) << "the change stands";
}

TEST_F(NotifieeTest, ObserverDroppedDuringTheWalkIsNotCalled) {
    Rec a = make("A"), b = make("B"), d = make("D");
    a->hook = [&] {
        b->isRegisteredNotifieeIs(false);
        b = nullptr;  // unregistered and released: only the walk's reference remains
        d->isRegisteredNotifieeIs(false);  // unregistered but still held: still called
    };
    c->descriptionIs("x");
    EXPECT_EQ(log.entries, (std::vector<std::string>{"A:description", "D:description"}));
    log.clear();
    // The hook must go before the next change: b is null by now, and running the hook again would
    // call through it.
    a->hook = nullptr;
    c->descriptionIs("y");
    EXPECT_EQ(log.entries, (std::vector<std::string>{"A:description"}));
}

// The walk counts no references, yet an observer its owner drops while the walk
// still has it ahead, or is calling it, stays valid until the walk is done with it.
TEST_F(NotifieeTest, ObserverDroppedWhileRegisteredIsNotCalledAndGoesAfterTheWalk) {
    struct Tracked : ComponentRecorder {
        using ComponentRecorder::ComponentRecorder;
        // Writes through the pointer without a test for null, so it must be set before the
        // observer can be released.
        ~Tracked() override { *destroyed = true; }
        bool* destroyed = nullptr;
    };
    bool bGone = false, aGone = false;
    Zel::Ptr<Tracked> a = new Tracked("A", log);
    Zel::Ptr<Tracked> b = new Tracked("B", log);
    a->destroyed = &aGone;
    b->destroyed = &bGone;
    attach(a, c);
    attach(b, c);
    Rec d = make("D");
    a->hook = [&] {
        b = nullptr;  // still registered: its destructor would leave the list
        EXPECT_FALSE(bGone) << "the walk holds B until it reaches it";
        a = nullptr;  // drops itself during its own callback
        EXPECT_FALSE(aGone) << "A goes once its callback has returned";
    };
    c->descriptionIs("x");
    // Both are gone once the setter has returned, as nothing holds them beyond the walk.
    EXPECT_TRUE(aGone && bGone);
    EXPECT_EQ(log.entries, (std::vector<std::string>{"A:description", "D:description"}));
    EXPECT_EQ(c->notifieeCount(), 1u);
    EXPECT_EQ(c->auditErrors(), 0u);
}

// A nested walk of the same entity drops an observer that both walks still have.
TEST_F(NotifieeTest, ObserverDroppedInANestedWalkIsCalledByNeither) {
    Rec a = make("A"), b = make("B");
    a->hook = [&] {
        // Stops the recursion. The outer walk finds uNum at 0 and starts the nested one; in that
        // walk A finds 1 and drops B instead. B is ahead in both walks at that moment, so neither
        // uumNum nor description is logged for it.
        if (c->uNum() == 0) {
            c->uNumIs(1);  // the nested walk calls A (no more nesting), then B
            return;
        }
        b = nullptr;
    };
    c->descriptionIs("x");
    EXPECT_EQ(log.entries, (std::vector<std::string>{"A:description", "A:uNum"}));
    EXPECT_EQ(c->notifieeCount(), 1u);
}

TEST_F(NotifieeTest, ObserverAddedDuringTheWalkWaitsForTheNextChange) {
    Rec a = make("A"), late;
    a->hook = [&] {
        // The guard lets the hook add just one observer, though it runs again on the second
        // change.
        if (!late)
            late = make("L");
    };
    c->descriptionIs("x");
    EXPECT_EQ(log.entries, (std::vector<std::string>{"A:description"}));
    c->descriptionIs("y");
    // Now part of the list, L comes after A and makes the last entry.
    EXPECT_EQ(log.entries.back(), "L:description");
}

TEST_F(NotifieeTest, ObserverThatUnregistersItselfHearsNothingMore) {
    Rec a = make("A");
    // Unregistering inside the callback takes effect at once, while the test's reference keeps the
    // observer itself alive.
    a->hook = [&] { a->isRegisteredNotifieeIs(false); };
    c->descriptionIs("x");
    c->descriptionIs("y");
    EXPECT_EQ(log.entries, (std::vector<std::string>{"A:description"}));
    EXPECT_EQ(c->notifieeCount(), 0u);
}

TEST_F(NotifieeTest, MutatingTheNotifierFromACallbackIsSafe) {
    Rec a = make("A"), b = make("B");
    a->hook = [&] {
        // Only the first call changes uNum; without the condition each nested walk would start
        // another.
        if (c->uNum() == 0)
            c->uNumIs(1);
    };
    c->descriptionIs("x");
    // A's nested change runs a full walk of its own before B hears of the first.
    EXPECT_EQ(log.entries,
              (std::vector<std::string>{"A:description", "A:uNum", "B:uNum", "B:description"}));
}

TEST_F(NotifieeTest, NotificationOffUnregistersAndOnRegistersAgain) {
    Rec a = make("A");
    // The observer keeps its notifier while it is off, so switching it on again is enough to
    // register it; the change to x in between is lost to it, not delivered later.
    a->hasNotificationActiveIs(false);
    EXPECT_FALSE(a->isRegisteredNotifiee());
    c->descriptionIs("x");
    a->hasNotificationActiveIs(true);
    EXPECT_TRUE(a->isRegisteredNotifiee());
    c->descriptionIs("y");
    EXPECT_EQ(log.entries, (std::vector<std::string>{"A:description"}));
}

TEST_F(NotifieeTest, MovingToAnotherNotifierGoesToTheEndOfItsList) {
    Rec a = make("A");
    Zel::Ptr<ComponentBase> other = new ComponentBase("other");
    Rec b = new ComponentRecorder("B", log);
    attach(b, other);
    // Leaves the list of c and joins that of the other component behind B, which is why B is
    // called first.
    a->notifierIs(other);
    a->notifierIs(other);  // the current notifier: nothing changes
    EXPECT_EQ(c->notifieeCount(), 0u);
    EXPECT_EQ(other->notifieeCount(), 2u);
    other->descriptionIs("x");
    EXPECT_EQ(log.entries, (std::vector<std::string>{"B:description", "A:description"}));
    // The observer's name is that of its current notifier, and empty when it has none.
    EXPECT_EQ(a->name(), Zel::String8("other"));
    a->notifierIs(nullptr);
    EXPECT_EQ(a->name(), Zel::String8(""));
}

TEST_F(NotifieeTest, StrongObserverKeepsItsNotifierWeakOneIsClearedWhenItGoes) {
    Rec strong = make("S");
    Rec weak = make("W");
    // Gives up the reference that registering took, so W alone would not keep the component alive.
    weak->isWeakReferenceIs(true);
    ComponentBase* raw = c.ptr();
    EXPECT_EQ(raw->references(), 2u) << "the test's and the strong observer's";
    // The component survives on the strong observer's reference, so W still points to it.
    c = nullptr;
    EXPECT_EQ(weak->notifierEntity(), raw);
    strong = nullptr;  // last reference: the component goes, telling its observers
    EXPECT_EQ(log.entries, (std::vector<std::string>{"W:zeroReferences"}));
    // Compared after the component is gone: the weak observer was cleared and holds no stale
    // pointer.
    EXPECT_EQ(weak->notifierEntity(), nullptr);
    EXPECT_FALSE(weak->isInNotifierList());
}

TEST_F(NotifieeTest, IsNondestructingNotifiesOnlyOnChange) {
    Rec a = make("A");
    // The initial value is false already, so this is no change.
    c->isNondestructingIs(false);
    c->isNondestructingIs(true);
    c->isNondestructingIs(true);
    EXPECT_EQ(log.entries, (std::vector<std::string>{"A:isNondestructing"}));
    // Made after the log was checked, so the notification of this change is not part of the
    // expectation.
    c->isNondestructingIs(false);
}

TEST_F(NotifieeTest, WalkWithUpToEightObserversAllocatesNothing) {
    std::vector<Rec> observers;
    for (int i = 0; i < 8; ++i)
        observers.push_back(make("O"));
    // Room for the log's entries is made in advance, since growing it inside the walk would be
    // counted. The entries themselves are short enough for a string's internal buffer.
    log.entries.reserve(64);
    long before = tAllocations;
    c->uNumIs(7);
    EXPECT_EQ(tAllocations, before);
    observers.push_back(make("N"));
    log.entries.reserve(64);
    // Read again after the ninth observer was made, because making it allocates. The log then has
    // 8 entries and gains 9, well within the 64 reserved.
    before = tAllocations;
    c->uNumIs(8);
    EXPECT_EQ(tAllocations, before + 1) << "nine observers: one block for the snapshot";
}

TEST(Expect, ScopesNestAndRestore) {
    EXPECT_EQ(Zel::Expect::current(), 0u);
    {
        Zel::Expect outer(Zel::ExceptionIds::kRange);
        {
            // An inner scope replaces the outer value and does not add to it: with 0 inside, the
            // range error is not expected there, and the outer value returns when the inner scope
            // ends.
            Zel::Expect inner(0);
            EXPECT_EQ(Zel::Expect::current(), 0u);
        }
        EXPECT_EQ(Zel::Expect::current(), Zel::ExceptionIds::kRange);
    }
    EXPECT_EQ(Zel::Expect::current(), 0u);
}

}  // namespace
