// Random changes to a replicated inventory, at random output capacities (0
// included, changed at any time) with random flushes and reconnects: once the
// output has room and the flushes are done, the log applied to the plain model
// of PlainModel.h equals the source, no end marker came without a begin, and
// no agent has anything left to send.
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "PlainModel.h"
#include "Support.h"

namespace {

using namespace replication_test;
using Inventory::NonTransparentCommand;
using Inventory::NonTransparentDevice;
using Inventory::PciBridge;
using Inventory::PcieSwitch;
using Inventory::StandalonePciBridge;
using Dump = std::map<std::string, std::string>;

// Dumps are compared as text, so numbers have one form: plain decimal, with a bool as 0 or 1 and a
// std::uint8_t as digits, not as a character.
std::string num(std::uint64_t v) {
    return std::to_string(v);
}
// The cast to a signed 32-bit integer picks the number behind the enumerator, so an enum is
// compared by value and never by name.
template <class E>
std::string enumText(E v) {
    return std::to_string(static_cast<std::int32_t>(v));
}

// ---- the source, dumped in the plain model's form

struct SourceDump {
    // The output whose agents are asked for entity ids; an entity can have a different id on
    // another output, so this must be the current one.
    Ptr<Zel::NboAttrLog::Out> out;
    // Keys have the form "path|attribute", such as "dir/258:s1|516" for one attribute of switch
    // s1. An element that is gone has no key, which is how a missed removal shows.
    Dump d;

