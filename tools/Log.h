// The tool's messages: every line it writes to stderr goes through a Logger,
// one line per event, written whole with one write so that lines never mix.
//
//   Logger log(err);                       // the process's settings
//   log.info("listening on ", address);    // 2027-01-03T06:30:00.123Z info publish: listening on
//   ... log.warning(file, ": refused: ", why); // under systemd: <4>publish: ...
//
// STYLES (LogSettings, set once by main)
//   plain        "pcie-inventory: TEXT" for an error: the one-shot commands
//                (show, describe, dump of a file) and usage errors.
//   timestamped  "TIME LEVEL COMMAND: TEXT", TIME in RFC 3339 with
//                milliseconds in UTC: the long-running publish and mirror.
//   journal      "<N>COMMAND: TEXT" with syslog's priority N (3 error,
//                4 warning, 6 info, 7 debug), which journald reads and
//                stamps itself; chosen when JOURNAL_STREAM names stderr.
// Lines below the level (--log-level) are dropped. A newline or another
// control character in the text (a path, a peer's name) is written escaped,
// so that no text can end the line or forge another.
//
// Threads: a line is formatted by its caller and written with one call;
// the settings are set before any thread starts.
#pragma once

#include <iosfwd>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace PcieInventory {

enum class LogLevel { error, warning, info, debug };
enum class LogStyle { plain, timestamped, journal };

struct LogSettings {
    LogLevel level = LogLevel::info;
    LogStyle style = LogStyle::plain;
    // The command the lines name ("publish"); empty: "pcie-inventory".
    std::string command;
};

// "error", "warning", "info" or "debug"; none for another word.
std::optional<LogLevel> logLevelNamed(std::string_view name);
// Whether stderr is the stream JOURNAL_STREAM names (device:inode), which
// systemd sets for a service whose output goes to the journal.
bool stderrIsJournal();

// text about address, naming it once: text as it is when it names address
// already (a connection's error often does), else "ADDRESS: text".
std::string about(std::string_view address, std::string_view text);

// The process's settings, used by every Logger made after.
void logSettingsIs(LogSettings const& settings);
LogSettings const& logSettings();

class Logger {
public:
    explicit Logger(std::ostream& out) : out_(out) {}

    bool enabled(LogLevel level) const;
    void line(LogLevel level, std::string_view text) const;

    template <class... Parts>
    void error(Parts const&... parts) const {
        write(LogLevel::error, parts...);
    }
    template <class... Parts>
    void warning(Parts const&... parts) const {
        write(LogLevel::warning, parts...);
    }
    template <class... Parts>
    void info(Parts const&... parts) const {
        write(LogLevel::info, parts...);
    }
    template <class... Parts>
    void debug(Parts const&... parts) const {
        write(LogLevel::debug, parts...);
    }

private:
    template <class... Parts>
    void write(LogLevel level, Parts const&... parts) const {
        if (!enabled(level))
            return;
        std::ostringstream text;
        (text << ... << parts);
        line(level, text.str());
    }

    std::ostream& out_;
};

}  // namespace PcieInventory
