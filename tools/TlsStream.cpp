/*
 * Carries a byte stream over TLS 1.3 on a non-blocking socket, with OpenSSL doing the protocol and
 * a small custom BIO doing the socket calls. contextOf turns the certificate files and the role
 * into a shared context, and the factory's make puts a descriptor, a BIO and the name check
 * together into a TlsStream. The stream's operations return done, waiting, ended or a failure;
 * when one must wait, failedOr records the poll event OpenSSL needs, and events() and ready()
 * answer the poll loop from those records. A failure also says whether dialling again could help.
 */
#include "tools/TlsStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/attrlog/SocketSystem.h"

namespace Zel {

// Owns the SSL_CTX, so that a throw halfway through contextOf frees it. Each SSL made from it
// holds its own reference, so a stream outlives the replacement of the context.
struct TlsStreamFactory::Context {
    SSL_CTX* ctx = nullptr;
    ~Context() { SSL_CTX_free(ctx); }
};

namespace {

using Result = ByteStream::Result;

// OpenSSL's reasons waiting in this thread's error queue, oldest first; the
// queue is left empty.
std::string queuedReasons() {
    std::string text;
    while (unsigned long const e = ERR_get_error()) {
        char const* r = ERR_reason_error_string(e);
        std::string const one = r ? r : ("error " + std::to_string(ERR_GET_REASON(e)));
        // A reason already contained in the text is left out, so that one cause queued twice is
        // said once.
        if (text.find(one) == std::string::npos)
            text += (text.empty() ? "" : "; ") + one;
    }
    return text;
}

[[noreturn]] void setupFailed(std::string const& what) {
    std::string const why = queuedReasons();
    throw TlsSetupError(what + (why.empty() ? "" : ": " + why));
}

// ---- The socket under OpenSSL: send without SIGPIPE, so that a peer that
// went away is an error of the write and not the end of the process.

int bioFd(BIO* b) {
    // The descriptor itself is stored in the BIO's data pointer; nothing is allocated for it, so
    // the BIO has nothing to free.
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
}

bool retryable(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

int bioWrite(BIO* b, char const* data, int n) {
    BIO_clear_retry_flags(b);
    ssize_t const r = ::send(bioFd(b), data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    // The flag is what makes SSL_get_error answer "want write" for this -1; without it a full
    // socket buffer would end the connection as a system error.
    if (r < 0 && retryable(errno))
        BIO_set_retry_write(b);
    return static_cast<int>(r);
}

int bioRead(BIO* b, char* data, int n) {
    BIO_clear_retry_flags(b);
    ssize_t const r = ::recv(bioFd(b), data, static_cast<std::size_t>(n), 0);
    if (r < 0 && retryable(errno))
        BIO_set_retry_read(b);
    return static_cast<int>(r);
}

long bioCtrl(BIO*, int cmd, long, void*) {
    // OpenSSL flushes the BIO during the handshake and takes 0 as a failure. There is no buffer
    // here, so a flush has nothing to do and succeeds.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
    // OpenSSL refuses to read or write through a BIO not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD const* socketMethod() {
    // Made once, at the first stream, and shared by all later ones for the life of the process.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zel socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

// The peer's address as "HOST:PORT", for errors.
std::string peerOf(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return "an unconnected peer";
    // Stays "?" when the address cannot be written out; a family that is neither IPv4 nor IPv6
    // therefore gives "[?]:0".
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (a.ss_family == AF_INET) {
        auto const* in = reinterpret_cast<sockaddr_in const*>(&a);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (a.ss_family == AF_INET6) {
        auto const* in6 = reinterpret_cast<sockaddr_in6 const*>(&a);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    // Appended in order: GCC 12 warns falsely (-Wrestrict) of `"[" + ...`.
    std::string text("[");
    text.append(host).append("]:").append(std::to_string(port));
    return text;
}

// Reasons that another dial meets again: a certificate refused on either
// side, a peer that speaks no TLS 1.3.
bool permanentReason(int reason) {
    switch (reason) {
        case SSL_R_CERTIFICATE_VERIFY_FAILED:
        case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_HTTP_REQUEST: return true;
        default: break;
    }
    // An alert received from the peer is reported as SSL_AD_REASON_OFFSET (1000) plus its number:
    // unknown_ca, 48, arrives as 1048. Smaller reasons were found on this side and are settled by
    // the switch above.
    if (reason < SSL_AD_REASON_OFFSET)
        return false;
    switch (reason - SSL_AD_REASON_OFFSET) {
        case SSL_AD_HANDSHAKE_FAILURE:
        case SSL_AD_BAD_CERTIFICATE:
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
        case SSL_AD_CERTIFICATE_REVOKED:
        case SSL_AD_CERTIFICATE_EXPIRED:
        case SSL_AD_CERTIFICATE_UNKNOWN:
        case SSL_AD_UNKNOWN_CA:
        case SSL_AD_ACCESS_DENIED:
        case SSL_AD_PROTOCOL_VERSION:
        case SSL_AD_CERTIFICATE_REQUIRED: return true;
        default: return false;
    }
}

// A client writes nothing of its own until the server has sent something:
// in TLS 1.3 the server checks the client's certificate after the client's
// handshake has ended, and a client that wrote at once could meet the reset
// of a server that refused it, instead of its alert and reason. The server
// opens with the attribute log's handshake, so the wait is one trip.
class TlsStream final : public ByteStream {
public:
    TlsStream(SSL* ssl, int fd, bool accepting, std::string peer)
        : ssl_(ssl), fd_(fd), accepting_(accepting), heard_(accepting), peer_(std::move(peer)) {}
    ~TlsStream() override {
        // Frees the BIO too, which leaves the descriptor open; hence the close that follows.
        SSL_free(ssl_);
        ::close(fd_);
    }

    Result start() override {
        // SSL_get_error also looks at the thread's error queue, so an entry left by another stream
        // would make this operation look failed. Every operation below clears it first for the
        // same reason.
        ERR_clear_error();
        int const rc = accepting_ ? SSL_accept(ssl_) : SSL_connect(ssl_);
        if (rc == 1)
            return Result::done();
        return failedOr(rc, openWant_);
    }

    Result read(std::span<std::uint8_t> into) override {
        ERR_clear_error();
        std::size_t n = 0;
        if (SSL_read_ex(ssl_, into.data(), into.size(), &n) == 1) {
            heard_ = true;
            // Back to the usual event: an earlier try may have left POLLOUT here, and the next
            // read would then wait for the wrong thing.
            readWant_ = POLLIN;
            return Result::done(n);
        }
        int const e = SSL_get_error(ssl_, 0);
        // Only a close_notify is an orderly end. A socket that stops without one goes to failedOr,
        // so that a cut-off stream is not taken for a complete one.
        if (e == SSL_ERROR_ZERO_RETURN)
            return Result::ended();
        return failedOr(0, readWant_);
    }

    Result write(std::span<std::uint8_t const> from) override {
        // Nothing is handed to OpenSSL yet; writeWant() answers POLLIN meanwhile, so the caller
        // wakes when the server speaks.
        if (!heard_)
            return Result::waiting();
        ERR_clear_error();
        std::size_t n = 0;
        // Partial writes are enabled, so n may be less than what was offered; the caller keeps the
        // rest.
        if (SSL_write_ex(ssl_, from.data(), from.size(), &n) == 1) {
            writeWant_ = POLLOUT;
            return Result::done(n);
        }
        return failedOr(0, writeWant_);
    }

    void shutdown() noexcept override {
        // close_notify, as far as the socket takes it now; then the socket's
        // own end of stream.
        ERR_clear_error();
        // SSL_shutdown is an error while the handshake is still running.
        if (SSL_is_init_finished(ssl_))
            SSL_shutdown(ssl_);
        ERR_clear_error();
        SocketSystem::finish(fd_);
    }
    int fd() const noexcept override { return fd_; }
    short events(bool reading, bool writing) const noexcept override {
        // Until the handshake ends, reading and writing both depend on its next step, so the
        // caller's wishes are ignored.
        if (!SSL_is_init_finished(ssl_))
            return openWant_;
        return static_cast<short>((reading ? readWant_ : 0) | (writing ? writeWant() : 0));
    }
    bool ready(short revents, bool forWrite) const noexcept override {
        // POLLERR and POLLHUP count as ready for either direction: the operation then runs and
        // comes back with the actual reason.
        return (revents & ((forWrite ? writeWant() : readWant_) | POLLERR | POLLHUP)) != 0;
    }
    // Bytes already decrypted inside OpenSSL are invisible to poll(), which could sleep while they
    // wait to be read.
    bool readBuffered() const noexcept override { return SSL_pending(ssl_) > 0; }

private:
    // After an operation that did not complete: wait for what OpenSSL needs
    // (and remember it in want), or the failure with the peer and the reason.
    Result failedOr(int rc, short& want) {
        int const e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_WANT_READ) {
            want = POLLIN;
            return Result::waiting();
        }
        if (e == SSL_ERROR_WANT_WRITE) {
            want = POLLOUT;
            return Result::waiting();
        }
        // Kept at once, since the calls below may overwrite errno.
        int const sysErrno = errno;
        // Peeked before queuedReasons empties the queue; the oldest entry decides whether the
        // failure is permanent.
        unsigned long const first = ERR_peek_error();
        int const reason = first ? ERR_GET_REASON(first) : 0;
        std::string why = queuedReasons();
        long const verify = SSL_get_verify_result(ssl_);
        bool forGood = permanentReason(reason);
        // The verify result says what was wrong with the peer's certificate, which the queue's
        // general reason does not. It is used when that reason is the verification itself, when
        // there is no other, or on the accepting side.
        if (verify != X509_V_OK &&
            (reason == SSL_R_CERTIFICATE_VERIFY_FAILED || why.empty() || accepting_)) {
            why += std::string(why.empty() ? "" : ": ") + X509_verify_cert_error_string(verify);
            forGood = true;
        }
        if (why.empty()) {
            why = e == SSL_ERROR_SYSCALL && sysErrno != 0 ? std::strerror(sysErrno)
                                                          : "the peer closed the connection";
        }
        return Result::failure(String8("TLS with " + peer_ + ": " + why), forGood);
    }
    // The one place where a silent server turns a wish to write into a wait for reading.
    short writeWant() const noexcept { return heard_ ? writeWant_ : static_cast<short>(POLLIN); }

    SSL* ssl_;
    int fd_;
    bool accepting_;
    bool heard_;  // the server has sent something (or this is the server)
    std::string peer_;
    short openWant_ = POLLOUT;
    short readWant_ = POLLIN;
    short writeWant_ = POLLOUT;
};

std::shared_ptr<TlsStreamFactory::Context> contextOf(TlsFiles const& f, TlsRole role) {
    ERR_clear_error();
    bool const server = role == TlsRole::server;
    auto c = std::make_shared<TlsStreamFactory::Context>();
    c->ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!c->ctx)
        setupFailed("cannot make a TLS context");
    SSL_CTX* ctx = c->ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // No session is resumed, so every connection goes through a full handshake with its
    // certificate checks. In TLS 1.3 the option alone does not stop tickets; the count of 0 does.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // The output's bytes move forward in its buffer between tries, and more
    // may follow them (ByteStream RULES 2).
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (server && (f.cert.empty() || f.key.empty()))
        throw TlsSetupError("a TLS listener needs a certificate and its key (--cert, --key)");
    // A client may have both files or neither; a server without both was refused above.
    if (f.cert.empty() != f.key.empty())
        throw TlsSetupError("a certificate needs its key and a key its certificate");
    if (!f.cert.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, f.cert.c_str()) != 1)
            setupFailed("cannot use the certificate '" + f.cert + "'");
        if (SSL_CTX_use_PrivateKey_file(ctx, f.key.c_str(), SSL_FILETYPE_PEM) != 1)
            setupFailed("cannot use the key '" + f.key + "'");
        if (SSL_CTX_check_private_key(ctx) != 1)
            setupFailed("the key '" + f.key + "' is not the one of '" + f.cert + "'");
    }
    // For a client, a given file replaces the system's certificates rather than adding to them. A
    // server without one asks its clients for no certificate.
    if (!f.ca.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, f.ca.c_str(), nullptr) != 1)
            setupFailed("cannot read the trusted certificates '" + f.ca + "'");
    } else if (!server && SSL_CTX_set_default_verify_paths(ctx) != 1) {
        setupFailed("cannot read the system's trusted certificates");
    }
    if (server && !f.ca.empty()) {
        // SSL_VERIFY_PEER alone would let in a client that sends no certificate; the second flag
        // refuses it.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        // Tells clients which issuers are accepted, and does not itself decide trust. The context
        // takes ownership of the list.
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(f.ca.c_str()))
            SSL_CTX_set_client_CA_list(ctx, names);
    } else if (!server) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    ERR_clear_error();
    return c;
}