    void add(std::string const& path, std::string const& attr, std::string const& v) {
        d[path + "|" + attr] = v;
    }
    // Writes the four entries common to the entities dumped here. An entity without an agent on
    // this output still gets its "eid" key, with the text "no agent", so that the comparison
    // reports it instead of passing over it.
    void entity(std::string const& path, Zel::Entity const& e, std::string const& type,
                std::string const& args) {
        Ptr<Sa> sa = e.zelNboAttrLogSa(Ptr<Zel::NboAttrLog::Out const>(out));
        add(path, "eid", sa ? num(sa->entityId().value()) : "no agent");
        add(path, "type", type);
        add(path, "args", args);
        add(path, "6", num(e.isNondestructing()));
    }
    // References are compared by the target's name, not by its id, so a mismatch can be read
    // directly: "-> pdev" against "null".
    static std::string ref(Zel::Entity const* target) {
        return target ? "-> " + target->name().str() : "null";
    }
    // Attribute ids belong to a class, not to the whole program: 260 is the function number here,
    // and the reference to a PciComponent in device().
    void pci(std::string const& path, Inventory::PciComponent const& c) {
        add(path, "258", num(c.bus()));
        add(path, "259", num(c.device()));
        add(path, "260", num(c.function()));
    }
    // Serves both kinds of bridge. The caller passes the type and the creation arguments because a
    // standalone bridge has a slot id among its arguments and a plain one has just its name.
    void bridge(std::string const& path, PciBridge const& b, std::string const& type,
                std::string const& args) {
        entity(path, b, type, args);
        pci(path, b);
        add(path, "386", num(b.secondaryBus()));
    }
    void device(std::string const& path, NonTransparentDevice const& n) {
        entity(path, n, "Inventory::NonTransparentDevice",
               n.name().str() + "," + num(n.window()) + "," + num(n.bar()));
        add(path, "260", ref(n.pciComponent().ptr()));
        add(path, "261", ref(n.pciDevice().ptr()));
        add(path, "263", enumText(n.type()));
        // Each command has a key of its own, so a single lost or stale command is named in the
        // failure. Command (2, 10, 11, 12) becomes "262:2" with the value "2,10,11,12"; the id is
        // repeated since it is part of the value.
        for (auto it = n.commandSequenceIteratorConst(); it; it.advance()) {
            NonTransparentCommand const& c = it->value();
            add(path, "262:" + num(c.id()),
                num(c.id()) + "," + num(c.address()) + "," + num(c.regValue()) + "," +
                    num(c.delay()));
        }
    }
    void pcieSwitch(std::string const& path, PcieSwitch const& s) {
        entity(path, s, "Inventory::PcieSwitch",
               s.name().str() + "," + num(s.deviceId().value()) + "," + num(s.slotId()));
// Turns each string entry of the attribute list below into one add(): #id gives the key as the
// list writes it, and name() calls the getter. The attributes after the list are written out by
// hand.
#define ZEL_ATTR_STRING(name, Name, id) add(path, #id, s.name().str());
#include "runtime/AttrListBegin.h"
        INVENTORY_COMPONENT_BASE_ATTRS
#include "runtime/AttrListEnd.h"
        add(path, "267", enumText(s.requirement()));
        add(path, "268", num(s.uNum()));
        add(path, "387", ref(s.upstreamBus().ptr()));
        add(path, "388", enumText(s.addrSize()));
        add(path, "389", num(s.writeNoStopReadCurrent()));
        add(path, "390", enumText(s.writeDelay()));
        add(path, "391", enumText(s.readDelay()));
        add(path, "392", num(s.bug30005ExtraDelays()));
        add(path, "393", enumText(s.busTimeout()));
        add(path, "516", num(s.managed()));
        add(path, "517", num(s.biosConfig()));
        add(path, "518", s.upstreamBridge().str());
        add(path, "520", s.slotKind().str());
        // A child's path is the parent's path, the collection's attribute id and the child's key,
        // so pin 3 of switch s1 is "dir/258:s1/514:3". Bridges and devices below follow the same
        // form with their names as keys.
        for (auto it = s.pinIteratorConst(); it; it.advance()) {
            GpioPin const& p = *it;
            entity(path + "/514:" + num(p.id().value()), p, "Inventory::GpioPin",
                   p.pinName().str() + "," + num(p.id().value()) + "," + num(p.count()) + "," +
                       enumText(p.activeType()) + "," + enumText(p.direction()));
        }
        for (auto it = s.bridgeIteratorConst(); it; it.advance()) {
            if (Ptr<PciBridge> b = it->bridge())
                bridge(path + "/515:" + b->name().str(), *b, "Inventory::PciBridge",
                       b->name().str());
        }
        for (auto it = s.nonTransparentDeviceIteratorConst(); it; it.advance())
            device(path + "/521:" + it->name().str(), *it);
        for (auto it = s.unusedPortIteratorConst(); it; it.advance())
            add(path, "522:" + num(it.key()), num(it->value()));
    }
};

// ---- the world: a source tree on a publisher, and the model of what it sent

std::vector<std::string> const kStrings = {
    "", "x8", "x16", std::string(70, 'q'), std::string(700, 'r'), std::string(3000, 's')};
// The low capacities are smaller than the 700 and 3000 character strings above, so such a string
// cannot fit in one go; 0 stops output altogether until the capacity changes again.
std::vector<std::uint64_t> const kCapacities = {
    0, 1, 16, 40, 100, 255, 256, 300, 1000, 5000, 40000, Zel::Connection::Out::kUnbounded};

// Members are destroyed in reverse order, so the pointers to the tree are released before the
// publisher its agents write to. Keep pub declared ahead of the roots.
struct World {
    // The single source of chance in a run, used for the reconnect steps too, so a seed repeats
    // the same sequence. Adding, dropping or reordering a draw changes what every seed does, and
    // another standard library may map the same seed to other values.
    std::mt19937 rng;
    std::uint32_t flags;
    std::unique_ptr<Publisher> pub = std::make_unique<Publisher>();
    // Lives through reconnects, unlike pub: it is told of a new connection and goes on from there.
    PlainModel model;
    Ptr<Inventory::PciComponent> pcomp = new Inventory::PciComponent("pcomp");
    Ptr<Inventory::PciDevice> pdev = new Inventory::PciDevice("pdev");
    Ptr<Inventory::Smbus::Bus> bus = new Inventory::Smbus::Bus("bus");
    Ptr<Inventory::PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("dir");
    Ptr<Inventory::StandalonePciBridgeDir> sdir = Inventory::standalonePciBridgeDirFactory("sdir");

