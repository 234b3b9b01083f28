#include "tools/Mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <streambuf>
#include <thread>
#include <unordered_map>

#include "runtime/EntityRef.h"
#include "runtime/Generic.h"
#include "runtime/GenericValue.h"
#include "runtime/attrlog/LogFile.h"
#include "runtime/attrlog/Memory.h"
#include "runtime/attrlog/SocketClient.h"
#include "runtime/attrlog/StreamAdapter.h"
#include "tools/InventoryJson.h"
#include "tools/Replica.h"
#include "tools/Signals.h"
#include "tools/Watch.h"

namespace PcieInventory {

namespace {

using Zel::Ptr;
using Zel::StreamAdapter;
namespace Log = Zel::NboAttrLog;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Rejected records of one connection shown on stderr; the rest are counted.
constexpr std::uint64_t kErrorsShown = 10;
// A state file that could not be written is tried again after this long at
// the least.
constexpr auto kStateRetry = 1000ms;
// The pause after a read that applied records (fromConnection).
constexpr auto kBatchWait = 1ms;

Zel::Name const kMirrorName("pcie-inventory mirror");

std::string folderOf(std::string const& path) {
    auto const slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(std::string const& path) {
    auto const slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes what a mirror killed while writing path left: ".NAME.XXXXXX"
// beside it (the pattern of replaceFile's temporaries).
void removeStaleTemporaries(std::string const& path) {
    std::string const folder = folderOf(path);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
    // "." + s + ".".
    std::string prefix(".");
    prefix.append(baseOf(path)).append(".");
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent* e = ::readdir(dir)) {
        std::string const name = e->d_name;
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
    ::closedir(dir);
}

// A stream buffer over a file descriptor; the first error is kept and what
// follows it is dropped.
class FdBuf : public std::streambuf {
public:
    explicit FdBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
    int error() const noexcept { return error_; }

protected:
    int_type overflow(int_type c) override {
        drain();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return error_ ? traits_type::eof() : traits_type::not_eof(c);
    }
    int sync() override {
        drain();
        return error_ ? -1 : 0;
    }
    // A piece as large as the buffer goes to the file as it stands, not
    // copied through the buffer.
    std::streamsize xsputn(char const* s, std::streamsize n) override {
        if (n < static_cast<std::streamsize>(sizeof buf_))
            return std::streambuf::xsputn(s, n);
        drain();
        put(s, static_cast<std::size_t>(n));
        return error_ ? 0 : n;
    }

private:
    void drain() {
        put(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        setp(buf_, buf_ + sizeof buf_);
    }
    void put(char const* p, std::size_t left) {
        while (left && !error_) {
            ssize_t const n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                break;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    int fd_;
    int error_ = 0;
    char buf_[64 * 1024];
};

// The mirrored roots and what the outputs make of them (see Mirror.h).
class Copy {
public:
    Copy(MirrorRequest const& request, std::ostream& out, std::ostream& err)
        : request_(request), out_(out), err_(err), lines_(out, roots_) {}

    // Makes d mount roots from its orphan records, report what it rejects,
    // and tell this copy of whole versions and, when an output needs them,
    // of changes.
    void attach(Log::Demuxer& d, std::string const& source) {
        errors_ = 0;
        current_ = d.out();
        roots_.readFrom(d, [this](Ptr<Zel::Entity> const& root) { rootArrived(*root); });
        d.errorHandlerIs([this, source](Zel::String8 const& text, bool closed) {
            if (closed)
                return;
            ++rejected_;
            if (++errors_ <= kErrorsShown)
                err_ << "pcie-inventory: " << source << ": " << Zel::printable(text.view()) << "\n";
        });
        versions_.clear();
        // Until its first "synced", a new connection's records are a resync
        // in progress, whatever the last publisher was.
        unversioned_ = false;
        d.syncHandlerIs([this](StreamAdapter& sa, std::uint64_t version) {
            guarded([&] { synced(sa, version); });
        });
        if (request_.watch || !request_.state.empty() || request_.once) {
            d.changeHandlerIs([this](Zel::Entity& e, Zel::AttributeId id, void const* key) {
                changed(e, id, key);
            });
        }
    }
    // The agents of a connection that went away let go of the tree; the
    // tree stays.
    void detach(Ptr<Log::Out> const& out, std::string const& reason) {
        for (auto const& r : roots_.all()) {
            if (auto sa = r->zelNboAttrLogSa(Ptr<Log::Out const>(out)))
                sa->doRemountSelf(nullptr);
        }
        // What its agents still hear is no longer this copy's.
        if (Log::Demuxer* d = out->demuxer()) {
            d->syncHandlerIs({});
            d->changeHandlerIs({});
        }
        if (out == current_)
            current_ = nullptr;
        if (request_.watch && whole_) {
            lines_.event("lost", ",\"version\":" + std::to_string(version_) +
                                     ",\"reason\":" + jsonString(reason));
            resync_ = true;
        }
    }

    // Between two reads: a state file still due, output flushed. A publisher
    // that names no versions makes each batch after its "synced" one.
    void poll() {
        if (whole_ && unversioned_ && !atWhole_ && current_)
            wholeAt(0);
        stateDue(false);
        if (lines_.printedSinceAsked())
            out_.flush();
    }
    // Stopping: the last whole version, if it waits, is written.
    void finish() {
        stateDue(true);
        out_.flush();
    }

    bool done() const noexcept { return done_; }
    bool whole() const noexcept { return whole_; }
    std::uint64_t rejected() const noexcept { return rejected_; }

private:
    template <class F>
    void guarded(F&& f) {
        // Called while a record is applied: nothing may escape into the
        // reader, which would reject a record that did apply.
        try {
            f();
        } catch (std::exception const& e) {
            err_ << "pcie-inventory: " << e.what() << "\n";
        }
    }

    // ---- whole versions

    void synced(StreamAdapter& sa, std::uint64_t version) {
        if (!current_ || sa.nboAttrLogOut() != current_)
            return;
        Zel::Entity const* root = sa.notifierEntity();
        // Only roots say where a version is whole.
        if (!root || !roots_.holds(root))
            return;
        if (sa.syncMode() != StreamAdapter::syncModeSynced) {
            versions_.erase(root);
            return;
        }
        versions_[root] = version;
        bool any = false;
        for (auto const& r : roots_.all()) {
            if (!r->zelNboAttrLogSa(Ptr<Log::Out const>(current_)))
                continue;
            auto const v = versions_.find(r.ptr());
            if (v == versions_.end() || v->second != version)
                return;
            any = true;
        }
        if (!any)
            return;
        unversioned_ = version == 0;
        wholeAt(version);
    }

    void wholeAt(std::uint64_t version) {
        // Roots the publisher did not announce on this connection are no
        // longer served.
        std::vector<Ptr<Zel::Entity>> gone;
        for (auto const& r : roots_.all()) {
            if (!current_ || !r->zelNboAttrLogSa(Ptr<Log::Out const>(current_)))
                gone.push_back(r);
        }
        for (auto const& r : gone) {
            versions_.erase(r.ptr());
            roots_.drop(r.ptr());
            changed_ = true;
            if (request_.watch && whole_)
                lines_.rootGone(*r);
        }
        bool const first = !whole_;
        whole_ = true;
        atWhole_ = true;
        if (first && request_.once) {
            if (!done_)
                writeInventoryJson(generic(), out_);
            out_ << "\n";
            out_.flush();
            done_ = true;
            return;
        }
        if (request_.watch) {
            std::string const v = ",\"version\":" + std::to_string(version);
            if (first) {
                lines_.firstCopy();
                lines_.event("synced", v);
            } else if (resync_) {
                lines_.event("synced", v + ",\"resync\":true");
            } else if (version != version_ || unversioned_) {
                lines_.event("version", v);
            }
            lines_.afterIs(version);
        }
        resync_ = false;
        version_ = version;
        if (first || changed_)
            statePending_ = true;
        stateDue(false);
    }

    // Writes the state file when a whole version waits for it, the tree still
    // stands there, and the interval is over (or now is the end).
    void stateDue(bool end) {
        if (request_.state.empty() || !statePending_ || !atWhole_)
            return;
        auto const now = Clock::now();
        if (!end && now < nextWrite_)
            return;
        std::vector<Ptr<Zel::GenericIf>> const roots = generic();
        std::string why;
        bool ok = false;
        try {
            ok = replaceFile(
                request_.state,
                [&](std::ostream& os) {
                    writeInventoryJson(roots, os);
                    os << "\n";
                },
                true, request_.stateMode);
            if (!ok)
                why = std::strerror(errno);
        } catch (std::exception const& e) {
            // A value the file format cannot hold.
            why = e.what();
        }
        if (ok) {
            statePending_ = false;
            changed_ = false;
            // At most one write per interval; a write that takes longer than
            // the interval is followed by as long a pause, for reading. An
            // interval of 0 asks for every whole version.
            auto const done = Clock::now();
            nextWrite_ = request_.stateInterval.count() == 0   ? done
                         : done - now > request_.stateInterval ? done + (done - now)
                                                               : now + request_.stateInterval;
            if (!writeFailure_.empty()) {
                err_ << "pcie-inventory: " << request_.state << ": written again\n";
                writeFailure_.clear();
            }
            return;
        }
        // One line for each new reason; the mirror runs on and tries again.
        if (why != writeFailure_) {
            err_ << "pcie-inventory: " << request_.state << ": the state cannot be written: " << why
                 << "; keeping the last one written and trying again\n";
        }
        writeFailure_ = why;
        nextWrite_ = now + std::max<Clock::duration>(request_.stateInterval, kStateRetry);
    }

    std::vector<Ptr<Zel::GenericIf>> generic() const {
        std::vector<Ptr<Zel::GenericIf>> g;
        for (auto const& r : roots_.all())
            g.push_back(Zel::ZelType::genericIf(r.ptr(), true));
        return g;
    }

    // ---- changes

    void rootArrived(Zel::Entity& root) {
        atWhole_ = false;
        changed_ = true;
        if (request_.watch && whole_)
            guarded([&] { lines_.rootArrived(root); });
    }

    void changed(Zel::Entity& e, Zel::AttributeId id, void const* key) {
        atWhole_ = false;
        changed_ = true;
        if (request_.watch && whole_)
            guarded([&] { lines_.change(e, id, key); });
    }

    MirrorRequest const& request_;
    std::ostream& out_;
    std::ostream& err_;
    MirrorRoots roots_;
    WatchLines lines_;
    // The output of the connection whose records apply, or null.
    Ptr<Log::Out> current_;
    // The version each root's last sync-mode record "synced" on it named.
    std::unordered_map<Zel::Entity const*, std::uint64_t> versions_;
    bool whole_ = false;         // a whole version was held
    bool atWhole_ = false;       // nothing changed since the last whole version
    bool changed_ = false;       // something changed since the state was written
    bool statePending_ = false;  // a whole version waits to be written
    bool unversioned_ = false;   // the publisher names no versions
    bool resync_ = false;        // a connection was lost after the copy was whole
    bool done_ = false;          // --once printed
    std::uint64_t version_ = 0;
    std::string writeFailure_;  // why the last write failed; empty: it did not
    Clock::time_point nextWrite_{};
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
    std::uint64_t offset = 0;
    // The stream's bytes as the file's checksummed blocks give them.
    Zel::String8 const unreadable = Log::logFileRead(in, [&](std::span<std::uint8_t const> bytes) {
        pair.ab->bytesAppend(bytes);
        offset += bytes.size();
        d->inputRun();
        // What the mirror writes back (its handshake) goes nowhere.
        pair.ba->clear();
        copy.poll();
        return !d->isClosed();
    });
    copy.finish();
    if (!unreadable.empty()) {
        err << "pcie-inventory: " << request.in << ": " << unreadable << "\n";
        return 2;
    }
    if (d->isClosed()) {
        err << "pcie-inventory: " << request.in << ": " << Zel::printable(d->closeReason().view())
            << "\n";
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
            copy.detach(current->out(), "the connection was replaced");
        current = &c;
        copy.attach(*c.demuxer(), source);
    });
    std::string lastLoss;
    client->lossHandlerIs([&](Zel::String8 const& why) {
        if (current) {
            copy.detach(current->out(), why.str());
            current = nullptr;
        }
        // A publisher that is away is dialled again quietly; each new reason
        // is shown once.
        if (client->hasGivenUp())
            return;
        if (why.str() != lastLoss)
            err << "pcie-inventory: " << source << ": " << Zel::printable(why.view())
                << "; dialling again\n";
        lastLoss = why.str();
    });
    SignalScope signals;
    std::uint64_t applied = 0;
    auto const deadline =
        request.once && request.timeout > 0
            ? std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<std::int64_t>(request.timeout * 1000))
            : std::chrono::steady_clock::time_point::max();
    while (!SignalScope::stopRequested() && !copy.done()) {
        if (client->hasGivenUp()) {
            err << "pcie-inventory: " << source << ": " << Zel::printable(client->lastLoss().view())
                << "; giving up after " << backoff.permanentAttempts << " attempt"
                << (backoff.permanentAttempts == 1 ? "" : "s") << "\n";
            copy.finish();
            return 1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            err << "pcie-inventory: " << source << ": no whole copy within " << request.timeout
                << " s" << (lastLoss.empty() ? "" : " (last: " + Zel::printable(lastLoss) + ")")
                << "\n";
            return 1;
        }
        loop.runOnce(std::min<std::chrono::milliseconds>(
            50ms, std::chrono::ceil<std::chrono::milliseconds>(
                      std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero()))));
        std::uint64_t const now =
            current && current->demuxer() ? current->demuxer()->recordsDispatched() : 0;
        if (now)
            lastLoss.clear();
        copy.poll();
        // After records, what comes in the next moment is read in one go: a
        // stream of small changes would otherwise cost a wake-up, a read and
        // a write of the output for each (most of a mirror's time), for a
        // delay of at most kBatchWait per change.
        if (now != applied)
            std::this_thread::sleep_for(kBatchWait);
        applied = now;
    }
    copy.finish();
    return 0;
}

// The folder of a state file exists and can be written.
bool stateFolderOk(std::string const& path, std::ostream& err) {
    std::string const folder = folderOf(path);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        err << "pcie-inventory: " << path << ": the folder '" << folder << "' does not exist\n";
        return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        err << "pcie-inventory: " << path << ": the folder '" << folder
            << "' cannot be written: " << std::strerror(errno) << "\n";
        return false;
    }
    return true;
}

}  // namespace

bool replaceFile(std::string const& path, std::function<void(std::ostream&)> const& write,
                 bool durable, unsigned newMode) {
    std::string const folder = folderOf(path);
    std::string tmp = folder;
    tmp.append(folder.back() == '/' ? "." : "/.").append(baseOf(path)).append(".XXXXXX");
    // The file keeps the mode of the one it replaces; a new one is the
    // owner's alone.
    auto mode = static_cast<mode_t>(newMode & 07777);
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    int const fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return false;
    auto fail = [&] {
        int const e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    };
    {
        FdBuf buf(fd);
        std::ostream os(&buf);
        try {
            write(os);
        } catch (...) {
            ::close(fd);
            ::unlink(tmp.c_str());
            throw;
        }
        os.flush();
        if (buf.error()) {
            errno = buf.error();
            return fail();
        }
    }
    if (::fchmod(fd, mode) != 0 || (durable && ::fsync(fd) != 0))
        return fail();
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        int const e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    }
    // The rename itself lasts once the folder is on disk.
    int const dfd = durable ? ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool replaceFile(std::string const& path, std::string const& text, bool durable) {
    return replaceFile(
        path, [&](std::ostream& os) { os << text; }, durable);
}

std::string mirrorUsageError(MirrorRequest const& request) {
    if (request.connect.empty() == request.in.empty())
        return "one of --connect and --in is needed";
    if (request.once && (request.watch || !request.state.empty()))
        return "--once prints one copy and exits: it cannot go with --state or --watch";
    bool const output = request.once || request.watch || !request.state.empty();
    if (output && request.quiet)
        return "--quiet asks for no output: it cannot go with --once, --state or --watch";
    if (!output && !request.quiet)
        return "no output asked for: give --once, --state PATH or --watch (or --quiet for none)";
    if (request.stateInterval.count() < 0)
        return "--state-interval is a number of milliseconds, 0 or more";
    if (request.stateMode > 07777)
        return "--state-mode is an octal file mode, at most 7777";
    return {};
}

int mirror(MirrorRequest const& request, std::ostream& out, std::ostream& err) {
    if (std::string const usage = mirrorUsageError(request); !usage.empty()) {
        err << "pcie-inventory: mirror: " << usage << "\n";
        return 2;
    }
    if (!request.state.empty()) {
        if (!stateFolderOk(request.state, err))
            return 2;
        removeStaleTemporaries(request.state);
        // A file size limit makes a write fail (reported, tried again)
        // rather than end the process.
        std::signal(SIGXFSZ, SIG_IGN);
    }
    Copy copy(request, out, err);
    try {
        return request.in.empty() ? fromConnection(request, copy, err)
                                  : fromLog(request, copy, err);
    } catch (std::exception const& e) {
        // A fault of the system (a state file that cannot be written), or of
        // this program: the copy's strings are UTF-8 and every output writes
        // them without throwing.
        err << "pcie-inventory: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace PcieInventory
