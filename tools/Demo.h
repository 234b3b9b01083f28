// `pcie-inventory demo [--seconds S] [--switches N] [--seed N]`: what the
// system is for, in a few seconds.
//
// The tool starts itself three times over a Unix socket in a temporary
// folder: a publisher that serves a generated inventory and changes it at
// random, at full speed, for S seconds, and two mirrors (`mirror --connect
// ... --state ...`). Half-way one mirror is killed (SIGKILL) and started
// again; the time until its copy is whole again is the resync time. When the
// changes stop, the publisher writes its tree's JSON, and the demo waits for
// both mirrors' state files to hold the same text. A progress line shows
// while it runs (stderr); the result goes to stdout: changes and changes/s,
// bytes and bytes/s sent to the mirrors, the resync time, and whether each
// mirror equals the publisher. The random changes follow the seed; how many
// there are depends on the machine, the outcome does not.
//
// EXIT STATUS
//   0  both mirrors equal the publisher
//   1  they do not (within 30 s of the end of the changes), or a process or
//      the system failed; the children's errors are shown
//   2  usage
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace PcieInventory {

struct DemoRequest {
    double seconds = 4;
    std::uint32_t switches = 200;
    std::uint32_t seed = 1;
};

int demo(DemoRequest const& request, std::ostream& out, std::ostream& err);

// The demo's publisher (a hidden subcommand): serves the generated inventory
// on listen, changes it for `seconds`, then writes DIR/publisher.json (its
// tree) and DIR/publisher-stats.json (changes, bytes sent, seconds) and serves
// on until SIGTERM. DIR/progress holds the changes made so far. With a stamp
// rate (scripts/mirror-bench.py) the changes are instead one attribute, sw0's
// description, set to the steady clock's time in nanoseconds that many times
// a second.
struct DemoPublisherRequest {
    std::string listen;
    std::string folder;
    double seconds = 4;
    std::uint32_t switches = 200;
    std::uint32_t seed = 1;
    std::uint32_t stampRate = 0;
};

int demoPublisher(DemoPublisherRequest const& request, std::ostream& err);

}  // namespace PcieInventory
