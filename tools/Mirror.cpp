#include "tools/Mirror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "runtime/attrlog/Memory.h"
#include "runtime/attrlog/SocketClient.h"
#include "runtime/attrlog/StreamAdapter.h"
#include "tools/Replica.h"
#include "tools/Signals.h"
#include "tools/TreeChanges.h"

namespace PcieInventory {

namespace {

using Zel::Ptr;
using Zel::StreamAdapter;
namespace Log = Zel::NboAttrLog;
using namespace std::chrono_literals;

// Rejected records of one connection shown on stderr; the rest are counted.
constexpr std::uint64_t kErrorsShown = 10;
constexpr std::size_t kLogChunk = 64 * 1024;

Zel::Name const kMirrorName("pcie-inventory mirror");

// The mirrored roots and what the outputs make of them.
class Copy {
public:
    Copy(MirrorRequest const& request, std::ostream& out, std::ostream& err)
        : request_(request), out_(out), err_(err) {}

    // Makes d mount roots from its orphan records and report what it rejects.
    void attach(Log::Demuxer& d, std::string const& source) {
        errors_ = 0;
        roots_.readFrom(d);
        d.errorHandlerIs([this, source](Zel::String8 const& text, bool closed) {
            if (closed)
                return;
            ++rejected_;
            if (++errors_ <= kErrorsShown)
                err_ << "pcie-inventory: " << source << ": " << text << "\n";
        });
    }
    // The agents of a connection that went away let go of the tree; the
    // tree stays.
    void detach(Ptr<Log::Out> const& out) {
        for (auto const& r : roots_.all()) {
            if (auto sa = r->zelNboAttrLogSa(Ptr<Log::Out const>(out)))
                sa->doRemountSelf(nullptr);
        }
    }

    // After records were applied from out: the outputs. False once done
    // (--once printed); a state file that cannot be written throws.
    bool batch(Ptr<Log::Out> const& out) {
        if (!whole_) {
            if (!synced(out))
                return true;
            whole_ = true;
        }
        std::string text = inventoryJson(roots_.all());
        if (request_.once) {
            out_ << text << "\n";
            out_.flush();
            return false;
        }
        if (text == last_)
            return true;
        if (!request_.state.empty() && !replaceFile(request_.state, text + "\n"))
            throw std::runtime_error(request_.state + ": " + std::strerror(errno));
        if (request_.watch) {
            auto now = nlohmann::ordered_json::parse(text);
            treeChanges(before_, now, [this](nlohmann::ordered_json const& change) {
                out_ << change.dump(-1, ' ', false,
                                    nlohmann::ordered_json::error_handler_t::replace)
                     << "\n";
            });
            out_.flush();
            before_ = std::move(now);
        }
        last_ = std::move(text);
        return true;
    }

    bool whole() const noexcept { return whole_; }
    std::uint64_t rejected() const noexcept { return rejected_; }

private:
    // Every root mounted from out has said that its full send is out.
    bool synced(Ptr<Log::Out> const& out) const {
        if (roots_.all().empty())
            return false;
        for (auto const& r : roots_.all()) {
            auto sa = r->zelNboAttrLogSa(Ptr<Log::Out const>(out));
            if (!sa || sa->syncMode() != StreamAdapter::syncModeSynced)
                return false;
        }
        return true;
    }