    // The roots are announced before the first random capacity is set, so a run starts with them
    // written even if that capacity is 0.
    World(unsigned seed, std::uint32_t f) : rng(seed), flags(f) {
        announceAll();
        pub->capacityIs(pick(kCapacities));
    }
    // This reaches just what is still in the tree; entities removed during the run were let go
    // before their removal.
    ~World() {
        // Nondestructing entities are never freed: let them go.
        for (Zel::Entity* e : everything())
            e->isNondestructingIs(false);
    }

    // Whatever else the tree holds hangs below dir or sdir. The possible targets of references,
    // pcomp, pdev and bus, come before dir, whose switches and devices refer to them.
    std::vector<Zel::Entity*> roots() const {
        return {pcomp.ptr(), pdev.ptr(), bus.ptr(), dir.ptr(), sdir.ptr()};
    }
    // Capacity is lifted while the roots are announced, so that a small or zero capacity cannot
    // hold them back, and put back afterwards. Both callers then pick a new one.
    void announceAll() {
        std::uint64_t const capacity = pub->pair.ab->capacity();
        pub->capacityIs(Zel::Connection::Out::kUnbounded);
        for (Zel::Entity* root : roots()) {
            // A root that already has an agent on this output, as after a remount, keeps it; a
            // second one is not made. Agents below the roots are not created here.
            Ptr<Sa> sa = root->zelNboAttrLogSa(Ptr<Zel::NboAttrLog::Out const>(pub->out()));
            if (!sa)
                sa = root->zelNboAttrLogSaIs(flags, 0, pub->out(), nullptr);
            sa->doSerializeOrphan();
        }
        pub->capacityIs(capacity);
    }

    // The list must not be empty, since v.size() - 1 would wrap round. The result refers into v
    // and must be used or copied while v lives.
    template <class T>
    T const& pick(std::vector<T> const& v) {
        return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
    }
    // Gives 0 to n - 1, both included, so n must be at least 1.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    bool coin() { return below(2) == 0; }

    // ---- the log

    // The reader takes what has arrived; the room it makes runs the flushes.
    void take() {
        // The records have to be applied before clear() discards them.
        model.apply(pub->records());
        pub->clear();
    }
    // Room without bound, and flushes until nothing is left: false when they
    // do not come to an end.
    bool settle() {
        pub->capacityIs(Zel::Connection::Out::kUnbounded);
        // The bound turns an endless exchange of flushes and output into a failed test instead of
        // a hang.
        for (int i = 0; i < 200; ++i) {
            pub->demuxer->flowOutsRun();
            take();
            // Both conditions are needed. The output can be empty while flushes still wait, and
            // the room made by take() can let a flush write again after the queue looked finished.
            if (pub->used() == 0 && pub->demuxer->flowOutsScheduled() == 0)
                return true;
        }
        return false;
    }
    // A new connection: what arrived on the old one is read, the roots move to
    // the new output and are announced there again.
    void reconnect() {
        model.apply(pub->records());
        // The old publisher stays in pub until the roots have moved, because their agents are
        // looked up by its output. Replacing pub earlier would make that lookup use the wrong
        // output.
        auto next = std::make_unique<Publisher>();
        // Comes after the last records of the old connection and before the first of the new one,
        // so the model can tell the two apart.
        model.reconnect();
        // The lookup result is used without a null check: announceAll() has given every root an
        // agent on the current output by the time this runs.
        for (Zel::Entity* root : roots())
            root->zelNboAttrLogSa(Ptr<Zel::NboAttrLog::Out const>(pub->out()))
                ->doRemountSelf(next->out());
        pub = std::move(next);
        // Needs pub to be the new publisher already, since announceAll() writes to whatever pub
        // holds.
        announceAll();
        pub->capacityIs(pick(kCapacities));
    }

