// Who may open a connection, and what a silent peer does to it, with publish,
// mirror and dump as processes: mutual TLS with certificates made here with
// the openssl command (a CA, another CA, a publisher's certificate, mirrors'
// certificates good, foreign and expired), a Unix socket's mode and its
// peers' uids (a client run under another uid with setpriv), the warning of a
// plain listener beyond loopback, a publisher stopped with SIGSTOP, and the
// errors that end a mirror.
//
// A network partition between hosts needs network namespaces of their own;
// the stopped publisher stands in for it here: both leave the mirror hearing
// nothing.
#include <poll.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "ToolRun.h"
#include "attrlog/Support.h"
#include "runtime/attrlog/Demuxer.h"
#include "runtime/attrlog/Memory.h"

namespace {

using namespace std::chrono_literals;
using tool_test::freePort;
using tool_test::runTool;
using tool_test::runWithin;
using tool_test::slurp;
using tool_test::SpawnedTool;
using tool_test::waitUntil;
using Clock = std::chrono::steady_clock;

bool has(std::string const& text, std::string const& part) {
    return text.find(part) != std::string::npos;
}

void writeFile(std::string const& path, std::string const& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class Connections : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pcie-inventory-conn-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);  // for a client of another uid
        file_ = path("inventory.json");
        writeFile(file_, slurp(INVPCIESWITCH_EXAMPLE));
        port_ = std::to_string(freePort());
    }
    void TearDown() override {
        publisher_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::string path(std::string const& name) const { return dir_ + "/" + name; }
    std::string tls() const { return "tls:127.0.0.1:" + port_; }

    // Runs a shell command in the scratch folder; its output is dropped.
    void sh(std::string const& command) {
        std::string const line = "cd '" + dir_ + "' && (" + command + ") >/dev/null 2>&1";
        ASSERT_EQ(std::system(line.c_str()), 0) << command;
    }
    // A P-256 key NAME.key and certificate NAME.pem for cn, signed by the CA
    // ca (NAME itself: self-signed, a CA), valid for days (negative: expired).
    void certificate(std::string const& name, std::string const& cn, std::string const& ca,
                     int days = 2, std::string const& san = "") {
        std::string const key =
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
            "-keyout " +
            name + ".key -subj /CN=" + cn;
        if (ca == name) {
            sh(key + " -x509 -days 2 -out " + name + ".pem");
            return;
        }
        std::string ext;
        if (!san.empty()) {
            writeFile(path(name + ".ext"), "subjectAltName=" + san + "\n");
            ext = " -extfile " + name + ".ext";
        }
        sh(key + " -out " + name + ".csr && openssl x509 -req -in " + name + ".csr -CA " + ca +
           ".pem -CAkey " + ca + ".key -CAcreateserial -days " + std::to_string(days) + ext +
           " -out " + name + ".pem");
    }
    // The CAs and certificates of the TLS cases.
    void certificates() {
        certificate("ca", "inventory-ca", "ca");
        certificate("other-ca", "other-ca", "other-ca");
        certificate("publisher", "inventory.test", "ca", 2, "DNS:inventory.test,IP:127.0.0.1");
        certificate("mirror", "mirror", "ca");
        certificate("stranger", "mirror", "other-ca");
        certificate("expired", "mirror", "ca", -1);
    }
    std::vector<std::string> own(std::string const& name) const {
        return {"--cert", path(name + ".pem"), "--key", path(name + ".key")};
    }

    // The publisher of the example, once a dump with probe's options reads
    // its handshake.
    void startPublisher(std::string const& address, std::vector<std::string> const& options,
                        std::vector<std::string> const& probe) {
        std::vector<std::string> args{"publish", file_, "--listen", address};
        args.insert(args.end(), options.begin(), options.end());
        publisher_ = std::make_unique<SpawnedTool>(args);
        std::vector<std::string> dump{"dump", "--connect", address, "--records", "1"};
        dump.insert(dump.end(), probe.begin(), probe.end());
        ASSERT_TRUE(waitUntil([&] { return publisher_->ended() || runTool(dump).status == 0; }))
            << "the publisher does not answer: " << publisher_->errSoFar();
        ASSERT_FALSE(publisher_->ended()) << publisher_->result().err;
    }
    std::string shown() {
        auto r = runTool({"show", "--json", file_});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    static std::vector<std::string> join(std::vector<std::string> a,
                                         std::vector<std::string> const& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    std::string dir_;
    std::string file_;
    std::string port_;
    std::unique_ptr<SpawnedTool> publisher_;
};

// ---- TLS

TEST_F(Connections, MutualTlsServesAMirrorWhoseCertificateTheCaSigned) {
    certificates();
    std::vector<std::string> const ca{"--ca", path("ca.pem")};
    startPublisher(tls(), join(own("publisher"), ca), join(own("mirror"), ca));
    auto r = runWithin(join({"mirror", "--connect", tls(), "--once"}, join(own("mirror"), ca)));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown());
    // The name the certificate carries, when the address does not say it.
    r = runWithin(join({"mirror", "--connect", tls(), "--once", "--server-name", "inventory.test"},
                       join(own("mirror"), ca)));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown());
}

