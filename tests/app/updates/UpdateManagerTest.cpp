#include "tests/app/updates/UpdateHarness.hpp"
#include <fcntl.h>
#include <future>
#include <set>
#include <sys/file.h>

namespace corvane {
namespace {

using Kind = UpdateManager::Status::Kind;

// The box is not there: the agent's port is closed.
class UpdateManagerTest : public test::AppUpdateFixture {
protected:
    UpdateManagerTest() { display = false; }
    std::filesystem::path source() const { return root.path() / "corvane"; }
    // An install folder whose program writes `mark` into the marker file.
    void builtApp(const std::filesystem::path& folder, const std::string& mark) {
        test::makeInstallFolder(folder, "2.0", "#!/bin/sh\necho " + mark + " > '" + (root.path() / "started").string() + "'\n");
    }
    // Runs the update the source folder offers with this build script; true once it has ended.
    bool build(const std::string& script, double limit = UpdateManager::kBuildSeconds) {
        test::writeFile(source() / "VERSION", "2.0\n");
        test::writeFile(source() / "build.sh", script);
        recorder = {}, quits = 0;
        manager = make(AppInfo{"1.0", test::kIdentifier, "", source().string()});
        manager->buildTimeLimit = limit;
        return checkAndUpdate(*manager);
    }
    std::unique_ptr<UpdateManager> manager;
};

TEST_F(UpdateManagerTest, StartingTwiceChecksOnceAtOnceThenEverySixHoursAndManualChecksShow) {
    manager = make(AppInfo{"1.0", test::kIdentifier, "", ""});
    manager->startAutomaticChecks();
    manager->startAutomaticChecks();
    EXPECT_EQ(recorder.checks, 1);
    EXPECT_EQ(clock.sleepers(), 1);
    EXPECT_EQ(manager->status().kind, Kind::upToDate);
    EXPECT_FALSE(manager->showResult());  // an automatic check that finds nothing shows nothing
    const auto first = manager->lastChecked();
    ASSERT_TRUE(first);
    clock.advance(21599);
    EXPECT_EQ(recorder.checks, 1);
    clock.advance(1);
    EXPECT_EQ(*manager->lastChecked() - *first, std::chrono::seconds(21600));
    clock.advance(21600 * 3);
    EXPECT_EQ(recorder.checks, 5);
    EXPECT_EQ(clock.sleepers(), 1);
    // A manual check shows its result until dismissed; dismissing keeps a success and forgets a failure.
    manager->checkNow();
    EXPECT_TRUE(manager->showResult());
    manager->dismissResult();
    EXPECT_FALSE(manager->showResult());
    EXPECT_EQ(manager->status().kind, Kind::upToDate);
    EXPECT_EQ(manager->pendingCount(), 0);
    manager->updateAll();  // nothing pending: no batch, no log line
    EXPECT_FALSE(manager->isBusy());
    EXPECT_EQ(test::logTail().find("update all:"), std::string::npos);
    EXPECT_EQ(manager->buildTimeLimit, 1200);  // the build's time limit
    // The box setup page sits two levels above an https feed, with nothing else of its address.
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"https://example.org/updates/stable/feed.json", "https://example.org/updates/box/"},
        {"https://example.org/feed.json", "https://example.org/box/"}, {"https://example.org", "https://example.org/box/"},
        {"https://user:secret@example.org:8443/a/b/c/feed.json?key=1#x", "https://example.org:8443/a/b/box/"},
        {"http://example.org/updates/stable/feed.json", std::nullopt}, {"", std::nullopt}, {"https://", std::nullopt},
    };
    for (const auto& [feed, expected] : rows) EXPECT_EQ(make(AppInfo{"1", "id", feed, ""})->boxSetupURL(), expected) << feed;
}

