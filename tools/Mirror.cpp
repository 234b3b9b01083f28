#include "tools/Mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <streambuf>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "runtime/EntityRef.h"
#include "runtime/Generic.h"
#include "runtime/GenericValue.h"
#include "runtime/attrlog/LogFile.h"
#include "runtime/attrlog/Memory.h"
#include "runtime/attrlog/SocketClient.h"
#include "runtime/attrlog/StreamAdapter.h"
#include "tools/Files.h"
#include "tools/InventoryJson.h"
#include "tools/Log.h"
#include "tools/Metrics.h"
#include "tools/Notify.h"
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
constexpr auto kBatchWait = 2ms;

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

// A stream buffer over a file descriptor that writes on a thread of its own
// while the caller goes on making the text: the caller fills a block, hands
// it over and fills the next (at most kBlocks in flight; it waits for a free
// one beyond that). A text of one block is written on the caller's thread at
// finish(), with no thread at all. The first error is kept and what follows
// it is dropped. With early writeback on, every kWritebackStep bytes written
// are handed to the disk at once: the fsync that ends a large file then waits
// for its last piece rather than for all of it.
class FdBuf : public std::streambuf {
public:
    static constexpr std::size_t kBlock = 256 * 1024;
    static constexpr std::size_t kBlocks = 4;
    static constexpr std::size_t kWritebackStep = 1 << 20;

    FdBuf(int fd, bool writeback) : fd_(fd), writeback_(writeback) { fresh(); }
    ~FdBuf() override { finish(); }
    FdBuf(FdBuf const&) = delete;
    FdBuf& operator=(FdBuf const&) = delete;

    // Writes what is left and waits for the thread; then error() is final.
    void finish() {
        if (finished_)
            return;
        finished_ = true;
        if (!writer_.joinable()) {
            put(pbase(), static_cast<std::size_t>(pptr() - pbase()));
            return;
        }
        handOver();
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        writer_.join();
    }
    int error() const noexcept { return error_; }

protected:
    int_type overflow(int_type c) override {
        handOver();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return failed() ? traits_type::eof() : traits_type::not_eof(c);
    }
    std::streamsize xsputn(char const* s, std::streamsize n) override {
        std::streamsize done = 0;
        while (done < n && !failed()) {
            if (pptr() == epptr())
                handOver();
            auto const k = std::min<std::streamsize>(n - done, epptr() - pptr());
            std::memcpy(pptr(), s + done, static_cast<std::size_t>(k));
            pbump(static_cast<int>(k));
            done += k;
        }
        return failed() ? 0 : n;
    }

private:
    using Block = std::unique_ptr<char[]>;
    struct Full {
        Block block;
        std::size_t size;
    };

    bool failed() {
        std::lock_guard lock(mutex_);
        return error_ != 0;
    }
    // The caller's next block: a free one, or a new one while fewer than
    // kBlocks exist.
    void fresh() {
        std::unique_lock lock(mutex_);
        if (free_.empty() && made_ >= kBlocks)
            wake_.wait(lock, [&] { return !free_.empty(); });
        if (free_.empty()) {
            ++made_;
            filling_ = std::make_unique_for_overwrite<char[]>(kBlock);
        } else {
            filling_ = std::move(free_.back());
            free_.pop_back();
        }
        setp(filling_.get(), filling_.get() + kBlock);
    }
    // The block being filled goes to the thread (started with the first).
    void handOver() {
        auto const n = static_cast<std::size_t>(pptr() - pbase());
        if (n == 0)
            return;
        {
            std::lock_guard lock(mutex_);
            full_.push_back({std::move(filling_), n});
        }
        wake_.notify_all();
        if (!writer_.joinable())
            writer_ = std::thread([this] { run(); });
        fresh();
    }
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !full_.empty() || ending_; });
            if (full_.empty())
                return;
            Full f = std::move(full_.front());
            full_.pop_front();
            bool const write = error_ == 0;
            lock.unlock();
            if (write)
                put(f.block.get(), f.size);
            lock.lock();
            free_.push_back(std::move(f.block));
            wake_.notify_all();
        }
    }
    // Writes on whichever thread writes now (one at a time).
    void put(char const* p, std::size_t left) {
        int error = 0;
        while (left) {
            ssize_t const n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
            written_ += static_cast<std::size_t>(n);
        }
        if (writeback_ && written_ - handed_ >= kWritebackStep) {
            // Starts the writing and does not wait for it; a failure here
            // is the fsync's to report.
            ::sync_file_range(fd_, static_cast<off_t>(handed_),
                              static_cast<off_t>(written_ - handed_), SYNC_FILE_RANGE_WRITE);
            handed_ = written_;
        }
        if (error) {
            std::lock_guard lock(mutex_);
            error_ = error;
        }
    }

    int fd_;
    bool writeback_;
    bool finished_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread writer_;
    Block filling_;            // the caller's
    std::deque<Full> full_;    // handed over, in order
    std::vector<Block> free_;  // written, for the caller to fill again
    std::size_t made_ = 0;
    bool ending_ = false;
    int error_ = 0;            // under mutex_
    std::size_t written_ = 0;  // the writing thread's
    std::size_t handed_ = 0;   // bytes before this offset went to the disk early
};

