// `pcie-inventory mirror --connect ADDR | --in LOG (--once | [--state PATH]
// [--watch] | --quiet)`: a read-only copy of a published inventory.
//
// WHAT IT HOLDS
//   The roots the publisher announces (orphan records) are mounted with their
//   trees, and every record is applied through the model's mutators. The
//   publisher numbers the versions it serves and says, with a sync-mode record
//   "synced" carrying the version on each root, where everything of a version
//   is out (tools/Publish.h, docs/wire-format.md). The mirror holds a **whole
//   version** at the record that completes that set: every root it holds from
//   the connection has had "synced" with the same version, and no change has
//   been applied since. The copy is whole first at the first such point. The
//   mirror tells the publisher it is writable so that the publisher's records
//   apply, and writes nothing back; the publisher's end refuses writes anyway.
//
// OUTPUTS (only at whole versions, never halfway through one)
//   --once         at the first whole version, its JSON (exactly what
//                  `show --json` prints for the same tree: an array of
//                  roots), then exit.
//   --state PATH   PATH holds the JSON of the last whole version written: at
//                  a whole version, when something changed since the last
//                  write and --state-interval (ms, default 100; 0: at every
//                  whole version) has passed since it began (and, after a
//                  write longer than the interval, as long again since it
//                  ended, so that the mirror reads between writes); else at
//                  the next whole version, or as soon as the interval is
//                  over while the tree still stands at the whole version it
//                  waited for. The JSON
//                  is streamed to a temporary file in PATH's folder as the
//                  tree is walked, synced to disk, and renamed over PATH,
//                  whose folder is synced too, so that a reader sees one
//                  whole version. A switch (a child of a root) whose subtree
//                  has not changed since the last write is copied from the
//                  file written then rather than walked again, so that a
//                  write costs little more than the bytes of the file. The file keeps the mode of
//                  the one it replaces (--state-mode, 0600 by default, for a new one; the umask
//                  does not apply). Stale temporaries of PATH
//                  (".NAME.XXXXXX") are removed at start. A write that fails
//                  (a full disk) is reported and tried again a second later,
//                  or at the next whole version; the mirror runs on. SIGINT
//                  and SIGTERM write a whole version still due first.
//   --watch        one JSON line per change the model notifies, from the
//                  first whole version on (WATCH LINES).
//   --quiet        no output: the copy is held and kept up (the exit status
//                  of a LOG tells whether it applied).
//   With no output option nothing builds JSON. --once with --state or
//   --watch, and no output option without --quiet, are usage errors.
//
// WATCH LINES
//   Every line is one JSON object with "seq", 1 for the first line of the
//   process and one more for each next line. Changes:
//     {"seq": 7, "after": 3, "path": "/switches/sw0", "attribute": "managed",
//      "value": true}
//     {"seq": 8, "after": 3, "path": "/switches/sw0", "attribute": "unusedPort",
//      "key": 3, "value": 7}
//     {"seq": 9, "after": 3, "path": "/switches", "attribute": "pcieSwitch",
//      "key": "sw1", "removed": true}
//   "after" is the last whole version the mirror held: the line belongs to
//   the version that follows it. "path" is the entity that holds the
//   attribute (as references write it); "key" the element's key with its
//   JSON type (a number where the key is a number); "value" the new value as
//   the inventory file writes it, an element (child, value object or map
//   value) whole, with its own members at the time it arrived; "removed"
//   stands instead of "value" for a removal. A removed subtree is one line,
//   for its root element. A root that arrives or goes is a line with its path
//   alone and "value" (its whole object) or "removed". The first whole copy
//   comes as one such line per root (the whole root), "after": 0.
//   Events:
//     {"seq": 1, "event": "synced", "version": 1}   the first whole copy
//     {"seq": 40, "event": "version", "version": 4} each later whole version
//                                  (also one under a number said before, as a
//                                  relay whose upstream started again says it)
//     {"seq": 41, "event": "lost", "version": 4, "reason": "..."}
//     {"seq": 60, "event": "synced", "version": 5, "resync": true}
//   The lines between "lost" and the next "synced" are the resync's
//   difference: what the publisher changed while the mirror was away.
//   Replaying every change line over the first copy gives the tree of the
//   last event.
//
// CONNECTIONS (--connect)
//   The mirror dials ADDR and dials again after any loss, waiting longer
//   after each failure (runtime/attrlog/SocketClient.h); it keeps its tree
//   meanwhile. After a reconnection the publisher sends everything again and
//   the mirror drops what the publisher no longer has, roots it did not
//   announce again included (at the resync's whole version), so the tree
//   ends equal to the publisher's. A connection that carries bytes that
//   cannot be read is closed and dialled again; rejected records change
//   nothing and are reported on stderr (the first few of each connection).
//   SIGINT or SIGTERM ends it (exit 0). A publisher that says nothing, not
//   even a heartbeat, for --peer-timeout is taken as lost: the loss is
//   reported and the mirror dials again (tools/Connect.h has the options of
//   the connection, TLS among them). A publisher that names no versions
//   (older) says "synced" once per connection: each batch applied after it
//   then counts as a whole version.
//
//   Errors that dialling again cannot mend (a certificate refused by either
//   side, Permission denied on a Unix path, a host name that does not exist)
//   end the mirror with exit 1 once --retries dials in a row have met one;
//   every other loss is dialled again for as long as the mirror runs. With
//   --once, --timeout SECONDS ends it with exit 1 when no whole copy has
//   arrived in that time.
//
//   After a read that applied records the mirror waits 2 ms before reading
//   again: what arrives meanwhile is applied in one go, so that a stream of
//   small changes costs a wake-up, a read and a write of the output per
//   batch rather than per change.
//
// LOGS (--in)
//   A LOG (a log file as `publish --out` writes it, runtime/attrlog/LogFile.h)
//   is applied a checksummed block at a time, so that a mirror holds little
//   more than its tree whatever the size of the log, applies nothing of a
//   block that fails its checksum, and reads always to its end (--once prints
//   at the first whole version and reads on).
//
// RUNNING AS A SERVICE (packaging/systemd/pcie-inventory-mirror.service)
//   One log line per event (tools/Log.h): connected, in sync with the
//   version and how long it took, lost and why, an address it cannot reach
//   (each new reason once), a state file that cannot be written, stopping.
//   It tells the service manager READY at the first whole version of its
//   first connection and STOPPING at the end (tools/Notify.h). --metrics
//   HOST:PORT serves its counts, whether it is in sync and its lag
//   (tools/Metrics.h). Standard output that fails (a full disk) ends it with
//   1; one that nobody reads holds the outputs back, and SIGTERM still ends
//   it at once (tools/Files.h). --in - reads the log from standard input.
//
// EXIT STATUS
//   0  --once printed; a LOG applied whole; stopped by a signal
//   1  the system failed, an error that cannot heal (above), no whole copy
//      within --timeout
//   2  usage (conflicting options, a --state folder that does not exist or
//      cannot be written), a bad address, a LOG that cannot be read, holds a
//      record the mirror rejected (with or without --once: the rule of
//      `dump`), breaks off inside a frame, or (with --once) ends before the
//      copy is whole; the error names the file and the byte or record.
//
// Threads: runs the poll loop on the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>

