// Entities made from the stream: children of instantiating records, under the
// identifier the sender gave them, found again or made again when they exist,
// removed by their removal records; identifiers a peer may not choose; and
// roots mounted from orphan records.
#include <gtest/gtest.h>

#include "mirror/Live.h"
#include "runtime/attrlog/Orphans.h"
#include "support/Recorder.h"

namespace {

using namespace mirror_test;
using Zel::StreamAdapter;

// Resolves a textual key to the entity the mirror holds, or null when the owner has no such child.
// The result is a raw pointer, so a test that removes the child afterwards must first hold it in a
// Ptr. The final return takes the directory of switches for granted, so a new kind of child
// collection needs its own branch above it.
Zel::Entity* childOf(Live& l, Collection const& c, std::string const& key) {
    Zel::Entity& owner = c.owner(l);
    // Pin keys are text here like the others, but the switch looks pins up by number: "20" is
    // parsed to 20 and narrowed to eight bits, so a pin key has to be numeric and at most 255.
    if (c.attr == attr::pin)
        return l.msw().pin(Inventory::GpioPinId(static_cast<std::uint8_t>(std::stoul(key)))).ptr();
    if (c.attr == attr::bridge)
        return l.msw().bridge(key).ptr();
    if (c.attr == attr::nonTransparentDevice)
        return l.msw().nonTransparentDevice(key).ptr();
    // Switches and standalone bridges arrive under the same attribute, attr::pcieSwitch, so only
    // the address of the owner tells the two collections apart.
    if (&owner == &l.mbridges())
        return l.mbridges().standalonePciBridge(key).ptr();
    return l.mdir().pcieSwitch(key).ptr();
}

// Filters out the collections whose elements are not entities, such as unused ports and commands:
// childOf has no pointer to give for those. The copies live in the returned vector, which a
// range-for over the call keeps alive for the whole loop.
std::vector<Collection> children() {
    std::vector<Collection> all;
    for (auto const& c : collections()) {
        if (c.children)
            all.push_back(c);
    }
    return all;
}

// The add record of a new key, made from the record of an existing one.
struct NewChild {
    // In the textual form childOf parses, so the test can look the child up after delivery.
    std::string key;
    // The constructor arguments in order, then the identifier.
    Payload payload;
};
// Builds a key the fixture does not hold yet, with arguments in the order the child's constructor
// record has them. For a pin that is name, number, count, active type, direction: "GPIO20", 20, 2,
// 1, 1 is an active low output with count 2.
NewChild newChild(Live& l, Collection const& c, EntityId id) {
    // Has to agree with the number written into the pin record below, u8(20); the other kinds
    // carry the key itself as their first string.
    std::string const key = c.attr == attr::pin ? "20" : "new";
    Payload p;
    if (c.attr == attr::pin)
        p.str("GPIO20").u8(20).u8(2).u32(1).u32(1);
    else if (c.attr == attr::nonTransparentDevice)
        p.str(key).u8(3).u8(4);
    else if (c.attr == attr::bridge)
        p.str(key);
    else if (&c.owner(l) == &l.mbridges())
        p.str(key).u32(11);
    else
        p.str(key).u8(0x60).u32(11);
    // The identifier goes last, after the arguments, which is also where the test of repeated adds
    // cuts it off.
    return {key, p.id(id)};
}

// Checks the binding in both directions: from the child to its identifier, and from the identifier
// back to the same child. Each collection gets a fresh Live, so identifier 700 and the new key are
// free each time.
TEST(Children, AnAddRecordMakesTheChildUnderTheSendersIdentifier) {
    for (auto const& c : children()) {
        SCOPED_TRACE(c.name);
        Live live;
        EntityId const id = EntityId::allocated(0, 700);
        auto const n = newChild(live, c, id);
        live.send(live.id(c.owner(live)), c.attr, n.payload, kOpInstantiate);
        auto const out = live.deliver();
        EXPECT_EQ(out.rejected, 0u) << out.lastError;
        Zel::Entity* child = childOf(live, c, n.key);
        ASSERT_TRUE(child);
        EXPECT_EQ(live.id(*child), id);
        EXPECT_EQ(live.r.mirror().entity(id).ptr(), child);
        EXPECT_TRUE(live.agent(*child)->hasUnifiedEntityId());
    }
}

// An add for a key that is there with equal arguments: the child the mirror
// has is the sender's when the record names it by its identifier on this
// connection, or when it has none here yet (a new connection: it is bound to
// the record's); then nothing is made and nobody told. A child bound here
// under another identifier is not the sender's: the sender removed it and
// made a new one (the removal and the new child arrive as this one record),
// and the mirror does the same.
TEST(Children, AnAddForAChildThatIsThereFindsItOrMakesItAgain) {
    // The three states the existing child can be in when the add arrives: named by its own
    // identifier, without one on this connection, or bound under a different one.
    enum class Id { same, newConnection, another };
    for (Id situation : {Id::same, Id::newConnection, Id::another}) {
        for (auto const& c : children()) {
            SCOPED_TRACE(testing::Message() << c.name << " situation " << int(situation));
            Live live;
            std::string const key = c.keys(live).front();
            // Held by Ptr so the old child outlives its removal. Otherwise the new child could be
            // allocated at the same address and the comparison of pointers below would prove
            // nothing.
            Ptr<Zel::Entity> const before(childOf(live, c, key));
            EntityId const oldId = live.id(*before);
            Payload p = c.resend(live, key);
            EntityId const id = situation == Id::same ? oldId : EntityId::allocated(0, 701);
            // The identifier is the last eight bytes of the record, so dropping them and appending
            // another keeps the constructor arguments equal and changes only the name the child is
            // sent under.
            if (situation != Id::same)
                p = Payload().bytes(p.first(p.size() - 8)).id(id);
            // Takes the child's agent off the connection, leaving the entity in the tree without
            // an identifier here. This comes after oldId is read, since the binding is gone
            // afterwards.
            if (situation == Id::newConnection)
                live.agent(*before)->doRemountSelf(nullptr);
            // The recorders write into this log, so it is declared before them and destroyed after
            // them.
            testing_support::Log log;
            // One recorder for each kind of owner, since the loop visits children of both
            // directories and of the switch; whichever owner changes, its notifications land in
            // the one log.
            Ptr<testing_support::DirRecorder> dirRec = new testing_support::DirRecorder("d", log);
            Ptr<testing_support::SwitchRecorder> swRec =
                new testing_support::SwitchRecorder("s", log);
            Ptr<testing_support::StandaloneDirRecorder> bRec =
                new testing_support::StandaloneDirRecorder("b", log);
            testing_support::attach(dirRec, Ptr<Inventory::PcieSwitchDir>(&live.mdir()));
            testing_support::attach(swRec, Ptr<Inventory::PcieSwitch>(&live.msw()));
            testing_support::attach(bRec, Ptr<Inventory::StandalonePciBridgeDir>(&live.mbridges()));
            // Taken after the remount and just before the record, so a difference later can only
            // come from the delivery.
            std::string const json = live.json();
            live.send(live.id(c.owner(live)), c.attr, p, kOpInstantiate);
            auto const out = live.deliver();
            EXPECT_EQ(out.rejected, 0u) << out.lastError;
            Zel::Entity* const now = childOf(live, c, key);
            ASSERT_TRUE(now);
            EXPECT_EQ(live.id(*now), id);
            EXPECT_EQ(live.r.mirror().entity(id).ptr(), now);
            if (situation == Id::another) {
                EXPECT_NE(now, before.ptr());
                EXPECT_EQ(log.entries.size(), 2u) << "the removal and the new child";
            } else {
                EXPECT_EQ(now, before.ptr());
                // The message is streamed only when the check fails, and then the log has at least
                // one entry, so front() is not reached on an empty log.
                EXPECT_TRUE(log.entries.empty()) << log.entries.front();
                EXPECT_EQ(live.json(), json);
            }
            // Once the child has a new identifier, the old one must not lead to it as well.
            if (situation != Id::same) {
                EXPECT_NE(live.r.mirror().entity(oldId).ptr(), now);
            }
            // Live is declared first and so destroyed last; detaching here leaves no recorder
            // attached to its entities while they are torn down.
            dirRec->notifierIs(nullptr);
            swRec->notifierIs(nullptr);
            bRec->notifierIs(nullptr);
        }
    }
}

// A key that is there with other constructor arguments: the old child is
// removed (its removal told) and a new one made with the record's arguments and
// identifier.
TEST(Children, AnAddWithOtherArgumentsMakesTheChildAgain) {
    // One row for each constructor argument that can differ. The owner is a function because each
    // row runs against its own Live, which does not exist yet when the table is built.
    struct Case {
        char const* what;
        std::function<Zel::Entity&(Live&)> owner;
        AttributeId attr;
        // Names a child the fixture already has, in the form childOf takes.
        std::string key;
        // Arguments only; the loop appends the identifier to a copy.
        Payload args;
        std::function<bool(Zel::Entity const&)> made;  // the new child has the arguments
    };
    // Wraps a check on a pin into one on any entity. A child of the wrong type gives a null cast
    // and so a failed expectation, not a crash; the two wrappers below do the same for devices and
    // switches.
    auto pin = [](auto f) {
        return [f](Zel::Entity const& e) {
            auto const* p = dynamic_cast<Inventory::GpioPin const*>(&e);
            return p && f(*p);
        };
    };
    auto ntd = [](auto f) {
        return [f](Zel::Entity const& e) {
            auto const* p = dynamic_cast<Inventory::NonTransparentDevice const*>(&e);
            return p && f(*p);
        };
    };
    auto swi = [](auto f) {
        return [f](Zel::Entity const& e) {
            auto const* p = dynamic_cast<Inventory::PcieSwitch const*>(&e);
            return p && f(*p);
        };
    };
    using AT = Inventory::GpioPin::ActiveType;
    using Dir = Inventory::GpioPin::Direction;
    // The return type is spelled out because a lambda would otherwise deduce a value, not a
    // reference to the entity inside Live.
    auto dir = [](Live& l) -> Zel::Entity& { return l.mdir(); };
    auto bridges = [](Live& l) -> Zel::Entity& { return l.mbridges(); };
    auto sw = [](Live& l) -> Zel::Entity& { return l.msw(); };
    // Each row changes one argument and repeats the others as the fixture has them. For sw1, which
    // is device 0x51 in slot 2, the first row sends 0x77 with slot 2 and the second 0x51 with slot
    // 9, so a remade child can be put down to that one argument.
    std::vector<Case> const cases = {
        {"deviceId", dir, attr::pcieSwitch, "sw1", Payload().str("sw1").u8(0x77).u32(2),
         swi([](auto const& c) { return c.deviceId() == Hardware::SmbusDeviceId(0x77); })},
        {"slotId", dir, attr::pcieSwitch, "sw1", Payload().str("sw1").u8(0x51).u32(9),
         swi([](auto const& c) { return c.slotId() == 9; })},
        {"standalone slotId", bridges, attr::pcieSwitch, "b1", Payload().str("b1").u32(9),
         [](Zel::Entity const& e) {
             auto const* b = dynamic_cast<Inventory::StandalonePciBridge const*>(&e);
             return b && b->slotId() == 9;
         }},
        {"window", sw, attr::nonTransparentDevice, "nt1", Payload().str("nt1").u8(5).u8(0),
         ntd([](auto const& c) { return c.window() == 5; })},
        {"bar", sw, attr::nonTransparentDevice, "nt1", Payload().str("nt1").u8(0).u8(6),
         ntd([](auto const& c) { return c.bar() == 6; })},
        // Pin 9 is ALERT#, count 1, active low (1), an input (0).
        {"pinName", sw, attr::pin, "9", Payload().str("OTHER").u8(9).u8(1).u32(1).u32(0),
         pin([](auto const& c) { return c.pinName() == "OTHER"; })},
        {"count", sw, attr::pin, "9", Payload().str("ALERT#").u8(9).u8(3).u32(1).u32(0),
         pin([](auto const& c) { return c.count() == 3; })},
        {"activeType", sw, attr::pin, "9", Payload().str("ALERT#").u8(9).u8(1).u32(0).u32(0),
         pin([](auto const& c) {
             // The direction is checked too, to show that the argument left alone came through as
             // sent.
             return c.activeType() == AT::activeHigh && c.direction() == Dir::input;
         })},
        {"direction", sw, attr::pin, "9", Payload().str("ALERT#").u8(9).u8(1).u32(1).u32(1),
         pin([](auto const& c) {
             return c.activeType() == AT::activeLow && c.direction() == Dir::output;
         })},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Live live;
        Collection const* col = nullptr;
        for (auto const& k : collections()) {
            // The attribute is not enough to pick the collection, as both directories use
            // attr::pcieSwitch; the owner's address settles it.
            if (k.attr == c.attr && &k.owner(live) == &c.owner(live))
                col = &k;
        }
        ASSERT_TRUE(col);
        // Keeps the old child alive past its removal, so its address stays taken and its parent
        // can still be read.
        Ptr<Zel::Entity> const old(childOf(live, *col, c.key));
        EntityId const id = EntityId::allocated(0, 702);
        testing_support::Log log;
        Ptr<testing_support::DirRecorder> dirRec = new testing_support::DirRecorder("d", log);
        Ptr<testing_support::SwitchRecorder> swRec = new testing_support::SwitchRecorder("s", log);
        Ptr<testing_support::StandaloneDirRecorder> bRec =
            new testing_support::StandaloneDirRecorder("b", log);
        testing_support::attach(dirRec, Ptr<Inventory::PcieSwitchDir>(&live.mdir()));
        testing_support::attach(swRec, Ptr<Inventory::PcieSwitch>(&live.msw()));
        testing_support::attach(bRec, Ptr<Inventory::StandalonePciBridgeDir>(&live.mbridges()));
        live.send(live.id(c.owner(live)), c.attr, Payload(c.args).id(id), kOpInstantiate);
        auto const out = live.deliver();
        EXPECT_EQ(out.rejected, 0u) << out.lastError;
        Zel::Entity* now = childOf(live, *col, c.key);
        ASSERT_TRUE(now);
        EXPECT_NE(now, old.ptr());
        // The replaced child is out of the tree even though the test still holds it.
        EXPECT_EQ(old->parent(), nullptr);
        EXPECT_EQ(live.id(*now), id);
        EXPECT_EQ(live.r.mirror().entity(id).ptr(), now);
        EXPECT_TRUE(c.made(*now));
        // Told twice: the removal and the new child.
        EXPECT_EQ(log.entries.size(), 2u);
        // Both notifications have to name the key that was replaced, so an unrelated pair of
        // entries does not pass.
        for (auto const& e : log.entries)
            EXPECT_NE(e.find(c.key), std::string::npos) << e;
        dirRec->notifierIs(nullptr);
        swRec->notifierIs(nullptr);
        bRec->notifierIs(nullptr);
    }
}

// Every collection of the tree holds two elements: with a limit of two, a
// new key is rejected and changes nothing, while a record of a key that is
// there still applies.
TEST(Children, ACollectionTakesNoKeyPastItsLimit) {
    PcieInventory::Replica::Options options;
    // Equal to what the fixture's collections already hold, so the next new key is the first one
    // over.
    options.settings.maxCollectionElements = 2;
    for (auto const& c : collections()) {
        SCOPED_TRACE(c.name);
        Live live(options);
        std::string const before = live.json();
        // Each kind of element needs a record of its own shape; what they share is a key the
        // collection does not have.
        Payload add;
        if (c.children)
            add = newChild(live, c, EntityId::allocated(0, 700)).payload;
        else if (c.attr == attr::unusedPort)
            add = Payload().u8(7).u8(1);
        else
            add = Payload().command(9, 1, 2, 3);
        // Collections without child entities are not filled by instantiating records, so the
        // collection supplies the opcode.
        live.send(live.id(c.owner(live)), c.attr, add, c.addOpcode());
        auto const out = live.deliver();
        EXPECT_EQ(out.rejected, 1u);
        // The count named is the size the collection would have reached: two held and one new make
        // 3, against a limit of 2.
        EXPECT_NE(out.lastError.find("a collection of 3 elements (the limit is 2)"),
                  std::string::npos)
            << out.lastError;
        EXPECT_EQ(live.json(), before);
        std::string const key = c.keys(live).front();
        // A key that is present does not grow the collection, so a full one still takes the
        // record.
        live.send(live.id(c.owner(live)), c.attr, c.resend(live, key), c.addOpcode());
        EXPECT_EQ(live.deliver().rejected, 0u);
        // This counter runs over the life of the mirror, while deliver() reports on one delivery:
        // 0 there and 1 here means only the first record was refused.
        EXPECT_EQ(live.r.mirror().recordsRejected(), 1u);
    }
}

// A removal is addressed to the owner under the negated attribute and carries just the key.
// Removing a key that is absent is accepted and not counted as rejected, so repeating a removal
// does no harm.
TEST(Children, ARemovalRecordRemovesTheChildAndAnAbsentKeyChangesNothing) {
    for (auto const& c : children()) {
        SCOPED_TRACE(c.name);
        Live live;
        std::string const key = c.keys(live).front();
        // Read before the removal, because afterwards there is no child to ask.
        EntityId const id = live.id(*childOf(live, c, key));
        live.send(live.id(c.owner(live)), -c.attr, c.removal(key));
        auto out = live.deliver();
        EXPECT_EQ(out.rejected, 0u) << out.lastError;
        EXPECT_FALSE(childOf(live, c, key));
        EXPECT_FALSE(live.r.mirror().entity(id)) << "its agent left with it";

        std::string const json = live.json();
        // The absent key for pins still has to be a number, hence "77" where the others use a
        // word.
        live.send(live.id(c.owner(live)), -c.attr, c.removal(c.attr == attr::pin ? "77" : "none"));
        out = live.deliver();
        EXPECT_EQ(out.rejected, 0u) << out.lastError;
        EXPECT_EQ(live.json(), json);
    }
}

// A peer chooses the identifiers of the children it sends (as differences
// from the parent's); it may not choose one that is reserved, malformed, out
// of range or bound to another entity.
TEST(Children, AnIdentifierAChildMayNotTakeRejectsTheRecord) {
    struct Case {
        char const* what;
        // A plain signed number instead of an EntityId, so that a row can ask for a value such as
        // -3.
        std::function<std::int64_t(Live&)> id;
    };
    std::vector<Case> const cases = {
        {"none", [](Live&) { return 0; }},
        {"the connection", [](Live&) { return 1; }},
        {"the connection's second side", [](Live&) { return 3; }},
        {"the bound bit clear", [](Live&) { return 0x700; }},
        {"below none", [](Live&) { return -3; }},
        {"another switch's", [](Live& l) { return l.id(l.msw("sw1")).value(); }},
        {"its directory's", [](Live& l) { return l.id(l.mdir()).value(); }},
        {"a device's", [](Live& l) { return l.id(l.mnt()).value(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Live live;
        std::string const before = live.json();
        // Counted as well as the tree, because an agent left behind by a refused child would not
        // show in the JSON.
        std::size_t const agents = live.r.mirror().reactorCount();
        EntityId const dir = live.id(live.mdir());
        // The wire carries the child's identifier relative to its parent's. With a directory at
        // 100, asking for 0 gives a delta of -100, which zigzag turns into 199. The subtraction is
        // done signed because most of these targets lie below the directory.
        std::int64_t const delta = c.id(live) - static_cast<std::int64_t>(dir.value());
        // The identifier is already written out as a difference here, so the record goes through
        // sendAsIs and not through send as in the other tests. Key and arguments are well formed,
        // which leaves the identifier as the reason for the refusal.
        live.sendAsIs(dir, attr::pcieSwitch,
                      Payload()
                          .str("sw9")
                          .u8(0x60)
                          .u32(3)
                          .varint(Zel::NboAttrLog::zigzagOf(delta))
                          .u8(0)
                          .bytes(),
                      kOpInstantiate);
        EXPECT_EQ(live.deliver().rejected, 1u);
        EXPECT_EQ(live.json(), before);
        EXPECT_EQ(live.r.mirror().reactorCount(), agents);
    }
}

// A child made again under the identifier of the one it replaces, while the
// application still holds the old one: the old child leaves the connection
// with its tree, and the new one takes the identifier.
TEST(Children, AChildMadeAgainTakesTheIdentifierOfTheOneItReplaces) {
    Live live;
    // Stands for the application's reference: the old switch survives its replacement and could
    // still hold on to the identifier.
    Ptr<Inventory::PcieSwitch> const held(&live.msw("sw1"));
    EntityId const id = live.id(*held);
    // Slot 2 is what sw1 has and device 0x77 is not, so the arguments differ and the switch is
    // made again, this time under the same identifier.
    live.send(live.id(live.mdir()), attr::pcieSwitch, Payload().str("sw1").u8(0x77).u32(2).id(id),
              kOpInstantiate);
    auto const out = live.deliver();
    EXPECT_EQ(out.rejected, 0u) << out.lastError;
    Inventory::PcieSwitch& made = live.msw("sw1");
    EXPECT_NE(&made, held.ptr());
    EXPECT_EQ(made.deviceId(), Hardware::SmbusDeviceId(0x77));
    EXPECT_EQ(live.r.mirror().entity(id).ptr(), &made);
    EXPECT_EQ(live.id(made), id);
    auto const old = live.agent(*held);
    // The old switch may have lost its agent or kept one without an identifier; either way it no
    // longer takes part in the connection.
    EXPECT_TRUE(!old || !old->hasUnifiedEntityId());
    // What the publisher sends for the identifier reaches the new switch.
    live.send(id, attr::managed, Payload().boolean(true), kOpAttribute, true);
    EXPECT_EQ(live.deliver().rejected, 0u);
    EXPECT_TRUE(made.managed());
    // The held switch staying unmanaged shows that the record, addressed by identifier alone, went
    // to the new one only.
    EXPECT_FALSE(held->managed());
}

// ---- Roots from orphan records

Payload orphan(std::vector<std::string_view> const& types, Payload const& args, EntityId id) {
    // Lays out an orphan record: section 1 lists type names in the order the reader is to try
    // them, section 3 holds the constructor arguments and section 4 the identifier.
    Payload p;
    p.section(1);
    for (auto t : types)
        p.typeName(t);
    p.section(3).bytes(args.bytes()).section(4).id(id);
    return p;
}

// An orphan has no parent in the stream, so its record is addressed to the connection itself and
// its identifier stands in a section of its own.
TEST(Orphans, AnOrphanRecordMountsARootOfTheFirstTypeKnown) {
    struct Case {
        char const* what;
        std::vector<std::string_view> types;
        Payload args;
        std::string expect;
    };
    // In the last row the first name is unknown here and is passed over, so the root becomes a
    // PcieSwitchDir, the second name. The first row matches type and name together, including the
    // line break and indentation of the JSON.
    std::vector<Case> const cases = {
        {"a directory from its name alone",
         {"Inventory::PcieSwitchDir"},
         Payload().str("more"),
         "\"type\": \"Inventory::PcieSwitchDir\",\n    \"name\": \"more\""},
        {"a bridge directory",
         {"Inventory::StandalonePciBridgeDir"},
         Payload().str("more"),
         "\"type\": \"Inventory::StandalonePciBridgeDir\""},
        {"a type a newer peer knows first",
         {"Vendor::FancyDir", "Inventory::PcieSwitchDir"},
         Payload().str("more"),
         "\"name\": \"more\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Live live;
        EntityId const id = EntityId::allocated(0, 800);
        live.send(EntityId::connection(), Zel::NboAttrLog::kAttrOrphan,
                  orphan(c.types, c.args, id));
        auto const out = live.deliver();
        EXPECT_EQ(out.rejected, 0u) << out.lastError;
        // The fixture starts with two roots, so the mounted one is the third, at index 2. ASSERT
        // ends the test before that index is used on a shorter list.
        ASSERT_EQ(live.r.mirrorRoots().size(), 3u);
        auto const& root = live.r.mirrorRoots()[2];
        EXPECT_EQ(live.id(*root), id);
        EXPECT_NE(live.json().find(c.expect), std::string::npos) << live.json();
        // The root takes records like any entity.
        live.send(id, attr::nondestructing, Payload().boolean(true), kOpAttribute, true);
        EXPECT_EQ(live.deliver().rejected, 0u);
    }
}

TEST(Orphans, AnOrphanRecordTheReaderRefusesMountsNothing) {
    // The rows capture this by reference, so it has to be declared before them and outlive the
    // loop.
    EntityId const id = EntityId::allocated(0, 800);
    struct Case {
        char const* what;
        // Takes the Live because some rows need the identifier of an entity that is already bound
        // in it.
        std::function<Payload(Live&)> payload;
    };
    std::vector<Case> const cases = {
        {"no type this process knows",
         [&](Live&) { return orphan({"Vendor::FancyDir"}, Payload().str("x"), id); }},
        {"a type that is no entity",
         [&](Live&) {
             return orphan({"Inventory::NonTransparentCommand"}, Payload().str("x"), id);
         }},
        {"arguments cut short",
         [&](Live&) { return orphan({"Inventory::PcieSwitchDir"}, Payload(), id); }},
        // The mirror mounts only what a file can hold as a root: its copy is
        // always one that loads.
        {"a switch, its bases after it",
         [&](Live&) {
             // Neither the switch nor one of the bases listed after it may serve as a root, so
             // falling back along the list must not mount anything either.
             return orphan(
                 {"Inventory::PcieSwitch", "Inventory::Smbus::Device", "Inventory::ComponentBase"},
                 Payload().str("lone").u8(0x42).u32(4), id);
         }},
        {"a device",
         [&](Live&) {
             return orphan({"Inventory::NonTransparentDevice"}, Payload().str("nt").u8(1).u8(2),
                           id);
         }},
        {"no identifier",
         [&](Live&) {
             // Sections 1 and 3 are as they should be; only section 4 is left out.
             return Payload().section(1).typeName("Inventory::PcieSwitchDir").section(3).str("x");
         }},
        {"a reserved identifier",
         [&](Live&) {
             return orphan({"Inventory::PcieSwitchDir"}, Payload().str("x"),
                           EntityId::connection());
         }},
        {"another root's identifier",
         [&](Live& l) {
             return orphan({"Inventory::PcieSwitchDir"}, Payload().str("x"), l.id(l.mbridges()));
         }},
        {"a child's identifier",
         [&](Live& l) {
             // Identifiers are unique over the whole connection, so one held deep in the tree is
             // as unavailable to a root as another root's.
             return orphan({"Inventory::PcieSwitchDir"}, Payload().str("x"), l.id(l.msw()));
         }},
        {"the sections out of order",
         [&](Live&) {
             // The same content as a good record with the arguments ahead of the types.
             return Payload().section(3).str("x").section(1).typeName("Inventory::PcieSwitchDir");
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Live live;
        std::string const before = live.json();
        std::size_t const agents = live.r.mirror().reactorCount();
        live.send(EntityId::connection(), Zel::NboAttrLog::kAttrOrphan, c.payload(live));
        auto const out = live.deliver();
        EXPECT_EQ(out.rejected, 1u);
        // These two rows name known entity types with full arguments, so the message is checked to
        // show they were refused for being roots. The second comparison goes through std::string
        // because two char pointers would compare addresses.
        if (std::string_view(c.what).starts_with("a switch") || c.what == std::string("a device")) {
            EXPECT_NE(out.lastError.find("which this side does not take as a root"),
                      std::string::npos)
                << out.lastError;
        }
        EXPECT_EQ(live.r.mirrorRoots().size(), 2u);
        EXPECT_EQ(live.json(), before);
        // No agent may remain from a root that was begun and then refused.
        EXPECT_EQ(live.r.mirror().reactorCount(), agents);
    }
}

// A root announced again (the publisher after a reconnect) is the root the
// mirror has, under the new identifier; nothing below it is swept by being
// mounted, and an end marker that closes no transaction removes nothing.
TEST(Orphans, ARootAnnouncedAgainKeepsWhatItHolds) {
    // The name "switches" is that of a root the mirror already has, so the record finds it instead
    // of adding a third. The root is only bound again, under 801.
    Live live;
    std::string const before = live.json();
    EntityId const id = EntityId::allocated(0, 801);
    live.send(EntityId::connection(), Zel::NboAttrLog::kAttrOrphan,
              orphan({"Inventory::PcieSwitchDir"}, Payload().str("switches"), id));
    EXPECT_EQ(live.deliver().rejected, 0u);
    ASSERT_EQ(live.r.mirrorRoots().size(), 2u);
    EXPECT_EQ(live.id(live.mdir()), id);
    // No transaction was begun for either collection, so the end markers have nothing to sweep
    // against. One is sent for the root and one for a switch below it, to cover both levels.
    live.marker(id, attr::pcieSwitch, StreamAdapter::attrTransactionEnd);
    live.marker(live.id(live.msw()), attr::pin, StreamAdapter::attrTransactionEnd);
    EXPECT_EQ(live.deliver().rejected, 0u);
    // Equal although the root's identifier changed, as the JSON does not carry identifiers.
    EXPECT_EQ(live.json(), before);
}

TEST(Orphans, AFreshRootIsNotSwept) {
    // All three records go in one delivery and depend on their order: the root must be mounted
    // before the switch addressed to identifier 802 can find it, and the end marker comes after
    // the switch it might wrongly sweep.
    Live live;
    EntityId const id = EntityId::allocated(0, 802);
    live.send(EntityId::connection(), Zel::NboAttrLog::kAttrOrphan,
              orphan({"Inventory::PcieSwitchDir"}, Payload().str("more"), id));
    live.send(id, attr::pcieSwitch, Payload().str("a").u8(1).u32(1).id(EntityId::allocated(0, 803)),
              kOpInstantiate);
    live.marker(id, attr::pcieSwitch, StreamAdapter::attrTransactionEnd);
    EXPECT_EQ(live.deliver().rejected, 0u);
    ASSERT_EQ(live.r.mirrorRoots().size(), 3u);
    // The cast is to a reference, so a root of another type throws and fails the test here.
    auto const& more = dynamic_cast<Inventory::PcieSwitchDir&>(*live.r.mirrorRoots()[2]);
    // The switch "a" was added outside a transaction and has to survive the marker.
    EXPECT_EQ(more.pcieSwitchCount(), 1u);
}

}  // namespace