    MirrorRequest const& request_;
    std::ostream& out_;
    std::ostream& err_;
    MirrorRoots roots_;
    bool whole_ = false;
    std::string last_;
    nlohmann::ordered_json before_;
    std::uint64_t errors_ = 0;
    std::uint64_t rejected_ = 0;
};

int fromLog(MirrorRequest const& request, Copy& copy, std::ostream& err) {
    std::ifstream in(request.in, std::ios::binary);
    if (!in) {
        err << "pcie-inventory: cannot read '" << request.in << "'\n";
        return 2;
    }
    auto pair = Zel::MemoryConnection::pairIs();
    Ptr<Log::Demuxer> d = new Log::Demuxer(pair.b.out, kMirrorName, 1);
    copy.attach(*d, request.in);
    std::vector<char> buf(kLogChunk);
    std::uint64_t offset = 0;
    while (in && !d->isClosed()) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto const n = static_cast<std::size_t>(in.gcount());
        pair.ab->bytesAppend({reinterpret_cast<std::uint8_t const*>(buf.data()), n});
        offset += n;
        std::uint64_t const before = d->recordsDispatched() + d->recordsRejected();
        d->inputRun();
        // What the mirror writes back (its handshake) goes nowhere.
        pair.ba->clear();
        if (d->recordsDispatched() + d->recordsRejected() != before && !copy.batch(pair.b.out))
            return 0;
    }
    if (in.bad()) {
        err << "pcie-inventory: " << request.in << ": the file cannot be read to its end\n";
        return 2;
    }
    if (d->isClosed()) {
        err << "pcie-inventory: " << request.in << ": " << d->closeReason() << "\n";
        return 2;
    }
    if (pair.ab->used() != 0) {
        err << "pcie-inventory: " << request.in << ": the log ends inside the frame at byte "
            << offset - pair.ab->used() << "\n";
        return 2;
    }
    if (copy.rejected()) {
        err << "pcie-inventory: " << request.in << ": " << copy.rejected() << " records rejected\n";
        return 2;
    }
    if (request.once && !copy.whole()) {
        err << "pcie-inventory: " << request.in
            << ": the log ends before the copy is whole (no sync-mode record for every root)\n";
        return 2;
    }
    return 0;
}

int fromConnection(MirrorRequest const& request, Copy& copy, std::ostream& err) {
    Zel::SocketAddress address = Zel::SocketAddress::unixPath("-");
    try {
        address = Zel::SocketAddress::parse(request.connect);
    } catch (Zel::Exception const& e) {
        err << "pcie-inventory: " << e.text() << "\n";
        return 2;
    }
    Zel::EventLoop loop;
    Zel::SocketSettings settings;
    try {
        settings = socketSettings(request.connection, address, false);
    } catch (UsageError const& e) {
        err << "pcie-inventory: " << e.what() << "\n";
        return 2;
    }
    settings.localName = kMirrorName;
    Zel::SocketBackoff backoff;
    backoff.permanentAttempts = std::max(1u, request.retries);
    Ptr<Zel::SocketClient> client = new Zel::SocketClient(loop, address, settings, backoff);
    Ptr<Zel::SocketConnection> current;
    std::string const source = address.text().str();
    client->connectHandlerIs([&](Zel::SocketConnection& c, std::uint64_t) {
        if (current)
            copy.detach(current->out());
        current = &c;
        copy.attach(*c.demuxer(), source);
    });
    std::string lastLoss;
    client->lossHandlerIs([&](Zel::String8 const& why) {
        if (current) {
            copy.detach(current->out());
            current = nullptr;
        }
        // A publisher that is away is dialled again quietly; each new reason
        // is shown once.
        if (client->hasGivenUp())
            return;
        if (why.str() != lastLoss)
            err << "pcie-inventory: " << source << ": " << why << "; dialling again\n";
        lastLoss = why.str();
    });
    SignalScope signals;
    std::uint64_t seen = 0;
    Log::Demuxer const* seenOf = nullptr;
    auto const deadline =
        request.once && request.timeout > 0
            ? std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<std::int64_t>(request.timeout * 1000))
            : std::chrono::steady_clock::time_point::max();
    while (!SignalScope::stopRequested()) {
        if (client->hasGivenUp()) {
            err << "pcie-inventory: " << source << ": " << client->lastLoss()
                << "; giving up after " << backoff.permanentAttempts << " attempt"
                << (backoff.permanentAttempts == 1 ? "" : "s") << "\n";
            return 1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            err << "pcie-inventory: " << source << ": no whole copy within " << request.timeout
                << " s" << (lastLoss.empty() ? "" : " (last: " + lastLoss + ")") << "\n";
            return 1;
        }
        loop.runOnce(std::min<std::chrono::milliseconds>(
            200ms, std::chrono::ceil<std::chrono::milliseconds>(
                       std::max(deadline - std::chrono::steady_clock::now(),
                                std::chrono::steady_clock::duration::zero()))));
        if (!current || !current->demuxer())
            continue;
        auto const& d = current->demuxer();
        std::uint64_t const n = d->recordsDispatched() + d->recordsRejected();
        if (d.ptr() == seenOf && n == seen)
            continue;
        seenOf = d.ptr();
        seen = n;
        lastLoss.clear();
        if (!copy.batch(current->out()))
            return 0;
    }
    return 0;
}

}  // namespace

bool replaceFile(std::string const& path, std::string const& text) {
    auto const slash = path.rfind('/');
    std::string const folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string name = (slash == std::string::npos ? path : path.substr(slash + 1));
    std::string tmp = folder + (folder.back() == '/' ? "" : "/") + "." + name + ".XXXXXX";
    int const fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int const e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The file is readable like one made by the shell.
    ::fchmod(fd, 0644);
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        int const e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

int mirror(MirrorRequest const& request, std::ostream& out, std::ostream& err) {
    Copy copy(request, out, err);
    try {
        return request.in.empty() ? fromConnection(request, copy, err)
                                  : fromLog(request, copy, err);
    } catch (std::runtime_error const& e) {
        err << "pcie-inventory: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace PcieInventory