TEST_F(UpdateManagerTest, ASecondActivityWhileBusyIsIgnoredAndAFoundUpdateCounts) {
    test::TempDir source;
    test::writeFile(source.path() / "VERSION", "1.5.0\n");
    // The first section whose title starts with the version, without blank lines or indentation.
    test::writeFile(source.path() / "CHANGELOG.md", "# Changes\n## 1.5.01\r\n\r\n\t- b  \r\n  - c\n## 1.5.0\n- second\n");
    manager = make(AppInfo{"1.4.9", test::kIdentifier, "", source.path().string()});
    // The pool's one thread is held, so the source folder's read waits behind it: a read that finished before
    // the check awaited it would end the check at once. A test ended early lets go as `release` goes.
    pool.threads()->setMaxThreadCount(1);
    std::promise<void> release;
    pool.threads()->start([held = release.get_future().share()] { held.wait(); });
    manager->startAutomaticChecks();
    ASSERT_TRUE(manager->isBusy());
    manager->checkNow(), manager->updateAll(), manager->updateBox("host");
    release.set_value();
    ASSERT_TRUE(test::pumpUntil(clock, [&] { return !manager->isBusy(); }));
    EXPECT_EQ(recorder.statuses, (std::vector<std::string>{"checking", "upToDate"}));
    EXPECT_EQ(manager->appUpdate(), (UpdateManager::AppUpdate{"1.5.0", "- b\n- c",
                                                              {UpdateManager::AppUpdate::Source::Kind::sourceFolder, source.path().string(), {}}}));
    EXPECT_TRUE(manager->showResult());  // found something: even an automatic check shows it
    EXPECT_EQ(manager->pendingCount(), 1);
}

// Counters become progress and the last "Built: " line is started; any doubt about the build is a failure.
TEST_F(UpdateManagerTest, BuildFromSourceStartsTheLastBuiltAppAndAnyDoubtEndsInTheBuildFailure) {
    builtApp(source() / "out/first", "first");
    builtApp(source() / "out/Corvane", "second");
    ASSERT_TRUE(build("echo '==> Compiling'\necho '[12/48] a.o'\necho '[nan/1] odd'\necho '[48/48] link'\n"
                      "echo '[60/48] again' >&2\necho 'Built: " + (source() / "out/first").string() + "'\n"
                      "echo 'Built: " + (source() / "out/Corvane").string() + "'\n"));
    ASSERT_EQ(quits, 1) << manager->status().text;
    const std::vector<double> expected = {0.0, 0.03, 0.25, 0.85, 1.0};
    ASSERT_EQ(recorder.progress.size(), expected.size() + 1) << ::testing::PrintToString(recorder.progress);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(recorder.progress[i + 1].value_or(-1), expected[i], 1e-9);
    EXPECT_TRUE(recorder.saw("updating: Building Corvane 2.0. This takes about a minute."));
    EXPECT_EQ(manager->status(), UpdateManager::Status::updating("Restarting Corvane..."));
    // The log sits beside the source folder, with both streams.
    const auto log = test::readWhole(root.path() / "build.log");
    EXPECT_NE(log.find("[12/48] a.o\n"), std::string::npos);
    EXPECT_NE(log.find("[60/48] again\n"), std::string::npos);
    standIn.end();
    ASSERT_TRUE(test::pumpUntil(clock, [&] { return test::readWhole(root.path() / "started") == "second\n"; }));
    std::filesystem::remove(root.path() / "started");
    builtApp(outside() / "Corvane", "elsewhere");
    builtApp(source() / "out/Other", "other");
    test::writeFile(source() / "out/Other/share/corvane/app-info.json", "{\"identifier\": \"com.example.Other\"}");
    std::filesystem::create_directories(source() / "out/Plain");
    const auto notOurs = [](const std::filesystem::path& path) { return path.string() + " is not an install folder of this app"; };
    const std::tuple<const char*, std::string, std::string> rows[] = {
        {"exit status", "echo 'Built: " + source().string() + "'\nexit 1\n", "the script ended with status 1"},
        {"no result line", "echo '[1/1] done'\n", "the script named nothing it built"},
        {"no space after the colon", "echo 'Built:" + (source() / "out/Other").string() + "'\n", "the script named nothing it built"},
        {"outside the source folder", "echo 'Built: " + (outside() / "Corvane").string() + "'\n",
         (outside() / "Corvane").string() + " is not inside the source folder"},
        {"another identifier", "echo 'Built: " + (source() / "out/Other").string() + "'\n", notOurs(source() / "out/Other")},
        {"not an install folder", "echo 'Built: " + (source() / "out/Plain").string() + "'\n", notOurs(source() / "out/Plain")},
        {"the source folder itself", "echo 'Built: " + source().string() + "'\n", notOurs(source())},
        {"over the time limit", "echo '[1/2] slow'\nsleep 30\n", "the script ran past its time limit"},
    };
    for (const auto& [name, script, why] : rows) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(build(script, 1));
        EXPECT_EQ(manager->status(), UpdateManager::Status::failed("The build failed. Details are in build.log in the Corvane folder."));
        EXPECT_EQ(manager->progress(), std::nullopt);
        EXPECT_EQ(quits, 0);
        EXPECT_TRUE(std::filesystem::exists(root.path() / "build.log"));
        EXPECT_NE(test::logTail(2).find("update: app update to 2.0 failed: The build failed. Details are in build.log in the "
                                        "Corvane folder. (" + why + ")"), std::string::npos) << test::logTail(2);
        manager->dismissResult();
        EXPECT_EQ(manager->status(), UpdateManager::Status::idle());
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() / "started"));
    // A program gone by the time of the relaunch: the log says so, and the app quits all the same.
    const auto gone = source() / "out/Corvane/bin/corvane";
    test::writeFile(source() / "build.sh", "echo 'Built: " + (source() / "out/Corvane").string() + "'\n");
    quits = 0;
    manager = make(AppInfo{"1.0", test::kIdentifier, "", source().string()});
    manager->prepareForUpdate = [gone]() -> QCoro::Task<> {
        std::filesystem::remove(gone);
        co_return;
    };
    ASSERT_TRUE(checkAndUpdate(*manager));
    EXPECT_EQ(quits, 1);
    EXPECT_NE(test::logTail(2).find("update: the new version will not start by itself: " + gone.string() +
                                    ": No such file or directory"), std::string::npos) << test::logTail(2);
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
        ASSERT_EQ(got.has_value(), row.value.has_value()) << row.line;
        EXPECT_NEAR(got.value_or(0), row.value.value_or(0), 1e-12) << row.line;
    }
}

