// Every collection of every type, used as a hostile caller would: deletion at a
// stale or foreign iterator, observers that add during delete-all, and observers
// that add to an owner while it is being destroyed.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "model/PcieSwitchDir.h"
#include "model/StandalonePciBridgeDir.h"

namespace {

using Hardware::SmbusDeviceId;
using Inventory::GpioPin;
using Inventory::GpioPinId;
using Inventory::NonTransparentCommand;
using Inventory::NonTransparentDevice;
using Inventory::PcieSwitch;
using Inventory::PcieSwitchDir;
using Inventory::StandalonePciBridgeDir;

Zel::Name nameOf(int i) {
    return Zel::Name(Zel::format("k%d", i));
}
int numberOf(Zel::Name const& n) {
    return std::stoi(n.str().substr(1));
}

// An observer that hands the key of every change of one collection to onKey.
template <class Base>
struct KeyObserver : Base {
    std::function<void(int)> onKey;
    int calls = 0;
    void heard(int key) {
        ++calls;
        if (onKey)
            onKey(key);
    }
};

// One adapter per collection: how to make an owner, add key i, delete at an
// iterator, and read the child (null for value collections) of an iterator.
struct Switches {
    static constexpr bool ofChildren = true;
    using Owner = PcieSwitchDir;
    struct Observer : KeyObserver<PcieSwitchDir::NotifieeConst> {
        void onPcieSwitch(Zel::Name const& n) override { heard(numberOf(n)); }
    };
    static Zel::Ptr<Owner> make() { return Inventory::pcieSwitchDirFactory("dir"); }
    static void add(Owner& o, int i) { o.pcieSwitchIs(nameOf(i), SmbusDeviceId(1), 1); }
    static bool has(Owner const& o, int i) { return o.pcieSwitch(nameOf(i)) != nullptr; }
    static auto iterator(Owner& o) { return o.pcieSwitchIterator(); }
    template <class It>
    static bool delAt(Owner& o, It const& it) {
        return o.pcieSwitchDel(it) != nullptr;
    }
    static void delAll(Owner& o) { o.pcieSwitchDelAll(); }
    static std::uint32_t count(Owner const& o) { return o.pcieSwitchCount(); }
    static Zel::Ptr<Zel::Entity> child(Owner const& o, int i) { return o.pcieSwitch(nameOf(i)); }
};

struct SwitchOwned {
    static constexpr bool ofChildren = true;
    using Owner = PcieSwitch;
    static Zel::Ptr<Owner> make() { return new PcieSwitch("sw", SmbusDeviceId(1), 1); }
};

struct Pins : SwitchOwned {
    struct Observer : KeyObserver<PcieSwitch::NotifieeConst> {
        void onPin(GpioPinId id) override { heard(id.value()); }
    };
    static GpioPinId id(int i) { return GpioPinId(static_cast<std::uint8_t>(i)); }
    static void add(Owner& o, int i) {
        o.pinIs("p", id(i), 1, GpioPin::ActiveType::activeHigh, GpioPin::Direction::input);
    }
    static bool has(Owner const& o, int i) { return o.pin(id(i)) != nullptr; }
    static auto iterator(Owner& o) { return o.pinIterator(); }
    template <class It>
    static bool delAt(Owner& o, It const& it) {
        return o.pinDel(it) != nullptr;
    }
    static void delAll(Owner& o) { o.pinDelAll(); }
    static std::uint32_t count(Owner const& o) { return o.pinCount(); }
    static Zel::Ptr<Zel::Entity> child(Owner const& o, int i) { return o.pin(id(i)); }
};

struct Bridges : SwitchOwned {
    struct Observer : KeyObserver<PcieSwitch::NotifieeConst> {
        void onBridge(Zel::Name const& n) override { heard(numberOf(n)); }
    };
    static void add(Owner& o, int i) { o.bridgeIs(nameOf(i)); }
    static bool has(Owner const& o, int i) { return o.bridge(nameOf(i)) != nullptr; }
    static auto iterator(Owner& o) { return o.bridgeIterator(); }
    template <class It>
    static bool delAt(Owner& o, It const& it) {
        return o.bridgeDel(it) != nullptr;
    }
    static void delAll(Owner& o) { o.bridgeDelAll(); }
    static std::uint32_t count(Owner const& o) { return o.bridgeCount(); }
    static Zel::Ptr<Zel::Entity> child(Owner const& o, int i) { return o.bridge(nameOf(i)); }
};

struct Devices : SwitchOwned {
    struct Observer : KeyObserver<PcieSwitch::NotifieeConst> {
        void onNonTransparentDevice(Zel::Name const& n) override { heard(numberOf(n)); }
    };
    static void add(Owner& o, int i) { o.nonTransparentDeviceIs(nameOf(i), 1, 2); }
    static bool has(Owner const& o, int i) { return o.nonTransparentDevice(nameOf(i)) != nullptr; }
    static auto iterator(Owner& o) { return o.nonTransparentDeviceIterator(); }
    template <class It>
    static bool delAt(Owner& o, It const& it) {
        return o.nonTransparentDeviceDel(it) != nullptr;
    }
    static void delAll(Owner& o) { o.nonTransparentDeviceDelAll(); }
    static std::uint32_t count(Owner const& o) { return o.nonTransparentDeviceCount(); }
    static Zel::Ptr<Zel::Entity> child(Owner const& o, int i) {
        return o.nonTransparentDevice(nameOf(i));
    }
};

struct Ports : SwitchOwned {
    static constexpr bool ofChildren = false;
    struct Observer : KeyObserver<PcieSwitch::NotifieeConst> {
        void onUnusedPort(std::uint8_t port) override { heard(port); }
    };
    static void add(Owner& o, int i) { o.unusedPortIs(static_cast<std::uint8_t>(i), 9); }
    static bool has(Owner const& o, int i) { return o.unusedPort(static_cast<std::uint8_t>(i)); }
    static auto iterator(Owner& o) { return o.unusedPortIterator(); }
    template <class It>
    static bool delAt(Owner& o, It const& it) {
        return o.unusedPortDel(it) != 0;
    }
    static void delAll(Owner& o) { o.unusedPortDelAll(); }
    static std::uint32_t count(Owner const& o) { return o.unusedPortCount(); }
};

struct Commands {
    static constexpr bool ofChildren = false;
    using Owner = NonTransparentDevice;
    struct Observer : KeyObserver<NonTransparentDevice::NotifieeConst> {
        void onCommandSequence(std::uint32_t id) override { heard(static_cast<int>(id)); }
    };
    static Zel::Ptr<Owner> make() { return new NonTransparentDevice("ntb", 1, 2); }
    static void add(Owner& o, int i) {
        o.commandSequenceIs(NonTransparentCommand(static_cast<std::uint32_t>(i), 1, 2, 3));
    }
    static bool has(Owner const& o, int i) {
        return o.commandSequence(static_cast<std::uint32_t>(i)).id() != 0;
    }
    static auto iterator(Owner& o) { return o.commandSequenceIterator(); }
    template <class It>
    static bool delAt(Owner& o, It const& it) {
        return o.commandSequenceDel(it).id() != 0;
    }
    static void delAll(Owner& o) { o.commandSequenceDelAll(); }
    static std::uint32_t count(Owner const& o) { return o.commandSequenceCount(); }
};

struct StandaloneBridges {
    static constexpr bool ofChildren = true;
    using Owner = StandalonePciBridgeDir;
    struct Observer : KeyObserver<StandalonePciBridgeDir::NotifieeConst> {
        void onStandalonePciBridge(Zel::Name const& n) override { heard(numberOf(n)); }
    };
    static Zel::Ptr<Owner> make() { return Inventory::standalonePciBridgeDirFactory("bridges"); }
    static void add(Owner& o, int i) { o.standalonePciBridgeIs(nameOf(i), 1); }
    static bool has(Owner const& o, int i) { return o.standalonePciBridge(nameOf(i)) != nullptr; }
    static auto iterator(Owner& o) { return o.standalonePciBridgeIterator(); }
    template <class It>
    static bool delAt(Owner& o, It const& it) {
        return o.standalonePciBridgeDel(it) != nullptr;
    }
    static void delAll(Owner& o) { o.standalonePciBridgeDelAll(); }
    static std::uint32_t count(Owner const& o) { return o.standalonePciBridgeCount(); }
    static Zel::Ptr<Zel::Entity> child(Owner const& o, int i) {
        return o.standalonePciBridge(nameOf(i));
    }
};

template <class C>
struct CollectionIntegrity : ::testing::Test {
    using Observer = typename C::Observer;
    Zel::Ptr<typename C::Owner> owner = C::make();
    Zel::Ptr<Observer> observer = new Observer;
    CollectionIntegrity() {
        observer->notifierIs(owner);
        observer->isRegisteredNotifieeIs(true);
    }
};

using AllCollections =
    ::testing::Types<Switches, Pins, Bridges, Devices, Ports, Commands, StandaloneBridges>;
TYPED_TEST_SUITE(CollectionIntegrity, AllCollections);

// An iterator whose element was deleted and whose key was added again stands on
// an element that is no longer in the table: deleting there changes nothing.
TYPED_TEST(CollectionIntegrity, DeleteAtAStaleIteratorIsANoOp) {
    using C = TypeParam;
    auto& o = *this->owner;
    C::add(o, 1);
    auto stale = C::iterator(o);
    ASSERT_TRUE(stale);
    EXPECT_TRUE(C::delAt(o, stale));
    C::add(o, 1);
    int const heard = this->observer->calls;
    EXPECT_FALSE(C::delAt(o, stale)) << "an element that is not in the table";
    EXPECT_EQ(this->observer->calls, heard) << "nobody is told of a deletion that did not happen";
    EXPECT_TRUE(C::has(o, 1));
    EXPECT_EQ(C::count(o), 1u);
    if constexpr (C::ofChildren) {
        EXPECT_EQ(C::child(o, 1)->parent(), &o);
    }
    EXPECT_EQ(o.auditErrors(), 0u);
}

// Deleting at another owner's iterator leaves both owners as they were.
TYPED_TEST(CollectionIntegrity, DeleteAtAForeignIteratorIsANoOp) {
    using C = TypeParam;
    auto& a = *this->owner;
    Zel::Ptr<typename C::Owner> b = C::make();
    C::add(a, 1);
    C::add(*b, 1);
    EXPECT_FALSE(C::delAt(a, C::iterator(*b)));
    EXPECT_EQ(this->observer->calls, 1) << "only the insertion";
    EXPECT_TRUE(C::has(a, 1));
    EXPECT_TRUE(C::has(*b, 1));
    if constexpr (C::ofChildren) {
        EXPECT_EQ(C::child(*b, 1)->parent(), b.ptr());
    }
    EXPECT_EQ(a.auditErrors() + b->auditErrors(), 0u);
}

// Delete-all removes the elements it found when it began, each once; what the
// observers add while it runs stays, wherever it falls in the order.
TYPED_TEST(CollectionIntegrity, DeleteAllRemovesWhatItFoundAndKeepsWhatObserversAdd) {
    using C = TypeParam;
    auto& o = *this->owner;
    std::set<int> originals, added;
    for (int i = 1; i <= 8; ++i) {
        C::add(o, i);
        originals.insert(i);
    }
    std::multiset<int> removed;
    this->observer->onKey = [&](int key) {
        if (!originals.count(key) || C::has(o, key))
            return;  // the notification of an insertion
        removed.insert(key);
        for (int k : {key + 100, key + 200}) {  // some land ahead of the walk, some behind
            added.insert(k);
            C::add(o, k);
        }
        C::add(o, key);  // and the removed key comes back at once
    };
    C::delAll(o);
    EXPECT_EQ(removed, std::multiset<int>(originals.begin(), originals.end()))
        << "every original removed exactly once";
    for (int k : added)
        EXPECT_TRUE(C::has(o, k)) << k;
    for (int k : originals)
        EXPECT_TRUE(C::has(o, k)) << "re-added " << k;
    EXPECT_EQ(C::count(o), added.size() + originals.size());
    EXPECT_EQ(o.auditErrors(), 0u);

    // Without the observer, delete-all empties the collection.
    this->observer->onKey = nullptr;
    C::delAll(o);
    EXPECT_EQ(C::count(o), 0u);
}

// An owner being destroyed takes no new children: an observer that tries is told
// through onNotificationException, and no child is left pointing at the owner.
TYPED_TEST(CollectionIntegrity, OwnerBeingDestroyedRefusesNewChildren) {
    using C = TypeParam;
    if constexpr (C::ofChildren) {
        typename C::Owner* raw = this->owner.ptr();
        for (int i = 1; i <= 4; ++i)
            C::add(*raw, i);
        this->observer->isWeakReferenceIs(true);  // the owner may go
        std::vector<Zel::Ptr<Zel::Entity>> attempts;
        this->observer->onKey = [&](int key) {
            if (key > 100)
                return;
            int const fresh = key + 100;
            try {
                C::add(*raw, fresh);
            } catch (...) {
                attempts.push_back(nullptr);
                throw;
            }
            attempts.push_back(C::child(*raw, fresh));
        };
        this->owner = nullptr;
        EXPECT_EQ(attempts.size(), 4u);
        for (auto const& child : attempts)
            EXPECT_EQ(child, nullptr) << "a child was added to an owner being destroyed";
        EXPECT_EQ(this->observer->notificationExceptions(), 4u);
        EXPECT_EQ(this->observer->notifierEntity(), nullptr);
    }
}

// While a switch is destroyed, observers of one collection's deletions cannot
// add to a collection that was already emptied.
TEST(CollectionIntegrity, SwitchBeingDestroyedRefusesChildrenInEveryCollection) {
    Zel::Ptr<PcieSwitch> sw = new PcieSwitch("sw", SmbusDeviceId(1), 1);
    Devices::add(*sw, 1);
    Zel::Ptr<Devices::Observer> observer = new Devices::Observer;
    observer->notifierIs(sw);
    observer->isRegisteredNotifieeIs(true);
    observer->isWeakReferenceIs(true);
    PcieSwitch* raw = sw.ptr();
    Zel::Ptr<Zel::Entity> pin, bridge;
    observer->onKey = [&](int) {
        // The device table is deleted last: pins and bridges are already empty.
        try {
            Pins::add(*raw, 7);
        } catch (...) {
        }
        pin = Pins::child(*raw, 7);
        try {
            Bridges::add(*raw, 7);
        } catch (...) {
        }
        bridge = Bridges::child(*raw, 7);
    };
    sw = nullptr;
    EXPECT_EQ(observer->calls, 1);
    EXPECT_EQ(pin, nullptr);
    EXPECT_EQ(bridge, nullptr);
}

// A record reached through an iterator cannot swap its child for one of
// another name while it stands in its table: the table would hold it under a
// key it no longer has.
TEST(CollectionIntegrity, ARecordInItsTableKeepsItsChild) {
    Zel::Ptr<PcieSwitch> sw = new PcieSwitch("sw", SmbusDeviceId(1), 1);
    auto usp = sw->bridgeIs("usp");
    auto record = sw->bridgeIterator().ptr();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->bridgeIs("usp"), usp);
    EXPECT_THROW(record->bridgeIs("other"), Zel::RangeException);
    EXPECT_EQ(sw->bridge("usp"), usp);
    EXPECT_EQ(usp->parent(), sw.ptr());
    EXPECT_EQ(sw->bridge("other"), nullptr);
    EXPECT_EQ(sw->bridgeCount(), 1u);

    auto dir = Inventory::standalonePciBridgeDirFactory("bridges");
    auto b = dir->standalonePciBridgeIs("b", 3);
    auto bridgeRecord = dir->standalonePciBridgeIterator().ptr();
    EXPECT_THROW(bridgeRecord->standalonePciBridgeIs("c", 3), Zel::RangeException);
    EXPECT_EQ(dir->standalonePciBridge("b"), b);
    EXPECT_EQ(dir->standalonePciBridge("c"), nullptr);
}

}  // namespace
