/*
 * Publishes an inventory tree as keyed DDS samples and sets up the domain, topics, readers and
 * writers for that. A Run picks the domain and partition, useDomain fixes the domain's
 * configuration for the process, and Participant then creates the entities that Writers and
 * readers() hang their handles on. Those handles belong to the participant, so it must outlive
 * whatever uses them. Writers walks a tree from directory to switch to the switch's children,
 * filling C structs that borrow strings and vectors from the model or from locals. Each borrowed
 * buffer therefore has to stay alive and unchanged until its dds_write returns.
 */
#include "DdsTree.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace peers::dds {

namespace {

// Loopback only, no multicast, no shared memory: see the header.
std::string configuration() {
    // The text is assembled at run time because of two computed pieces: the participant limit,
    // which appears here as 32, and the trace level. Only the presence of the trace variable
    // counts, so setting it to any value, even 0, selects "warning".
    return "<General>"
           "<Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
           "<AllowMulticast>false</AllowMulticast>"
           "</General>"
           "<Discovery>"
           "<ParticipantIndex>auto</ParticipantIndex>"
           "<MaxAutoParticipantIndex>" +
           std::to_string(kMaxParticipants) +
           "</MaxAutoParticipantIndex>"
           "<Peers><Peer Address=\"127.0.0.1\"/></Peers>"
           "</Discovery>"
           "<SharedMemory><Enable>false</Enable></SharedMemory>"
           // The retransmit and heartbeat timers as a deployment tuned for a
           // late joiner on one host sets them (the defaults suit lossy
           // networks, not loopback):
           "<Internal>"
           // a writer tells its readers what it holds every 10 ms, and down to
           // every 1 ms while a reader is behind, instead of every 100 ms, so
           // that a late joiner learns sooner what to ask for;
           "<HeartbeatInterval min=\"1ms\" minsched=\"1ms\" max=\"100ms\">10ms</HeartbeatInterval>"
           // a writer retransmits what a reader asks for at once, not after a
           // delay that gathers requests;
           "<NackDelay>0ms</NackDelay>"
           // a reader asks again for what is still missing after 10 ms, not 1 s.
           "<AutoReschedNackDelay>10ms</AutoReschedNackDelay>"
           // Writes are batched into larger packets, sent when the writer
           // flushes (Writers::flush) rather than one packet per write.
           "<WriteBatch>true</WriteBatch>"
           "</Internal>"
           "<Tracing><Verbosity>" +
           std::string(std::getenv("INVPEERS_DDS_TRACE") ? "warning" : "none") +
           "</Verbosity><OutputFile>stderr</OutputFile></Tracing>";
}

// The C structs hold plain char* members, hence the const_cast; the write only reads through them.
// The result borrows the string's storage, so never pass a temporary whose life ends before the
// sample is written.
char* text(std::string const& s) {
    return const_cast<char*>(s.c_str());
}
char* text(Zel::String8 const& s) {
    return const_cast<char*>(s.c_str());
}
char* text(Zel::Name const& s) {
    return const_cast<char*>(s.c_str());
}
// A null reference becomes an empty string, so the char* taken from the result is never null.
std::string path(Zel::Entity const* e) {
    return e ? e->uriPath().str() : std::string();
}

// Lends a vector to a C sequence without copying. Two items give length and maximum 2 and a buffer
// pointing at the first; an empty vector gives 0, 0 and a null buffer. The vector must not grow,
// shrink or die before the sample is written.
template <class T>
void sequenceOf(std::vector<T>& items, std::uint32_t& length, std::uint32_t& maximum, T*& buffer,
                bool& release) {
    length = maximum = static_cast<std::uint32_t>(items.size());
    buffer = items.empty() ? nullptr : items.data();
    // False keeps ownership with the vector: the DDS library must not free a buffer it did not
    // allocate.
    release = false;
}

// A reliable writer can block when its readers fall behind. If that outlasts the 10 s set in
// Participant's QoS, the write returns a timeout, which surfaces here as a DdsError.
void write(dds_entity_t writer, void const* sample) {
    check(dds_write(writer, sample), "dds_write");
}

}  // namespace