// An earlier version's folder swap cut short between its renames (the installed folder aside, the new one not
// yet in) or just after them (the old folder still aside) is put right at the next start, and what killed
// runs left beside the app and in the temporary folder goes unless an instance holds it.
TEST_F(UpdateManagerTest, TheNextStartRepairsAnEarlierVersionsKilledSwapAndSweepsLeftovers) {
    const std::string stale = ".corvane-update-0F8A3C52-1D4B-4E6F-9A7B-2C3D4E5F6A7B";
    const std::string inUse = ".corvane-update-9B1D2C3E-4F5A-4B6C-8D7E-0F1A2B3C4D5E";
    const std::string heldArchive = "corvane-update-7D8E9F0A-1B2C-4D3E-9F4A-5B6C7D8E9F0A.zip";
    const auto fresh = apps() / ".corvane-update-6E2F3A4B-5C6D-4E7F-8A9B-C0D1E2F3A4B5/Corvane";
    const auto aside = apps() / "Corvane.old";
    for (const bool newOneIn : {false, true}) {
        std::filesystem::remove_all(installed());
        test::makeInstallFolder(aside, "1.0", "old");
        test::makeInstallFolder(newOneIn ? installed() : fresh, "2.0", "new");
        std::filesystem::create_directories(fresh.parent_path());
        const auto expected = test::snapshot(newOneIn ? installed() : aside);
        test::writeFile(root.path() / "state/update-swap", installed().string() + '\0' + aside.string() + '\0');
        std::vector<int> held;
        for (const auto& path : {apps() / stale, apps() / inUse}) std::filesystem::create_directories(path);
        for (const std::string& name : {std::string("corvane-update-3C4D5E6F-7A8B-4C9D-8E0F-1A2B3C4D5E6F.zip"),
                                        std::string(".corvane-download-x7Qk2Z"), heldArchive})
            test::writeFile(temporary() / name, "partial");
        for (const auto& path : {apps() / inUse, temporary() / heldArchive})
            held.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), ::flock(held.back(), LOCK_EX);
        manager = make(AppInfo{"1.0", test::kIdentifier, "", ""});
        manager->stateFolder = root.path() / "state";
        auto tidying = manager->tidyUp();
        ASSERT_TRUE(test::pumpUntil(clock, [&] { return tidying.isReady(); }));
        EXPECT_EQ(test::snapshot(installed()), expected) << newOneIn;
        std::set<std::string> left;
        for (const auto& folder : {apps(), temporary(), root.path() / "state"})
            for (const auto& entry : std::filesystem::directory_iterator(folder)) left.insert(entry.path().filename());
        EXPECT_EQ(left, (std::set<std::string>{"Corvane", inUse, heldArchive})) << newOneIn;
        const auto log = test::logTail(3);
        EXPECT_EQ(log.find("update: put the app back in " + installed().string()) != std::string::npos, !newOneIn);
        EXPECT_NE(log.find("update: removed 4 leftover(s) of updates cut short"), std::string::npos);
        for (const int fd : held) ::close(fd);
        std::filesystem::remove_all(apps() / inUse);
    }
}

