#include "tools/Publish.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <ostream>

#include "runtime/EntityRef.h"
#include "runtime/attrlog/LogFile.h"
#include "runtime/attrlog/Memory.h"
#include "tools/Files.h"
#include "tools/InventoryJson.h"
#include "tools/Log.h"
#include "tools/Metrics.h"
#include "tools/Notify.h"
#include "tools/Signals.h"

namespace PcieInventory {

namespace {

using Zel::Ptr;
namespace Log = Zel::NboAttrLog;
using namespace std::chrono_literals;

// A changed file is loaded once its stamp has stayed the same this long, so
// that a file written in several steps is not served half old, half new.
constexpr std::chrono::milliseconds kSettle{300};
// How often the file's stamp is looked at.
constexpr std::chrono::milliseconds kStampEvery{100};
// A load that failed is tried again after a wait, twice as long after each
// further failure, up to the longest.
constexpr std::chrono::seconds kRetryFirst{1};
constexpr std::chrono::seconds kRetryLongest{30};

using Clock = std::chrono::steady_clock;

// What identifies a version of a file: a rename gives another inode, an edit
// another size or modification time.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(FileStamp const&) const = default;
};

FileStamp stampOf(std::string const& path) {
    struct stat st {};
    FileStamp s;
    if (::stat(path.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

// When the file is loaded again: once a stamp other than the served one has
// stayed the same for kSettle, at once when asked (SIGHUP), and after a load
// that failed again after a wait. The served stamp moves only with a load
// that worked: a failure is never taken for the version it could not load.
class Reloads {
public:
    explicit Reloads(FileStamp served) : served_(served), seen_(served) {}

    // Whether to load now, the file's stamp being now.
    bool due(FileStamp const& now, Clock::time_point t, bool asked) {
        if (asked)
            return true;
        if (!now.exists || (now == served_ && !failing_))
            return false;
        if (!(now == seen_)) {
            seen_ = now;
            seenAt_ = t;
            retryAt_ = t;  // another version: its first load does not wait
            wait_ = kRetryFirst;
            return false;
        }
        return t - seenAt_ >= kSettle && t >= retryAt_;
    }
    // A load of the version stamped s that worked.
    void loaded(FileStamp const& s) {
        served_ = seen_ = s;
        failing_ = false;
        wait_ = kRetryFirst;
    }
    // A load that failed: tried again after the wait.
    void failed(Clock::time_point t) {
        failing_ = true;
        retryAt_ = t + wait_;
        wait_ = std::min<std::chrono::milliseconds>(kRetryLongest, wait_ * 2);
    }
    // The file changed while it was read: what was read is dropped, and the
    // version now there settles first.
    void changedMeanwhile(FileStamp const& now, Clock::time_point t) {
        seen_ = now;
        seenAt_ = t;
        failing_ = true;
    }

private:
    FileStamp served_;
    FileStamp seen_;
    Clock::time_point seenAt_{};
    Clock::time_point retryAt_{};
    std::chrono::milliseconds wait_ = kRetryFirst;
    bool failing_ = false;
};

// Writes the records of a full sync to a file as they are made.
int writeLog(Roots& roots, std::string const& path, std::ostream& err) {
    OutputFile output(path);
    if (!output.ok()) {
        Logger(err).error(output.error());
        return 1;
    }
    std::ostream& file = output.stream();
    // A bounded log: the records wait in the flow-outs while what was written
    // goes to the file.
    Ptr<Zel::MemoryOut> out = Zel::MemoryConnection::logOut(1 << 20);
    Ptr<Log::Demuxer> d =
        new Log::Demuxer(out, "pcie-inventory publish", 0, Log::Demuxer::Role::readOnly);
    // The log file form (runtime/attrlog/LogFile.h): a header, then the
    // stream in checksummed blocks.
    std::vector<std::uint8_t> block = Log::LogFileWriter::header();
    auto drain = [&] {
        Log::LogFileWriter::blocksAppend(block, out->pipe()->bytes());
        out->pipe()->clear();
        file.write(reinterpret_cast<char const*>(block.data()),
                   static_cast<std::streamsize>(block.size()));
        block.clear();
    };
    // A stop (SIGTERM while nobody reads a log on stdout) ends the writing
    // at once; the log is then not whole, and said so.
    SignalScope signals;
    roots.bind(out);
    do {
        d->flowOutsRun();
        drain();
    } while (d->flowOutsScheduled() != 0 && !SignalScope::stopRequested());
    roots.syncedIs(out, 1);
    drain();
    roots.unbind(out);
    if (SignalScope::stopRequested()) {
        Logger(err).error(output.name(), ": stopped before the log was written whole");
        return 1;
    }
    if (!output.finish()) {
        Logger(err).error(output.error());
        return 1;
    }
    return 0;
}

}  // namespace

std::vector<Ptr<Zel::GenericIf>> loadInventoryFile(std::string const& path) {
    InputFile in(path);
    if (!in.ok())
        throw std::runtime_error(in.error());
    try {
        return loadInventory(in.stream());
    } catch (LoadError const& e) {
        throw std::runtime_error(in.name() + ": " + e.what());
    }
}

int publish(PublishRequest const& request, std::ostream&, std::ostream& err) {
    Logger const log(err);
    std::vector<Ptr<Zel::GenericIf>> loaded;
    FileStamp stamp = stampOf(request.file);
    try {
        loaded = loadInventoryFile(request.file);
    } catch (std::exception const& e) {
        log.error(e.what());
        return 2;
    }
    Roots roots(std::move(loaded));
    if (!request.out.empty())
        return writeLog(roots, request.out, err);
    std::unique_ptr<Metrics> metrics = Metrics::asked(request.metrics, log);
    if (!metrics)
        return 1;
    // Standard input is read once: there is nothing to load again.
    bool const fromStdin = request.file == "-";
    std::uint64_t served = 1;  // the version served (the server's count)
    bool missing = false;      // FILE was found deleted, and said so

    // The TLS files are read again whenever one of them or FILE changes.
    std::shared_ptr<Zel::TlsStreamFactory> tls;
    ConnectionOptions const& o = request.connection;
    auto tlsStamps = [&] {
        return std::vector<FileStamp>{stampOf(o.cert), stampOf(o.key), stampOf(o.ca)};
    };
    std::vector<FileStamp> tlsStamp = tlsStamps();
    auto tlsReload = [&] {
        try {
            tls->reload();
            log.info(o.cert, ": certificates read again");
        } catch (Zel::TlsSetupError const& e) {
            log.warning(e.what(), "; still using the certificates before");
        }
    };

    Reloads reloads(stamp);
    auto nextCheck = Clock::now();
    std::string lastError;
    auto reload = [&] {
        auto const now = Clock::now();
        bool const asked = SignalScope::takeReloadRequest();
        if (now < nextCheck && !asked)
            return Tick::unchanged;
        nextCheck = now + kStampEvery;
        if (fromStdin) {
            if (asked)
                log.warning(
                    "SIGHUP: standard input is read once; still serving the version before (",
                    served, ")");
            return Tick::unchanged;
        }
        FileStamp const current = stampOf(request.file);
        // A file that goes away is told once; the tree stays served.
        if (!current.exists && !missing) {
            log.warning(request.file, ": ", systemReason(errno),
                        "; still serving the version before (", served, ")");
            missing = true;
        }
        if (current.exists)
            missing = false;
        // The certificates are read again when one of them changes, when
        // FILE does, and on SIGHUP.
        bool const fileChanged = current != stamp && current.exists;
        if (tls) {
            std::vector<FileStamp> const t = tlsStamps();
            if (fileChanged || asked || t != tlsStamp) {
                tlsStamp = t;
                tlsReload();
            }
        }
        if (fileChanged)
            stamp = current;
        if (!reloads.due(current, now, asked))
            return Tick::unchanged;
        notifyReloading();
        struct ReadyAgain {
            ~ReadyAgain() { notifyReady(status); }
            std::string status;
        } ready{"serving version " + std::to_string(served)};
        // Once the fresh tree is gone (it is held in the block below), its
        // pages go back to the system before the publisher says it is ready.
        struct GiveBack {
            ~GiveBack() { giveBackFreedMemory(); }
        } giveBack;
        try {
            auto fresh = loadInventoryFile(request.file);
            FileStamp const after = stampOf(request.file);
            if (!(after == current)) {
                // Written while it was read: what was read may be half of
                // each version. The served roots are mounted again.
                for (auto const& g : roots.generic())
                    Zel::rootIs(Ptr<Zel::Entity>(entityOf(*g)));
                reloads.changedMeanwhile(after, Clock::now());
                return Tick::unchanged;
            }
            SyncCounts const n = roots.syncWith(fresh);
            reloads.loaded(current);
            lastError.clear();
            metrics->add(Metric::reloads, 1, "ok");
            // A file that says what is served already makes no version.
            if (n.total() == 0) {
                log.info(request.file, ": reloaded: no change, still version ", served);
                return Tick::unchanged;
            }
            ++served;
            ready.status = "serving version " + std::to_string(served);
            log.info(request.file, ": reloaded (version ", served, ": ", n.set, " set, ", n.removed,
                     " removed, ", n.added, " added, ", n.remade, " made again)");
            return Tick::changed;
        } catch (std::exception const& e) {
            // The fresh tree's roots are unmounted by the loader when it fails;
            // after a refused sync the served ones are mounted again.
            for (auto const& g : roots.generic())
                Zel::rootIs(Ptr<Zel::Entity>(entityOf(*g)));
            reloads.failed(Clock::now());
            metrics->add(Metric::reloads, 1, "refused");
            // The same failure again is tried quietly.
            if (e.what() != lastError)
                log.warning(about(request.file, e.what()), "; still serving the version before (",
                            served, ")");
            lastError = e.what();
        }
        return Tick::unchanged;
    };
    ServeHooks hooks;
    hooks.tick = reload;
    hooks.reloads = true;
    return listenAndServe(roots, request.listen, err, hooks, request.connection, *metrics, &tls);
}

}  // namespace PcieInventory