// DDS calls return either an error code below 0 or a useful value, such as an entity handle or a
// sample count, in the same integer type. One test thus covers both, and passing rc through lets
// callers wrap a creation call and keep its handle.
dds_return_t check(dds_return_t rc, char const* what) {
    if (rc < 0)
        throw DdsError(std::string(what) + ": " + dds_strretcode(rc));
    return rc;
}

Run thisRun() {
    // Ports of domain d start at 7400 + 250 d; 1 to 200 keeps them below 57 650.
    int const pid = static_cast<int>(::getpid());
    // Process id 12345 gives 12345 % 200 = 145, so domain 146, whose ports start at 7400 + 250 *
    // 146 = 43900. Ids that differ by a multiple of 200 share a domain, and then the partition,
    // which holds the full id, keeps the runs apart.
    return {static_cast<dds_domainid_t>(1 + pid % 200), "invpeers." + std::to_string(pid)};
}

// The order, domain then partition, is what runOf reads back by position; change both together.
std::vector<std::string> arguments(Run const& run) {
    return {std::to_string(run.domain), run.partition};
}

// Arguments past the second are ignored. The peer must take its run from here and not from
// thisRun, which would use the peer's own process id and so name another partition.
Run runOf(std::vector<std::string> const& args) {
    if (args.size() < 2)
        throw DdsError("a peer needs its run's domain and partition");
    return {static_cast<dds_domainid_t>(std::stoul(args[0])), args[1]};
}

void useDomain(dds_domainid_t domain) {
    // DDS_DOMAIN_DEFAULT stands for "none created yet"; it cannot clash with a run's domain, which
    // thisRun keeps within 1 to 200. The variable is assigned only after creation succeeds, so a
    // failed attempt leaves the next call free to try again. A repeated call with the same domain
    // does nothing.
    static dds_domainid_t created = DDS_DOMAIN_DEFAULT;
    if (created == DDS_DOMAIN_DEFAULT) {
        check(dds_create_domain(domain, configuration().c_str()), "dds_create_domain");
        created = domain;
    } else if (created != domain) {
        throw DdsError("this process already uses domain " + std::to_string(created));
    }
}

Participant::Participant(Run const& run) : qos_(dds_create_qos()) {
    // The 10 s is the longest a write may block. This one QoS object serves the topics, readers
    // and writers alike, so that their reliability and durability match; a reader asking for more
    // than a writer offers would receive nothing.
    dds_qset_reliability(qos_, DDS_RELIABILITY_RELIABLE, DDS_SECS(10));
    dds_qset_history(qos_, DDS_HISTORY_KEEP_LAST, 1);
    dds_qset_durability(qos_, DDS_DURABILITY_TRANSIENT_LOCAL);
    try {
        useDomain(run.domain);
        participant_ =
            check(dds_create_participant(run.domain, nullptr, nullptr), "dds_create_participant");
        // The partition is a policy of publishers and subscribers, not of topics, so it gets a QoS
        // object of its own. Both results are checked only after that object is deleted, because a
        // throw in between would leak it.
        dds_qos_t* const partition = dds_create_qos();
        dds_qset_partition1(partition, run.partition.c_str());
        publisher_ = dds_create_publisher(participant_, partition, nullptr);
        subscriber_ = dds_create_subscriber(participant_, partition, nullptr);
        dds_delete_qos(partition);
        check(publisher_, "dds_create_publisher");
        check(subscriber_, "dds_create_subscriber");
        // Publisher and subscriber processes match on topic name and type, so a renamed topic has
        // to change on both sides; each process gets its names from this list.
        auto topic = [&](dds_topic_descriptor_t const* desc, char const* name) {
            return check(dds_create_topic(participant_, desc, name, qos_, nullptr),
                         "dds_create_topic");
        };
        topics_.pcieSwitchDir = topic(&invpeers_PcieSwitchDir_desc, "PcieSwitchDir");
        topics_.pcieSwitch = topic(&invpeers_PcieSwitch_desc, "PcieSwitch");
        topics_.gpioPin = topic(&invpeers_GpioPin_desc, "GpioPin");
        topics_.pciBridge = topic(&invpeers_PciBridge_desc, "PciBridge");
        topics_.nonTransparentDevice =
            topic(&invpeers_NonTransparentDevice_desc, "NonTransparentDevice");
        topics_.standalonePciBridgeDir =
            topic(&invpeers_StandalonePciBridgeDir_desc, "StandalonePciBridgeDir");
        topics_.standalonePciBridge =
            topic(&invpeers_StandalonePciBridge_desc, "StandalonePciBridge");
    } catch (...) {
        // A constructor that throws never runs its destructor, so the cleanup is repeated here.
        // participant_ is still 0 if the domain or the participant itself failed; otherwise
        // deleting it also removes the publisher, subscriber and topics made so far.
        if (participant_ > 0)
            dds_delete(participant_);
        dds_delete_qos(qos_);
        throw;
    }
}