// A relay between them takes its upstream's TLS options as --upstream-*, and
// serves with the listening ones: each side checks the other as publish and
// mirror do. A relay whose certificate its upstream refuses gives up (exit 1)
// after --retries dials.
TEST_F(Connections, MutualTlsOnBothSidesOfARelay) {
    certificates();
    std::vector<std::string> const ca{"--ca", path("ca.pem")};
    startPublisher(tls(), join(own("publisher"), ca), join(own("mirror"), ca));
    std::string const relayed = "tls:127.0.0.1:" + std::to_string(freePort());
    std::vector<std::string> const upstream{"--upstream-cert", path("mirror.pem"),
                                            "--upstream-key",  path("mirror.key"),
                                            "--upstream-ca",   path("ca.pem")};
    SpawnedTool relay(join(join({"relay", "--connect", tls(), "--listen", relayed}, upstream),
                           join(own("publisher"), ca)));
    std::vector<std::string> const mirror = join(own("mirror"), ca);
    ASSERT_TRUE(waitUntil([&] { return has(relay.errSoFar(), "in sync with") || relay.ended(); }))
        << relay.errSoFar();
    auto r = runWithin(join({"mirror", "--connect", relayed, "--once"}, mirror));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown());
    auto refused = runWithin(join({"mirror", "--connect", relayed, "--once", "--retries", "1"},
                                  join(own("stranger"), ca)),
                             20s);
    EXPECT_EQ(refused.status, 1) << refused.err;

    auto stranger =
        runWithin({"relay", "--connect", tls(), "--listen", "unix:" + path("stranger.sock"),
                   "--upstream-cert", path("stranger.pem"), "--upstream-key", path("stranger.key"),
                   "--upstream-ca", path("ca.pem"), "--retries", "2"},
                  30s);
    EXPECT_EQ(stranger.status, 1) << stranger.err;
    EXPECT_TRUE(has(stranger.err, "giving up after 2 attempts")) << stranger.err;
}

// Each refused client is a dump, which prints every record it receives (the
// publisher's handshake first): it prints none.
TEST_F(Connections, ARefusedClientReceivesNoRecordAndBothSidesSayWhy) {
    certificates();
    std::vector<std::string> const ca{"--ca", path("ca.pem")};
    startPublisher(tls(), join(own("publisher"), ca), join(own("mirror"), ca));
    struct Case {
        char const* what;
        std::vector<std::string> cert;
        char const* publisherSays;
        char const* clientSays;
    };
    for (Case const& c : std::vector<Case>{
             {"no certificate", {}, "peer did not return a certificate", "certificate required"},
             {"another CA's", own("stranger"), "unable to get local issuer certificate",
              "unknown ca"},
             {"an expired one", own("expired"), "certificate has expired", "certificate expired"},
         }) {
        SCOPED_TRACE(c.what);
        auto r = runWithin(join({"dump", "--connect", tls()}, join(c.cert, ca)), 20s);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "") << "records reached a refused client";
        EXPECT_TRUE(has(r.err, c.clientSays)) << r.err;
        EXPECT_TRUE(waitUntil([&] { return has(publisher_->errSoFar(), c.publisherSays); }, 5s))
            << publisher_->errSoFar();
    }
    EXPECT_TRUE(has(publisher_->errSoFar(), "TLS with 127.0.0.1:")) << "the peer is named";

    // A plain client: its handshake record is not a TLS hello; what comes
    // back is at most a TLS alert, nothing of the inventory.
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port_)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Zel::Ptr<Zel::MemoryOut> log = Zel::MemoryConnection::logOut();
    Zel::Ptr<Zel::NboAttrLog::Demuxer> d = new Zel::NboAttrLog::Demuxer(log, "plain", 1);
    auto const hello = log->pipe()->bytes();
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
    std::string received;
    for (auto const end = Clock::now() + 5s; Clock::now() < end;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t const n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_FALSE(has(received, "Inventory::")) << "an orphan record reached a plain client";
    EXPECT_FALSE(has(received, "pcie-inventory publish")) << "the handshake did";
    if (!received.empty()) {
        EXPECT_EQ(received[0], '\x15') << "anything sent is a TLS alert record";
    }
}

