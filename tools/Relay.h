// `pcie-inventory relay --connect ADDR --listen ADDR2`: a mirror that serves
// what it holds, so that fan-out past one publisher can be a tree
// (publisher -> relays -> mirrors, relays of relays too).
//
// WHAT IT HOLDS
//   The roots ADDR announces, with their trees, applied through the model's
//   mutators as `mirror` applies them (tools/Mirror.h): its copy is the
//   model's, in memory, and it writes no file. It holds a whole version where
//   a mirror does: when every root it holds from the connection has had
//   "synced" with the same version, and nothing changed since.
//
// WHAT IT SERVES (tools/Serve.h)
//   Its mirrors are served from that tree as `publish` serves a file's: the
//   orphan records, a full send, and from then on each change the tree
//   notifies, as it is applied, encoded once for every mirror in step
//   (runtime/attrlog/FanOut.h). It says "version N is whole" to a mirror only
//   when its upstream said N was whole, its tree still stands there, and
//   nothing of it waits on that mirror's connection; the numbers are the
//   upstream's, passed on. While its tree is between two versions (an
//   upstream's changes arriving, a resync) nothing is said whole. Before its
//   first whole version it listens but serves no root, so that a relay that
//   starts, or starts again, never hands its mirrors half a copy.
//
// WHEN THE UPSTREAM GOES
//   The relay dials ADDR again after any loss, waiting longer after each
//   failure (runtime/attrlog/SocketClient.h), and keeps serving what it holds
//   meanwhile: its mirrors stay connected and get its heartbeats. After a
//   reconnection the upstream sends everything again; what it changed while
//   the relay was away lands in the relay's tree, whose notifications are
//   the difference its mirrors get, and at the upstream's whole version the
//   relay says that version whole to them. A root the upstream no longer
//   serves (found at that whole version) cannot be taken from a mirror by a
//   record: the relay closes its mirrors' connections, and their resync leaves
//   the root out. A root the upstream serves anew once the relay serves its
//   mirrors does the same (their fan-out serves one set of roots), and their
//   resync brings it. Errors that dialling again cannot mend (a refused
//   certificate, Permission denied, an unknown host) end the relay with exit
//   1 once --retries dials in a row have met one.
//
// READ-ONLY BOTH WAYS
//   Nothing changes the relay's tree but its upstream's records, so it writes
//   nothing upstream (its handshake and heartbeats aside). Its own end of
//   every connection it serves is read-only: a mirror's writes are refused,
//   logged and counted, as `publish` does.
//
// OPTIONS
//   Those of `publish --listen` for the serving side (--cert, --key, --ca,
//   --socket-mode, --socket-group, --allow-uid, --allow-gid; tools/Connect.h)
//   and, for the upstream, --upstream-cert, --upstream-key, --upstream-ca and
//   --upstream-server-name (what `mirror` calls --cert, --key, --ca and
//   --server-name), --connect-timeout and --retries. --heartbeat and
//   --peer-timeout hold for both sides. --metrics serves the serving side's counts as `publish`
//   does, with pcie_inventory_in_sync and pcie_inventory_lag_seconds for the upstream, and its
//   losses among pcie_inventory_connections_lost_total. SIGINT or SIGTERM ends it (exit 0); SIGHUP
//   is logged and changes nothing.
//
// EXIT STATUS
//   0  stopped by a signal
//   1  the system failed: ADDR2 cannot be listened on, or an error that
//      dialling again cannot mend persists (--retries)
//   2  usage, a bad address, bad connection options
//
// Threads: runs the poll loop on the calling thread.
#pragma once

#include <iosfwd>
#include <string>

#include "tools/Connect.h"

namespace PcieInventory {

struct RelayRequest {
    std::string connect;  // the upstream's address
    std::string listen;   // where to serve
    // The serving side's options; heartbeat and peer timeout hold upstream too.
    ConnectionOptions connection;
    // The upstream's TLS options (cert, key, ca, serverName).
    ConnectionOptions upstream;
    // Dials that fail for a reason dialling again cannot mend, before the
    // relay gives up (exit 1).
    unsigned retries = 3;
    // Where to serve /metrics (tools/Metrics.h), or empty.
    std::string metrics;
};

int relay(RelayRequest const& request, std::ostream& err);

}  // namespace PcieInventory
