/*
 * Checks launching at login from three sides: whether this copy may do it, how the model switches
 * it, and how a login launch is recognised. Eligibility is worked out from the bundle path and the
 * home folder, first as plain text and then with real folders and links. The model gets that
 * eligibility, in-memory defaults and a fake service that records its calls, so tests can compare
 * what was asked of the system with the status, note and log that follow. The version text is
 * tested here too, from information lists written to a temporary bundle.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/LaunchAtLogin.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

using Eligibility = LaunchAtLoginEligibility;

TEST(LaunchAtLoginEligibility, FromWhereTheBundleLies) {
    struct Case {
        const char* path;
        const char* home;
        Eligibility expected;
    };
    // The order and manner of the comparisons matter. Translocation is looked for before the
    // volume, so a translocated path under /Volumes isn't reported as another disk. Letter case
    // and a slash at the end of the home folder make no difference. Whole path components are
    // compared, so /Users/anna isn't taken to lie in /Users/ann. The folder reported is the one
    // that holds the bundle, with the home part shortened to ~.
    const Case cases[] = {
        {"/Applications/Kelvory.app", "/Users/ann", Eligibility::eligible()},
        {"/Applications/Utilities/Kelvory.app", "/Users/ann", Eligibility::eligible()},
        {"/System/Volumes/Data/Applications/Kelvory.app", "/Users/ann", Eligibility::eligible()},
        {"/Users/ann/Applications/Kelvory.app", "/Users/ann/", Eligibility::eligible()},
        {"/Users/Ann/applications/Kelvory.app", "/Users/ann", Eligibility::eligible()},
        {"/Volumes/Kelvory/AppTranslocation/X/d/Kelvory.app", "/Users/ann", Eligibility::translocated()},
        {"/private/var/folders/x/T/AppTranslocation/1/d/Kelvory.app", "/Users/ann", Eligibility::translocated()},
        {"/Volumes/Kelvory 1.0/Kelvory.app", "/Users/ann", Eligibility::otherVolume()},
        {"/Users/ann/Downloads/Kelvory.app", "/Users/ann", Eligibility::notInApplications("~/Downloads")},
        {"/Users/ann/Kelvory.app", "/Users/ann", Eligibility::notInApplications("~")},
        {"/Users/anna/Kelvory.app", "/Users/ann", Eligibility::notInApplications("/Users/anna")},
        {"/opt/Tools/Kelvory.app", "/Users/ann", Eligibility::notInApplications("/opt/Tools")},
        {"/opt/Tools/Kelvory.app", "", Eligibility::notInApplications("/opt/Tools")},
    };
    for (const auto& c : cases) EXPECT_EQ(Eligibility::forBundlePath(c.path, c.home), c.expected) << c.path;
}

TEST(LaunchAtLoginEligibility, Sentences) {
    const std::pair<Eligibility, std::optional<std::string>> cases[] = {
        {Eligibility::eligible(), std::nullopt},
        {Eligibility::translocated(),
         "macOS is running Kelvory from a temporary location. Move Kelvory to your Applications folder with Finder, "
         "then open it from there."},
        {Eligibility::otherVolume(),
         "Kelvory is running from a disk image or another disk. Move it to your Applications folder to launch it at "
         "login."},
        {Eligibility::notInApplications("~/Downloads"),
         "Available when Kelvory is in your Applications folder. This copy runs from ~/Downloads."},
        {Eligibility::notInApplications("/opt/Tools"),
         "Available when Kelvory is in your Applications folder. This copy runs from /opt/Tools."},
    };
    for (const auto& [eligibility, sentence] : cases) EXPECT_EQ(eligibility.sentence(), sentence);
}

// The running copy, found through links: its bundle path and the home folder are compared
// with their links resolved.
class RunningCopyEligibility : public ::testing::Test {
protected:
    std::filesystem::path root;
    std::optional<std::string> savedHome;

    void SetUp() override {
        // mkdtemp() writes the final name into this array, so it can't be a string literal. If it
        // fails, root stays empty, which TearDown() checks before it removes anything.
        char pattern[] = "/tmp/kelvory-eligibility-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        std::filesystem::create_directories(root / "data/ann/Applications/Kelvory.app/Contents");
        std::filesystem::create_directories(root / "data/ann/Downloads/Kelvory.app/Contents");
        std::filesystem::create_directory_symlink(root / "data/ann", root / "ann");
        if (const char* home = std::getenv("HOME")) savedHome = home;
    }
    // The main bundle and HOME belong to the whole process, so they are put back for the tests
    // that follow. The error code keeps a failed removal from throwing.
    void TearDown() override {
        Bundle::setMainBundle(std::nullopt);
        if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
        else ::unsetenv("HOME");
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
    // Sets both inputs that current() takes from the process, so they have to be in place before
    // it is called.
    Eligibility runningFrom(const std::filesystem::path& bundle, const std::filesystem::path& home) {
        ::setenv("HOME", home.c_str(), 1);
        Bundle::setMainBundle(Bundle::atPath(bundle));
        return Eligibility::current();
    }
};

TEST_F(RunningCopyEligibility, AHomeReachedThroughALinkStillHoldsItsApplications) {
    EXPECT_EQ(runningFrom(root / "ann/Applications/Kelvory.app", root / "ann"), Eligibility::eligible());
    // As text, data/ann/Applications doesn't begin with the home folder ann. It matches only once
    // the link from ann to data/ann is followed.
    EXPECT_EQ(runningFrom(root / "data/ann/Applications/Kelvory.app", root / "ann"), Eligibility::eligible());
    EXPECT_EQ(runningFrom(root / "ann/Downloads/Kelvory.app", root / "ann"), Eligibility::notInApplications("~/Downloads"));
}

// The link lies in Applications but leads to the copy in Downloads. The resolved place decides, so
// the note names the folder where the copy really is.
TEST_F(RunningCopyEligibility, ALinkIntoApplicationsFromElsewhereIsNotACopyInApplications) {
    std::filesystem::create_directory_symlink(root / "data/ann/Downloads/Kelvory.app",
                                              root / "data/ann/Applications/Linked.app");
    EXPECT_EQ(runningFrom(root / "ann/Applications/Linked.app", root / "ann"), Eligibility::notInApplications("~/Downloads"));
}

// The numbers 0 to 3 are those of the system's SMAppService status. Values outside that range are
// read as notFound and not as some usable state.
TEST(LoginItemStatus, SystemValues) {
    EXPECT_EQ(loginItemStatus(0), LoginItemStatus::notRegistered);
    EXPECT_EQ(loginItemStatus(1), LoginItemStatus::enabled);
    EXPECT_EQ(loginItemStatus(2), LoginItemStatus::requiresApproval);
    EXPECT_EQ(loginItemStatus(3), LoginItemStatus::notFound);
    EXPECT_EQ(loginItemStatus(7), LoginItemStatus::notFound);
    EXPECT_EQ(loginItemStatus(-1), LoginItemStatus::notFound);
}

// The system's login-item service as a test drives it.
struct FakeService : LoginItemService {
    LoginItemStatus current = LoginItemStatus::notRegistered;
    // Where a successful registration leads. Set to requiresApproval, it plays a system that
    // accepts the item but still waits for the user.
    LoginItemStatus afterRegister = LoginItemStatus::enabled;
    std::optional<std::string> failure;
    std::vector<std::string> calls;
    LoginItemStatus status() const override { return current; }
    // The call is recorded before the failure is considered, so refused attempts show up in calls
    // too. A refusal leaves current as it was.
    std::expected<void, LoginItemError> registerItem() override {
        calls.push_back("register");
        if (failure) return std::unexpected(LoginItemError{*failure});
        current = afterRegister;
        return {};
    }
    std::expected<void, LoginItemError> unregisterItem() override {
        calls.push_back("unregister");
        if (failure) return std::unexpected(LoginItemError{*failure});
        current = LoginItemStatus::notRegistered;
        return {};
    }
};

class LaunchAtLoginTest : public ::testing::Test {
protected:
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    LogCapture log;
    // The model gets the defaults by reference and shares the service, so a test can alter the
    // service behind its back. Where the starting status matters, set service->current before
    // calling this.
    LaunchAtLogin make(Eligibility eligibility = Eligibility::eligible(), bool development = false) {
        return LaunchAtLogin(std::move(eligibility), development, *defaults, service);
    }
};

// The service says enabled, yet the model reports notRegistered: an ineligible copy doesn't pass
// on the system's answer. The default isn't marked as applied either, so it is still open for an
// eligible copy.
TEST_F(LaunchAtLoginTest, IneligibleCopyTouchesNothing) {
    service->current = LoginItemStatus::enabled;
    auto model = make(Eligibility::notInApplications("~/Downloads"));
    EXPECT_EQ(model.status(), LoginItemStatus::notRegistered);
    model.setEnabled(true);
    model.applyFirstLaunchDefault();
    EXPECT_TRUE(service->calls.empty());
    EXPECT_FALSE(model.isOn());
    EXPECT_EQ(model.note(), Eligibility::notInApplications("~/Downloads").sentence());
    EXPECT_FALSE(defaults->objectForKey("launchAtLogin.defaultApplied"));
}

TEST_F(LaunchAtLoginTest, FirstLaunchDefaultTurnsOnOnceOnly) {
    auto model = make();
    model.applyFirstLaunchDefault();
    EXPECT_EQ(service->calls, std::vector<std::string>{"register"});
    EXPECT_TRUE(model.isOn());
    EXPECT_TRUE(log.contains("Turning on launch at login (first launch from Applications)"));
    EXPECT_TRUE(log.contains("Launch at login is now enabled"));
    // The user switches it off; the default never comes back.
    model.setEnabled(false);
    model.applyFirstLaunchDefault();
    EXPECT_EQ(service->calls, (std::vector<std::string>{"register", "unregister"}));
}

// Nothing needs registering here, but the mark is still written. Without it, switching off later
// would look like a first launch and the item would come back.
TEST_F(LaunchAtLoginTest, FirstLaunchDefaultIsRecordedEvenWhenAlreadyOn) {
    service->current = LoginItemStatus::requiresApproval;
    auto model = make();
    model.applyFirstLaunchDefault();
    EXPECT_TRUE(service->calls.empty());
    EXPECT_EQ(defaults->objectForKey("launchAtLogin.defaultApplied"), UserDefaults::Value(true));
}

TEST_F(LaunchAtLoginTest, DevelopmentBuildNeverAppliesTheDefault) {
    auto model = make(Eligibility::eligible(), true);
    model.applyFirstLaunchDefault();
    EXPECT_TRUE(service->calls.empty());
    EXPECT_FALSE(defaults->objectForKey("launchAtLogin.defaultApplied"));
}

TEST_F(LaunchAtLoginTest, ApprovalCountsAsOnAndSwitchingOffUnregisters) {
    service->current = LoginItemStatus::requiresApproval;
    auto model = make();
    EXPECT_TRUE(model.isOn());
    EXPECT_EQ(model.note(),
              "macOS needs your approval: turn Kelvory on in System Settings › General › Login Items & Extensions.");
    model.setEnabled(false);
    EXPECT_EQ(service->calls, std::vector<std::string>{"unregister"});
    EXPECT_EQ(model.status(), LoginItemStatus::notRegistered);
}

TEST_F(LaunchAtLoginTest, SwitchingOnWhileEnabledRegistersNothingButClearsTheError) {
    auto model = make();
    service->failure = "The operation couldn’t be completed.";
    model.setEnabled(true);
    EXPECT_EQ(model.errorMessage(), "Couldn't turn on launch at login: The operation couldn’t be completed.");
    EXPECT_EQ(model.note(), model.errorMessage());
    EXPECT_TRUE(log.contains("Launch at login register failed: The operation couldn’t be completed."));
    EXPECT_TRUE(log.contains("Launch at login is now notRegistered"));

    // The item now gets enabled outside the model. setEnabled(true) has to notice this, skip the
    // registration and still drop the old error. The log is cleared first so that the line found
    // below is a new one.
    service->failure.reset();
    service->current = LoginItemStatus::enabled;
    service->calls.clear();
    log.clear();
    model.setEnabled(true);
    EXPECT_TRUE(service->calls.empty());
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    EXPECT_TRUE(log.contains("Launch at login is now enabled"));
}

TEST_F(LaunchAtLoginTest, FailedUnregisterReadsTheStatusAgain) {
    service->current = LoginItemStatus::enabled;
    auto model = make();
    service->failure = "denied";
    model.setEnabled(false);
    EXPECT_EQ(model.errorMessage(), "Couldn't turn off launch at login: denied");
    // The status comes from the service and not from the wish: the refused unregister left the
    // item enabled.
    EXPECT_EQ(model.status(), LoginItemStatus::enabled);
}

TEST(LaunchEvent, OnlyTheLoginOpenCounts) {
    // Both codes must fit: the open-application event "oapp" and the login-item property "lgit".
    // Either one alone doesn't make it a login launch.
    const std::pair<std::optional<LaunchEvent>, bool> cases[] = {
        {LaunchEvent{fourCharCode("oapp"), fourCharCode("lgit")}, true},
        {LaunchEvent{fourCharCode("oapp"), std::nullopt}, false},          // Finder or the Dock
        {LaunchEvent{fourCharCode("oapp"), fourCharCode("lgix")}, false},  // another property
        {LaunchEvent{fourCharCode("odoc"), fourCharCode("lgit")}, false},
        {LaunchEvent{fourCharCode("rapp"), fourCharCode("lgit")}, false},
        {std::nullopt, false},  // no current Apple event
    };
    for (const auto& [event, login] : cases)
        EXPECT_EQ(launchedAsLoginItem(event), login) << (event ? event->eventID : 0);
}

TEST_F(LaunchAtLoginTest, TheNoteGivesTheErrorFirstThenWhyThisCopyCantThenTheApproval) {
    service->current = LoginItemStatus::requiresApproval;
    // Keeps the approval due even if switching on registers the item again, so that the note can
    // fall back to it once the error is gone.
    service->afterRegister = LoginItemStatus::requiresApproval;
    auto eligible = make();
    service->failure = "denied";
    eligible.setEnabled(false);
    EXPECT_EQ(eligible.note(), "Couldn't turn off launch at login: denied");
    service->failure.reset();
    eligible.setEnabled(true);  // a switch that works clears the error; the approval is still due
    EXPECT_EQ(eligible.note(),
              "macOS needs your approval: turn Kelvory on in System Settings › General › Login Items & Extensions.");
    service->current = LoginItemStatus::enabled;
    // The service was changed directly, so the model has to be told to read it again before the
    // note can go away.
    eligible.refresh();
    EXPECT_EQ(eligible.note(), std::nullopt);

    auto ineligible = make(Eligibility::translocated());
    EXPECT_EQ(ineligible.note(), Eligibility::translocated().sentence());
}

// Observing doesn't report the current value, and the first refresh() finds notRegistered as
// before, so neither is heard. The handle stays in a variable so that the observation lasts
// through the test.
TEST_F(LaunchAtLoginTest, ObserversHearOnlyRealChanges) {
    auto model = make();
    std::vector<LoginItemStatus> heard;
    auto watching = model.observableStatus().observe([&](LoginItemStatus status) { heard.push_back(status); });
    model.refresh();
    model.setEnabled(true);  // read twice, changes once
    model.refresh();
    EXPECT_EQ(heard, std::vector<LoginItemStatus>{LoginItemStatus::enabled});
}

// A bundle whose information list the test writes.
class VersionText : public ::testing::Test {
protected:
    std::filesystem::path root;
    void SetUp() override {
        char pattern[] = "/tmp/kelvory-version-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        std::filesystem::create_directories(root / "Kelvory.app/Contents/MacOS");
    }
    void TearDown() override {
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
    // Opening the stream empties the file, so entries from an earlier call don't linger. The
    // stream is a temporary that closes at the end of its statement, which puts the whole text on
    // disk before the bundle is read.
    std::string versionWith(const std::string& entries) {
        std::ofstream(root / "Kelvory.app/Contents/Info.plist")
            << "<plist version=\"1.0\"><dict>" << entries << "</dict></plist>";
        return appVersionText(Bundle::atPath(root / "Kelvory.app"));
    }
};

// Each half is judged on its own, so one missing value doesn't spoil the other. A value that isn't
// a string, such as an integer or a boolean, counts as missing.
TEST_F(VersionText, ShortVersionAndBuildEachOrAQuestionMark) {
    const std::pair<const char*, const char*> cases[] = {
        {"<key>CFBundleShortVersionString</key><string>1.4.2</string><key>CFBundleVersion</key><string>311</string>",
         "1.4.2 (311)"},
        {"<key>CFBundleShortVersionString</key><string>1.4.2</string>", "1.4.2 (?)"},
        {"<key>CFBundleVersion</key><string>311</string>", "? (311)"},
        {"<key>CFBundleShortVersionString</key><integer>2</integer><key>CFBundleVersion</key><true/>", "? (?)"},
        {"", "? (?)"},
    };
    for (const auto& [entries, text] : cases) EXPECT_EQ(versionWith(entries), text) << entries;
}

}  // namespace
}  // namespace kelvory
