/*
 * Checks the connection options and turns them into socket settings, raising UsageError at the
 * first value that does not fit. Names and text become ids, modes and durations here, and options
 * that belong to another kind of address are refused rather than ignored. clientDialing parses the
 * address and hands it to socketSettings as the dialing end; lossReason puts a label on a
 * connection that has ended.
 */
#include "tools/Connect.h"

#include <grp.h>
#include <pwd.h>

#include <charconv>
#include <cmath>
#include <optional>

namespace PcieInventory {

namespace {

// A decimal id, or a name the system's databases know.
template <class Id, class Lookup>
Id idOf(std::string const& text, char const* what, Lookup lookup) {
    unsigned long long v = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be digits to count as an id, so "12ab" goes to the lookup. So does a
    // number too big for unsigned long long.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
        // The highest value of Id is refused too, as calls such as chown read (uid_t)-1 as no
        // change.
        if (v >= static_cast<unsigned long long>(static_cast<Id>(-1)))
            throw UsageError(std::string(what) + " '" + text + "' is out of range");
        return static_cast<Id>(v);
    }
    if (auto id = lookup(text))
        return *id;
    throw UsageError(std::string("no ") + what + " '" + text + "'");
}

std::optional<uid_t> userNamed(std::string const& name) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // The call returns 0 for an unknown name too, so found decides.
    if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) == 0 && found)
        return found->pw_uid;
    return std::nullopt;
}

std::optional<gid_t> groupNamed(std::string const& name) {
    group gr{};
    group* found = nullptr;
    char buf[4096];
    if (::getgrnam_r(name.c_str(), &gr, buf, sizeof buf, &found) == 0 && found)
        return found->gr_gid;
    return std::nullopt;
}

std::chrono::milliseconds durationOf(double seconds, char const* option) {
    // NaN compares false with both bounds, so it needs its own test.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 86400)
        throw UsageError(std::string(option) + " takes seconds from 0 to 86400");
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

}  // namespace

Zel::SocketSettings socketSettings(ConnectionOptions const& o, Zel::SocketAddress const& address,
                                   bool listening, std::shared_ptr<Zel::TlsStreamFactory>* tls) {
    Zel::SocketSettings s;
    s.heartbeat = durationOf(o.heartbeat, "--heartbeat");
    s.peerTimeout = durationOf(o.peerTimeout, "--peer-timeout");
    // A zero turns either one off and skips this check. Otherwise 5 and 5 are refused: silence
    // would reach the timeout just as the heartbeat falls due.
    if (s.heartbeat.count() > 0 && s.peerTimeout.count() > 0 && s.heartbeat >= s.peerTimeout)
        throw UsageError("--heartbeat must be shorter than --peer-timeout");
    s.connectTimeout = durationOf(o.connectTimeout, "--connect-timeout");

    bool const isTls = address.kind() == Zel::SocketAddress::Kind::tls;
    bool const tlsOptions =
        !o.cert.empty() || !o.key.empty() || !o.ca.empty() || !o.serverName.empty();
    if (tlsOptions && !isTls)
        throw UsageError("--cert, --key, --ca and --server-name are for tls: addresses");
    if (isTls) {
        Zel::TlsFiles files{o.cert, o.key, o.ca, o.serverName};
        try {
            auto f = Zel::TlsStreamFactory::make(
                files, listening ? Zel::TlsRole::server : Zel::TlsRole::client);
            s.streams = f;
            // The caller shares the very factory the settings hold, not a second one.
            if (tls)
                *tls = f;
        } catch (Zel::TlsSetupError const& e) {
            throw UsageError(e.what());
        }
    }

    bool const unixAccessOptions = !o.socketMode.empty() || !o.socketGroup.empty() ||
                                   !o.allowUids.empty() || !o.allowGids.empty();
    if (unixAccessOptions && (!listening || address.kind() != Zel::SocketAddress::Kind::unixPath))
        throw UsageError(
            "--socket-mode, --socket-group, --allow-uid and --allow-gid are for a unix: listener");
    Zel::SocketAccess& a = s.unixAccess;
    if (!o.socketMode.empty()) {
        unsigned v = 0;
        auto const [end, ec] =
            std::from_chars(o.socketMode.data(), o.socketMode.data() + o.socketMode.size(), v, 8);
        // from_chars stops at the first character that is not an octal digit, so "068" fails on
        // end, and "1777" fails on the range.
        if (ec != std::errc() || end != o.socketMode.data() + o.socketMode.size() || v > 0777)
            throw UsageError("--socket-mode '" + o.socketMode +
                             "' is not an octal mode from 0 to 0777");
        a.mode = static_cast<mode_t>(v);
    }
    if (!o.socketGroup.empty())
        a.group = idOf<gid_t>(o.socketGroup, "group", groupNamed);
    for (auto const& u : o.allowUids)
        a.uids.push_back(idOf<uid_t>(u, "user", userNamed));
    for (auto const& g : o.allowGids)
        a.gids.push_back(idOf<gid_t>(g, "group", groupNamed));
    return s;
}

Dialing clientDialing(std::string const& address, ConnectionOptions const& options) {
    Dialing d;
    try {
        d.address = Zel::SocketAddress::parse(address);
    } catch (Zel::Exception const& e) {
        throw UsageError(e.text().str());
    }
    // The address has to be parsed first, since its kind decides which options are allowed.
    // Passing false makes this the TLS client and rules out the Unix socket options.
    d.settings = socketSettings(options, d.address, false);
    return d;
}

char const* lossReason(Zel::SocketConnection const& c) {
    // Silence is tested first, so it wins if the connection also reports another cause.
    if (c.closedForSilence())
        return "silent";
    if (c.closedCleanly())
        return "closed";
    return c.closedForGood() ? "refused" : "error";
}

}  // namespace PcieInventory