// The texts of the children of the roots (the switches) as the last state
// file holds them, for the next write to copy each one whose subtree has not
// changed since (ElementTexts). Between writes it holds the file open and
// where each child's text lies in it: a few words per child. A write reads
// the file through a window of kWindow bytes that moves on as the children
// come (they come in the order they were written, unless the collection was
// rearranged, which costs reads but nothing else), so that a write holds no
// more than the window besides the tree. A file that someone else changed
// since it was written (its size or time differ) is not used, and neither
// are the texts of a write that failed.
class StateTexts final : public ElementTexts {
public:
    static constexpr std::size_t kWindow = 1 << 20;

    StateTexts() = default;
    StateTexts(StateTexts const&) = delete;
    StateTexts& operator=(StateTexts const&) = delete;
    ~StateTexts() override { forget(); }

    // Before a write.
    void load() {
        next_.clear();
        windowAt_ = 0;
        window_.clear();
        usable_ = false;
        if (fd_ < 0 || where_.empty())
            return;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || st.st_size != size_ || st.st_mtim.tv_sec != mtime_.tv_sec ||
            st.st_mtim.tv_nsec != mtime_.tv_nsec) {
            forget();
            return;
        }
        usable_ = true;
    }
    // After a write: the file written, left open (kept; -1 when the write
    // failed).
    void done(int kept) {
        std::string().swap(window_);
        usable_ = false;
        if (kept < 0) {
            forget();
            return;
        }
        struct stat st {};
        if (::fstat(kept, &st) != 0) {
            ::close(kept);
            forget();
            return;
        }
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = kept;
        size_ = st.st_size;
        mtime_ = st.st_mtim;
        where_.swap(next_);
        next_.clear();
    }
    // Something in the subtree of child changed.
    void changed(Zel::Entity const* child) { where_.erase(child); }
    // Children came or went, or roots did: no text is used again (a text may
    // hold a reference to an entity by its path).
    void forget() {
        where_.clear();
        next_.clear();
        std::string().swap(window_);
        usable_ = false;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    std::string_view text(Zel::Entity const& element) override {
        if (!usable_)
            return {};
        auto const at = where_.find(&element);
        if (at == where_.end())
            return {};
        auto const [begin, end] = at->second;
        auto const size = static_cast<std::uint64_t>(size_);
        if (begin >= end || end > size)
            return {};
        if (begin < windowAt_ || end > windowAt_ + window_.size()) {
            // The window moves to begin: a window's worth, or the text if
            // it is larger, and no further than the file.
            std::size_t const n = static_cast<std::size_t>(
                std::min(std::max<std::uint64_t>(kWindow, end - begin), size - begin));
            window_.resize(n);
            windowAt_ = begin;
            std::size_t got = 0;
            while (got < n) {
                ssize_t const r =
                    ::pread(fd_, window_.data() + got, n - got, static_cast<off_t>(begin + got));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0) {
                    window_.clear();
                    return {};
                }
                got += static_cast<std::size_t>(r);
            }
        }
        return std::string_view(window_).substr(static_cast<std::size_t>(begin - windowAt_),
                                                static_cast<std::size_t>(end - begin));
    }
    void written(Zel::Entity const& element, std::uint64_t begin, std::uint64_t end) override {
        next_[&element] = {begin, end};
    }