    // Everything of one entity again, its collections inside transactions,
    // from a flow-out started at its first attribute (what waited in the old
    // one goes with it).
    void resend() {
        // Roots and leaves are equally likely per entity, so a resend can start at a single pin as
        // well as at a whole directory.
        std::vector<Zel::Entity*> const all = everything();
        Zel::Entity* e = pick(all);
        if (Ptr<Sa> sa = e->zelNboAttrLogSa(Ptr<Zel::NboAttrLog::Out const>(pub->out())))
            sa->doThis();
    }

    // Builds the expected dump by walking the live tree. Paths, attribute ids and type names must
    // match those the model derives from the records, character by character. Call it after
    // settle(), as before that the model may rightly lag behind.
    Dump source() const {
        SourceDump s{pub->out(), {}};
        s.entity("pcomp", *pcomp, "Inventory::PciComponent", "pcomp");
        s.pci("pcomp", *pcomp);
        s.entity("pdev", *pdev, "Inventory::PciDevice", "pdev");
        s.pci("pdev", *pdev);
        // On a PciDevice 386 is the vendor id; on a bridge the same number is the secondary bus.
        s.add("pdev", "386", num(pdev->vendorId()));
        s.entity("bus", *bus, "Inventory::Smbus::Bus", "bus");
        s.d.erase("bus|6");  // a bus sends nothing of its own
        s.entity("dir", *dir, "Inventory::PcieSwitchDir", "dir");
        for (auto it = dir->pcieSwitchIteratorConst(); it; it.advance())
            s.pcieSwitch("dir/258:" + it->name().str(), *it);
        s.entity("sdir", *sdir, "Inventory::StandalonePciBridgeDir", "sdir");
        for (auto it = sdir->standalonePciBridgeIteratorConst(); it; it.advance()) {
            if (Ptr<StandalonePciBridge> b = it->standalonePciBridge())
                s.bridge("sdir/258:" + b->name().str(), *b, "Inventory::StandalonePciBridge",
                         b->name().str() + "," + num(b->slotId()));
        }
        return s.d;
    }

    // ---- the source's entities

    std::vector<Zel::Entity*> everything() const {
        // The pointers own nothing and are valid until the next removal, so callers use the list
        // at once and do not keep it. The const_casts are there because the tree is walked with
        // const iterators.
        std::vector<Zel::Entity*> all = roots();
        for (auto it = dir->pcieSwitchIteratorConst(); it; it.advance())
            subtree(const_cast<PcieSwitch&>(*it), all);
        for (auto it = sdir->standalonePciBridgeIteratorConst(); it; it.advance())
            if (Ptr<StandalonePciBridge> b = it->standalonePciBridge())
                all.push_back(b.ptr());
        return all;
    }
    // The switch comes first, then its pins, bridges and devices. Unused ports and commands are
    // left out because they are values, not entities, and have no isNondestructing flag.
    static void subtree(PcieSwitch& s, std::vector<Zel::Entity*>& all) {
        all.push_back(&s);
        for (auto it = s.pinIteratorConst(); it; it.advance())
            all.push_back(const_cast<GpioPin*>(&*it));
        for (auto it = s.bridgeIteratorConst(); it; it.advance())
            if (Ptr<PciBridge> b = it->bridge())
                all.push_back(b.ptr());
        for (auto it = s.nonTransparentDeviceIteratorConst(); it; it.advance())
            all.push_back(const_cast<NonTransparentDevice*>(&*it));
    }
    // Before an entity leaves its collection: a nondestructing entity would
    // never be freed.
    static void letGo(Zel::Entity* e) {
        // Null is accepted so that a lookup of a name that may be absent can be passed straight
        // in.
        if (e)
            e->isNondestructingIs(false);
    }
    // Removing a switch takes its children along, so each of them has to be let go as well, not
    // just the switch.
    static void letGoSwitch(PcieSwitch* s) {
        if (!s)
            return;
        std::vector<Zel::Entity*> all;
        subtree(*s, all);
        for (Zel::Entity* e : all)
            letGo(e);
    }

