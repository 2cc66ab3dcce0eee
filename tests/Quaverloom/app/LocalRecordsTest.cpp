/*
 * Checks three on-disk records: analytics events appended as one JSON object per line, a
 * registered default that gives way to a stored value, and a crash report written when SIGABRT is
 * raised. The crash process still dies from that signal. Each file-writing test makes its own
 * folder with mkdtemp and removes it at the end.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

#include "app/Analytics.h"
#include "app/CrashReporter.h"
#include "app/RegisteredDefaults.h"
#include "storage/UserDefaults.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

fs::path tempFolder() {
    // mkdtemp rewrites the six X's in place and creates the folder, so the pattern must be a
    // writable array rather than a string literal.
    char pattern[] = "/tmp/qv-records-XXXXXX";
    return fs::path(mkdtemp(pattern));
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LocalAnalytics, AppendsOneJsonLinePerEvent) {
    const auto folder = tempFolder();
    LocalAnalytics analytics(folder / "logs" / "analytics.log");
    analytics.logEvent("song_created", {{"is_authenticated", false}});
    analytics.logEvent("song_created", {{"is_authenticated", true}});
    std::istringstream lines(readAll(folder / "logs" / "analytics.log"));
    std::string line;
    std::vector<nlohmann::json> events;
    // Each line must parse on its own as JSON, so two events must come out as exactly two lines.
    while (std::getline(lines, line))
        events.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "song_created");
    EXPECT_EQ(events[0]["parameters"]["is_authenticated"], false);
    EXPECT_EQ(events[1]["parameters"]["is_authenticated"], true);
    EXPECT_TRUE(events[0]["time"].is_string());
    fs::remove_all(folder);
}

TEST(RegisteredDefaults, AStoredValueWinsOverTheRegisteredDefault) {
    InMemoryUserDefaults defaults;
    setUserDefaults(&defaults);
    // Before anything is registered, an unknown key reads as false.
    EXPECT_FALSE(boolSetting("qvTestFlag"));
    registerDefault("qvTestFlag", true);
    EXPECT_TRUE(boolSetting("qvTestFlag"));
    defaults.setBool("qvTestFlag", false);
    EXPECT_FALSE(boolSetting("qvTestFlag"));
    // The defaults object is local to this test, so the global is cleared before it goes.
    setUserDefaults(nullptr);
}

using CrashReporterDeathTest = ::testing::Test;

TEST_F(CrashReporterDeathTest, AFatalSignalLeavesAReportAndStillEndsTheProcess) {
    // Forked without re-running the test, so the child writes into this folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    const auto folder = tempFolder();
    // The child configures the reporter; its pid names the report file.
    EXPECT_EXIT(
        {
            CrashReporter::configure(folder);
            CrashReporter::setCollectionEnabled(true);
            std::raise(SIGABRT);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(folder))
        reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u);
    // rfind at position 0 is a prefix test: the one file in the folder must be named "crash-…".
    EXPECT_EQ(reports[0].filename().string().rfind("crash-", 0), 0u);
    const auto text = readAll(reports[0]);
    // The text is streamed into the failure message, so a wrong report shows in full.
    EXPECT_EQ(text.rfind("Quaverloom crashed: SIGABRT\nBacktrace:\n", 0), 0u) << text;
    fs::remove_all(folder);
}

} // namespace
} // namespace qv::test
