// The DDS side of the peer baselines: a participant on a domain confined to
// this machine, the keyed topics of InventoryTopics.idl, and the writes of a
// live tree.
//
// CONFIGURATION
//   The domain is created with its whole configuration given here, never read
//   from the environment: the loopback interface only, multicast off (discovery
//   goes to unicast peers on 127.0.0.1, participant indices found
//   automatically, up to kMaxParticipants on one domain), shared memory off. So
//   no packet leaves the machine, and runs on different domain ids never meet:
//   runDomain() picks one from the process id and passes it to the peers.
//
// QoS of every topic, reader and writer: reliable, keep-last 1, transient-local
// (a late joiner receives the last sample of every instance).
//
// TYPICAL USAGE
//   peers::dds::Participant p(domain);
//   peers::dds::Writers w(p);
//   std::size_t instances = w.writeTree(*dir);
//
// Threads: the DDS library runs threads of its own; these classes are used
// from one thread. Every failing call raises DdsError naming the call.
#pragma once

#include <dds/dds.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "InventoryTopics.h"
#include "model/PcieSwitchDir.h"
#include "model/StandalonePciBridgeDir.h"

namespace peers::dds {

class DdsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kMaxParticipants = 32;

// What a failed call returned; returns rc otherwise.
dds_return_t check(dds_return_t rc, char const* what);

dds_domainid_t runDomain();

// One keyed topic per entity kind.
struct Topics {
    dds_entity_t pcieSwitchDir;
    dds_entity_t pcieSwitch;
    dds_entity_t gpioPin;
    dds_entity_t pciBridge;
    dds_entity_t nonTransparentDevice;
    dds_entity_t standalonePciBridgeDir;
    dds_entity_t standalonePciBridge;

    std::vector<dds_entity_t> all() const {
        return {pcieSwitchDir,      pcieSwitch,           gpioPin,
                pciBridge,          nonTransparentDevice, standalonePciBridgeDir,
                standalonePciBridge};
    }
};

// A participant with the topics, on the process's domain (made by
// useDomain on first use). Deleting it deletes its readers and writers.
class Participant {
public:
    explicit Participant(dds_domainid_t domain);
    ~Participant();
    Participant(Participant const&) = delete;
    Participant& operator=(Participant const&) = delete;

    dds_entity_t handle() const noexcept { return participant_; }
    Topics const& topics() const noexcept { return topics_; }
    dds_qos_t const* qos() const noexcept { return qos_; }

private:
    dds_qos_t* qos_;
    dds_entity_t participant_ = 0;
    Topics topics_{};
};

// Creates domain with the configuration above, once per process; a process
// uses one domain. Participants never make a domain of their own, which would
// take the library's default configuration (every interface, multicast).
void useDomain(dds_domainid_t domain);

// A reader per topic, in the order of Topics::all().
std::vector<dds_entity_t> readers(Participant const& p);

// A writer per topic; writes the samples of a tree.
class Writers {
public:
    explicit Writers(Participant const& p);

    // Every entity of dir (dir, switches, pins, bridges, devices): the
    // instances written.
    std::size_t writeTree(Inventory::PcieSwitchDir const& dir);
    std::size_t writeTree(Inventory::StandalonePciBridgeDir const& dir);
    // The whole sample of one switch; owner is its directory's path.
    void writeSwitch(Inventory::PcieSwitch const& sw, std::string const& owner);

    dds_entity_t pcieSwitch() const noexcept { return w_.pcieSwitch; }

private:
    Topics w_;
    std::vector<invpeers_UnusedPort> ports_;
    std::vector<invpeers_NonTransparentCommand> commands_;
};

}  // namespace peers::dds
