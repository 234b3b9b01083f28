/*
 * Exercises the reference count that objects derived from Zel::PtrInterface carry and that
 * Zel::Ptr raises and lowers. The checks follow a count down to its last release, then look at the
 * marks kept in the same word, at references taken again while an object dies, and at a count that
 * is full. Results are read from static counters and from the count itself. The switch for
 * thread-safe counting is shared by the whole process, so a test that turns it on sets it back to
 * false at its end.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/Entity.h"
#include "runtime/Ptr.h"

namespace {

// Counts constructions and destructions to catch leaks and double releases.
struct Counted : Zel::PtrInterface {
    // Shared by the tests here, so a test that expects exact numbers sets it to zero first. The
    // saturation test leaves two objects alive for good and therefore compares with a value it
    // read itself.
    static inline int alive = 0;
    static inline int zeroHooks = 0;
    Counted() { ++alive; }
    ~Counted() override { --alive; }
    void zeroReferencesIs(bool) override { ++zeroHooks; }
};

TEST(Ptr, LastReleaseDeletesOnce) {
    Counted::alive = 0;
    {
        Zel::Ptr<Counted> a = new Counted;
        EXPECT_EQ(a->references(), 1u);
        Zel::Ptr<Counted> b = a;
        Zel::Ptr<Counted> c = std::move(b);
        // Three pointers but two references: the move handed b's reference to c and left b null.
        EXPECT_EQ(a->references(), 2u);
        EXPECT_FALSE(b);
        c = nullptr;
        EXPECT_EQ(a->references(), 1u);
        EXPECT_EQ(Counted::alive, 1);
    }
    EXPECT_EQ(Counted::alive, 0);
}

// release() and adopt() hand one reference over without counting it twice or
// losing it.
TEST(Ptr, AdoptTakesOverAReleasedReference) {
    Counted::alive = 0;
    {
        Zel::Ptr<Counted> a = new Counted;
        // The count stays at 1 though a no longer owns it. Building an ordinary Ptr from raw would
        // make it 2, and the object would never be deleted.
        Counted* const raw = a.release();
        EXPECT_EQ(raw->references(), 1u);
        Zel::Ptr<Counted> b = Zel::Ptr<Counted>::adopt(raw);
        EXPECT_EQ(b->references(), 1u);
        EXPECT_EQ(Counted::alive, 1);
    }
    EXPECT_EQ(Counted::alive, 0) << "the adopted reference was the last";
}

TEST(Ptr, NullValidPtrIsARangeError) {
    Zel::Ptr<Counted> none;
    try {
        Zel::ValidPtr<Counted> v(none);
        FAIL() << "no exception";
    } catch (Zel::RangeException const& e) {
        EXPECT_STREQ(e.what(), "null ValidPtr");
        EXPECT_TRUE(e.isA(Zel::ExceptionIds::kRange));
    }
}

TEST(Ptr, NondestructingObjectSurvivesItsLastRelease) {
    Counted::alive = 0;
    Counted::zeroHooks = 0;
    Counted* raw = new Counted;
    {
        Zel::Ptr<Counted> p = raw;
        raw->isNondestructingIs(true);
    }
    EXPECT_EQ(Counted::alive, 1);
    EXPECT_EQ(Counted::zeroHooks, 1);
    EXPECT_EQ(raw->references(), 0u);
    {
        Zel::Ptr<Counted> p = raw;  // may be taken again
        // With the mark cleared while p still holds a reference, the coming release deletes the
        // object; raw itself owns nothing.
        raw->isNondestructingIs(false);
    }
    EXPECT_EQ(Counted::alive, 0);
}

TEST(Ptr, MarksLiveAboveTheCount) {
    struct Marked : Zel::PtrInterface {
        void mark(bool on) { zelMarkedForDeletionIs(on); }
    };
    Zel::Ptr<Marked> p = new Marked;
    p->mark(true);
    p->hasNotificationActiveIs(true);
    Zel::Ptr<Marked> q = p;
    EXPECT_EQ(p->references(), 2u);
    EXPECT_EQ(p->referenceWord(),
              Zel::PtrInterface::kMarkedForDeletion | Zel::PtrInterface::kNotificationActive | 2u);
    p->mark(false);
    EXPECT_FALSE(p->zelMarkedForDeletion());
    EXPECT_TRUE(p->hasNotificationActive());
}

// Takes a reference at the two moments when the count has already reached zero. Dropping that
// reference brings the count to zero again, which must not start another deletion.
struct Reentrant : Zel::PtrInterface {
    static inline int destroyed = 0;
    ~Reentrant() override {
        ++destroyed;
        Zel::Ptr<Reentrant> during(this);  // code run by the destructor may take references
    }
    void zeroReferencesIs(bool) override { Zel::Ptr<Reentrant> again(this); }
};

TEST(Ptr, ReferencesTakenByTheHookOrTheDestructorDoNotDeleteTwice) {
    Reentrant::destroyed = 0;
    { Zel::Ptr<Reentrant> p = new Reentrant; }
    EXPECT_EQ(Reentrant::destroyed, 1);
}

// More references than the count can hold pin the count instead of carrying into
// the marks: the object stays alive for good and its marks read as they were.
TEST(Ptr, CountSaturatesInsteadOfOverflowing) {
    // Never released: reachable from here until the end, so no leak is reported.
    static Counted* pinned[2];
    for (bool threadSafe : {false, true}) {
        Zel::VFPtrInterface::enableThreadSafePointers = threadSafe;
        // The bool serves as the index: false fills slot 0, true slot 1.
        Counted* c = pinned[threadSafe] = new Counted;
        c->isNondestructingIs(false);
        c->hasNotificationActiveIs(true);
        std::uint32_t const marks = c->referenceWord() & ~Zel::PtrInterface::kCountMask;
        // Runs kCountMask + 1 times. Plain addition from zero would leave a count of 0 and set the
        // bit just above it, which belongs to the marks.
        for (std::uint32_t i = 0; i <= Zel::PtrInterface::kCountMask; ++i)
            c->newRef();
        EXPECT_EQ(c->references(), Zel::PtrInterface::kSaturatedCount) << threadSafe;
        EXPECT_EQ(c->referenceWord() & ~Zel::PtrInterface::kCountMask, marks) << threadSafe;
        EXPECT_FALSE(c->isNondestructing());
        int const alive = Counted::alive;
        for (int i = 0; i < 1000; ++i)
            c->deleteRef();
        EXPECT_EQ(c->references(), Zel::PtrInterface::kSaturatedCount) << "a pinned count stays";
        EXPECT_EQ(Counted::alive, alive) << "a pinned object is never deleted";
        {
            Zel::Ptr<Counted> p = c;  // still usable through pointers
            EXPECT_EQ(p->references(), Zel::PtrInterface::kSaturatedCount);
        }
    }
    Zel::VFPtrInterface::enableThreadSafePointers = false;
}

TEST(Ptr, ThreadSafeSwitchMakesCountsAtomic) {
    Zel::VFPtrInterface::enableThreadSafePointers = true;
    Counted::alive = 0;
    {
        Zel::Ptr<Counted> shared = new Counted;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&shared] {
                for (int i = 0; i < 100000; ++i) {
                    Zel::Ptr<Counted> local = shared;
                }
            });
        }
        // The threads use shared by reference, so they must end before its count is read and
        // before it goes out of scope. By then 400000 copies have each added and dropped one
        // reference, leaving the one held by shared.
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(shared->references(), 1u);
    }
    EXPECT_EQ(Counted::alive, 0);
    Zel::VFPtrInterface::enableThreadSafePointers = false;
}

}  // namespace
