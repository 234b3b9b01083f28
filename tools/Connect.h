// The connection options that publish, mirror and dump share: what protects
// the stream (TLS files), liveness, and who may use a Unix socket.
//
//   --cert FILE --key FILE   this side's certificate and key (tls:)
//   --ca FILE                whom it trusts: a publisher with --ca asks every
//                            mirror for a certificate signed by it (mutual TLS);
//                            a mirror verifies the publisher's against it (the
//                            system's trusted certificates without it)
//   --server-name NAME       the name the publisher's certificate must carry,
//                            when it is not the address's host
//   --heartbeat SECONDS      a heartbeat after that much sending nothing (1; 0 off)
//   --peer-timeout SECONDS   a connection that receives nothing for that long
//                            is closed (5; 0 off)
//   --connect-timeout SECONDS (mirror, dump, relay) a dial with no answer for that
//                            long is given up and made again (1; 0 off)
//   --socket-mode MODE       (publish, unix:) the socket file's mode, octal (0600)
//   --socket-group GROUP     (publish, unix:) its group, a name or a number
//   --allow-uid UID...       (publish, unix:) peers allowed by user (name or
//   --allow-gid GID...        number) or group; others are refused and logged
//
// socketSettings turns them into the settings of a connection to or from an
// address, with a TLS stream factory for tls: addresses; a value that does not
// fit (a mode that is not octal, an unknown user, a TLS file that cannot be
// used) raises UsageError naming it. clientDialing does the same for the
// dialing end: the address's text parsed and the settings of a connection to it.
//
// Threads: plain values.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/attrlog/Socket.h"
#include "tools/TlsStream.h"

namespace PcieInventory {

struct ConnectionOptions {
    std::string cert;
    std::string key;
    std::string ca;
    std::string serverName;
    double heartbeat = 1.0;
    double peerTimeout = 5.0;
    double connectTimeout = 1.0;
    std::string socketMode;
    std::string socketGroup;
    std::vector<std::string> allowUids;
    std::vector<std::string> allowGids;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Settings for a connection with address; listening: the listening end (a
// TLS server, the Unix socket's access). The TLS factory, when there is one,
// is also left in tls (for a reload).
Zel::SocketSettings socketSettings(ConnectionOptions const& options,
                                   Zel::SocketAddress const& address, bool listening,
                                   std::shared_ptr<Zel::TlsStreamFactory>* tls = nullptr);

// An address to dial and the settings of a connection to it.
struct Dialing {
    Zel::SocketAddress address = Zel::SocketAddress::unixPath("-");
    Zel::SocketSettings settings;
};
// A bad address raises UsageError with the parser's reason, as a bad option does.
Dialing clientDialing(std::string const& address, ConnectionOptions const& options);

// Why a dialled connection ended, as the label of
// pcie_inventory_connections_lost_total: silent, closed, refused (for good) or
// error.
char const* lossReason(Zel::SocketConnection const& c);

}  // namespace PcieInventory