// Deleting the participant takes every entity below it along, including readers and writers handed
// out earlier, whose handles are invalid from then on.
Participant::~Participant() {
    dds_delete(participant_);
    dds_delete_qos(qos_);
}

dds_entity_t Participant::reader(dds_entity_t topic) const {
    return check(dds_create_reader(subscriber_, topic, qos_, nullptr), "dds_create_reader");
}

dds_entity_t Participant::writer(dds_entity_t topic) const {
    return check(dds_create_writer(publisher_, topic, qos_, nullptr), "dds_create_writer");
}

// The position in the result is the index readUntil passes to its callback, so a caller can tell
// the entity kind from it.
std::vector<dds_entity_t> readers(Participant const& p) {
    std::vector<dds_entity_t> out;
    for (dds_entity_t topic : p.topics().all())
        out.push_back(p.reader(topic));
    return out;
}

Writers::Writers(Participant const& p) {
    auto writer = [&](dds_entity_t topic) { return p.writer(topic); };
    Topics const& t = p.topics();
    // The values fill Topics by position, and all fields have the same type, so the compiler would
    // not notice two swapped lines. Keep the order of the struct's declaration.
    w_ = {writer(t.pcieSwitchDir),
          writer(t.pcieSwitch),
          writer(t.gpioPin),
          writer(t.pciBridge),
          writer(t.nonTransparentDevice),
          writer(t.standalonePciBridgeDir),
          writer(t.standalonePciBridge)};
}

void Writers::flush() {
    for (dds_entity_t w :
         {w_.pcieSwitchDir, w_.pcieSwitch, w_.gpioPin, w_.pciBridge, w_.nonTransparentDevice,
          w_.standalonePciBridgeDir, w_.standalonePciBridge})
        dds_write_flush(w);
}

void Writers::writeSwitch(Inventory::PcieSwitch const& sw, std::string const& owner) {
    // ports_ is a member so that its capacity is reused from switch to switch. The previous sample
    // that pointed into it has already been written, so clearing it is fine at this point.
    ports_.clear();
    for (auto it = sw.unusedPortIteratorConst(); it; ++it)
        ports_.push_back({it.key(), it->value()});
    // Kept in a named local because path returns a temporary, while the sample holds only a
    // pointer to the characters until the write below.
    std::string const upstreamBus = path(sw.upstreamBus().ptr());
    invpeers_PcieSwitch s{};
    s.owner = text(owner);
    s.name = text(sw.name());
    s.deviceId = sw.deviceId().value();
    s.slotId = sw.slotId();
    s.managed = sw.managed();
    s.slotKind = text(sw.slotKind());
    s.biosConfig = sw.biosConfig();
    s.upstreamBridge = text(sw.upstreamBridge());
    sequenceOf(ports_, s.unusedPort._length, s.unusedPort._maximum, s.unusedPort._buffer,
               s.unusedPort._release);
    s.description = text(sw.description());
    s.modelName = text(sw.modelName());
    s.vendorType = text(sw.vendorType());
    s.hardwareRev = text(sw.hardwareRev());
    s.firmwareRev = text(sw.firmwareRev());
    s.serialNum = text(sw.serialNum());
    s.mfgName = text(sw.mfgName());
    s.mfgDate = text(sw.mfgDate());
    s.api = text(sw.api());
    // Enumerations travel as their numeric values, so renumbering an enumerator changes what is on
    // the wire.
    s.requirement = static_cast<std::uint32_t>(sw.requirement());
    s.uNum = sw.uNum();
    s.upstreamBus = text(upstreamBus);
    s.addrSize = static_cast<std::uint32_t>(sw.addrSize());
    s.writeNoStopReadCurrent = sw.writeNoStopReadCurrent();
    s.writeDelay = static_cast<std::uint32_t>(sw.writeDelay());
    s.readDelay = static_cast<std::uint32_t>(sw.readDelay());
    s.bug30005ExtraDelays = sw.bug30005ExtraDelays();
    s.busTimeout = static_cast<std::uint32_t>(sw.busTimeout());
    write(w_.pcieSwitch, &s);
}

