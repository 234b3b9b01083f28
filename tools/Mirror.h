// `pcie-inventory mirror --connect ADDR | --in LOG [--once] [--state PATH]
// [--watch]`: a read-only copy of a published inventory.
//
// WHAT IT HOLDS
//   The roots the publisher announces (orphan records) are mounted with their
//   trees, and every record is applied through the model's mutators. The copy
//   is whole once every mounted root has had its sync-mode record "synced",
//   which the publisher sends after its first full send (tools/Publish.h).
//   The mirror tells the publisher it is writable so that the publisher's
//   records apply, and writes nothing back; the publisher's end refuses
//   writes anyway.
//
// OUTPUTS
//   --once         when the copy is first whole, its JSON (exactly what
//                  `show --json` prints for the same tree), then exit 0.
//   --state PATH   from the first whole copy on, PATH holds the tree's JSON,
//                  replaced after every batch of records that changed it: the
//                  text is written to a temporary file in PATH's folder, then
//                  renamed over PATH, so that a reader sees one whole version.
//   --watch        from the first whole copy on, each change a batch applied
//                  as one JSON line (tools/TreeChanges.h); the first whole
//                  copy comes as one line per root.
//
// CONNECTIONS (--connect)
//   The mirror dials ADDR and dials again after any loss, waiting longer
//   after each failure (runtime/attrlog/SocketClient.h); it keeps its tree
//   meanwhile. After a reconnection the publisher sends everything again and
//   the mirror drops what the publisher no longer has, so the tree ends equal
//   to the publisher's. A connection that carries bytes that cannot be read
//   is closed and dialled again; rejected records change nothing and are
//   reported on stderr (the first few of each connection). SIGINT or SIGTERM
//   ends it (exit 0). A publisher that says nothing, not even a heartbeat,
//   for --peer-timeout is taken as lost: the loss is reported and the
//   mirror dials again (tools/Connect.h has the options of the connection,
//   TLS among them).
//
//   Errors that dialling again cannot mend (a certificate refused by either
//   side, Permission denied on a Unix path, a host name that does not exist)
//   end the mirror with exit 1 once --retries dials in a row have met one;
//   every other loss is dialled again for as long as the mirror runs. With
//   --once, --timeout SECONDS ends it with exit 1 when no whole copy has
//   arrived in that time.
//
// LOGS (--in)
//   A LOG (the bytes of `publish --out`, or what a publisher sent) is applied
//   64 KiB at a time, so that a mirror holds little more than its tree
//   whatever the size of the log.
//
// EXIT STATUS
//   0  --once printed; a LOG applied whole; stopped by a signal
//   1  the system failed (a state file that cannot be written), an error
//      that cannot heal (above), no whole copy within --timeout
//   2  usage, a bad address, a LOG that cannot be read, holds a record the
//      mirror rejected, breaks off inside a frame, or (with --once) ends
//      before the copy is whole; the error names the file and the byte or
//      record. --state keeps the last tree applied.
//
// Threads: runs the poll loop on the calling thread.
#pragma once

#include <iosfwd>
#include <string>

#include "tools/Connect.h"

namespace PcieInventory {

struct MirrorRequest {
    std::string connect;  // an address, or empty
    std::string in;       // a log file, or empty
    std::string state;    // a file to keep equal to the tree, or empty
    bool once = false;
    bool watch = false;
    ConnectionOptions connection;
    // Dials that fail for a reason dialling again cannot mend, before the
    // mirror gives up (exit 1).
    unsigned retries = 3;
    // --once: seconds to wait for the whole copy (exit 1 after); 0: no limit.
    double timeout = 0;
};

int mirror(MirrorRequest const& request, std::ostream& out, std::ostream& err);

// Writes text to path through a temporary file in its folder and a rename;
// false (errno set) when that fails.
bool replaceFile(std::string const& path, std::string const& text);

}  // namespace PcieInventory
