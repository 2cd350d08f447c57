#include "app/updates/UpdateManager.hpp"
#include "tests/app/updates/UpdateHarness.hpp"
#include <gtest/gtest.h>
#include <fstream>

namespace corvane {
namespace {

using Kind = UpdateManager::Status::Kind;

class UpdateManagerTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureApplication(); }
    std::unique_ptr<UpdateManager> make(AppInfo info) {
        // The agent points at a loopback address nobody serves: a box that is not there.
        auto manager = std::make_unique<UpdateManager>(clock, pool, AgentClient(test::uniqueLoopbackAddress(), 47800),
                                                       std::move(info));
        recorder.attach(*manager);
        return manager;
    }
    ManualClock clock;
    AppPool pool;
    test::Recorder recorder;
};

TEST_F(UpdateManagerTest, StartingTwiceChecksOnceAtOnceThenEverySixHoursAndManualChecksShow) {
    auto manager = make(AppInfo{"1.0", "org.corvane.Corvane", "", ""});
    manager->startAutomaticChecks();
    manager->startAutomaticChecks();
    EXPECT_EQ(recorder.checks, 1);
    EXPECT_EQ(clock.sleepers(), 1);
    EXPECT_EQ(manager->status().kind, Kind::upToDate);
    // An automatic check that finds nothing shows nothing.
    EXPECT_FALSE(manager->showResult());
    const auto first = manager->lastChecked();
    ASSERT_TRUE(first);
    clock.advance(21599);
    EXPECT_EQ(recorder.checks, 1);
    clock.advance(1);
    EXPECT_EQ(recorder.checks, 2);
    EXPECT_EQ(*manager->lastChecked() - *first, std::chrono::seconds(21600));
    clock.advance(21600 * 3);
    EXPECT_EQ(recorder.checks, 5);
    EXPECT_EQ(clock.sleepers(), 1);
    // A manual check shows its result until dismissed.
    manager->checkNow();
    EXPECT_TRUE(manager->showResult());
    manager->dismissResult();
    EXPECT_FALSE(manager->showResult());
    EXPECT_EQ(manager->status().kind, Kind::upToDate);
    EXPECT_EQ(manager->pendingCount(), 0);
}

TEST_F(UpdateManagerTest, ASecondActivityWhileBusyIsIgnoredAndAFoundUpdateCounts) {
    test::TempDir source;
    std::ofstream(source.path() / "VERSION") << "1.5.0\n";
    std::ofstream(source.path() / "CHANGELOG.md") << "# Changes\n\n## 1.5.0\n  - faster\n\n### Fixed\n- crash\n## 1.4.0\n- old\n";
    auto manager = make(AppInfo{"1.4.9", "org.corvane.Corvane", "", source.path().string()});
    manager->startAutomaticChecks();
    // The source folder is read on the pool: the check is still running.
    ASSERT_TRUE(manager->isBusy());
    manager->checkNow();
    manager->updateAll();
    manager->updateBox("host");
    EXPECT_EQ(recorder.checks, 1);
    ASSERT_TRUE(test::pumpUntil(clock, [&] { return !manager->isBusy(); }));
    EXPECT_EQ(recorder.checks, 1);
    EXPECT_EQ(recorder.statuses, (std::vector<std::string>{"checking", "upToDate"}));
    ASSERT_TRUE(manager->appUpdate());
    EXPECT_EQ(*manager->appUpdate(),
              (UpdateManager::AppUpdate{"1.5.0", "- faster\n### Fixed\n- crash",
                                        {UpdateManager::AppUpdate::Source::Kind::sourceFolder, source.path().string(), {}}}));
    // Found something: even an automatic check shows it.
    EXPECT_TRUE(manager->showResult());
    EXPECT_EQ(manager->pendingCount(), 1);
}

TEST(VersionTest, ComparesNumericallyPieceByPiece) {
    struct Row { const char* a; const char* b; bool newer; };
    const Row rows[] = {
        {"1.10", "1.9", true},       {"1.9", "1.10", false},        {"1.2", "1.2.0", false},
        {"1.2.0", "1.2", false},     {"1.2.0.1", "1.2", true},      {"release-7", "6.9", true},
        {"1.2b3", "1.2.9", true},    {"1..2", "1.2", false},        {"1.2", "1..2", false},
        {"", "0", false},            {"1", "", true},               {"12345678901234567890", "1", false},
        {"9223372036854775807", "9223372036854775806", true},
        // Arabic-Indic digits are numbers, but not ASCII ones: the piece counts 0.
        {"\xD9\xA3", "1", false},    {"2\xD9\xA3", "1", false},     {"1.\xC3\xA9" "5", "1.4", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(UpdateManager::isNewer(row.a, row.b), row.newer) << row.a << " vs " << row.b;
}

TEST(BuildProgressTest, ReadsMarkersAndCounters) {
    struct Row { const char* line; std::optional<double> value; };
    const Row rows[] = {
        {"==> Compiling Corvane", 0.03}, {"==> Assembling", 0.88}, {"==> Signing", 0.95}, {"Built: /x", 1.0},
        {"[12/48] Building CXX object a.o", 0.25}, {"[48/48] Linking", 0.85}, {"[60/48] Linking", 0.85},
        {"[12//48] x", 0.25}, {"[+12/48]", 0.25}, {"[1e0/2]", 0.45},
        {"[0/0]", std::nullopt}, {"[1 /2]", std::nullopt}, {"[1/2/3]", std::nullopt}, {"[nan/1]", std::nullopt},
        {"[inf/inf]", std::nullopt}, {"[1/inf]", std::nullopt}, {"[1/2", std::nullopt}, {"[++1/2]", std::nullopt},
        {"  ==> Compiling", std::nullopt}, {"Built:/x", std::nullopt}, {"compiling", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto got = UpdateManager::buildProgress(row.line);
        ASSERT_EQ(got.has_value(), row.value.has_value()) << row.line;
        if (got) {
            EXPECT_NEAR(*got, *row.value, 1e-12) << row.line;
        }
    }
}

TEST(NotesTest, TakesTheFirstMatchingSectionWithoutBlankLinesOrIndentation) {
    EXPECT_EQ(UpdateManager::notes("1.0", std::nullopt), std::nullopt);
    EXPECT_EQ(UpdateManager::notes("1.0", "## 1.0\r\n\r\n\t- a  \r\n"), "- a");
    EXPECT_EQ(UpdateManager::notes("1.0", "## 1.0\n   \n## 0.9\n- b"), std::nullopt);
    EXPECT_EQ(UpdateManager::notes("1.2", "## 1.20\n- twenty\n## 1.2\n- two"), "- twenty");
    EXPECT_EQ(UpdateManager::notes("2.0", "## 1.0\n- a"), std::nullopt);
}

TEST(BoxSetupURLTest, SitsTwoLevelsAboveTheFeedAndCarriesNothingElse) {
    ManualClock clock;
    AppPool pool;
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"https://example.org/updates/stable/feed.json", "https://example.org/updates/box/"},
        {"https://example.org/feed.json", "https://example.org/box/"},
        {"https://example.org", "https://example.org/box/"},
        {"https://user:secret@example.org:8443/a/b/c/feed.json?key=1#x", "https://example.org:8443/a/b/box/"},
        {"http://example.org/updates/stable/feed.json", std::nullopt},
        {"", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const auto& [feed, expected] : rows) {
        UpdateManager manager(clock, pool, AgentClient("127.0.0.1", 47800), AppInfo{"1", "id", feed, ""});
        EXPECT_EQ(manager.boxSetupURL(), expected) << feed;
    }
}

} // namespace
} // namespace corvane
