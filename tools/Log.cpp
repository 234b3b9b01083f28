/*
 * Formats and writes the tool's log lines under one process-wide set of settings. A Logger holds
 * just its output stream, so a change made through logSettingsIs also reaches loggers that already
 * exist. Text passes the level check, gets the prefix of the chosen style, has its control
 * characters escaped and goes out flushed. Nothing here locks, so the settings must be in place
 * before other threads log.
 */
#include "tools/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ostream>

namespace PcieInventory {

namespace {

// A local static is built on first use, so logging works even during another file's static
// initialisation.
LogSettings& settings() {
    static LogSettings s;
    return s;
}

// logLevelNamed compares against these same words, so a change here also changes what it accepts.
char const* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::error: return "error";
        case LogLevel::warning: return "warning";
        case LogLevel::info: return "info";
        case LogLevel::debug: return "debug";
    }
    return "info";
}

int syslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::error: return 3;
        case LogLevel::warning: return 4;
        case LogLevel::info: return 6;
        case LogLevel::debug: return 7;
    }
    return 6;
}

// 2027-01-03T06:30:00.123Z
std::string now() {
    auto const t = std::chrono::system_clock::now();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    // Seconds and milliseconds come from one count, so they cannot disagree: 1234567 ms gives
    // second 1234 and .567.
    std::time_t const seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms.count() % 1000));
    return buf;
}

// Control characters written as escapes: a line stays one line.
void appendEscaped(std::string& out, std::string_view text) {
    // Unsigned matters: as signed chars, UTF-8 bytes from 0x80 up would be negative, fall below
    // 0x20 and be escaped.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

std::optional<LogLevel> logLevelNamed(std::string_view name) {
    for (LogLevel l : {LogLevel::error, LogLevel::warning, LogLevel::info, LogLevel::debug})
        if (name == levelName(l))
            return l;
    return std::nullopt;
}

// The variable alone proves little, since a child process inherits it even when its stderr is
// redirected; the device and inode must both match.
bool stderrIsJournal() {
    char const* stream = std::getenv("JOURNAL_STREAM");
    if (!stream)
        return false;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2)
        return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0)
        return false;
    return st.st_dev == dev && st.st_ino == ino;
}

std::string about(std::string_view address, std::string_view text) {
    // An empty address is found in every text, so the text then comes back without a stray ": ".
    if (text.find(address) != std::string_view::npos)
        return std::string(text);
    std::string r(address);
    r.append(": ").append(text);
    return r;
}

void logSettingsIs(LogSettings const& s) {
    settings() = s;
}

LogSettings const& logSettings() {
    return settings();
}

bool Logger::enabled(LogLevel level) const {
    // Relies on the enumerators' order, most severe first: at info (2), warning (1) passes and
    // debug (3) is dropped.
    return static_cast<int>(level) <= static_cast<int>(settings().level);
}

void Logger::line(LogLevel level, std::string_view text) const {
    if (!enabled(level))
        return;
    LogSettings const& s = settings();
    std::string const command = s.command.empty() ? "pcie-inventory" : s.command;
    std::string l;
    l.reserve(text.size() + 48);
    switch (s.style) {
        case LogStyle::plain:
            l += "pcie-inventory: ";
            if (level == LogLevel::warning)
                l += "warning: ";
            break;
        case LogStyle::timestamped:
            l += now();
            l += ' ';
            l += levelName(level);
            l += ' ';
            l += command;
            l += ": ";
            break;
        case LogStyle::journal:
            l += '<';
            // One digit is enough because the priorities stay within 3 to 7.
            l += static_cast<char>('0' + syslogPriority(level));
            l += '>';
            l += command;
            l += ": ";
            break;
    }
    appendEscaped(l, text);
    // Added after the escaping, so this newline stays a real line end.
    l += '\n';
    out_.write(l.data(), static_cast<std::streamsize>(l.size()));
    out_.flush();
}

}  // namespace PcieInventory