    // Null when there is no switch, as at the start of a run; change() then does nothing in that
    // step. The Ptr is returned by value, so it outlives the local list.
    Ptr<PcieSwitch> anySwitch() {
        std::vector<Ptr<PcieSwitch>> v;
        for (auto it = dir->pcieSwitchIteratorConst(); it; it.advance())
            v.emplace_back(const_cast<PcieSwitch*>(&*it));
        return v.empty() ? nullptr : pick(v);
    }
    Ptr<NonTransparentDevice> anyDevice(PcieSwitch& s) {
        std::vector<Ptr<NonTransparentDevice>> v;
        for (auto it = s.nonTransparentDeviceIteratorConst(); it; it.advance())
            v.emplace_back(const_cast<NonTransparentDevice*>(&*it));
        return v.empty() ? nullptr : pick(v);
    }
    Ptr<PciBridge> anyBridge(PcieSwitch& s) {
        std::vector<Ptr<PciBridge>> v;
        for (auto it = s.bridgeIteratorConst(); it; it.advance())
            if (Ptr<PciBridge> b = it->bridge())
                v.push_back(b);
        return v.empty() ? nullptr : pick(v);
    }
    Ptr<StandalonePciBridge> anyStandalone() {
        std::vector<Ptr<StandalonePciBridge>> v;
        for (auto it = sdir->standalonePciBridgeIteratorConst(); it; it.advance())
            if (Ptr<StandalonePciBridge> b = it->standalonePciBridge())
                v.push_back(b);
        return v.empty() ? nullptr : pick(v);
    }

    // Values run from 0 to 3, so setting the value already present happens often and is tested
    // too. The draw of v comes first even when the flag is changed and v goes unused.
    void pciChange(Inventory::PciComponent& c) {
        std::uint8_t const v = static_cast<std::uint8_t>(below(4));
        switch (below(4)) {
            case 0: c.busIs(v); break;
            case 1: c.deviceIs(v); break;
            case 2: c.functionIs(v); break;
            default: c.isNondestructingIs(coin());
        }
    }

