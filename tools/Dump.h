// `pcie-inventory dump LOG | --connect ADDR [--json] [--records N]`: an
// attribute log as readable records, one per line.
//
// A LOG is a log file holding the bytes of one direction of a connection in
// checksummed blocks (runtime/attrlog/LogFile.h; what `publish --out`
// writes): a block that fails its checksum ends the dump; --connect dials a
// publisher as a mirror would (the handshake says writable, side 1) and
// shows what it sends until it closes the connection; the connection options
// (tls: among them) are those of tools/Connect.h.
//
// LINES
//   Each record gives its byte offset in the stream and the entity it is for
//   (its identifier, and its path once the records have named it: the orphan
//   record of a root, then the instantiating records of its children), then
//   what it says, with attributes by name: the type registry resolves the
//   attribute identifier from the entity's type, since the wire carries
//   identifiers only.
//
//     @0 #1 handshake version 2 name 'publisher' role read-only side 0
//     @26 #1 orphan Inventory::PcieSwitchDir name='switches' -> #5 /switches
//     @64 #5 /switches pcieSwitch['sw0'] instantiate name='sw0' deviceId=0x50 slotId=3 -> #9
//     /switches/sw0
//     @90 #9 /switches/sw0 managed = true
//     @99 #9 /switches/sw0 unusedPort[3] deleted
//     @105 #5 /switches pcieSwitch begin
//     @112 #9 /switches/sw0 slotKind piece at 0 of 300 = 'x16 ...'
//     @140 #77 attribute 516: 01
//     @150 rejected: record at byte 150: header flags 0xf0 with reserved bits set
//     @190 #1 heartbeat
//
//   With --json each line is one JSON object for scripts: offset, entity (the
//   identifier's number), path, type, attribute, attributeId, op ("handshake",
//   "orphan", "heartbeat", "set", "delete", "instantiate", "begin", "end",
//   "abort", "sync-mode", "re-send", "unknown", "rejected"), and as the record has them
//   key, value (values as the inventory file format writes them; an entity
//   reference as {"entity", "path"}), piece ({"offset", "total"} of a string
//   piece that is not the whole string), arguments, child ({"entity", "path"}
//   of the entity an orphan or instantiating record names), payload (bytes in
//   hexadecimal that could not be read), error.
//
// BAD RECORDS
//   A malformed record is shown as rejected, with its error, and the dump goes
//   on with the next frame. A frame that cannot be skipped (a length over the
//   limit, a frame out of step) ends the dump; so does a log whose last frame
//   is cut short. A payload that does not read as its attribute's type is
//   shown in hexadecimal with the reason. Every byte is read as hostile: what
//   the dump keeps per entity is bounded (Settings::maxEntities entities,
//   paths of at most 4 KiB).
//
// EXIT STATUS
//   0  every byte was read as frames and no record was rejected, or the peer
//      closed the connection after a whole record, or --records records were
//      shown, or the dump was interrupted (SIGINT, SIGTERM)
//   1  the peer or the system failed: the dial, a reset, a stream cut short
//      or out of step, a bad opening, no handshake in time
//   2  usage, a bad address, a LOG that cannot be read, that cannot be read
//      to its end (the error names the file and the byte), or that holds a
//      rejected record (after the whole log is shown; the rule of
//      `mirror --in`)
//
// Threads: uses the process's type registry; not thread-safe.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "runtime/attrlog/Decoder.h"
#include "tools/Connect.h"

namespace PcieInventory {

struct DumpRequest {
    std::string log;      // a file, or empty
    std::string connect;  // an address, or empty
    bool json = false;
    std::uint64_t records = 0;  // stop after that many; 0: all
    ConnectionOptions connection;
};

int dump(DumpRequest const& request, std::ostream& out, std::ostream& err);

// Turns records into lines, learning the types and paths of entities from the
// records that name them (LINES above).
class RecordDescriber {
public:
    explicit RecordDescriber(Zel::NboAttrLog::Settings const& settings = {});
    ~RecordDescriber();
    RecordDescriber(RecordDescriber const&) = delete;
    RecordDescriber& operator=(RecordDescriber const&) = delete;

    // One line, without its newline.
    std::string line(Zel::NboAttrLog::DecodedRecord const& r, bool json);
    // The path learnt for an entity identifier's value; empty when none is.
    std::string path(std::uint64_t entity) const;
    // The records shown as rejected so far.
    std::uint64_t rejected() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace PcieInventory
