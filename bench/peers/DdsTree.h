// The DDS side of the peer baselines: a participant on a domain confined to
// this machine, the keyed topics of InventoryTopics.idl, and the writes of a
// live tree.
//
// CONFIGURATION
//   The domain is created with its whole configuration given here, never read
//   from the environment: the loopback interface only, multicast off (discovery
//   goes to unicast peers on 127.0.0.1, participant indices found
//   automatically, up to kMaxParticipants on one domain), shared memory off, so
//   that no packet leaves the machine; the retransmit and heartbeat timers of
//   a deployment tuned for one host, and writes batched until the writer
//   flushes (Writers::flush; writeTree flushes its tree). INVPEERS_DDS_TRACE
//   set prints the library's warnings on stderr. A run (the benchmark process and its
//   peers, or one test) uses a domain id picked from its process id and a
//   partition named after it: runs that meet on one domain still exchange no
//   samples.
//
// QoS of every topic, reader and writer: reliable, keep-last 1, transient-local
// (a late joiner receives the last sample of every instance).
//
// TYPICAL USAGE
//   peers::dds::Run const run = peers::dds::thisRun();  // a peer: runOf(args)
//   peers::dds::Participant p(run);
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

// The domain and partition of a run.
struct Run {
    dds_domainid_t domain;
    std::string partition;
};

// This process's run; a peer is given its benchmark's as arguments().
Run thisRun();
std::vector<std::string> arguments(Run const& run);
// The run of the first two of args (as arguments() made them).
Run runOf(std::vector<std::string> const& args);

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

// A participant with the topics, and a publisher and subscriber in the run's
// partition, on the run's domain (made by useDomain on first use). Deleting it
// deletes its readers and writers.
class Participant {
public:
    explicit Participant(Run const& run);
    ~Participant();
    Participant(Participant const&) = delete;
    Participant& operator=(Participant const&) = delete;

    Topics const& topics() const noexcept { return topics_; }
    dds_qos_t const* qos() const noexcept { return qos_; }
    dds_entity_t reader(dds_entity_t topic) const;
    dds_entity_t writer(dds_entity_t topic) const;

private:
    dds_qos_t* qos_;
    dds_entity_t participant_ = 0;
    dds_entity_t publisher_ = 0;
    dds_entity_t subscriber_ = 0;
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
    // Sends what the writers batched (the domain batches writes): after a
    // tree, after a round of changes.
    void flush();

    dds_entity_t pcieSwitch() const noexcept { return w_.pcieSwitch; }

private:
    Topics w_;
    std::vector<invpeers_UnusedPort> ports_;
    std::vector<invpeers_NonTransparentCommand> commands_;
};

enum class Consume { read, take };

// Waits on readers until f(sample, its info, index of its reader) returns
// true. f sees every valid sample once: `read` leaves them in their reader
// (which then holds the last sample of each instance, as a mirror would),
// `take` removes them. Raises DdsError when patience runs out first.
template <class F>
void readUntil(std::vector<dds_entity_t> const& readers, Consume how, dds_duration_t patience,
               F&& f) {
    struct Waitset {
        dds_entity_t ws = check(dds_create_waitset(DDS_CYCLONEDDS_HANDLE), "dds_create_waitset");
        ~Waitset() { dds_delete(ws); }
    } waitset;
    for (dds_entity_t r : readers) {
        check(dds_set_status_mask(r, DDS_DATA_AVAILABLE_STATUS), "dds_set_status_mask");
        check(dds_waitset_attach(waitset.ws, r, r), "dds_waitset_attach");
    }
    constexpr int kMax = 256;
    void* samples[kMax];
    dds_sample_info_t infos[kMax];
    dds_time_t const deadline = dds_time() + patience;
    for (;;) {
        for (std::size_t i = 0; i < readers.size(); ++i) {
            for (;;) {
                samples[0] = nullptr;  // loaned samples
                dds_return_t const n = how == Consume::take
                                           ? dds_take(readers[i], samples, infos, kMax, kMax)
                                           : dds_read_mask(readers[i], samples, infos, kMax, kMax,
                                                           DDS_NOT_READ_SAMPLE_STATE);
                check(n, how == Consume::take ? "dds_take" : "dds_read_mask");
                bool done = false;
                try {
                    for (int k = 0; k < n && !done; ++k)
                        done = infos[k].valid_data &&
                               f(static_cast<void const*>(samples[k]), infos[k], i);
                } catch (...) {
                    dds_return_loan(readers[i], samples, n);
                    throw;
                }
                if (n > 0)
                    dds_return_loan(readers[i], samples, n);
                if (done)
                    return;
                if (n < kMax)
                    break;
            }
        }
        if (dds_time() > deadline)
            throw DdsError("gave up waiting for samples");
        dds_waitset_wait(waitset.ws, nullptr, 0, DDS_MSECS(100));
    }
}

}  // namespace peers::dds