private:
    using Where = std::unordered_map<Zel::Entity const*, std::pair<std::uint64_t, std::uint64_t>>;
    int fd_ = -1;  // the last file written, open
    off_t size_ = 0;
    timespec mtime_{};
    Where where_;          // each child's text in it
    Where next_;           // the same for the file being written
    bool usable_ = false;  // during a write: the file is as written
    std::string window_;   // its bytes from windowAt_
    std::uint64_t windowAt_ = 0;
};

// The mirrored roots and what the outputs make of them (see Mirror.h).
class Copy {
public:
    Copy(MirrorRequest const& request, std::ostream& out, std::ostream& err, Metrics& metrics)
        : request_(request), out_(out), log_(err), metrics_(metrics), lines_(out, roots_) {}

    // Runs at the first whole version of each connection: the end of its
    // sync (or resync).
    void connectionWholeHandlerIs(std::function<void(std::uint64_t version)> h) {
        connectionWhole_ = std::move(h);
    }

    // Makes d mount roots from its orphan records, report what it rejects,
    // and tell this copy of whole versions and, when an output needs them,
    // of changes.
    void attach(Log::Demuxer& d, std::string const& source) {
        errors_ = 0;
        fresh_ = true;
        current_ = d.out();
        roots_.readFrom(
            d, [this](Ptr<Zel::Entity> const& root) { rootArrived(*root); },
            [this, out = d.out()](std::uint64_t version) {
                // A publisher of no root at all: the copy is whole, and empty.
                if (out == current_)
                    guarded([&] {
                        unversioned_ = version == 0;
                        wholeAt(version);
                    });
            });
        d.errorHandlerIs([this, source](Zel::String8 const& text, bool closed) {
            if (closed)
                return;
            ++rejected_;
            metrics_.add(Metric::recordsRejected, 1, "malformed");
            if (++errors_ <= kErrorsShown)
                log_.warning(about(source, Zel::printable(text.view())));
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
            lines_.event("lost", version_, ",\"reason\":" + jsonString(reason));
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
    // Standard output failed (a full disk, a closed pipe).
    bool outputFailed() const { return !out_; }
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
            log_.error(e.what());
        }
    }

    // ---- whole versions

    void synced(StreamAdapter& sa, std::uint64_t version) {
        if (!versions_.synced(roots_, current_.ptr(), sa, version))
            return;
        unversioned_ = version == 0;
        wholeAt(version);
    }

    void wholeAt(std::uint64_t version) {
        // The tree changed since the last whole version: this one is another
        // even under the same number (a relay whose upstream started again
        // counts from 1 anew).
        bool moved = !atWhole_;
        // Roots the publisher did not announce on this connection are no
        // longer served.
        for (auto const& r : roots_.dropUnannounced(current_.ptr())) {
            versions_.erase(r.ptr());
            changed_ = true;
            moved = true;
            texts_.forget();
            if (request_.watch && whole_)
                lines_.rootGone(*r);
        }
        bool const first = !whole_;
        whole_ = true;
        atWhole_ = true;
        if (first && request_.once) {
            fresh_ = false;
            if (connectionWhole_)
                connectionWhole_(version);
            if (!done_)
                writeInventoryJson(generic(), out_);
            out_ << "\n";
            out_.flush();
            done_ = true;
            return;
        }
        if (request_.watch) {
            if (first) {
                lines_.firstCopy();
                lines_.event("synced", version);
            } else if (resync_) {
                lines_.event("synced", version, ",\"resync\":true");
            } else if (version != version_ || moved) {
                lines_.event("version", version);
            }
            lines_.afterIs(version);
        }
        resync_ = false;
        if (!first && version != version_)
            log_.debug("version ", version, " whole");
        version_ = version;
        if (fresh_) {
            fresh_ = false;
            if (connectionWhole_)
                connectionWhole_(version);
        }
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
        int kept = -1;
        texts_.load();
        try {
            ok = replaceFile(
                request_.state,
                [&](std::ostream& os) {
                    writeInventoryJson(roots, os, texts_);
                    os << "\n";
                },
                true, request_.stateMode, &kept);
            if (!ok)
                why = std::strerror(errno);
        } catch (std::exception const& e) {
            // A value the file format cannot hold.
            why = e.what();
        }
        texts_.done(ok ? kept : -1);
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
                log_.info(request_.state, ": written again");
                writeFailure_.clear();
            }
            return;
        }
        // One line for each new reason; the mirror runs on and tries again.
        if (why != writeFailure_) {
            log_.error(request_.state, ": the state cannot be written: ", why,
                       "; keeping the last one written and trying again");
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
        texts_.forget();
        if (request_.watch && whole_)
            guarded([&] { lines_.rootArrived(root); });
    }