// A start looks for leftovers only where updates unpack: the prefix's lib/corvane/, and beside it or in its
// .versions/ only for the names an earlier release gave its unpack folders there. A folder of the user's
// named alike, beside the prefix (the home folder, for ~/.local), in it or in a .versions/ of the user's,
// stays.
TEST_F(UpdateManagerTest, AStartSweepsOnlyWhereUpdatesUnpack) {
    test::makeInstallFolder(installed(), "1.0", "#!/bin/sh\n");
    const std::string earlier = ".corvane-update-5D1C2E3F-0A4B-4C8D-9E7F-A1B2C3D4E5F6";
    const std::filesystem::path mine[] = {apps() / ".corvane-update-mine", installed() / ".corvane-update-mine",
                                          installed() / ".versions/.corvane-update-mine",
                                          apps() / ".corvane-update-5d1c2e3f-0a4b-4c8d-9e7f-a1b2c3d4e5f6"};
    for (const auto& folder : mine) test::writeFile(folder / "notes.txt", "mine");
    for (const auto& leftover : {apps() / earlier, installed() / ".versions" / earlier, installed() / "lib/corvane/.corvane-update-K"})
        test::writeFile(leftover / "Corvane/bin/corvane", "partial");
    manager = make(AppInfo{"1.0", test::kIdentifier, "", ""});
    manager->stateFolder = root.path() / "state";
    auto tidying = manager->tidyUp();
    ASSERT_TRUE(test::pumpUntil(clock, [&] { return tidying.isReady(); }));
    for (const auto& folder : mine) EXPECT_EQ(test::readWhole(folder / "notes.txt"), "mine") << folder;
    EXPECT_FALSE(std::filesystem::exists(apps() / earlier));
    EXPECT_FALSE(std::filesystem::exists(installed() / ".versions" / earlier));
    EXPECT_FALSE(std::filesystem::exists(installed() / "lib/corvane"));
}

// The temporary folder is everyone's: a start removes there only the names the update's archive and a download's
// file take, and a user's files and folders named alike stay.
TEST_F(UpdateManagerTest, AStartSweepsOnlyTheExactNamesOfOursFromTheTemporaryFolder) {
    const std::string ours[] = {"corvane-update-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.zip", ".corvane-download-a1B2c3"};
    const std::string mine[] = {"corvane-update-notes.txt", ".corvane-download-mine", ".corvane-download-a1B2c3d",
                                ".corvane-download-a1-2c3", "corvane-update-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.zip",
                                "corvane-update-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.zip.txt"};
    for (const auto& name : ours) test::writeFile(temporary() / name, "partial");
    for (const auto& name : mine) test::writeFile(temporary() / name, "mine");
    test::writeFile(temporary() / "corvane-update-mine/notes.txt", "mine");
    manager = make(AppInfo{"1.0", test::kIdentifier, "", ""});
    manager->stateFolder = root.path() / "state";
    auto tidying = manager->tidyUp();
    ASSERT_TRUE(test::pumpUntil(clock, [&] { return tidying.isReady(); }));
    for (const auto& name : ours) EXPECT_FALSE(std::filesystem::exists(temporary() / name)) << name;
    for (const auto& name : mine) EXPECT_EQ(test::readWhole(temporary() / name), "mine") << name;
    EXPECT_EQ(test::readWhole(temporary() / "corvane-update-mine/notes.txt"), "mine");
}

// A kill while the journal was written leaves its part file: the next start removes it, and nothing else there.
TEST_F(UpdateManagerTest, TheNextStartRemovesAJournalWriteCutShort) {
    const auto state = root.path() / "state";
    test::writeFile(state / "update-install.part", installed().string());  // no closing NUL: cut short
    test::writeFile(state / "Corvane.log", "log\n");
    test::writeFile(state / "update-install.part.mine", "mine");
    manager = make(AppInfo{"1.0", test::kIdentifier, "", ""});
    manager->stateFolder = state;
    auto tidying = manager->tidyUp();
    ASSERT_TRUE(test::pumpUntil(clock, [&] { return tidying.isReady(); }));
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(state)) left.insert(entry.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"Corvane.log", "update-install.part.mine"}));
}

} // namespace
} // namespace corvane