TEST_F(Connections, AMirrorRefusesAPublisherCertifiedForAnotherName) {
    certificates();
    std::vector<std::string> const ca{"--ca", path("ca.pem")};
    startPublisher(tls(), own("publisher"), ca);
    auto r = runWithin(join({"mirror", "--connect", tls(), "--once", "--server-name",
                             "elsewhere.test", "--retries", "2"},
                            ca));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "hostname mismatch")) << r.err;
    EXPECT_TRUE(has(r.err, "giving up after 2 attempts")) << r.err;
}

TEST_F(Connections, APublisherReadsItsCertificatesAgainWhenTheyChange) {
    certificates();
    certificate("renewed", "inventory.test", "other-ca", 2, "IP:127.0.0.1");
    startPublisher(tls(), own("publisher"), {"--ca", path("ca.pem")});
    std::vector<std::string> const mirror{"mirror", "--connect",          tls(),       "--once",
                                          "--ca",   path("other-ca.pem"), "--retries", "1"};
    auto r = runWithin(mirror);
    EXPECT_EQ(r.status, 1) << "a publisher certified by a CA the mirror does not trust";
    // Renewed as tools do it: the new files renamed over the old ones.
    std::filesystem::rename(path("renewed.key"), path("publisher.key"));
    std::filesystem::rename(path("renewed.pem"), path("publisher.pem"));
    ASSERT_TRUE(
        waitUntil([&] { return has(publisher_->errSoFar(), "certificates read again"); }, 5s))
        << publisher_->errSoFar();
    r = runWithin(mirror);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown());
}

// ---- Unix sockets

TEST_F(Connections, AUnixSocketIsTheOwnersAloneAndChecksItsPeersUids) {
    std::string const sock = path("inventory.sock");
    std::string const unix = "unix:" + sock;
    std::vector<std::string> const nobody{"setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups"};
    startPublisher(unix, {}, {});
    struct stat st {};
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    {
        SpawnedTool other({"mirror", "--connect", unix, "--once", "--retries", "2"}, nobody);
        ASSERT_TRUE(waitUntil([&] { return other.ended(); }, 20s));
        auto r = other.result();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(has(r.err, "Permission denied")) << r.err;
        EXPECT_TRUE(has(r.err, "giving up after 2 attempts")) << r.err;
    }
    publisher_.reset();

    // Open to all by its mode, but only uid 0 (this test's) is let in.
    startPublisher(unix, {"--socket-mode", "0666", "--allow-uid", "0"}, {});
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    SpawnedTool other({"dump", "--connect", unix}, nobody);
    ASSERT_TRUE(waitUntil([&] { return other.ended(); }, 20s));
    auto r = other.result();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "a refused peer received records";
    EXPECT_TRUE(waitUntil(
        [&] {
            std::string const e = publisher_->errSoFar();
            return has(e,
                       "refused a connection of uid 65534: neither its uid nor a group of it "
                       "is allowed (uid 65534 gid 65534 pid ");
        },
        5s))
        << publisher_->errSoFar();
    r = runWithin({"mirror", "--connect", unix, "--once"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown());
}

// ---- Plain TCP

TEST_F(Connections, APlainListenerBeyondLoopbackIsWarnedOf) {
    std::string const warning = "neither encrypted nor authenticated";
    startPublisher("tcp:127.0.0.1:" + port_, {}, {});
    EXPECT_FALSE(has(publisher_->errSoFar(), warning));
    publisher_.reset();
    std::string const any = "tcp:0.0.0.0:" + port_;
    publisher_ =
        std::make_unique<SpawnedTool>(std::vector<std::string>{"publish", file_, "--listen", any});
    EXPECT_TRUE(waitUntil([&] { return has(publisher_->errSoFar(), warning); }, 10s))
        << publisher_->errSoFar();
    EXPECT_TRUE(has(publisher_->errSoFar(), "tls:HOST:PORT"));
    publisher_.reset();
    // TLS that asks mirrors for no certificate lets any client read too.
    certificates();
    publisher_ = std::make_unique<SpawnedTool>(
        join({"publish", file_, "--listen", "tls:0.0.0.0:" + port_}, own("publisher")));
    EXPECT_TRUE(waitUntil([&] { return has(publisher_->errSoFar(), "give --ca"); }, 10s))
        << publisher_->errSoFar();
}

// ---- Errors that end a mirror

TEST_F(Connections, OnceWithATimeoutEndsWhenNoCopyComes) {
    auto const t0 = Clock::now();
    auto r = runWithin(
        {"mirror", "--connect", "unix:" + path("nobody.sock"), "--once", "--timeout", "0.5"}, 20s);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "no whole copy within 0.5 s")) << r.err;
    EXPECT_LT(Clock::now() - t0, 15s);
    r = runTool({"mirror", "--connect", tls(), "--once", "--cert", path("none.pem")});
    EXPECT_EQ(r.status, 2) << "a certificate that cannot be read is bad input: " << r.err;
    r = runTool({"mirror", "--connect", "unix:" + path("s"), "--quiet", "--heartbeat", "5"});
    EXPECT_EQ(r.status, 2) << "a heartbeat not shorter than the peer timeout";
}