    void switchChange(PcieSwitch& s) {
        // The draws 0 to 20 have cases and 21 falls to the default, so a new case needs a larger
        // bound here to be reached. Cases 15 to 19 change collections, and the last two change
        // children.
        switch (below(22)) {
            case 0: s.managedIs(coin()); break;
            case 1: s.biosConfigIs(coin()); break;
            case 2: s.upstreamBridgeIs(pick(kStrings)); break;
            case 3: s.slotKindIs(pick(kStrings)); break;
            case 4: s.descriptionIs(pick(kStrings)); break;
            case 5: s.serialNumIs(pick(kStrings)); break;
            case 6: s.requirementIs(static_cast<Inventory::Requirement>(below(3))); break;
            // Gives 0, 300 or 600; the last two do not fit in one byte, so a value cut to its low
            // byte would be noticed.
            case 7: s.uNumIs(static_cast<std::uint16_t>(below(3) * 300)); break;
            case 8: s.upstreamBusIs(coin() ? bus : nullptr); break;
            case 9: s.addrSizeIs(static_cast<Hardware::SmbusAddrSize>(below(3))); break;
            case 10: s.writeNoStopReadCurrentIs(coin()); break;
            case 11: s.writeDelayIs(static_cast<Hardware::SmbusDelay>(below(5))); break;
            case 12: s.bug30005ExtraDelaysIs(coin()); break;
            case 13: s.busTimeoutIs(static_cast<Hardware::SmbusTimeout>(below(4))); break;
            case 14: s.isNondestructingIs(coin()); break;
            case 15: {
                // Pins 0 to 4; the same arguments for a key every time, so that
                // a re-add with the same key is one.
                std::uint8_t const id = static_cast<std::uint8_t>(below(5));
                if (below(3) == 0) {
                    letGo(s.pin(GpioPinId(id)).ptr());
                    s.pinDel(GpioPinId(id));
                } else {
                    // The arguments follow from the id alone: pin 3 is "P3" with count 1 + 1 = 2,
                    // active type 1 and direction 0.
                    s.pinIs("P" + num(id), GpioPinId(id), static_cast<std::uint8_t>(1 + id % 2),
                            static_cast<GpioPin::ActiveType>(id % 2),
                            static_cast<GpioPin::Direction>(id % 3));
                }
                break;
            }
            case 16: {
                Zel::Name const name = pick(std::vector<std::string>{"usp", "dsp0", "dsp1"});
                if (below(3) == 0) {
                    // A third of the draws remove, whether or not the bridge exists, so removal of
                    // an absent key is covered; letGo() takes the null in that case.
                    letGo(s.bridge(name).ptr());
                    s.bridgeDel(name);
                } else {
                    s.bridgeIs(name);
                }
                break;
            }
            case 17: {
                int const n = below(3);
                Zel::Name const name = "nt" + num(n);
                if (below(3) == 0) {
                    letGo(s.nonTransparentDevice(name).ptr());
                    s.nonTransparentDeviceDel(name);
                } else {
                    // Window and bar follow from the name, so a re-add has the same arguments:
                    // "nt2" has window 2 and bar 3.
                    s.nonTransparentDeviceIs(name, static_cast<std::uint8_t>(n),
                                             static_cast<std::uint8_t>(n + 1));
                }
                break;
            }
            case 18: {
                std::uint8_t const port = static_cast<std::uint8_t>(below(5));
                // No letGo() here or in unusedPortDelAll() below, since a port is a plain value.
                // The stored value can differ between calls, so an existing port is also
                // overwritten.
                if (below(3) == 0)
                    s.unusedPortDel(port);
                else
                    s.unusedPortIs(port, static_cast<std::uint8_t>(below(3)));
                break;
            }
            case 19:
                switch (below(4)) {
                    case 0:
                        // The flags are cleared in a pass of their own, before the collection is
                        // emptied, because afterwards the entities can no longer be reached from
                        // it.
                        for (auto it = s.pinIteratorConst(); it; it.advance())
                            letGo(const_cast<GpioPin*>(&*it));
                        s.pinDelAll();
                        break;
                    case 1:
                        for (auto it = s.bridgeIteratorConst(); it; it.advance())
                            letGo(it->bridge().ptr());
                        s.bridgeDelAll();
                        break;
                    case 2:
                        for (auto it = s.nonTransparentDeviceIteratorConst(); it; it.advance())
                            letGo(const_cast<NonTransparentDevice*>(&*it));
                        s.nonTransparentDeviceDelAll();
                        break;
                    default: s.unusedPortDelAll();
                }
                break;
            case 20:
                if (Ptr<PciBridge> b = anyBridge(s)) {
                    if (coin())
                        b->secondaryBusIs(static_cast<std::uint8_t>(below(4)));
                    else
                        pciChange(*b);
                }
                break;
            default:
                // Touches about half of the pins in one step, so several agents can have something
                // to send at the same time. The collection itself stays unchanged during the walk.
                for (auto it = s.pinIteratorConst(); it; it.advance())
                    if (coin())
                        const_cast<GpioPin&>(*it).isNondestructingIs(coin());
        }
    }

    void deviceChange(NonTransparentDevice& n) {
        switch (below(7)) {
            case 0: n.isNondestructingIs(coin()); break;
            case 1: {
                int const which = below(3);
                // The reference is null, a plain PciComponent, or a PciDevice passed as its base
                // class, so a target of a derived type is covered.
                n.pciComponentIs(which == 0   ? nullptr
                                 : which == 1 ? Ptr<Inventory::PciComponent>(pcomp)
                                              : Ptr<Inventory::PciComponent>(pdev.ptr()));
                break;
            }
            case 2: n.pciDeviceIs(coin() ? pdev : nullptr); break;
            case 3: n.typeIs(static_cast<Inventory::NonTransparentDeviceType>(below(3))); break;
            case 4:
            case 5: {
                // Commands 0 to 3, key 0 among them.
                std::uint32_t const id = static_cast<std::uint32_t>(below(4));
                // Two of the seven draws come here, twice the weight of the other cases. Just the
                // address varies, from 0 to 2, so a set command is often equal to the one present.
                if (below(3) == 0)
                    n.commandSequenceDel(id);
                else
                    n.commandSequenceIs(
                        NonTransparentCommand(id, static_cast<std::uint32_t>(below(3)), 7, 1));
                break;
            }
            default: n.commandSequenceDelAll();
        }
    }

