// Writes the starting corpora of the mirror fuzzers from what a publisher of
// the example inventory really sends:
//
//   mirror_seeds DIR     writes DIR/<fuzzer>/<seed> for the five fuzzers
//
// Three sessions are recorded: the stream a mirror reads when it connects
// (`initial`); the records that changes of every kind make afterwards
// (`changes`: values, enumerations, strings in one piece and in many,
// references, collections of values, children made, made again with other
// arguments, removed and removed all at once); and the full re-send after a
// reconnect, with its transaction markers, once the source changed while the
// connection was down (`resync`). The stream fuzzer takes them as they travel;
// the record fuzzers take their records as chunks (fuzz/MirrorFuzz.h), with
// entities named by the order of their paths and identifiers put in by the
// harness, so that a seed means the same in every process.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "fuzz/MirrorFuzz.h"
#include "replication/Agents.h"
#include "runtime/attrlog/Decoder.h"
#include "runtime/attrlog/StreamAdapter.h"

namespace {

using Inventory::NonTransparentDevice;
using Inventory::PcieSwitch;
using Inventory::PcieSwitchDir;
using mirror_fuzz::Bytes;
using mirror_fuzz::Chunk;
using Zel::NboAttrLog::DecodedRecord;
namespace fs = std::filesystem;

void writeFile(fs::path const& dir, std::string const& name, Bytes const& bytes) {
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<char const*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    std::cout << (dir / name).string() << ": " << bytes.size() << " bytes\n";
}

std::uint64_t idValue(std::span<std::uint8_t const> b) {
    std::uint64_t v = 0;
    for (auto byte : b)
        v = v << 8 | byte;
    return v;
}

// A publisher of the example inventory with a mirror, and what it writes.
class Session {
public:
    Session() {
        auto const& roots = mirror_fuzz::exampleRoots();
        // The order a live mirror of the fuzzers names its entities by.
        PcieInventory::Replica probe;
        for (auto const& root : roots)
            probe.publish(root);
        probe.pump();
        std::vector<std::string> paths;
        for (auto const& agent : probe.mirror().reactors())
            paths.push_back(agent->notifierEntity()->fullName().str());
        std::sort(paths.begin(), paths.end());
        for (std::size_t i = 0; i < paths.size(); ++i)
            index_[paths[i]] = static_cast<std::uint8_t>(i);
    }

    // The identifiers of the example inventory's entities are those r's
    // publisher has registered now.
    void knownIs(PcieInventory::Replica& r) {
        known_.clear();
        for (auto const& agent : r.publisher().reactors())
            known_.insert(agent->entityId().value());
    }

    // The records of bytes, as chunks (one seed): entities and identifiers by
    // what they name. Records to the connection (handshake, orphans) are left
    // out.
    Bytes chunksOf(PcieInventory::Replica& r, Bytes const& bytes) {
        fresh_.clear();
        Bytes out;
        for (DecodedRecord const& d : Zel::NboAttrLog::decodeRecords(bytes).records) {
            if (!d.error.empty() || d.header.entityId == Zel::EntityId::connection())
                continue;
            Chunk c;
            c.entity = nameOf(r, d.header.entityId.value(), false);
            c.attr = static_cast<std::int16_t>(d.header.attrId);
            switch (d.header.opcode) {
                case Zel::NboAttrLog::kOpAttribute: c.op = 0; break;
                case Zel::NboAttrLog::kOpInstantiate: c.op = 1; break;
                case Zel::NboAttrLog::kOpTransaction: c.op = 2; break;
                default: c.op = 3; break;
            }
            c.flags = d.header.unsized ? 0 : Chunk::kSized;
            auto p = d.payload();
            bool const reference = (c.attr == NonTransparentDevice::kPciComponentAttr ||
                                    c.attr == NonTransparentDevice::kPciDeviceAttr) &&
                                   p.size() == 8 && idValue(p);
            // An instantiating record keeps its bytes: its child's identifier
            // is a difference from its parent's, followed by the child's
            // state, not eight bytes at its end.
            if (reference) {
                std::uint64_t const id = idValue(p.last(8));
                p = p.first(p.size() - 8);
                c.flags |= Chunk::kIdTail;
                c.tail = nameOf(r, id, false);
            }
            c.payload.assign(p.begin(), p.end());
            mirror_fuzz::chunkAppend(out, c);
        }
        return out;
    }

private:
    // An identifier as a chunk names it: an entity of the example inventory by
    // its path, one handed out earlier in the seed by its turn, or (the child
    // of an instantiating record) a new one.
    std::uint8_t nameOf(PcieInventory::Replica& r, std::uint64_t id, bool addsChild) {
        if (auto const it = fresh_.find(id); it != fresh_.end())
            return it->second;
        if (Zel::Ptr<Zel::Entity> e = r.publisher().entity(Zel::EntityId::ofValue(id))) {
            auto const it = index_.find(e->fullName().str());
            if (it != index_.end() && (!addsChild || known_.count(id)))
                return it->second;
        }
        if (!addsChild)
            return 0;
        auto const n = static_cast<std::uint8_t>(Chunk::kFirstNew + fresh_.size() % 127);
        fresh_[id] = n;
        return Chunk::kFreshId;
    }