// ---- A silent publisher

class StoppedPublisher : public Connections, public ::testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(UnixAndTls, StoppedPublisher, ::testing::Values("unix", "tls"));

TEST_P(StoppedPublisher, IsReportedWithinTheTimeoutAndTheMirrorIsWholeAfterItGoesOn) {
    std::vector<std::string> const quick{"--heartbeat", "0.2", "--peer-timeout", "1"};
    std::vector<std::string> serving = quick;
    std::vector<std::string> dialling = quick;
    std::string address = "unix:" + path("inventory.sock");
    if (GetParam() == "tls") {
        certificates();
        address = tls();
        serving = join(join(serving, own("publisher")), {"--ca", path("ca.pem")});
        dialling = join(join(dialling, own("mirror")), {"--ca", path("ca.pem")});
    }
    startPublisher(address, serving, dialling);
    std::string const state = path("state.json");
    SpawnedTool mirror(join({"mirror", "--connect", address, "--state", state}, dialling));
    ASSERT_TRUE(waitUntil([&] { return slurp(state) == shown(); })) << mirror.errSoFar();

    ::kill(publisher_->pid(), SIGSTOP);
    auto const stopped = Clock::now();
    ASSERT_TRUE(waitUntil(
        [&] { return has(mirror.errSoFar(), "nothing received from the peer for 1000 ms"); }, 5s))
        << mirror.errSoFar();
    EXPECT_LE(Clock::now() - stopped, 2s) << "the loss is reported within the timeout and 1 s";
    // A change made while it stands still reaches the mirror once it goes on.
    std::string text = slurp(file_);
    std::string const before = "upstream switch of the GPU tray";
    std::size_t const at = text.find(before);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, before.size(), "changed while the publisher stood still");
    writeFile(file_ + ".new", text);
    std::filesystem::rename(file_ + ".new", file_);
    ::kill(publisher_->pid(), SIGCONT);
    EXPECT_TRUE(waitUntil([&] { return slurp(state) == shown(); }, 15s))
        << mirror.errSoFar() << publisher_->errSoFar();
    EXPECT_FALSE(mirror.ended()) << mirror.result().err;
}

// The other way round: the publisher drops a mirror that stands still, says
// so, and serves it whole again once it goes on.
TEST_F(Connections, AStoppedMirrorIsDroppedAndServedAgainWhenItGoesOn) {
    std::vector<std::string> const quick{"--heartbeat", "0.2", "--peer-timeout", "1"};
    std::string const address = "unix:" + path("inventory.sock");
    startPublisher(address, quick, {});
    std::string const state = path("state.json");
    SpawnedTool mirror(join({"mirror", "--connect", address, "--state", state}, quick));
    ASSERT_TRUE(waitUntil([&] { return slurp(state) == shown(); })) << mirror.errSoFar();
    ::kill(mirror.pid(), SIGSTOP);
    EXPECT_TRUE(waitUntil(
        [&] {
            return has(publisher_->errSoFar(), "mirror 'pcie-inventory mirror' (") &&
                   has(publisher_->errSoFar(), " lost: nothing received from the peer for 1000 ms");
        },
        5s))
        << publisher_->errSoFar();
    std::string text = slurp(file_);
    std::string const before = "storage backplane";
    std::size_t const at = text.find(before);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, before.size(), "backplane changed while the mirror stood still");
    writeFile(file_ + ".new", text);
    std::filesystem::rename(file_ + ".new", file_);
    ASSERT_TRUE(waitUntil([&] { return has(publisher_->errSoFar(), "reloaded"); }, 5s));
    ::kill(mirror.pid(), SIGCONT);
    EXPECT_TRUE(waitUntil([&] { return slurp(state) == shown(); }, 15s)) << mirror.errSoFar();
}

}  // namespace