bool isIpLiteral(std::string const& host) {
    in6_addr a6;
    in_addr a4;
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

// context_ is built from the members files_ and role_, so the class must declare it after both.
TlsStreamFactory::TlsStreamFactory(TlsFiles files, TlsRole role)
    : files_(std::move(files)), role_(role), context_(contextOf(files_, role_)) {}

TlsStreamFactory::~TlsStreamFactory() = default;

std::shared_ptr<TlsStreamFactory> TlsStreamFactory::make(TlsFiles files, TlsRole role) {
    return std::shared_ptr<TlsStreamFactory>(new TlsStreamFactory(std::move(files), role));
}

void TlsStreamFactory::reload() {
    // Assigned only once contextOf has returned: if a file cannot be used it throws, and the
    // previous context stays in service. Streams already open keep the one they began with.
    context_ = contextOf(files_, role_);
}

// The stream owns fd from the final return on and closes it when destroyed. When this throws, fd
// is still open and remains the caller's.
std::unique_ptr<ByteStream> TlsStreamFactory::make(int fd, SocketAddress const& address,
                                                   bool accepting) const {
    if (accepting != (role_ == TlsRole::server))
        throw TlsSetupError(accepting ? "a TLS client's settings on a listener"
                                      : "a TLS server's settings on a dialling socket");
    ERR_clear_error();
    SSL* ssl = SSL_new(context_->ctx);
    BIO* bio = ssl ? BIO_new(socketMethod()) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        setupFailed("cannot make a TLS stream");
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    // One BIO serves both directions and now belongs to ssl, so SSL_free below releases it as
    // well.
    SSL_set_bio(ssl, bio, bio);
    if (!accepting) {
        std::string const& name = files_.serverName.empty() ? address.host() : files_.serverName;
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An IP literal is compared with the certificate's IP entries and sent in no server name
        // extension, which carries DNS names only. Any other name is checked as a host and also
        // sent, so that the server can choose its certificate.
        bool const ok = isIpLiteral(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                                          : SSL_set1_host(ssl, name.c_str()) == 1 &&
                                                SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
        if (!ok) {
            SSL_free(ssl);
            setupFailed("cannot verify the name '" + name + "'");
        }
    }
    // An accepted socket is asked for its peer; a dialled one uses the address given. A host
    // containing ':' is bracketed, to keep it apart from the port.
    std::string peer =
        accepting ? peerOf(fd)
                  : (address.host().find(':') != std::string::npos ? "[" + address.host() + "]"
                                                                   : address.host()) +
                        ":" + std::to_string(address.port());
    return std::make_unique<TlsStream>(ssl, fd, accepting, std::move(peer));
}

}  // namespace Zel
