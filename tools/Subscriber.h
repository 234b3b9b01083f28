// A program's own live copy of a published inventory: what `pcie-inventory
// mirror` holds, as a library (libInvPcieSwitchClient, the CMake target
// InvPcieSwitch::client).
//
// TYPICAL USAGE
//   PcieInventory::Subscriber sub("unix:/run/pcie-inventory/inventory.sock");
//   sub.syncedHandlerIs([](auto const& roots, std::uint64_t version) {
//       // the whole copy: roots are Inventory::PcieSwitchDir and
//       // Inventory::StandalonePciBridgeDir entities, read with their
//       // accessors or observed with their Notifiee classes
//   });
//   sub.changeHandlerIs([](PcieInventory::Change const& c) {
//       std::cout << c.path << " " << c.attribute << " " << c.value << "\n";
//   });
//   sub.lostHandlerIs([](std::string const& why) { std::cerr << why << "\n"; });
//   while (sub.runOnce(std::chrono::milliseconds(200))) {
//   }
//
// EVENTS
//   synced   at the first whole version of each connection (the first copy,
//            and the end of each resync after a loss), with the roots held
//            and the version the publisher numbered.
//   change   each change the model notifies on the copy from the first whole
//            version on; between a lost and the next synced, the changes
//            the publisher made while the subscriber was away.
//   lost     a connection that was open ended; the subscriber dials again
//            and keeps the copy meanwhile.
//   The copy itself is the model's: roots() are live entities, changed
//   through their mutators as records arrive (during runOnce), so a program
//   may also register the model's own observers on them.
//
// The connection is that of `mirror --connect`: unix:, tcp: and tls:
// addresses, dialled again after every loss; an error that dialling again
// cannot mend (a refused certificate, Permission denied, an unknown host)
// ends it after Options::retries dials (runOnce returns false).
//
// Threads: one thread, the caller's, in runOnce and the handlers; not
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/Entity.h"

namespace PcieInventory {

// One change: the entity that holds the attribute (its path, as references
// write it: "/switches/sw0"), the attribute's name, the key of a collection
// element as JSON ("3", "\"sw1\""; empty for an attribute that is not a
// collection), and the new value as JSON, as the inventory file writes it, or
// removed.
struct Change {
    std::string path;
    std::string attribute;
    std::string key;
    std::string value;
    bool removed = false;
};

class Subscriber {
public:
    struct Options {
        // tls: this side's certificate and key, whom it trusts (default: the
        // system's), and the name the publisher's certificate must carry
        // (default: the address's host).
        std::string cert;
        std::string key;
        std::string ca;
        std::string serverName;
        // Seconds; 0 turns either off.
        double heartbeat = 1;
        double peerTimeout = 5;
        unsigned retries = 3;
    };
    using Synced =
        std::function<void(std::vector<Zel::Ptr<Zel::Entity>> const& roots, std::uint64_t version)>;
    using Changed = std::function<void(Change const&)>;
    using Lost = std::function<void(std::string const& why)>;

    // std::invalid_argument for an address or options that cannot be used,
    // with the reason.
    explicit Subscriber(std::string const& address);
    Subscriber(std::string const& address, Options const& options);
    ~Subscriber();
    Subscriber(Subscriber const&) = delete;
    Subscriber& operator=(Subscriber const&) = delete;

    void syncedHandlerIs(Synced h);
    void changeHandlerIs(Changed h);
    void lostHandlerIs(Lost h);

    // Waits at most wait for the connection and applies what arrived,
    // calling the handlers. False once the subscriber has given up.
    bool runOnce(std::chrono::milliseconds wait);

    std::vector<Zel::Ptr<Zel::Entity>> const& roots() const;
    // The copy is whole and its connection open.
    bool inSync() const;
    // Why the last connection or dial failed; empty when none did.
    std::string lastLoss() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace PcieInventory