    std::map<std::string, std::uint8_t> index_;
    std::map<std::uint64_t, std::uint8_t> fresh_;
    std::set<std::uint64_t> known_;
};

Bytes taken(PcieInventory::Replica& r) {
    r.publisher().flowOutsRun();
    auto const b = r.connection().ab->bytes();
    Bytes bytes(b.begin(), b.end());
    r.pump();
    return bytes;
}

// Changes of every kind to the example inventory.
void change(std::vector<Zel::Ptr<Zel::Entity>> const& roots) {
    using Hardware::SmbusDeviceId;
    using Inventory::GpioPinId;
    using AT = Inventory::GpioPin::ActiveType;
    using Dir = Inventory::GpioPin::Direction;
    auto& dir = dynamic_cast<Inventory::PcieSwitchDir&>(*roots.at(0));
    auto& bridges = dynamic_cast<Inventory::StandalonePciBridgeDir&>(*roots.at(1));
    auto sw0 = dir.pcieSwitch("sw0");
    auto nt0 = sw0->nonTransparentDevice("nt0");
    sw0->managedIs(!sw0->managed());
    sw0->slotKindIs("x4");
    sw0->descriptionIs(std::string(3000, 'd'));  // pieces
    sw0->requirementIs(Inventory::Requirement::optional);
    sw0->busTimeoutIs(Hardware::SmbusTimeout::timeout100ms);
    sw0->uNumIs(7);
    sw0->unusedPortIs(3, 9);
    sw0->unusedPortDel(5);
    nt0->typeIs(Inventory::NonTransparentDeviceType::linkSide);
    nt0->commandSequenceIs(Inventory::NonTransparentCommand(9, 1, 2, 3));
    nt0->commandSequenceDel(2);
    nt0->pciComponentIs(sw0->bridge("usp"));
    nt0->pciComponentIs(bridges.standalonePciBridge("riser0"));
    sw0->pinIs("NEW", GpioPinId(30), 1, AT::activeHigh, Dir::bidirectional);
    sw0->pinDel(GpioPinId(9));
    sw0->bridgeIs("dsp2")->secondaryBusIs(5);
    auto nt1 = sw0->nonTransparentDeviceIs("nt1", 2, 3);
    nt1->commandSequenceIs(Inventory::NonTransparentCommand(1, 2, 3, 4));
    nt1->pciComponentIs(sw0->bridge("dsp2"));
    dir.pcieSwitchDel("sw1");
    dir.pcieSwitchIs("sw1", SmbusDeviceId(0x77), 2)->managedIs(true);
    dir.pcieSwitchIs("sw2", SmbusDeviceId(0x52), 3)->bridgeIs("usp");
    bridges.standalonePciBridgeIs("riser2", 14);
    bridges.standalonePciBridgeDel("riser1");
    dir.pcieSwitch("sw2")->pinDelAll();
    nt0->pciComponentIs(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " CORPUS-DIR\n";
        return 2;
    }
    fs::path const corpus = argv[1];
    std::vector<Zel::Ptr<Zel::Entity>> const& roots = mirror_fuzz::exampleRoots();
    Session session;

    // The initial stream, and the changes after it.
    PcieInventory::Replica r;
    for (auto const& root : roots)
        r.publish(root);
    Bytes const initial = taken(r);
    session.knownIs(r);
    Bytes const initialChunks = session.chunksOf(r, initial);
    change(roots);
    Bytes const changes = taken(r);
    Bytes const changed = session.chunksOf(r, changes);

    // While the connection is down the source changes again; the reconnect
    // sends everything, collections bracketed by markers.
    r.capacityIs(0);
    auto& dir = dynamic_cast<Inventory::PcieSwitchDir&>(*roots.at(0));
    dir.pcieSwitchDel("sw2");
    dir.pcieSwitch("sw0")->bridgeDel("dsp0");
    r.reconnect();
    r.capacityIs(Zel::Connection::Out::kUnbounded);
    Bytes const resync = taken(r);
    session.knownIs(r);
    Bytes const resyncChunks = session.chunksOf(r, resync);

    auto withCut = [](std::uint8_t cut, Bytes const& b) {
        Bytes out{cut};
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    Bytes both = initial;
    both.insert(both.end(), changes.begin(), changes.end());
    writeFile(corpus / "mirror_stream_fuzz", "initial", withCut(0x80, initial));
    writeFile(corpus / "mirror_stream_fuzz", "changes", withCut(0xf0, both));
    writeFile(corpus / "mirror_stream_fuzz", "resync", withCut(0x40, resync));

    writeFile(corpus / "mirror_record_fuzz", "changes", changed);
    writeFile(corpus / "mirror_record_fuzz", "initial", initialChunks);
    writeFile(corpus / "mirror_marker_fuzz", "resync", resyncChunks);

    // Children's records of the changes, wrapped: with the candidate alone,
    // and after one a newer peer would know first.
    Bytes wrapped;
    std::span<std::uint8_t const> in(changed);
    for (Chunk c; mirror_fuzz::chunkNext(in, c);) {
        bool const removal =
            c.attr == -PcieSwitchDir::kPcieSwitchAttr || c.attr == -PcieSwitch::kPinAttr ||
            c.attr == -PcieSwitch::kBridgeAttr || c.attr == -PcieSwitch::kNonTransparentDeviceAttr;
        if (c.op != 1 && !removal)
            continue;
        for (bool newer : {false, true}) {
            Bytes head;
            auto put = [&](std::uint32_t v, int bytes) {
                for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
                    head.push_back(static_cast<std::uint8_t>(v >> shift));
            };
            put(newer ? 12 : 8, 2);
            put(0, 2);
            if (newer)
                put(900, 4);
            put(static_cast<std::uint32_t>(static_cast<std::int32_t>(c.attr)), 4);
            if (c.attr > 0)
                put(0, 4);
            Chunk w = c;
            w.attr = static_cast<std::int16_t>(c.attr < 0 ? -144 : 144);
            w.payload = head;
            w.payload.insert(w.payload.end(), c.payload.begin(), c.payload.end());
            mirror_fuzz::chunkAppend(wrapped, w);
        }
    }
    writeFile(corpus / "mirror_wrapper_fuzz", "children", wrapped);

    // Orphans: the two roots as the streams announce them, and a switch and a
    // device announced on their own.
    Bytes orphans;
    // An orphan ends with its identifier; fresh ones are given identifiers no
    // entity of the mirror has.
    auto addOrphans = [&](Bytes const& stream, bool fresh) {
        for (DecodedRecord const& d : Zel::NboAttrLog::decodeRecords(stream).records) {
            if (d.header.entityId != Zel::EntityId::connection() ||
                d.header.attrId != Zel::NboAttrLog::kAttrOrphan)
                continue;
            auto const p = d.payload();
            orphans.push_back(static_cast<std::uint8_t>(p.size() >> 8));
            orphans.push_back(static_cast<std::uint8_t>(p.size()));
            orphans.insert(orphans.end(), p.begin(), p.end());
            if (fresh) {
                std::uint64_t const id =
                    Zel::EntityId::allocated(0, (std::uint64_t{1} << 40) + orphans.size()).value();
                for (int k = 0; k < 8; ++k)
                    orphans[orphans.size() - 8 + k] = static_cast<std::uint8_t>(id >> (56 - 8 * k));
            }
        }
    };
    addOrphans(initial, false);
    writeFile(corpus / "mirror_orphan_fuzz", "roots", orphans);
    orphans.clear();
    {
        PcieInventory::Replica lone;
        Zel::Ptr<Inventory::PcieSwitch> sw =
            new Inventory::PcieSwitch("lone", Hardware::SmbusDeviceId(0x42), 4);
        Zel::Ptr<Inventory::NonTransparentDevice> nt =
            new Inventory::NonTransparentDevice("nt", 1, 2);
        lone.publish(sw);
        lone.publish(nt);
        addOrphans(taken(lone), true);
    }
    writeFile(corpus / "mirror_orphan_fuzz", "entities", orphans);
    return 0;
}