    void change() {
        // The bounds below are cumulative: 10 to 49 change a switch, 50 to 64 a device, and 81 to
        // 99 touch just the output (capacity, reading, flushing). Moving one bound shifts the
        // share of both its neighbours.
        int const what = below(100);
        if (what < 8) {
            int const n = below(4);
            Zel::Name const name = "s" + num(n);
            if (below(3) == 0) {
                letGoSwitch(dir->pcieSwitch(name).ptr());
                dir->pcieSwitchDel(name);
            } else {
                // The arguments again follow from the name: "s2" has device id 0x42 and slot 2,
                // dumped as "s2,66,2".
                dir->pcieSwitchIs(name, SmbusDeviceId(static_cast<std::uint8_t>(0x40 + n)),
                                  static_cast<std::uint32_t>(n));
            }
        } else if (what < 9) {
            for (auto it = dir->pcieSwitchIteratorConst(); it; it.advance())
                letGoSwitch(const_cast<PcieSwitch*>(&*it));
            dir->pcieSwitchDelAll();
        } else if (what < 10) {
            dir->isNondestructingIs(coin());
        } else if (what < 50) {
            if (Ptr<PcieSwitch> s = anySwitch())
                switchChange(*s);
        } else if (what < 65) {
            if (Ptr<PcieSwitch> s = anySwitch())
                if (Ptr<NonTransparentDevice> n = anyDevice(*s))
                    deviceChange(*n);
        } else if (what < 72) {
            int const n = below(3);
            Zel::Name const name = "b" + num(n);
            if (below(3) == 0) {
                letGo(sdir->standalonePciBridge(name).ptr());
                sdir->standalonePciBridgeDel(name);
            } else {
                // Another slot for the same name makes another bridge.
                sdir->standalonePciBridgeIs(name, static_cast<std::uint32_t>(below(2)));
            }
        } else if (what < 74) {
            for (auto it = sdir->standalonePciBridgeIteratorConst(); it; it.advance())
                letGo(it->standalonePciBridge().ptr());
            sdir->standalonePciBridgeDelAll();
        } else if (what < 78) {
            if (Ptr<StandalonePciBridge> b = anyStandalone())
                pciChange(*b);
        } else if (what < 80) {
            pciChange(coin() ? *pcomp : *pdev);
            pdev->vendorIdIs(static_cast<std::uint16_t>(below(2) * 0x10de));
        } else if (what < 81) {
            resend();
        } else if (what < 88) {
            // The new capacity may be below what the output already holds, so the limit can
            // tighten in the middle of a transfer.
            pub->capacityIs(pick(kCapacities));
        } else if (what < 95) {
            take();
        } else {
            // Flushes without reading first, so they may find the output full and have to stop
            // part way.
            pub->demuxer->flowOutsRun();
        }
    }
};

// The first pass finds keys that are missing or differ, the second finds keys the source no longer
// has. Failures do not stop the comparison, so a run lists all differences; values are cut to 40
// characters, so two long ones may look alike in the message.
void expectEqual(Dump const& model, Dump const& source) {
    for (auto const& [k, v] : source) {
        auto it = model.find(k);
        if (it == model.end())
            ADD_FAILURE() << "the model lacks " << k << " = " << v.substr(0, 40);
        else if (it->second != v)
            ADD_FAILURE() << k << ": the model has " << it->second.substr(0, 40) << ", the source "
                          << v.substr(0, 40);
    }
    for (auto const& [k, v] : model)
        if (!source.count(k))
            ADD_FAILURE() << "the model has " << k << " = " << v.substr(0, 40)
                          << ", the source has not";
}

void run(unsigned seed, std::uint32_t flags, int steps, int reconnects) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " flags 0x" << std::hex << flags);
    World w(seed, flags);
    // A set, so two equal draws give one reconnect: the count passed in is an upper limit.
    std::set<int> reconnectAt;
    for (int i = 0; i < reconnects; ++i)
        reconnectAt.insert(w.below(steps));
    for (int step = 0; step < steps; ++step) {
        if (reconnectAt.count(step))
            w.reconnect();
        w.change();
    }
    // Ends this run on failure, since comparing dumps while records are still on their way would
    // just report differences that follow from it.
    ASSERT_TRUE(w.settle()) << "the flushes do not come to an end";
    // front() is evaluated only when the check fails, so it is not called on an empty list.
    EXPECT_TRUE(w.model.errors.empty()) << w.model.errors.front();
    EXPECT_EQ(w.model.endsWithoutBegin, 0);
    expectEqual(w.model.dump(), w.source());
    // Looks for attributes marked as changed although no flush is scheduled for them, which
    // settle() cannot see. Reactors without a flow-out have nothing to check.
    for (Ptr<StreamAdapter> const& sa : w.pub->demuxer->reactors())
        if (Zel::NboAttrLog::FlowOut* fo = sa->flowOut()) {
            EXPECT_FALSE(fo->hasDirtyAttributes())
                << sa->notifierEntity()->fullName().str() << " has something left to send";
        }
    if (::testing::Test::HasFailure())
        ADD_FAILURE() << "reproduce with seed " << seed;
}

