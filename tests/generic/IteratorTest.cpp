// Attribute iterators over every collection of the module's types.
#include <algorithm>
#include <functional>

#include "GenericSupport.h"

namespace {

using namespace generic_testing;
using Strings = std::vector<std::string>;
using Handle = GenericIf::AttributeIteratorConst;

// Walks the collections of a switch, a non-transparent device and two directories through generic
// attribute iterators, and compares keys and objects, as text, with a walk of the same map by its
// typed iterator. A handle names the generic object that made it, the attribute and the iterator;
// calls on it go back to that object, and iterDel has to be called at the end to release the
// iterator. walkFrom does this itself, so a handle passed to it is spent. Other tests remove
// elements during a walk, clone iterators and give a handle to the wrong object.
struct Walked {
    Strings keys;
    Strings objects;
};

// The rest of a walk from it, as text; deletes the handle's iterator.
Walked walkFrom(GenericIf& g, Handle it, bool withObjects = true) {
    Walked w;
    while (g.attributeIterator_nonNull(it)) {
        GenericConstPtr const key = g.attributeIterator_iterKey(it);
        EXPECT_TRUE(key->isConst());
        w.keys.push_back(show(key));
        // With the flag off, objects stays empty while keys is filled, so callers may compare
        // objects only when they asked for them.
        if (withObjects)
            w.objects.push_back(show(g.attributeIterator_iterObj(it)));
        EXPECT_EQ(g.attributeIterator_iterInc(it), nullptr);
    }
    EXPECT_EQ(g.attributeIterator_iterObj(it), nullptr);
    EXPECT_EQ(g.attributeIterator_iterKey(it), nullptr);
    EXPECT_EQ(g.attributeIterator_iterDel(it), nullptr);
    // iterDel clears the handle it is given, but this one is a copy: the caller's handle keeps the
    // old pointer and must not be used again.
    EXPECT_EQ(it.iterator, nullptr);
    return w;
}

// The keys of a walk made one call per step (iterKeyInc); the handle stays at
// the end once there.
Strings stepKeys(GenericIf& g, Zel::AttributeId id) {
    Strings keys;
    Handle it = g.attributeIteratorConst(id);
    // One call returns the current key and moves on, so inside the loop the handle already stands
    // on the following element; a null key ends the walk.
    while (GenericConstPtr const key = g.attributeIterator_iterKeyInc(it)) {
        EXPECT_TRUE(key->isConst());
        keys.push_back(show(key));
    }
    EXPECT_FALSE(g.attributeIterator_nonNull(it));
    EXPECT_EQ(g.attributeIterator_iterKeyInc(it), nullptr);
    g.attributeIterator_iterDel(it);
    return keys;
}

Walked walk(GenericIf& g, Zel::AttributeId id, bool withObjects = true) {
    Handle const it = g.attributeIteratorConst(id);
    EXPECT_EQ(it.owner, &g);
    EXPECT_EQ(it.attribute, id);
    return walkFrom(g, it, withObjects);
}

// The same walk through the typed iterator, from key when given.
template <class Map>
Walked typedWalk(Map const& map) {
    Walked w;
    for (typename Map::IteratorConst i(&map); i; ++i) {
        w.keys.push_back(Zel::strepOf(i.key()).str());
        auto const& e = *i;
        // An element with fwkValue() gives the path of the entity behind it, one with value() the
        // text of that value, and any other is taken as the entity itself. The results have to
        // equal the strRep of what iterObj returns. if constexpr drops the branches whose members
        // do not exist for this map.
        if constexpr (requires { e.fwkValue(); }) {
            w.objects.push_back(e.fwkValue()->uriPath().str());
        } else if constexpr (requires { e.value(); }) {
            w.objects.push_back(Zel::strepOf(e.value()).str());
        } else {
            w.objects.push_back(e.uriPath().str());
        }
    }
    return w;
}

// The keys leave gaps for tests that need an absent neighbour: ports are the multiples of 7 up to
// 140, command ids those of 3 up to 60 and pin ids those of 5 up to 100. Ports and pins thus stay
// within eight bits.
struct IteratorTest : GenericFixture {
    IteratorTest() {
        // Enough elements for several buckets, so that walks cross chains.
        for (unsigned i = 1; i <= 20; ++i) {
            auto const n = std::to_string(i);
            sw->unusedPortIs(std::uint8_t(i * 7), std::uint8_t(i));
            ntb->commandSequenceIs({i * 3, i, i, i});
            sw->pinIs("p" + n, GpioPinId(std::uint8_t(i * 5)), 1, AT::activeHigh, Direction::input);
            if (i <= 6) {
                sw->nonTransparentDeviceIs(Zel::Name("ntb" + n), 1, std::uint8_t(i));
                sw->bridgeIs(Zel::Name("br" + n));
                dir->pcieSwitchIs(Zel::Name("sw" + n), SmbusDeviceId(std::uint8_t(i)), i);
                bridges->standalonePciBridgeIs(Zel::Name("b" + n), i);
            }
        }
    }
};

TEST_F(IteratorTest, WalksEveryCollectionInItsOrder) {
    struct Collection {
        GenericPtr g;
        Zel::AttributeId id;
        Walked expected;
        bool ofBaseModelEntities;
    };
    std::vector<Collection> const collections = {
        {gs, 522, typedWalk(sw->unusedPortMap()), false},
        {gd, 262, typedWalk(ntb->commandSequenceMap()), false},
        {gs, 521, typedWalk(sw->nonTransparentDeviceMap()), false},
        {gdir, 258, typedWalk(dir->pcieSwitchMap()), false},
        {gs, 514, typedWalk(sw->pinMap()), true},
        {gs, 515, typedWalk(sw->bridgeMap()), true},
        {gbridges, 258, typedWalk(bridges->standalonePciBridgeMap()), true},
    };
    for (auto const& c : collections) {
        // Pins and bridges get their generic objects from the base model; where it has none, the
        // keys are still checked and the objects left out.
        bool const withObjects = !c.ofBaseModelEntities || baseModelHasGenericObjects();
        Walked const w = walk(*c.g, c.id, withObjects);
        EXPECT_EQ(w.keys, c.expected.keys) << "attribute " << c.id;
        EXPECT_EQ(stepKeys(*c.g, c.id), c.expected.keys) << "attribute " << c.id;
        if (withObjects) {
            EXPECT_EQ(w.objects, c.expected.objects) << "attribute " << c.id;
        }
    }
    // Commands come as holders of copies.
    Handle it = gd->attributeIteratorConst(262);
    auto first = gd->attributeIterator_iterObj(it);
    EXPECT_EQ(
        Zel::genericArg<NonTransparentCommand>(first.ptr(), "c"),
        NonTransparentDevice::CommandSequenceIteratorConst(&ntb->commandSequenceMap())->value());
    gd->attributeIterator_iterDel(it);
}

TEST_F(IteratorTest, EmptyCollectionsEndAtOnce) {
    Zel::Ptr<PcieSwitch> bare = dir->pcieSwitchIs("bare", SmbusDeviceId(0x50), 1);
    Zel::Ptr<NonTransparentDevice> device = bare->nonTransparentDeviceIs("d", 0, 0);
    Zel::Ptr<StandalonePciBridgeDir> noBridges = Inventory::standalonePciBridgeDirFactory("nb");
    GenericPtr const gBare = genericOf(bare);
    GenericPtr const gDevice = genericOf(device);
    GenericPtr const gNoBridges = genericOf(noBridges);
    GenericPtr const gEmptyDir = genericOf(Inventory::pcieSwitchDirFactory("empty"));
    // Attribute 521 is missing from the rows for bare because the device d was just added to it.
    // An empty collection still gives an iterator, which starts at the end and has to be deleted
    // like the others.
    std::vector<std::pair<GenericPtr, Zel::AttributeId>> const empties = {
        {gBare, 514},   {gBare, 515},      {gBare, 522},
        {gDevice, 262}, {gNoBridges, 258}, {gEmptyDir, 258},
    };
    for (auto const& [g, id] : empties) {
        Handle it = g->attributeIteratorConst(id);
        EXPECT_FALSE(g->attributeIterator_nonNull(it)) << id;
        EXPECT_EQ(g->attributeIterator_iterObj(it), nullptr);
        EXPECT_EQ(g->attributeIterator_iterKey(it), nullptr);
        EXPECT_EQ(g->attributeIterator_iterKeyInc(it), nullptr);
        g->attributeIterator_iterDel(it);
    }
}

TEST_F(IteratorTest, KeyIteratorsStartAtTheKeyAndEndAtAnAbsentOne) {
    struct Case {
        GenericPtr g;
        Zel::AttributeId id;
        GenericConstPtr present;
        Walked all;
        GenericConstPtr absent;
        bool ofBaseModelEntities;
    };
    // The absent keys are near misses: pin 35 exists and 36 falls between two multiples of 5,
    // while "br" is a prefix of every bridge name. The lookup must match the whole key and not
    // settle for a neighbour.
    std::vector<Case> const cases = {
        {gs, 514, val(GpioPinId(35)), typedWalk(sw->pinMap()), val(GpioPinId(36)), true},
        {gs, 515, val(Zel::Name("br3")), typedWalk(sw->bridgeMap()), val(Zel::Name("br")), true},
        {gs, 521, val(Zel::Name("ntb4")), typedWalk(sw->nonTransparentDeviceMap()),
         val(Zel::Name("ntb7")), false},
        {gs, 522, val(std::uint8_t{21}), typedWalk(sw->unusedPortMap()), val(std::uint8_t{22}),
         false},
        {gd, 262, val(9u), typedWalk(ntb->commandSequenceMap()), val(10u), false},
        {gdir, 258, val(Zel::Name("sw2")), typedWalk(dir->pcieSwitchMap()), val(Zel::Name("sw9")),
         false},
        {gbridges, 258, val(Zel::Name("b5")), typedWalk(bridges->standalonePciBridgeMap()),
         val(Zel::Name("b0")), true},
    };
    for (auto const& c : cases) {
        bool const withObjects = !c.ofBaseModelEntities || baseModelHasGenericObjects();
        Handle at = c.g->attributeIteratorKeyConst(c.id, c.present);
        ASSERT_TRUE(c.g->attributeIterator_nonNull(at)) << c.id;
        GenericConstPtr const key = c.g->attributeIterator_iterKey(at);
        EXPECT_TRUE(key->isConst());
        EXPECT_EQ(key->type(), c.present->type());
        EXPECT_EQ(show(key), show(c.present));
        // Walking on visits what follows the key in the collection's order.
        auto const from = std::find(c.all.keys.begin(), c.all.keys.end(), show(c.present));
        ASSERT_NE(from, c.all.keys.end());
        // Position of the key in the full walk, used to cut the objects at the same place as the
        // keys. If br3 came at index 2 of 6, the rest would be the four entries from index 2 on,
        // br3 itself included.
        auto const skipped = from - c.all.keys.begin();
        Walked const rest = walkFrom(*c.g, at, withObjects);
        EXPECT_EQ(rest.keys, Strings(from, c.all.keys.end())) << c.id;
        if (withObjects) {
            EXPECT_EQ(rest.objects, Strings(c.all.objects.begin() + skipped, c.all.objects.end()))
                << c.id;
        }

        // An absent key gives an iterator at the end, not an error, and it still has to be
        // deleted.
        Handle nowhere = c.g->attributeIteratorKeyConst(c.id, c.absent);
        EXPECT_FALSE(c.g->attributeIterator_nonNull(nowhere)) << c.id;
        EXPECT_EQ(c.g->attributeIterator_iterKey(nowhere), nullptr);
        c.g->attributeIterator_iterDel(nowhere);
    }
}

TEST_F(IteratorTest, KeyIteratorsNeedAKeyOfTheKeyType) {
    struct Case {
        GenericPtr g;
        Zel::AttributeId id;
        GenericConstPtr key;
        std::string expected;
    };
    // A null key is reported by the name of the key parameter, a key of the wrong type by the type
    // given. The last two rows swap U8 and GpioPinId: both are made from the number 5, yet neither
    // is accepted for the other.
    std::vector<Case> const cases = {
        {gs, 514, nullptr, "id"},
        {gs, 515, nullptr, "bridge_Name"},
        {gs, 521, nullptr, "name"},
        {gs, 522, nullptr, "zel_index"},
        {gd, 262, nullptr, "id"},
        {gdir, 258, nullptr, "name"},
        {gbridges, 258, nullptr, "standalonePciBridge_Name"},
        {gs, 514, val(std::uint8_t{5}), "U8"},
        {gs, 522, val(GpioPinId(5)), "Inventory::GpioPinId"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(outcome([&] {
                      c.g->attributeIteratorKeyConst(c.id, c.key);
                      return GenericPtr();
                  }),
                  "error: wrong or missing argument: " + c.expected);
    }
}

TEST_F(IteratorTest, RemovingTheCurrentElementThenAdvancingContinuesWithTheNext) {
    struct Case {
        GenericPtr g;
        Zel::AttributeId id;
        Strings order;
        std::function<std::uint32_t()> count;
    };
    // The expected orders are taken while the table is built, before the loop removes anything.
    // The second row takes ntb0 out of the switch, yet the third still walks its commands: the
    // fixture's ntb pointer keeps the device alive.
    std::vector<Case> const cases = {
        {gs, 522, typedWalk(sw->unusedPortMap()).keys, [&] { return sw->unusedPortCount(); }},
        {gs, 521, typedWalk(sw->nonTransparentDeviceMap()).keys,
         [&] { return sw->nonTransparentDeviceCount(); }},
        {gd, 262, typedWalk(ntb->commandSequenceMap()).keys,
         [&] { return ntb->commandSequenceCount(); }},
    };
    for (auto const& c : cases) {
        Strings visited;
        Handle it = c.g->attributeIteratorConst(c.id);
        while (c.g->attributeIterator_nonNull(it)) {
            GenericConstPtr const key = c.g->attributeIterator_iterKey(it);
            visited.push_back(show(key));
            c.g->attributeOp({c.id, GenericIf::kDel}, key, nullptr);
            // The iterator keeps the removed element.
            EXPECT_EQ(show(c.g->attributeIterator_iterKey(it)), visited.back());
            // Advancing from an element no longer in the map must reach the one that followed it;
            // if the walk ended early or started over, visited would differ from the order taken
            // beforehand.
            c.g->attributeIterator_iterInc(it);
        }
        c.g->attributeIterator_iterDel(it);
        EXPECT_EQ(visited, c.order) << c.id;
        EXPECT_EQ(c.count(), 0u) << c.id;
    }
}

// A walk in one call per step: removing the element a step gave, or the one
// the handle then stands on, leaves the rest of the walk as it was.
TEST_F(IteratorTest, StepsSurviveRemovingWhatTheyGaveAndWhereTheyStand) {
    Strings const order = typedWalk(sw->unusedPortMap()).keys;
    ASSERT_GE(order.size(), 4u);
    for (bool removeCurrent : {false, true}) {
        Zel::Ptr<PcieSwitch> s = dir->pcieSwitchIs("steps", SmbusDeviceId(0x60), 9);
        // Ports go in here in walk order, but in rising order in the fixture, so the comparison
        // with order also needs the walk not to depend on the order of insertion.
        for (auto const& k : order)
            s->unusedPortIs(Zel::strepToValue<std::uint8_t>(k), 1);
        GenericPtr const g = genericOf(s);
        Strings visited;
        Handle it = g->attributeIteratorConst(522);
        // With order a, b, c the first step gives a and leaves the handle on b. When removeCurrent
        // is set, both are removed, yet the second step must still give b and move to c, and
        // removing b a second time must not fail.
        while (GenericConstPtr const key = g->attributeIterator_iterKeyInc(it)) {
            visited.push_back(show(key));
            // The element this step gave; already gone when the step before
            // removed it as the current one.
            g->attributeOp({522, GenericIf::kDel}, key, nullptr);
            // After the last step the handle is at the end, where iterKey gives null, so there is
            // no current element to remove.
            if (removeCurrent && g->attributeIterator_nonNull(it))
                g->attributeOp({522, GenericIf::kDel}, g->attributeIterator_iterKey(it), nullptr);
        }
        g->attributeIterator_iterDel(it);
        // A removed element the handle stood on is still the next step's: the
        // handle keeps it until it moves on.
        EXPECT_EQ(visited, order) << removeCurrent;
        EXPECT_EQ(s->unusedPortCount(), 0u) << removeCurrent;
        dir->pcieSwitchDel("steps");
    }
}

TEST_F(IteratorTest, RemovingTheNextElementSkipsIt) {
    Strings const order = typedWalk(sw->unusedPortMap()).keys;
    Handle it = gs->attributeIteratorConst(522);
    // iterClone gives a bare iterator, so the owner and attribute have to be carried over by hand
    // to make a usable handle.
    Handle next{it.owner, it.attribute, gs->attributeIterator_iterClone(it)};
    gs->attributeIterator_iterInc(next);
    gs->attributeOp({522, GenericIf::kDel}, gs->attributeIterator_iterKey(next), nullptr);
    gs->attributeIterator_iterDel(next);
    // This iterator still stands on order[0] from before the removal of order[1]. It must look up
    // its successor now and land on order[2], not on one remembered earlier.
    gs->attributeIterator_iterInc(it);
    EXPECT_EQ(show(gs->attributeIterator_iterKey(it)), order[2]);
    gs->attributeIterator_iterDel(it);
}

TEST_F(IteratorTest, ClonesAdvanceIndependently) {
    Strings const order = typedWalk(dir->pcieSwitchMap()).keys;
    Handle original = gdir->attributeIteratorConst(258);
    gdir->attributeIterator_iterInc(original);
    // Both stand on order[1] here. The original then moves twice, to order[3], and the copy later
    // once, to order[2]; neither may see the other's steps, and the copy must outlive the
    // original.
    Handle copy{original.owner, original.attribute, gdir->attributeIterator_iterClone(original)};
    ASSERT_NE(copy.iterator, original.iterator);
    gdir->attributeIterator_iterInc(original);
    gdir->attributeIterator_iterInc(original);
    EXPECT_EQ(show(gdir->attributeIterator_iterKey(original)), order[3]);
    EXPECT_EQ(show(gdir->attributeIterator_iterKey(copy)), order[1]);
    EXPECT_EQ(show(gdir->attributeIterator_iterObj(copy)),
              dir->pcieSwitch(Zel::strepToValue<Zel::Name>(order[1]))->uriPath().str());
    gdir->attributeIterator_iterInc(copy);
    EXPECT_EQ(show(gdir->attributeIterator_iterKey(copy)), order[2]);
    EXPECT_EQ(show(gdir->attributeIterator_iterKey(original)), order[3]);
    gdir->attributeIterator_iterDel(original);
    EXPECT_EQ(show(gdir->attributeIterator_iterKey(copy)), order[2]);
    gdir->attributeIterator_iterDel(copy);

    // A copy of an iterator at the end is at the end.
    Handle end = gdir->attributeIteratorKeyConst(258, val(Zel::Name("none")));
    Handle endCopy{end.owner, end.attribute, gdir->attributeIterator_iterClone(end)};
    EXPECT_FALSE(gdir->attributeIterator_nonNull(endCopy));
    gdir->attributeIterator_iterDel(end);
    gdir->attributeIterator_iterDel(endCopy);
}

TEST_F(IteratorTest, ElementsCarryTheConstFlagAndKeysAreAlwaysConst) {
    for (bool isConst : {false, true}) {
        GenericPtr const g = genericOf(sw, isConst);
        for (Zel::AttributeId id : {521, 522}) {
            Handle it = g->attributeIteratorConst(id);
            EXPECT_EQ(g->attributeIterator_iterObj(it)->isConst(), isConst);
            // The cast picks the const overload. The result's flag still follows the generic
            // object's own flag, not the constness of the reference the call is made through.
            EXPECT_EQ(static_cast<GenericIf const&>(*g).attributeIterator_iterObj(it)->isConst(),
                      isConst);
            EXPECT_TRUE(g->attributeIterator_iterKey(it)->isConst());
            g->attributeIterator_iterDel(it);
        }
    }
}

TEST_F(IteratorTest, AttributesThatAreNoCollectionGoToTheBase) {
    struct Case {
        GenericPtr g;
        Zel::AttributeId id;
        std::string expected;
    };
    // The base answers as it would for a get, which is operation 0. Attributes it knows are named
    // in the error, such as window for 258 on a device, and unknown ones appear by number.
    std::vector<Case> const cases = {
        {gd, 263, "error: operation 0 not supported by attribute type"},
        {gd, 258, "error: operation 0 not supported by attribute window"},
        {gd, 999, "error: operation 0 not supported by attribute 999"},
        {gdir, 6, "error: operation 0 not supported by attribute isNondestructing"},
        {gbridges, 259, "error: operation 0 not supported by attribute 259"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(outcome([&] {
                      c.g->attributeIteratorConst(c.id);
                      return GenericPtr();
                  }),
                  c.expected);
        // The owner is right, but the attribute is no collection and the iterator is null, so the
        // calls must throw before they touch the iterator.
        Handle foreign{c.g.ptr(), c.id, nullptr};
        EXPECT_THROW(c.g->attributeIterator_nonNull(foreign), Zel::GenericIfException);
        EXPECT_THROW(c.g->attributeIterator_iterKeyInc(foreign), Zel::GenericIfException);
    }
}

TEST_F(IteratorTest, SwitchScalarsGoToTheBaseTypesGenericObject) {
    // GTEST_SKIP returns from the test body, so this has to come before the checks that need the
    // base model.
    REQUIRE_BASE_MODEL_GENERIC_OBJECTS();
    EXPECT_THROW(gs->attributeIteratorConst(516), Zel::GenericIfException);
    EXPECT_THROW(gs->attributeIteratorConst(258), Zel::GenericIfException);
}

}  // namespace

namespace {

// Both directories keep their collection under 258: a handle of one given to
// the other's generic object is the type error, never its iterator read as
// the other collection's.
TEST_F(IteratorTest, AHandleOfAnotherTypesGenericObjectIsTheTypeError) {
    bridges->standalonePciBridgeIs("b0", 1);
    auto it = gdir->attributeIteratorConst(PcieSwitchDir::kPcieSwitchAttr);
    ASSERT_TRUE(gdir->attributeIterator_nonNull(it));
    // The calls share one handle by reference, so one that moved or freed the iterator before
    // throwing would spoil the checks after the loop. The attribute number cannot tell the two
    // objects apart, as both use 258.
    for (auto const& op : std::vector<std::function<void()>>{
             [&] { gbridges->attributeIterator_nonNull(it); },
             [&] { static_cast<GenericIf const&>(*gbridges).attributeIterator_iterObj(it); },
             [&] { gbridges->attributeIterator_iterObj(it); },
             [&] { gbridges->attributeIterator_iterKey(it); },
             [&] { gbridges->attributeIterator_iterInc(it); },
             [&] { gbridges->attributeIterator_iterKeyInc(it); },
             [&] { gbridges->attributeIterator_iterClone(it); },
             [&] { gbridges->attributeIterator_iterDel(it); },
         }) {
        // Caught by hand because the exception's kind matters as well as its class, and
        // EXPECT_THROW checks the class alone.
        try {
            op();
            ADD_FAILURE() << "a foreign handle was accepted";
        } catch (Zel::GenericIfException const& e) {
            EXPECT_EQ(e.kind(), Zel::GenericIfException::Kind::type);
        }
    }
    EXPECT_TRUE(gdir->attributeIterator_nonNull(it)) << "the handle is untouched";
    // The object that made the iterator releases it; had the foreign iterDel done so already, this
    // would be a second delete.
    gdir->attributeIterator_iterDel(it);
}

}  // namespace
