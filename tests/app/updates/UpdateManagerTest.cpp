#include "tests/app/updates/UpdateHarness.hpp"

namespace corvane {
namespace {

using Kind = UpdateManager::Status::Kind;

// The box is not there: the agent's port is closed.
class UpdateManagerTest : public test::AppUpdateFixture {
protected:
    UpdateManagerTest() { display = false; }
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
    test::writeFile(source.path() / "VERSION", "1.5.0\n");
    // The first section whose title starts with the version, without blank lines or indentation.
    test::writeFile(source.path() / "CHANGELOG.md", "# Changes\n## 1.5.01\r\n\r\n\t- b  \r\n  - c\n## 1.5.0\n- second\n");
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
    EXPECT_EQ(manager->appUpdate(), (UpdateManager::AppUpdate{"1.5.0", "- b\n- c",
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
        // Counters from real scripts are read by the build from source test.
        {"==> Compiling Corvane", 0.03}, {"==> Assembling", 0.88}, {"==> Signing", 0.95}, {"Built: /x", 1.0},
        {"[12//48] x", 0.25}, {"[+12/48]", 0.25}, {"[1e0/2]", 0.45}, {"[0/0]", std::nullopt}, {"[1 /2]", std::nullopt},
        {"[1/2/3]", std::nullopt}, {"[inf/inf]", std::nullopt}, {"[1/inf]", std::nullopt}, {"[1/2", std::nullopt},
        {"[++1/2]", std::nullopt}, {"  ==> Compiling", std::nullopt}, {"Built:/x", std::nullopt}, {"compiling", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto got = UpdateManager::buildProgress(row.line);
        EXPECT_TRUE(got == row.value || (got && row.value && std::abs(*got - *row.value) < 1e-12)) << row.line;
    }
}

TEST(BoxSetupURLTest, SitsTwoLevelsAboveTheFeedAndCarriesNothingElse) {
    ManualClock clock;
    AppPool pool;
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"https://example.org/updates/stable/feed.json", "https://example.org/updates/box/"},
        {"https://example.org/feed.json", "https://example.org/box/"}, {"https://example.org", "https://example.org/box/"},
        {"https://user:secret@example.org:8443/a/b/c/feed.json?key=1#x", "https://example.org:8443/a/b/box/"},
        {"http://example.org/updates/stable/feed.json", std::nullopt}, {"", std::nullopt}, {"https://", std::nullopt},
    };
    for (const auto& [feed, expected] : rows) {
        UpdateManager manager(clock, pool, AgentClient("127.0.0.1", 47800), AppInfo{"1", "id", feed, ""});
        EXPECT_EQ(manager.boxSetupURL(), expected) << feed;
    }
}

} // namespace
} // namespace corvane