#include "tools/Connect.h"

namespace PcieInventory {

struct MirrorRequest {
    std::string connect;  // an address, or empty
    std::string in;       // a log file, or empty
    std::string state;    // a file to keep equal to the tree, or empty
    std::chrono::milliseconds stateInterval{100};
    unsigned stateMode = 0600;  // of a new state file; one there keeps its own
    bool once = false;
    bool watch = false;
    bool quiet = false;
    ConnectionOptions connection;
    // Dials that fail for a reason dialling again cannot mend, before the
    // mirror gives up (exit 1).
    unsigned retries = 3;
    // --once: seconds to wait for the whole copy (exit 1 after); 0: no limit.
    double timeout = 0;
    // Where to serve /metrics (tools/Metrics.h), or empty.
    std::string metrics;
};

// The request's options that cannot go together, as a usage error's text;
// empty when there are none.
std::string mirrorUsageError(MirrorRequest const& request);

int mirror(MirrorRequest const& request, std::ostream& out, std::ostream& err);

// Replaces path with what write puts in a stream: a temporary file in its
// folder, written, synced (unless durable is false: a file that only shows
// progress), given the mode of the file it replaces (newMode for a new one),
// renamed over path, and the folder synced. False (errno set) when any step
// fails; the temporary file is gone then. The file is closed before the
// rename, so that a reader waiting for a file closed after writing sees each
// one. With keep, *keep is the file written, opened again for reading once
// it stands at path (-1 when path is already another file).
bool replaceFile(std::string const& path, std::function<void(std::ostream&)> const& write,
                 bool durable = true, unsigned newMode = 0600, int* keep = nullptr);
bool replaceFile(std::string const& path, std::string const& text, bool durable = true);

}  // namespace PcieInventory