// REPLICATION_SEED=k runs from seed k (to reproduce a failure),
// REPLICATION_SEEDS=n runs n seeds; REPLICATION_TRACE=1 prints every record
// the model applies.
unsigned envOr(char const* name, unsigned fallback) {
    // The fallback applies just when the variable is unset. Text without leading digits, or an
    // empty value, reads as 0, and a seed count of 0 runs nothing.
    char const* v = std::getenv(name);
    return v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}
unsigned firstSeed() {
    return envOr("REPLICATION_SEED", 1);
}
unsigned seedCount() {
    return envOr("REPLICATION_SEEDS", 60);
}

struct PropertyCase {
    std::uint32_t flags;
    int reconnects;
};

class Replication : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(Replication, TheLogAppliedToAPlainModelEqualsTheSource) {
    // With the defaults this runs seeds 1 to 60, each with 400 steps in a fresh World. It stops
    // after the first failing seed, so the output belongs to one seed.
    for (unsigned seed = firstSeed(); seed < firstSeed() + seedCount(); ++seed) {
        run(seed, GetParam().flags, 400, GetParam().reconnects);
        if (::testing::Test::HasFailure())
            return;
    }
}

// Without reconnects all three ways of sending are run; with two reconnects, the first two of
// them.
INSTANTIATE_TEST_SUITE_P(Flags, Replication,
                         ::testing::Values(PropertyCase{kNotify, 0},
                                           PropertyCase{kNotify | kDirect, 0},
                                           PropertyCase{kNotify | kDirect | kDefer, 0},
                                           PropertyCase{kNotify, 2},
                                           PropertyCase{kNotify | kDirect, 2}),
                         [](auto const& c) {
                             // kDefer is tested first because the deferred case has kDirect set as
                             // well; the other order would name two cases "direct", and test names
                             // must be unique. {kNotify | kDirect, 2} becomes
                             // "directWithReconnects".
                             std::string n = c.param.flags & kDefer    ? "deferred"
                                             : c.param.flags & kDirect ? "direct"
                                                                       : "runtimeDecides";
                             return n + (c.param.reconnects ? "WithReconnects" : "");
                         });

}  // namespace
