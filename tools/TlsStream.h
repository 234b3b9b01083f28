// TLS 1.3 over TCP as a byte stream of the socket connections
// (runtime/attrlog/ByteStream.h), from OpenSSL.
//
// OVERVIEW
//   A Zel::TlsStreamFactory holds one OpenSSL context, made from PEM files:
//   a side's own certificate chain and key, and the certificates it trusts.
//   Given to SocketSettings::streams it makes every socket of a listener or a
//   client a TLS stream; addresses are written tls:HOST:PORT.
//
//   server  (the listening end) needs cert and key. With ca it asks every
//           peer for a certificate and refuses one that is missing or that ca
//           did not sign (mutual TLS); without ca any client may connect.
//   client  (the dialling end) verifies the server's certificate against ca
//           (the system's trusted certificates when ca is empty) and its
//           name: serverName, or else the address's host (a name, or an IP
//           address that the certificate must list). cert and key, when
//           given, are its own certificate for a server that asks.
//
// WHAT HOLDS
//   1. Only TLS 1.3, with renegotiation off and no session tickets: every
//      connection makes a full handshake and proves its certificate.
//   2. The handshake runs in the connection's poll loop (ByteStream::start);
//      the connection opens, and the attribute log's first byte passes, only
//      once it is through: on the server that is after the client's
//      certificate has been checked.
//   3. A failure names the peer's address and OpenSSL's reason (with the
//      verification's own text when a certificate was refused). Refused
//      certificates, protocol mismatches (a plain peer) and alerts about
//      certificates are permanent (ByteStream RULES 3).
//   4. reload() reads the files again; connections made afterwards use them,
//      those open keep theirs. A reload that fails changes nothing.
//
//   auto tls = Zel::TlsStreamFactory::make({.cert = "pub.pem", .key = "pub.key",
//                                           .ca = "ca.pem"}, Zel::TlsRole::server);
//   settings.streams = tls;
//   Zel::SocketListener l(loop, Zel::SocketAddress::parse("tls:0.0.0.0:7000"), settings);
//
// Threads: not thread-safe; streams belong to their connection's thread.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/attrlog/Socket.h"

namespace Zel {

enum class TlsRole : std::uint8_t { server, client };

struct TlsFiles {
    std::string cert;        // PEM certificate chain, own certificate first
    std::string key;         // PEM private key of cert
    std::string ca;          // PEM certificates trusted to sign the peer's
    std::string serverName;  // client: the name the server's certificate must carry
};

// A file that cannot be read or does not fit, or a stream that cannot be
// made: the text names the file or name and OpenSSL's reason. Permanent: it
// stays so until the operator mends it.
class TlsSetupError : public SocketException {
public:
    explicit TlsSetupError(std::string const& text) : SocketException(String8(text), 0, {}, true) {}
};

class TlsStreamFactory final : public ByteStreamFactory {
public:
    // Reads the files; TlsSetupError when one cannot be read or used.
    static std::shared_ptr<TlsStreamFactory> make(TlsFiles files, TlsRole role);
    ~TlsStreamFactory() override;

    // TlsSetupError when no stream can be made; fd is then still the caller's.
    std::unique_ptr<ByteStream> make(int fd, SocketAddress const& address,
                                     bool accepting) const override;
    // Reads the files again (WHAT HOLDS 4); TlsSetupError keeps the ones before.
    void reload();
    TlsRole role() const noexcept { return role_; }
    TlsFiles const& files() const noexcept { return files_; }
    // A server that asks its peers for certificates.
    bool mutual() const noexcept { return role_ == TlsRole::server && !files_.ca.empty(); }

    struct Context;

private:
    TlsStreamFactory(TlsFiles files, TlsRole role);
    TlsFiles files_;
    TlsRole role_;
    std::shared_ptr<Context> context_;
};

}  // namespace Zel