    void changed(Zel::Entity& e, Zel::AttributeId id, void const* key) {
        atWhole_ = false;
        changed_ = true;
        if (!request_.state.empty())
            stateTextChanged(e, id, key);
        if (request_.watch && whole_)
            guarded([&] { lines_.change(e, id, key); });
    }

    // What a change makes of the texts the next state file copies: the
    // text of the root's child that holds it is written again; a child
    // added or removed anywhere (a collection of entities) makes every text
    // be written again.
    void stateTextChanged(Zel::Entity const& e, Zel::AttributeId id, void const* key) {
        if (key && holdsEntities(e, id)) {
            texts_.forget();
            return;
        }
        Zel::Entity const* child = &e;
        while (child->parent() && child->parent()->parent())
            child = child->parent();
        if (child->parent())
            texts_.changed(child);
    }
    // Whether attribute id of e is a collection of entities; found once per
    // class and attribute.
    bool holdsEntities(Zel::Entity const& e, Zel::AttributeId id) {
        auto [at, fresh] = entityCollections_.try_emplace({std::type_index(typeid(e)), id}, true);
        if (fresh) {
            Ptr<Zel::GenericIf> const g =
                Zel::ZelType::genericIf(const_cast<Zel::Entity*>(&e), true);
            Ptr<Zel::ZelAttr const> const a = g ? g->type()->attrById(id) : nullptr;
            at->second = !a || Zel::attrKind(*a) == Zel::AttrKind::instantiatingCollection;
        }
        return at->second;
    }

    MirrorRequest const& request_;
    std::ostream& out_;
    Logger log_;
    Metrics& metrics_;
    std::function<void(std::uint64_t)> connectionWhole_;
    bool fresh_ = false;  // the current connection has held no whole version yet
    MirrorRoots roots_;
    WatchLines lines_;
    // The output of the connection whose records apply, or null.
    Ptr<Log::Out> current_;
    // The version each root's last sync-mode record "synced" on it named.
    WholeVersions versions_;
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
    StateTexts texts_;
    std::map<std::pair<std::type_index, Zel::AttributeId>, bool> entityCollections_;
    std::uint64_t errors_ = 0;
    std::uint64_t rejected_ = 0;
};

int fromLog(MirrorRequest const& request, Copy& copy, std::ostream& err) {
    Logger const log(err);
    InputFile file(request.in);
    if (!file.ok()) {
        log.error(file.error());
        return 2;
    }
    std::istream& in = file.stream();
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
        log.error(file.name(), ": ", unreadable);
        return 2;
    }
    if (d->isClosed()) {
        log.error(file.name(), ": ", Zel::printable(d->closeReason().view()));
        return 2;
    }
    if (pair.ab->used() != 0) {
        log.error(file.name(), ": the log ends inside the frame at byte ",
                  offset - pair.ab->used());
        return 2;
    }
    if (copy.rejected()) {
        log.error(file.name(), ": ", copy.rejected(), " records rejected");
        return 2;
    }
    if (request.once && !copy.whole()) {
        log.error(file.name(),
                  ": the log ends before the copy is whole (no sync-mode record for every root)");
        return 2;
    }
    return 0;
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

