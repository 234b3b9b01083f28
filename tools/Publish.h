// `pcie-inventory publish FILE --listen ADDR | --out LOG`: an inventory file
// served to mirrors, or written as the attribute log of one full sync.
//
// SERVING (--listen, tools/Serve.h)
//   FILE is loaded (the format of `show`, tools/InventoryJson.h) and every
//   mirror that connects gets its roots: the orphan record of each root, then
//   everything it holds, then a sync-mode record "synced" with the served
//   version on each root, which tells the mirror that its copy is whole;
//   after that each change as it happens.
//
//   VERSIONS. The tree as first loaded is version 1, and each accepted reload
//   that changes the tree makes the next; one that changes nothing (the
//   same inventory written otherwise) makes none, and mirrors hear nothing
//   of it. Once everything of a version is out on a connection (no
//   flow-out waits), each root gets "synced" with that version again, so a
//   mirror knows the points where it holds a version whole; a reload whose
//   changes are still on their way when the next one comes is said whole
//   under the later number only (docs/wire-format.md). The publisher's end of every connection is
//   read-only: a mirror's write-updates are refused, reported and counted, and change nothing.
//
//   FILE is watched (its identity, size and modification time, ten times a
//   second): when it changes, edited in place or replaced by a rename, and
//   then stays as it is for 300 ms (so that a file written in several steps
//   is not read half written), it is loaded again into a fresh tree, and the
//   served tree is brought to equal it through the model's mutators
//   (tools/TreeSync.h), so that the mirrors get the difference, removals
//   included. The fresh tree's memory goes back to the system before the
//   publisher tells the service manager READY again. A file that changed while it was read is read
//   again once it settles. SIGHUP loads it at once. A version that does not load, or that has other
//   roots, is refused with its error and the served tree stays; the load is tried again after 1 s,
//   then twice as long after each failure up to 30 s (a failure of the system, such as no
//   descriptor left, heals so), and the same error is not shown twice.
//
//   The listener's limits (runtime/attrlog/SocketListener.h) hold: a mirror
//   is served once its handshake has arrived; a peer (an address, or the
//   user of a Unix peer) has at most 128 of the 256 connections and makes 128
//   at once, then one every 50 ms. Refused connections are shown with their
//   peer and reason, and peers dropped before they were served (a refused
//   TLS handshake, no handshake in time) with theirs: the first ten lines of
//   every 10 s, the rest counted.
//   Names and texts a peer chose are shown escaped (Zel::printable).
//
//   A unix: path left by a publisher that crashed is taken over when nothing
//   listens there; a tcp: port is reused at once (runtime/attrlog/SocketListener.h).
//
// WHO MAY CONNECT (tools/Connect.h)
//   A unix: socket file is 0600 (--socket-mode, --socket-group) and, with
//   --allow-uid or --allow-gid, a peer of another user and group is refused
//   and logged with its uid and pid. A tcp: listener on an address other than
//   loopback gets a warning: the stream is neither encrypted nor
//   authenticated; so does a tls: listener there without --ca, which any
//   client may read. tls: takes --cert and --key, and with --ca only mirrors
//   whose certificate it signed, refused in the TLS handshake, before a byte
//   of the inventory; a refusal is logged with the peer's address and
//   OpenSSL's reason. The TLS files are watched as FILE is, and read again
//   when they or FILE change, and on SIGHUP; a set that cannot be used is
//   refused and the one before kept. Connections that hear nothing for
//   --peer-timeout, or whose mirror reads nothing for as long, are closed and
//   logged.
//   SIGINT or SIGTERM ends the publisher (exit 0), removing its socket file.
//
// WRITING (--out)
//   The log holds what a mirror that connects would receive before the first
//   change: the handshake, the roots and everything under them, the sync-mode
//   records. It is written as the records are made, in the log file form
//   (runtime/attrlog/LogFile.h: a header, then checksummed blocks), and the
//   command exits.
//
// RUNNING AS A SERVICE (packaging/systemd/pcie-inventory-publish.service)
//   One log line per event (tools/Log.h): listening on the address it took
//   (the real port for port 0), each mirror connected by its handshake name
//   and its address and port or uid and pid, in sync, left or lost and why,
//   refused; a reload with its version and counts (or that it changed
//   nothing), a refused version naming
//   the file and the reason, the file gone; stopping. It tells the service
//   manager READY once listening, RELOADING and READY around each load, and
//   STOPPING (tools/Notify.h). --metrics HOST:PORT serves its counts
//   (tools/Metrics.h). SIGHUP loads FILE at once, which an edit that keeps
//   size and modification time needs. FILE - reads standard input once (no
//   reload); --out - writes the log to standard output.
//
// EXIT STATUS
//   0  stopped by a signal, or the log written
//   1  the system failed: the address cannot be listened on, LOG cannot be written
//      (or a signal stopped its writing: it is not whole)
//   2  usage, a bad address, a FILE that cannot be read or loaded
//
// Threads: runs the poll loop on the calling thread.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "runtime/Generic.h"
#include "tools/Connect.h"
#include "tools/Serve.h"

namespace PcieInventory {

struct PublishRequest {
    std::string file;
    std::string listen;  // an address, or empty
    std::string out;     // a log file, or empty
    ConnectionOptions connection;
    // Where to serve /metrics (tools/Metrics.h), or empty.
    std::string metrics;
};

int publish(PublishRequest const& request, std::ostream& out, std::ostream& err);

// The roots of an inventory file, loaded and mounted; LoadError (or
// std::runtime_error for a file that cannot be opened) names the file.
std::vector<Zel::Ptr<Zel::GenericIf>> loadInventoryFile(std::string const& path);

}  // namespace PcieInventory