// Writes the directory, then each switch followed by its pins, bridges and devices, and flushes
// once at the end. Children carry their switch's path as owner, and switches carry the directory's
// path; that is how the flat samples express the tree.
std::size_t Writers::writeTree(Inventory::PcieSwitchDir const& dir) {
    std::string const dirPath = dir.uriPath().str();
    invpeers_PcieSwitchDir d{text(dir.name())};
    write(w_.pcieSwitchDir, &d);
    std::size_t n = 1;
    for (auto sw = dir.pcieSwitchIteratorConst(); sw; ++sw) {
        writeSwitch(*sw, dirPath);
        std::string const owner = sw->uriPath().str();
        for (auto it = sw->pinIteratorConst(); it; ++it) {
            invpeers_GpioPin p{};
            p.owner = text(owner);
            p.id = it->id().value();
            p.pinName = text(it->pinName());
            p.count = it->count();
            p.activeType = static_cast<std::uint32_t>(it->activeType());
            p.direction = static_cast<std::uint32_t>(it->direction());
            write(w_.gpioPin, &p);
        }
        for (auto it = sw->bridgeIteratorConst(); it; ++it) {
            Inventory::PciBridge const& b = *it->bridge();
            invpeers_PciBridge s{text(owner), text(b.name()), b.bus(),
                                 b.device(),  b.function(),   b.secondaryBus()};
            write(w_.pciBridge, &s);
        }
        for (auto it = sw->nonTransparentDeviceIteratorConst(); it; ++it) {
            // Reused for each device, like ports_ for each switch: the device before has been
            // written by now, so nothing still points into the vector.
            commands_.clear();
            for (auto c = it->commandSequenceIteratorConst(); c; ++c) {
                Inventory::NonTransparentCommand const& v = c->value();
                commands_.push_back({v.id(), v.address(), v.regValue(), v.delay()});
            }
            std::string const component = path(it->pciComponent().ptr());
            std::string const device = path(it->pciDevice().ptr());
            invpeers_NonTransparentDevice s{};
            s.owner = text(owner);
            s.name = text(it->name());
            s.window = it->window();
            s.bar = it->bar();
            sequenceOf(commands_, s.commandSequence._length, s.commandSequence._maximum,
                       s.commandSequence._buffer, s.commandSequence._release);
            s.type = static_cast<std::uint32_t>(it->type());
            s.pciComponent = text(component);
            s.pciDevice = text(device);
            write(w_.nonTransparentDevice, &s);
        }
        // The switch itself plus its children. With 1000 switches of 4 pins, 2 bridges and 1
        // device, n ends at 1 + 1000 * (1 + 4 + 2 + 1) = 8001.
        n += 1 + sw->pinCount() + sw->bridgeCount() + sw->nonTransparentDeviceCount();
    }
    // Writes are batched by the domain's configuration, so without this the last samples could
    // stay in the writers while a reader waits for them.
    flush();
    return n;
}

// The flat counterpart for standalone bridges: one level below the directory, so n is 1 plus the
// number of bridges, and an empty directory gives 1.
std::size_t Writers::writeTree(Inventory::StandalonePciBridgeDir const& dir) {
    std::string const owner = dir.uriPath().str();
    invpeers_StandalonePciBridgeDir d{text(dir.name())};
    write(w_.standalonePciBridgeDir, &d);
    std::size_t n = 1;
    for (auto it = dir.standalonePciBridgeIteratorConst(); it; ++it) {
        Inventory::StandalonePciBridge const& b = *it->standalonePciBridge();
        invpeers_StandalonePciBridge s{text(owner), text(b.name()), b.slotId(),      b.bus(),
                                       b.device(),  b.function(),   b.secondaryBus()};
        write(w_.standalonePciBridge, &s);
        ++n;
    }
    flush();
    return n;
}

}  // namespace peers::dds
