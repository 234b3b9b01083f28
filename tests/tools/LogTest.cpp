// The tool's log lines: one line per event, whatever the text holds, in the
// style and from the level the process chose.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tools/Log.h"

namespace {

using PcieInventory::Logger;
using PcieInventory::LogLevel;
using PcieInventory::LogSettings;
using PcieInventory::LogStyle;

// The log settings belong to the process, not to a Logger, so what one test sets would carry over
// into the next; TearDown puts the defaults back even after a failed assertion.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override { PcieInventory::logSettingsIs({}); }
    // Sets the level to debug so that no level used here is dropped. The returned text keeps its
    // line end.
    std::string lineOf(LogStyle style, LogLevel level, std::string const& text) {
        PcieInventory::logSettingsIs({LogLevel::debug, style, "publish"});
        std::ostringstream out;
        Logger(out).line(level, text);
        return out.str();
    }
};

TEST_F(LogTest, EachStyleWritesItsPrefixThenTheText) {
    struct Case {
        LogStyle style;
        LogLevel level;
        char const* pattern;
    };
    // The digit in angle brackets is the syslog priority that journald reads at the start of a
    // line: 3 error, 4 warning, 6 info, 7 debug. The plain style leaves out the name publish and
    // marks a warning but not an error.
    Case const cases[] = {
        {LogStyle::timestamped, LogLevel::info,
         R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info publish: listening on unix:/x\n)"},
        {LogStyle::timestamped, LogLevel::warning,
         R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z warning publish: listening on unix:/x\n)"},
        {LogStyle::journal, LogLevel::error, R"(<3>publish: listening on unix:/x\n)"},
        {LogStyle::journal, LogLevel::warning, R"(<4>publish: listening on unix:/x\n)"},
        {LogStyle::journal, LogLevel::info, R"(<6>publish: listening on unix:/x\n)"},
        {LogStyle::journal, LogLevel::debug, R"(<7>publish: listening on unix:/x\n)"},
        {LogStyle::plain, LogLevel::error, R"(pcie-inventory: listening on unix:/x\n)"},
        {LogStyle::plain, LogLevel::warning, R"(pcie-inventory: warning: listening on unix:/x\n)"},
    };
    for (auto const& c : cases) {
        std::string const line = lineOf(c.style, c.level, "listening on unix:/x");
        // regex_match has to cover the whole string, so the line end in each pattern also proves
        // that nothing follows it.
        EXPECT_TRUE(std::regex_match(line, std::regex(c.pattern))) << line;
    }
}

TEST_F(LogTest, TextCannotEndTheLineOrForgeAnother) {
    std::string const line =
        lineOf(LogStyle::journal, LogLevel::info, "file 'a\n<3>publish: forged\r\x1b[2J'");
    // Line feed, carriage return and escape byte come out as visible text; the only real line feed
    // is the last character. A raw one would let <3> start a line of its own.
    EXPECT_EQ(line, "<6>publish: file 'a\\n<3>publish: forged\\r\\x1b[2J'\n");
}

TEST_F(LogTest, LinesBelowTheLevelAreDropped) {
    PcieInventory::logSettingsIs({LogLevel::warning, LogStyle::timestamped, "mirror"});
    std::ostringstream out;
    Logger log(out);
    log.debug("d");
    log.info("i");
    // The arguments are joined with nothing between them: "w " and 1 give "w 1".
    log.warning("w ", 1);
    log.error("e ", 2);
    std::string const text = out.str();
    EXPECT_EQ(text.find(" d\n"), std::string::npos);
    EXPECT_EQ(text.find(" i\n"), std::string::npos);
    EXPECT_NE(text.find(" warning mirror: w 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" error mirror: e 2\n"), std::string::npos) << text;
}

}  // namespace

namespace {

TEST(LogAbout, NamesTheAddressOnce) {
    // The address goes in front only when the message does not already hold it.
    EXPECT_EQ(PcieInventory::about("unix:/x.sock", "cannot connect to unix:/x.sock: refused"),
              "cannot connect to unix:/x.sock: refused");
    EXPECT_EQ(PcieInventory::about("unix:/x.sock", "the peer closed the connection"),
              "unix:/x.sock: the peer closed the connection");
}

}  // namespace