int fromConnection(MirrorRequest const& request, Copy& copy, Metrics& metrics, std::ostream& err) {
    Logger const log(err);
    Dialing dialing;
    try {
        dialing = clientDialing(request.connect, request.connection);
    } catch (UsageError const& e) {
        log.error(e.what());
        return 2;
    }
    Zel::SocketAddress const& address = dialing.address;
    Zel::SocketSettings& settings = dialing.settings;
    Zel::EventLoop loop;
    settings.localName = kMirrorName;
    Zel::SocketBackoff backoff;
    backoff.permanentAttempts = std::max(1u, request.retries);
    Ptr<Zel::SocketClient> client = new Zel::SocketClient(loop, address, settings, backoff);
    Ptr<Zel::SocketConnection> current;
    std::string const source = address.text().str();
    auto stateIs = [&](char const* state) {
        for (char const* s : {"connecting", "syncing", "in_sync"})
            metrics.set(Metric::connections, std::string_view(s) == state ? 1 : 0, s);
        metrics.set(Metric::inSync, std::string_view(state) == "in_sync" ? 1 : 0);
    };
    stateIs("connecting");
    // What the closed connections carried, and when the current one started.
    std::uint64_t closedIn = 0, closedOut = 0, closedRecordsIn = 0, closedRecordsOut = 0;
    Clock::time_point connectedAt = Clock::now();
    Clock::time_point lastApplied = Clock::now();
    bool ready = false;
    client->connectHandlerIs([&](Zel::SocketConnection& c, std::uint64_t) {
        if (current)
            copy.detach(current->out(), "the connection was replaced");
        current = &c;
        copy.attach(*c.demuxer(), source);
        connectedAt = Clock::now();
        stateIs("syncing");
        log.info("connected to ", source);
    });
    copy.connectionWholeHandlerIs([&](std::uint64_t version) {
        double const took = secondsSince(connectedAt);
        metrics.add(Metric::resyncs);
        metrics.observe(Metric::resyncSeconds, took);
        stateIs("in_sync");
        log.info("in sync with ", source, ", version ", version, " (", Zel::format("%.3f", took),
                 " s after connecting)");
        std::string const status =
            "in sync with " + source + ", version " + std::to_string(version);
        if (!ready)
            notifyReady(status);
        else
            notifyStatus(status);
        ready = true;
    });
    std::string lastLoss;
    client->lossHandlerIs([&](Zel::String8 const& why) {
        if (current) {
            // A connection that was open: an event of its own, always told.
            copy.detach(current->out(), why.str());
            metrics.add(Metric::connectionsLost, 1, lossReason(*current));
            if (current->closedForSilence())
                metrics.add(Metric::heartbeatsMissed);
            closedIn += current->bytesReceived();
            closedOut += current->bytesSent();
            if (current->demuxer())
                closedRecordsIn +=
                    current->demuxer()->recordsDispatched() + current->demuxer()->recordsRejected();
            closedRecordsOut += current->out()->recordsWritten();
            current = nullptr;
            stateIs("connecting");
            notifyStatus("lost " + source + "; dialling again");
            if (!client->hasGivenUp())
                log.warning("lost ", about(source, Zel::printable(why.view())), "; dialling again");
            lastLoss = why.str();
            return;
        }
        // A publisher that is away is dialled again quietly; each new reason
        // is shown once.
        if (client->hasGivenUp())
            return;
        if (why.str() != lastLoss)
            log.warning(about(source, Zel::printable(why.view())), "; dialling again");
        lastLoss = why.str();
    });
    SignalScope signals;
    std::uint64_t applied = 0;
    auto const deadline =
        request.once && request.timeout > 0
            ? std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<std::int64_t>(request.timeout * 1000))
            : std::chrono::steady_clock::time_point::max();
    auto count = [&] {
        std::uint64_t in = closedIn, out = closedOut, recordsIn = closedRecordsIn,
                      recordsOut = closedRecordsOut;
        if (current) {
            in += current->bytesReceived();
            out += current->bytesSent();
            if (current->demuxer())
                recordsIn +=
                    current->demuxer()->recordsDispatched() + current->demuxer()->recordsRejected();
            recordsOut += current->out()->recordsWritten();
        }
        metrics.totalIs(Metric::bytesIn, in);
        metrics.totalIs(Metric::bytesOut, out);
        metrics.totalIs(Metric::recordsIn, recordsIn);
        metrics.totalIs(Metric::recordsOut, recordsOut);
        metrics.set(Metric::lagSeconds, secondsSince(lastApplied));
    };
    int status = 0;
    while (!SignalScope::stopRequested() && !copy.done()) {
        if (client->hasGivenUp()) {
            log.error(about(source, Zel::printable(client->lastLoss().view())),
                      "; giving up after ", backoff.permanentAttempts, " attempt",
                      backoff.permanentAttempts == 1 ? "" : "s");
            copy.finish();
            return 1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            log.error(source, ": no whole copy within ", request.timeout, " s",
                      lastLoss.empty() ? "" : " (last: " + Zel::printable(lastLoss) + ")");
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
        if (now != applied)
            lastApplied = Clock::now();
        count();
        if (copy.outputFailed() && !SignalScope::stopRequested()) {
            status = 1;
            break;
        }
        // After records, what comes in the next moment is read in one go: a
        // stream of small changes would otherwise cost a wake-up, a read and
        // a write of the output for each (most of a mirror's time), for a
        // delay of at most kBatchWait per change.
        if (now != applied)
            std::this_thread::sleep_for(kBatchWait);
        applied = now;
    }
    notifyStopping();
    if (SignalScope::stopRequested())
        log.info("stopping");
    copy.finish();
    return status;
}

