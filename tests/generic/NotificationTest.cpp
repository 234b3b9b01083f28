// Generic notification: what a client holding a generic object hears when the
// entity changes, at once and deferred; switching, zombie marking and
// destruction of the generic object and its adapter.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "GenericSupport.h"
#include "generic/Adapter.h"

namespace {

using namespace generic_testing;

using Log = std::vector<std::string>;

// A generic object that logs "TAG ID" and "TAG ID KEY" (with " const" for a
// const key), then runs its hook.
template <class E>
class Client final : public E::GenericIf_ {
public:
    // Construction does not switch notification on; client() does that afterwards. The log is kept
    // as a plain pointer, so it must outlive the object.
    Client(Zel::Ptr<E> const& e, std::string tag, Log& log, bool isConst)
        : E::GenericIf_(e, isConst), tag_(std::move(tag)), log_(&log) {}

    // Runs after the callback's line is in the log. A hook that throws or releases an object
    // therefore still leaves the entry that shows the callback was reached.
    std::function<void()> hook;

    // The unkeyed form: a scalar changed, or a collection is reported as a whole. Managed gives
    // "sw 516" and the whole pin collection gives "sw 514".
    void onAttribute(Zel::AttributeId id) override {
        log_->push_back(tag_ + " " + std::to_string(id));
        if (hook)
            hook();
    }
    // The keyed form names the one element concerned, so pin 3 of the switch gives "sw 514 3".
    void onAttribute(Zel::AttributeId id, GenericConstPtr const& key) override {
        // The parentheses around the conditional are needed because + binds tighter than ?:. The
        // key is tested for null before its const flag is read.
        log_->push_back(tag_ + " " + std::to_string(id) + " " + show(key) +
                        (key && key->isConst() ? " const" : ""));
        if (hook)
            hook();
    }
    // Logs without running the hook, so a hook that throws or releases objects has no part in this
    // callback.
    void onZeroReferences() override { log_->push_back(tag_ + " zeroReferences"); }

private:
    std::string tag_;
    Log* log_;
};

// The usual way for these tests to get a listening client. The caller owns the result, and setting
// its pointer to null is how tests let a generic object go.
template <class E>
Zel::Ptr<Client<E>> client(Zel::Ptr<E> const& e, std::string tag, Log& log, bool isConst = false) {
    Zel::Ptr<Client<E>> c = new Client<E>(e, std::move(tag), log, isConst);
    // Done on the finished object, so callbacks find the tag and the log pointer already set.
    c->hasNotificationActiveIs(true);
    return c;
}

// The cast keeps the low eight bits: 256 would become pin 0 and collide with it. Tests stay within
// 0 to 255.
GpioPinId pinId(unsigned n) {
    return GpioPinId(static_cast<std::uint8_t>(n));
}

// One client on each of the four entity types, all logging into `log`.
struct NotificationTest : ::testing::Test {
    // Members are built in the order they are declared, and each initializer uses earlier ones:
    // the switch comes from dir, the device from sw.
    Zel::Ptr<PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("ndir");
    Zel::Ptr<PcieSwitch> sw = dir->pcieSwitchIs("sw", SmbusDeviceId(0x40), 7);
    Zel::Ptr<NonTransparentDevice> ntb = sw->nonTransparentDeviceIs("ntb0", 1, 2);
    Zel::Ptr<StandalonePciBridgeDir> bridges = Inventory::standalonePciBridgeDirFactory("bdir");
    // Must stay above the clients. It is then built before they take its address and destroyed
    // after them.
    Log log;
    Zel::Ptr<Client<PcieSwitch>> csw = client(sw, "sw", log);
    Zel::Ptr<Client<NonTransparentDevice>> cntb = client(ntb, "ntb", log);
    Zel::Ptr<Client<PcieSwitchDir>> cdir = client(dir, "dir", log);
    Zel::Ptr<Client<StandalonePciBridgeDir>> cbridges = client(bridges, "bdir", log);