// The folder of a state file exists and can be written.
bool stateFolderOk(std::string const& path, std::ostream& err) {
    std::string const folder = folderOf(path);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Logger(err).error(path, ": the folder '", folder, "' does not exist");
        return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        Logger(err).error(path, ": the folder '", folder,
                          "' cannot be written: ", std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

bool replaceFile(std::string const& path, std::function<void(std::ostream&)> const& write,
                 bool durable, unsigned newMode, int* keep) {
    std::string const folder = folderOf(path);
    std::string tmp = folder;
    tmp.append(folder.back() == '/' ? "." : "/.").append(baseOf(path)).append(".XXXXXX");
    std::string old = tmp;  // a template still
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
        FdBuf buf(fd, durable);
        std::ostream os(&buf);
        try {
            write(os);
        } catch (...) {
            buf.finish();  // the thread is done with fd
            ::close(fd);
            ::unlink(tmp.c_str());
            throw;
        }
        os.flush();
        buf.finish();
        if (buf.error()) {
            errno = buf.error();
            return fail();
        }
    }
    if (::fchmod(fd, mode) != 0 || (durable && ::fsync(fd) != 0))
        return fail();
    // The file is closed before it is renamed, as a reader that waits for a
    // file closed after writing expects; what keep asks for is opened again
    // for reading once it stands, and only if it is still this file.
    struct stat written {};
    if (::fstat(fd, &written) != 0)
        return fail();
    if (::close(fd) != 0) {
        int const e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    }
    // The file replaced keeps a second name until the new one stands, so
    // that the rename does not wait while the system frees a large file: it
    // is freed after, when that name goes. The name is of the temporaries'
    // pattern (which a mirror that stops in between leaves for the next
    // start to remove) and is made as a link alone: no file is opened, so
    // that nothing is seen written under it.
    old.replace(old.size() - 6, 6, tmp.substr(tmp.size() - 6));
    old.back() = old.back() == 'Z' ? 'Y' : 'Z';
    if (::link(path.c_str(), old.c_str()) != 0)
        old.clear();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int const e = errno;
        ::unlink(tmp.c_str());
        if (!old.empty())
            ::unlink(old.c_str());
        errno = e;
        return false;
    }
    // The rename itself lasts once the folder is on disk.
    int const dfd = durable ? ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    if (!old.empty())
        ::unlink(old.c_str());
    if (keep) {
        *keep = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat now {};
        if (*keep >= 0 && (::fstat(*keep, &now) != 0 || now.st_ino != written.st_ino ||
                           now.st_dev != written.st_dev)) {
            ::close(*keep);
            *keep = -1;
        }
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
    if (request.state == "-")
        return "--state keeps a file, replaced whole at each version; for standard output give "
               "--watch or --once";
    if (request.stateInterval.count() < 0)
        return "--state-interval is a number of milliseconds, 0 or more";
    if (request.stateMode > 07777)
        return "--state-mode is an octal file mode, at most 7777";
    return {};
}

int mirror(MirrorRequest const& request, std::ostream& out, std::ostream& err) {
    if (std::string const usage = mirrorUsageError(request); !usage.empty()) {
        Logger(err).error("mirror: ", usage);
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
    std::unique_ptr<Metrics> metrics = Metrics::asked(request.metrics, Logger(err));
    if (!metrics)
        return 1;
    Copy copy(request, out, err, *metrics);
    try {
        return request.in.empty() ? fromConnection(request, copy, *metrics, err)
                                  : fromLog(request, copy, err);
    } catch (std::exception const& e) {
        // A fault of the system (a state file that cannot be written), or of
        // this program: the copy's strings are UTF-8 and every output writes
        // them without throwing.
        Logger(err).error(e.what());
        return 1;
    }
}

}  // namespace PcieInventory