    // What the clients heard since the last call.
    Log heard() { return std::exchange(log, {}); }
    // The name follows from the number, but callbacks carry the number as key: addPin(3) makes
    // "p3" and is heard as "sw 514 3".
    void addPin(unsigned n) {
        sw->pinIs("p" + std::to_string(n), pinId(n), 1, AT::activeHigh, Direction::input);
    }
};

// One step of a table. The steps of a table run in order on one fixture, so a step starts from the
// state its predecessors left.
struct Change {
    char const* what;
    std::function<void(NotificationTest&)> apply;
    // Compared as a whole vector, so order, duplicates and additional entries all matter.
    Log expected;
};

// Every scalar of the switch, in the order of a full notification.
Log const kSwitchScalars = {"sw 6",   "sw 258", "sw 259", "sw 260", "sw 261", "sw 262",
                            "sw 263", "sw 264", "sw 265", "sw 266", "sw 267", "sw 268",
                            "sw 387", "sw 388", "sw 389", "sw 390", "sw 391", "sw 392",
                            "sw 393", "sw 516", "sw 517", "sw 518", "sw 520"};

// Takes its first list by value, which leaves the shared constant kSwitchScalars unchanged when it
// is passed in.
Log concat(Log a, Log const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(NotificationTest, EachChangeReachesTheEntitysClientAtOnce) {
    using F = NotificationTest;
    // The order of the rows matters. "An unchanged value" expects silence because the row before
    // it already set managed to true, and "a pin removed" needs the pin 3 added just before it.
    std::vector<Change> const changes = {
        {"managed", [](F& f) { f.sw->managedIs(true); }, {"sw 516"}},
        {"an unchanged value", [](F& f) { f.sw->managedIs(true); }, {}},
        {"biosConfig", [](F& f) { f.sw->biosConfigIs(true); }, {"sw 517"}},
        {"upstreamBridge", [](F& f) { f.sw->upstreamBridgeIs("up"); }, {"sw 518"}},
        {"slotKind", [](F& f) { f.sw->slotKindIs("x16"); }, {"sw 520"}},
        {"inherited description", [](F& f) { f.sw->descriptionIs("a switch"); }, {"sw 258"}},
        {"inherited uNum", [](F& f) { f.sw->uNumIs(4); }, {"sw 268"}},
        {"inherited upstreamBus",
         [](F& f) { f.sw->upstreamBusIs(new Inventory::Smbus::Bus("bus0")); },
         {"sw 387"}},
        {"inherited busTimeout",
         [](F& f) { f.sw->busTimeoutIs(Hardware::SmbusTimeout::timeout35ms); },
         {"sw 393"}},
        {"inherited isNondestructing, on and off",
         [](F& f) {
             // Without a deferral scope the two changes are reported separately, even though the
             // second brings back the value from before the first.
             f.sw->isNondestructingIs(true);
             f.sw->isNondestructingIs(false);
         },
         {"sw 6", "sw 6"}},
        {"a pin", [](F& f) { f.addPin(3); }, {"sw 514 3"}},
        {"a pin removed", [](F& f) { f.sw->pinDel(pinId(3)); }, {"sw 514 3"}},
        {"a bridge", [](F& f) { f.sw->bridgeIs("b0"); }, {"sw 515 'b0'"}},
        {"a device", [](F& f) { f.sw->nonTransparentDeviceIs("ntb1", 3, 4); }, {"sw 521 'ntb1'"}},
        {"an unused port", [](F& f) { f.sw->unusedPortIs(4, 1); }, {"sw 522 4"}},
        {"a write through the generic object",
         [](F& f) {
             // The first row left managed at true, so writing false is a real change. Writing true
             // here would be silent, like the second row.
             f.csw->attributeOp({516, GenericIf::kSet}, nullptr, val(false));
         },
         {"sw 516"}},
        {"the whole collection (unkeyed callback)",
         [](F& f) { f.csw->zelAdapter()->onPin(); },
         {"sw 514"}},
        {"device type",
         [](F& f) { f.ntb->typeIs(Inventory::NonTransparentDeviceType::linkSide); },
         {"ntb 263"}},
        {"device pciDevice",
         [](F& f) { f.ntb->pciDeviceIs(new Inventory::PciDevice("d0")); },
         {"ntb 261"}},
        {"device pciComponent",
         [](F& f) { f.ntb->pciComponentIs(new Inventory::PciComponent("c0")); },
         {"ntb 260"}},
        {"a command",
         [](F& f) {
             // The first number of the command is its key in the collection, so the entry ends in
             // 5 and the other three numbers do not appear.
             f.ntb->commandSequenceIs({5, 1, 2, 3});
         },
         {"ntb 262 5"}},
        {"a switch of the directory",
         [](F& f) { f.dir->pcieSwitchIs("sw2", SmbusDeviceId(0x41), 1); },
         {"dir 258 'sw2'"}},
        {"directory isNondestructing",
         [](F& f) {
             f.dir->isNondestructingIs(true);
             f.dir->isNondestructingIs(false);
         },
         {"dir 6", "dir 6"}},
        {"a standalone bridge",
         [](F& f) { f.bridges->standalonePciBridgeIs("sb0", 2); },
         {"bdir 258 'sb0'"}},
        {"standalone directory isNondestructing",
         [](F& f) {
             f.bridges->isNondestructingIs(true);
             f.bridges->isNondestructingIs(false);
         },
         {"bdir 6", "bdir 6"}},
    };
    for (auto const& c : changes) {
        // heard() empties the log as it returns it, so a row is compared with its own entries
        // alone.
        c.apply(*this);
        EXPECT_EQ(heard(), c.expected) << c.what;
    }
}

TEST_F(NotificationTest, KeysCarryTheGenericObjectsConstFlag) {
    // A second client on the same switch, const this time. The fixture's client was attached
    // earlier and is heard first; both get the same key, differing in the const flag.
    auto const reader = client(sw, "reader", log, true);
    addPin(9);
    EXPECT_EQ(heard(), (Log{"sw 514 9", "reader 514 9 const"}));
}

TEST_F(NotificationTest, SlotIdCannotChangeAndIsNeverNotified) {
    EXPECT_EQ(outcome([&] {
                  return csw->attributeOp({519, GenericIf::kSet}, nullptr, val(3u));
              }),
              "error: operation 128 not supported by attribute slotId");
    // 7 is the last argument the fixture passed to pcieSwitchIs, so the refused write of 3 left no
    // trace.
    EXPECT_EQ(show(csw->attributeOp({519, GenericIf::kGet}, nullptr, nullptr)), "7");
    EXPECT_TRUE(heard().empty());
}

TEST_F(NotificationTest, DeferredChangesArriveOncePerObjectWhenTheScopeCloses) {
    using F = NotificationTest;
    // Rows share the fixture and depend on their order: the second adds pin 10, which the third
    // removes and adds again. Each row has a scope of its own, so pending counts have to start
    // from zero.
    std::vector<Change> const cases = {
        {"two pins: the whole collection",
         [](F& f) {
             // Two changes to one collection are merged into a single unkeyed callback, since one
             // key could not describe both.
             f.addPin(11);
             f.addPin(12);
         },
         {"sw 514"}},
        {"then one pin: keyed (the count was cleared)", [](F& f) { f.addPin(10); }, {"sw 514 10"}},
        {"one key changed twice: the whole collection",
         [](F& f) {
             // Changes are counted, not distinct keys. Removing and adding pin 10 makes two, so
             // the key is dropped although it was the same both times.
             f.sw->pinDel(pinId(10));
             f.addPin(10);
         },
         {"sw 514"}},
        {"a scalar changed twice: once",
         [](F& f) {
             // Managed ends where it started and is still reported once. What counts is that it
             // changed inside the scope, not whether the final value differs.
             f.sw->managedIs(true);
             f.sw->managedIs(false);
         },
         {"sw 516"}},
        {"a scalar and one pin: every attribute, the pin keyed",
         [](F& f) {
             // Two different attributes changed, so the delivery widens to all 23 scalars. The pin
             // collection had one change and follows with its key; collections without changes are
             // left out, giving 24 entries.
             f.sw->biosConfigIs(true);
             f.addPin(13);
         },
         concat(kSwitchScalars, {"sw 514 13"})},
        {"one command: keyed",
         [](F& f) {
             f.ntb->commandSequenceIs({7, 0, 0, 0});
         },
         {"ntb 262 7"}},
        {"two switches of the directory",
         [](F& f) {
             f.dir->pcieSwitchIs("a", SmbusDeviceId(1), 1);
             f.dir->pcieSwitchIs("b", SmbusDeviceId(2), 2);
         },
         {"dir 258"}},
        {"one standalone bridge",
         [](F& f) { f.bridges->standalonePciBridgeIs("sb", 1); },
         {"bdir 258 'sb'"}},
        {"two entities: each once, in the order they first changed",
         [](F& f) {
             // The directory is reported first because its first change came first, even though it
             // changes again after the switch. Its two changes also make 258 unkeyed.
             f.dir->pcieSwitchIs("c", SmbusDeviceId(3), 3);
             f.sw->slotKindIs("x8");
             f.dir->pcieSwitchDel("c");
         },
         {"dir 258", "sw 520"}},
    };
    for (auto const& c : cases) {
        {
            // Delivery happens when this object is destroyed at the closing brace. The check for
            // silence has to be inside the block and the comparison after it.
            Zel::DeferredNotifications scope;
            c.apply(*this);
            EXPECT_TRUE(heard().empty()) << c.what << ": nothing before the scope closes";
        }
        EXPECT_EQ(heard(), c.expected) << c.what;
    }
}

struct FullCase {
    char const* what;
    // Returns a reference to one of the fixture's clients. The lambdas spell out their return type
    // because a deduced one would be a value instead of a reference.
    std::function<GenericIf&(NotificationTest&)> target;
    Log expected;
};

// Table order is not numeric order: the device's command collection, 262, comes after the scalar
// 263. Collections follow the scalars and are reported unkeyed, even the switch's pins, of which
// the fixture has none.
TEST_F(NotificationTest, AFullNotificationDeliversEveryAttributeInTableOrder) {
    using F = NotificationTest;
    std::vector<FullCase> const cases = {
        {"switch", [](F& f) -> GenericIf& { return *f.csw; },
         concat(kSwitchScalars, {"sw 514", "sw 515", "sw 521", "sw 522"})},
        {"device",
         [](F& f) -> GenericIf& { return *f.cntb; },
         {"ntb 6", "ntb 260", "ntb 261", "ntb 263", "ntb 262"}},
        {"switch directory", [](F& f) -> GenericIf& { return *f.cdir; }, {"dir 6", "dir 258"}},
        {"standalone directory",
         [](F& f) -> GenericIf& { return *f.cbridges; },
         {"bdir 6", "bdir 258"}},
    };
    for (auto const& c : cases) {
        {
            Zel::ActivityConfig scope;
            // No entity changed in this scope. The request alone puts the object in the queue, and
            // the callbacks come when the scope closes.
            scope.fullNotificationIs(c.target(*this), true);
        }
        EXPECT_EQ(heard(), c.expected) << c.what;
    }
}

TEST_F(NotificationTest, AFullNotificationTakesPendingKeyedChangesAsAWholeOrKeyed) {
    {
        Zel::ActivityConfig scope;
        // This pin is pending with its key when the whole notification is asked for. The key is
        // lost: the result has "sw 514", not "sw 514 1", and 27 entries in all.
        addPin(1);
        scope.fullNotificationIs(*csw, true);
    }
    EXPECT_EQ(heard(), concat(kSwitchScalars, {"sw 514", "sw 515", "sw 521", "sw 522"}))
        << "whole: every collection, whatever was pending";
    {
        Zel::ActivityConfig scope;
        addPin(2);
        // With false the scalars still all arrive, but a collection is reported only if it
        // changed. One pending pin gives 23 scalars and one keyed entry.
        scope.fullNotificationIs(*csw, false);
    }
    EXPECT_EQ(heard(), concat(kSwitchScalars, {"sw 514 2"}))
        << "not whole: the one pending pin keyed (the earlier count was cleared), "
           "collections without changes left out";
}

TEST_F(NotificationTest, SwitchingOffReachesTheAdapterAndTheEntityStopsCallingIt) {
    // A plain pointer that does not keep the adapter alive. It may be used here because csw holds
    // the generic object throughout the test.
    auto* adapter = csw->zelAdapter();
    // Taken as a baseline, so the check below measures what switching off removes and does not
    // depend on how many others are listed.
    std::uint32_t const listed = sw->notifieeCount();
    ASSERT_TRUE(adapter->isInNotifierList());

    csw->hasNotificationActiveIs(false);
    EXPECT_FALSE(adapter->hasNotificationActive());
    EXPECT_FALSE(adapter->isInNotifierList());
    EXPECT_EQ(sw->notifieeCount(), listed - 1);
    EXPECT_FALSE(csw->isInNotifierList()) << "the generic object is never on the list";
    // A real change made while off. It goes unheard and is not caught up on later: after switching
    // on again only the next change arrives.
    sw->managedIs(true);
    addPin(1);
    EXPECT_TRUE(heard().empty());

    // Switched on from the other side this time. The pair shares one state, so a change made
    // through either object must show in both.
    adapter->hasNotificationActiveIs(true);
    EXPECT_TRUE(csw->hasNotificationActive()) << "the adapter switches its generic object";
    EXPECT_TRUE(adapter->isInNotifierList());
    EXPECT_FALSE(csw->isInNotifierList());
    // Managed was set to true while notification was off, so false is again a change. Setting true
    // would prove nothing.
    sw->managedIs(false);
    EXPECT_EQ(heard(), Log{"sw 516"});

    adapter->hasNotificationActiveIs(false);
    EXPECT_FALSE(csw->hasNotificationActive());
    sw->managedIs(true);
    EXPECT_TRUE(heard().empty());
}

TEST_F(NotificationTest, ChangesCollectedBeforeSwitchingOffAreDropped) {
    {
        Zel::DeferredNotifications scope;
        addPin(1);
        // Switched off while the pin is still waiting in the scope. Delivery at the closing brace
        // must find nothing to do for this client.
        csw->hasNotificationActiveIs(false);
    }
    EXPECT_TRUE(heard().empty());
    csw->hasNotificationActiveIs(true);
    {
        Zel::DeferredNotifications scope;
        // A count left over from pin 1 would make this the second change and turn the entry into
        // an unkeyed "sw 514". The key 2 in the result shows that the count was cleared.
        addPin(2);
    }
    EXPECT_EQ(heard(), Log{"sw 514 2"}) << "the dropped change left no count behind";
}

TEST_F(NotificationTest, ZombieMarkingSilencesThePairAndClearingItRestoresBoth) {
    auto* adapter = cntb->zelAdapter();
    // Called on the generic object alone. The checks that follow show the mark and the silence
    // reaching its adapter as well.
    cntb->zelDoZombieReactors(true);
    EXPECT_TRUE(cntb->zelMarkedForDeletion());
    EXPECT_TRUE(adapter->zelMarkedForDeletion());
    EXPECT_FALSE(cntb->hasNotificationActive());
    EXPECT_FALSE(adapter->isInNotifierList());
    // A change made during the marked period is lost, as with switching off. The later step to
    // linkSide is a new change and is heard.
    ntb->typeIs(Inventory::NonTransparentDeviceType::virtualSide);
    EXPECT_TRUE(heard().empty());

    // Clearing the mark also switches notification back on; no separate hasNotificationActiveIs
    // call is needed.
    cntb->zelDoZombieReactors(false);
    EXPECT_FALSE(adapter->zelMarkedForDeletion());
    EXPECT_TRUE(cntb->hasNotificationActive());
    EXPECT_TRUE(adapter->hasNotificationActive());
    ntb->typeIs(Inventory::NonTransparentDeviceType::linkSide);
    EXPECT_EQ(heard(), Log{"ntb 263"});

    cntb->hasNotificationActiveIs(false);
    ntb->typeIs(Inventory::NonTransparentDeviceType::unknown);
    EXPECT_TRUE(heard().empty()) << "the client can still switch notification off";
}

TEST_F(NotificationTest, TheAdapterHoldsItsEntityWeaklyAndForwardsItsReactorsQuestions) {
    std::uint32_t const before = ntb->references();
    // Two objects now point at the device, the client and its adapter, but the device's reference
    // count rises by one. An adapter that counted too would add a second reference.
    auto const other = client(ntb, "other", log);
    EXPECT_EQ(ntb->references(), before + 1) << "only the generic object counts";
    auto* adapter = other->zelAdapter();
    EXPECT_TRUE(adapter->isWeakReference());
    // The three questions are answered with the generic object, not with the adapter itself, so
    // code that asks an adapter for its reactor reaches the client.
    EXPECT_EQ(adapter->zelRawReactor(), other.ptr());
    EXPECT_EQ(adapter->zelReactor().ptr(), other.ptr());
    EXPECT_EQ(adapter->zelReactorAdapter().ptr(), other.ptr());
    EXPECT_EQ(adapter->notifierEntity(), ntb.ptr());
    EXPECT_EQ(other->entity(), ntb.ptr());
}

TEST_F(NotificationTest, AfterTheGenericObjectIsGoneChangesReachNoClient) {
    // Taken before the client exists, so equality after its release shows that neither the object
    // nor its adapter left a reference on the directory.
    std::uint32_t const before = bridges->references();
    auto gone = client(bridges, "gone", log);
    // This reference keeps the adapter in existence for the checks below, after its generic object
    // has gone.
    Zel::Ptr<Zel::PtrInterface::NotifieeConst> const adapter(gone->zelAdapter());
    gone = nullptr;
    EXPECT_EQ(bridges->references(), before);
    EXPECT_EQ(adapter->notifierEntity(), nullptr);
    EXPECT_FALSE(adapter->isInNotifierList());
    EXPECT_EQ(adapter->zelRawReactor(), nullptr);

    bridges->standalonePciBridgeIs("late", 1);
    EXPECT_EQ(heard(), Log{"bdir 258 'late'"}) << "only the live client";
    // The adapter is no longer on the directory's list, so its callbacks have to be called
    // directly to show that they end quietly. A reference cast throws if the type does not match.
    auto& detached = dynamic_cast<StandalonePciBridgeDir::NotifieeConst&>(*adapter);
    detached.onStandalonePciBridge(Zel::Name("late"));
    detached.onIsNondestructing();
    detached.onZeroReferences();
    EXPECT_TRUE(heard().empty()) << "a detached adapter forwards nothing";
}

TEST_F(NotificationTest, AClientMayReleaseGenericObjectsDuringAWalk) {
    auto second = client(sw, "second", log);
    auto third = client(sw, "third", log);
    // The first client in the walk releases the second before its turn. The walk must notice that
    // instead of calling an entry it saw at the start.
    csw->hook = [&] { second = nullptr; };
    // This client is released from inside its own callback. Its line is already logged by then, so
    // "third 516" still appears.
    third->hook = [&] { third = nullptr; };
    sw->managedIs(true);
    EXPECT_EQ(heard(), (Log{"sw 516", "third 516"}))
        << "a generic object released by an earlier client is not called";
    EXPECT_EQ(third, nullptr);
    csw->hook = nullptr;
    // Both other clients are gone, so one entry is left. The hook was cleared first because it
    // refers to a local variable.
    sw->managedIs(false);
    EXPECT_EQ(heard(), Log{"sw 516"});
}

TEST_F(NotificationTest, AFailingClientHearsOfItsFailureAndTheWalkGoesOn) {
    auto after = client(sw, "after", log);
    // The entry is logged before the throw, so "sw 516" is still expected. The exception does not
    // come out of managedIs; the client's own counter and last attribute record it.
    csw->hook = [] { throw std::runtime_error("client failed"); };
    sw->managedIs(true);
    EXPECT_EQ(heard(), (Log{"sw 516", "after 516"}));
    EXPECT_EQ(csw->notificationExceptions(), 1u);
    EXPECT_EQ(csw->lastExceptionAttribute(), 516);
}

TEST_F(NotificationTest, AClientFailingInADeferredDeliveryStopsOnlyItsOwn) {
    csw->hook = [] { throw std::runtime_error("client failed"); };
    {
        Zel::DeferredNotifications scope;
        // The switch changes first, so its failing client is also delivered to first. The device's
        // entry then proves that delivery went on after the failure.
        sw->managedIs(true);
        ntb->typeIs(Inventory::NonTransparentDeviceType::linkSide);
    }
    EXPECT_EQ(heard(), (Log{"sw 516", "ntb 263"})) << "the objects after the failing one";
    csw->hook = nullptr;
    {
        Zel::DeferredNotifications scope;
        // Both values are moved away from those set in the first scope, so that each is a real
        // change again.
        sw->managedIs(false);
        ntb->typeIs(Inventory::NonTransparentDeviceType::virtualSide);
    }
    EXPECT_EQ(heard(), (Log{"sw 516", "ntb 263"})) << "and later scopes still reach everyone";
}

TEST_F(NotificationTest, ZeroReferencesReachesTheGenericObjectAndSwitchesThePairOff) {
    // Calls the adapter's callback directly, while the switch is still alive, to follow the path
    // from adapter to generic object without destroying anything.
    csw->zelAdapter()->onZeroReferences();
    EXPECT_EQ(heard(), Log{"sw zeroReferences"});
    EXPECT_FALSE(csw->hasNotificationActive());
    EXPECT_FALSE(csw->zelAdapter()->isInNotifierList());
}

TEST_F(NotificationTest, MovingTheGenericObjectMovesItsAdapter) {
    Zel::Ptr<PcieSwitch> other = dir->pcieSwitchIs("other", SmbusDeviceId(0x42), 2);
    // Adding the second switch was itself heard by the directory's client as "dir 258 'other'".
    // That entry is discarded here so that it does not appear in the next comparison.
    heard();
    csw->notifierIs(other);
    EXPECT_EQ(csw->obj(), other.ptr());
    EXPECT_EQ(csw->zelAdapter()->notifierEntity(), other.ptr());
    // The client has left this switch, so this change is silent. The one entry comes from the
    // other switch; its "sw" is the client's tag, not the entity's name.
    sw->managedIs(true);
    other->managedIs(true);
    EXPECT_EQ(heard(), Log{"sw 516"});

    // A device is offered to a switch's generic object. The call does not keep the old switch:
    // object and adapter both end without an entity, and later changes to the switch go unheard.
    csw->notifierIs(ntb);
    EXPECT_EQ(csw->obj(), nullptr) << "an object of another type leaves it without an entity";
    EXPECT_EQ(csw->zelAdapter()->notifierEntity(), nullptr);
    other->managedIs(false);
    EXPECT_TRUE(heard().empty());
}

TEST(GenericObjectNotification, ObjectsOfTheTypeObjectAreActiveAndCount) {
    Zel::Ptr<PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("plain");
    Zel::Ptr<PcieSwitch> sw = dir->pcieSwitchIs("sw", SmbusDeviceId(1), 1);
    GenericPtr const g = genericOf(sw);
    // The clone gets an adapter of its own, so the switch lists two. Both objects then count every
    // change separately.
    GenericPtr const copy = g->clone();
    ASSERT_TRUE(g->hasNotificationActive());
    EXPECT_EQ(sw->notifieeCount(), 2u) << "one adapter per generic object";
    // One scalar and one collection change make two notifications per object. The pin comes last,
    // so 514 is the last attribute recorded.
    sw->managedIs(true);
    sw->pinIs("p1", GpioPinId(1), 1, AT::activeHigh, Direction::input);
    for (auto const& o : {g, copy}) {
        EXPECT_EQ(o->attributeNotifications(), 2u);
        EXPECT_EQ(o->lastNotifiedAttribute(), 514);
    }
}

}  // namespace

namespace {

// Asking for a full notification as a whole, then for one keyed where known,
// leaves the whole one pending; and the other way round ends whole too.
TEST_F(NotificationTest, APendingFullNotificationIsNeverWeakened) {
    // 23 scalars and four unkeyed collections. Both orders of asking must produce these 27
    // entries.
    Log const whole = concat(kSwitchScalars, {"sw 514", "sw 515", "sw 521", "sw 522"});
    for (bool wholeFirst : {true, false}) {
        {
            Zel::ActivityConfig scope;
            // The second round takes another pin number because pin 3 already exists by then. A
            // new pin ensures that a keyed change is pending in both rounds.
            addPin(wholeFirst ? 3 : 4);
            scope.fullNotificationIs(*csw, wholeFirst);
            scope.fullNotificationIs(*csw, !wholeFirst);
        }
        EXPECT_EQ(heard(), whole) << (wholeFirst ? "whole, then keyed" : "keyed, then whole");
    }
    {
        Zel::ActivityConfig scope;
        scope.fullNotificationIs(*cdir, true);
        // A single new switch would normally be heard as "dir 258 'sw2'". With the whole
        // notification already pending it must stay unkeyed.
        dir->pcieSwitchIs("sw2", SmbusDeviceId(0x41), 8);
    }
    EXPECT_EQ(heard(), (Log{"dir 6", "dir 258"})) << "a later change does not weaken it either";
}

// A client that lets its generic object go inside a deferral scope hears nothing
// of what was collected for it, nor of what changes afterwards.
TEST_F(NotificationTest, AGenericObjectLetGoInsideADeferralHearsNothingMore) {
    auto gone = client(sw, "gone", log);
    {
        Zel::ActivityConfig scope;
        // Both clients of the switch are queued, which gives the 2. The directory's and the
        // device's clients are not, as their entities did not change.
        sw->managedIs(true);
        EXPECT_EQ(scope.pending(), 2u);
        gone = nullptr;
        EXPECT_EQ(scope.pending(), 1u) << "the released object left the queue";
        // A second attribute, so the remaining client gets the full list of scalars instead of two
        // separate entries.
        sw->biosConfigIs(true);
    }
    EXPECT_EQ(heard(), kSwitchScalars) << "only the client still holding its object";
}

// A generic object released by another client's callback while the scope
// delivers is skipped, not called after its destruction.
TEST_F(NotificationTest, AGenericObjectReleasedDuringDeferredDeliveryIsSkipped) {
    auto second = client(sw, "second", log);
    csw->hook = [&] { second = nullptr; };
    {
        Zel::ActivityConfig scope;
        // Both clients are queued by this change. The first one's hook drops the second in the
        // middle of the delivery, before its turn.
        sw->managedIs(true);
    }
    EXPECT_EQ(heard(), Log{"sw 516"});
}

}  // namespace
