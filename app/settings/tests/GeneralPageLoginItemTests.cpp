// The General page's Startup section driving the simulated Mac's login item through the
// application's own service bridge, as the running application does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/settings/GeneralSettingsView.hpp"
#include "app/settings/tests/SettingsFixture.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/ui/UI.hpp"

#ifdef KELVORY_HAS_LOGIN_BRIDGE
#include "app/lifecycle/AppKitBridges.hpp"
#include "platform/servicemanagement/AppService.hpp"
#include "platform/testing/SimmacServer.hpp"
#include "simmac/Connection.hpp"
#endif

namespace kelvory {
namespace {

#ifdef KELVORY_HAS_LOGIN_BRIDGE

using nlohmann::json;
using testing::FakeLifecycle;
using testing::UpdaterRig;

// A needle that ends in a newline also proves that nothing follows on that line: "value=off\n"
// doesn't match a line ending in "value=off disabled".
bool contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// Each test gets its own simulated machine server and one connection to it. The page changes the
// login item through LaunchAtLogin and the service bridge, while ask() uses the same connection to
// change or read the item behind the page's back. Comparing the two shows whether the page and the
// system agree.
class GeneralPageLoginItemTest : public ::testing::Test {
protected:
    LogCapture log;
    kelvory::testing::SimmacServer server;
    std::shared_ptr<simmac::MachineAccess> machine;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::unique_ptr<LaunchAtLogin> login;
    std::unique_ptr<FakeLifecycle> app;
    UpdaterRig rig;
    std::unique_ptr<GeneralSettingsView> page;
    std::unique_ptr<ui::ViewHost> host;

    void SetUp() override {
        // A skip here ends SetUp before the server starts, and the test body doesn't run, so the
        // tests needn't check for a missing machine.
        if (!kelvory::testing::SimmacServer::isBuilt()) GTEST_SKIP() << "simmac isn't in this build";
        ASSERT_TRUE(server.start());
        auto connection = simmac::Connection::open(server.socket());
        ASSERT_TRUE(connection.has_value()) << connection.error().message;
        machine = std::move(*connection);
    }
    void TearDown() override {
        // The host goes before the page because its body function calls into the page.
        host.reset();
        page.reset();
    }

    // The server's own folder plays the user's home, so a bundle under it counts as being in ~ and
    // the tests don't depend on the real home folder.
    std::string home() const { return server.folder(); }

    // The page for a copy of the application at `bundlePath`, with the real login-item bridge.
    void build(const std::string& bundlePath) {
        auto eligibility = LaunchAtLoginEligibility::forBundlePath(bundlePath, home());
        login = std::make_unique<LaunchAtLogin>(eligibility, false, *defaults,
                                                std::make_shared<SystemLoginItem>(AppService::mainApp(machine)));
        app = std::make_unique<FakeLifecycle>(*login, nullptr);
        GeneralSettingsView::Environment env;
        env.updater = rig.updater.get();
        // The callback holds its own share of the connection, so it doesn't depend on the
        // fixture's pointer.
        env.openLoginItemsSettings = [m = machine] { ASSERT_TRUE(AppService::openSystemSettingsLoginItems(*m)); };
        env.versionText = "1.0.0 (100)";
        page = std::make_unique<GeneralSettingsView>(app.get(), env);
        host = std::make_unique<ui::ViewHost>([this] { return page->body(); });
        page->watch(*host);
    }
    void buildEligible() { build(home() + "/Applications/Kelvory.app"); }

    std::string dump() {
        // Brings the tree up to date first, so the text reflects changes made since the last dump.
        host->update();
        return ui::dumpTree(host->root());
    }
    ui::ViewDriver driver() { return ui::ViewDriver(*host); }

    // A failed request is recorded without ending the test, and the caller gets a null value. The
    // error is read only when the expectation fails.
    json ask(const json& request) {
        auto reply = machine->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << reply.error().message;
        return reply ? *reply : json();
    }
    // In these tests 0 is an unregistered item, 1 a registered one and 2 one waiting for approval.
    // A reply without a status reads as -1, which no test expects.
    int systemStatus() { return ask({{"op", "login.status"}}).value("status", -1); }
};

// Checks both sides after each flip: the machine's status goes from 1 back to 0 while the switch
// reads on, then off.
TEST_F(GeneralPageLoginItemTest, SwitchRegistersAndUnregistersTheLoginItem) {
    buildEligible();
    EXPECT_TRUE(contains(dump(), "Toggle \"Launch at login\" value=off\n"));

    ASSERT_TRUE(driver().toggle("Launch at login"));
    EXPECT_EQ(systemStatus(), 1);
    std::string shown = dump();
    EXPECT_TRUE(contains(shown, "Toggle \"Launch at login\" value=on\n")) << shown;
    EXPECT_FALSE(contains(shown, "Needs approval")) << shown;

    ASSERT_TRUE(driver().toggle("Launch at login"));
    EXPECT_EQ(systemStatus(), 0);
    EXPECT_TRUE(contains(dump(), "Toggle \"Launch at login\" value=off\n"));
}

TEST_F(GeneralPageLoginItemTest, AnItemRegisteredElsewhereShowsOnWhenTheSectionAppears) {
    buildEligible();
    EXPECT_TRUE(contains(dump(), "value=off"));
    ask({{"op", "login.register"}});
    // The registration went straight to the machine, past the page. Leaving the screen makes the
    // update inside dump() count as a new appearance, which is when the section reads the status
    // again.
    host->disappear();
    EXPECT_TRUE(contains(dump(), "Toggle \"Launch at login\" value=on\n"));
}

TEST_F(GeneralPageLoginItemTest, WaitingForApprovalShowsTheHintThePillAndOpensLoginItems) {
    // Approval is withdrawn before the switch is used, so registering ends in status 2 rather than
    // 1. The switch still reads on, because the item is registered and only the user's consent is
    // outstanding.
    ask({{"op", "login.disapprove"}});
    buildEligible();
    ASSERT_TRUE(driver().toggle("Launch at login"));
    EXPECT_EQ(systemStatus(), 2);
    std::string shown = dump();
    EXPECT_TRUE(contains(shown,
                         "Toggle \"Launch at login\" subtitle=\"macOS needs your approval: turn Kelvory on in System "
                         "Settings › General › Login Items & Extensions.\" value=on\n"
                         "    LabeledContent \"Login Items\"\n"
                         "      HStack\n"
                         "        HStack \"Needs approval\"\n"
                         "        Button \"Open Login Items Settings…\"\n"))
        << shown;

    ASSERT_TRUE(driver().press("Open Login Items Settings…"));
    // The machine counts each opening; this question is the second.
    EXPECT_EQ(ask({{"op", "login.openSettings"}}).value("opened", 0), 2);

    // The user approves in System Settings; the page shows it when it comes back on screen.
    ask({{"op", "login.approve"}});
    host->disappear();
    shown = dump();
    EXPECT_FALSE(contains(shown, "Needs approval")) << shown;
    EXPECT_FALSE(contains(shown, "macOS needs your approval")) << shown;
    EXPECT_TRUE(contains(shown, "Toggle \"Launch at login\" value=on\n")) << shown;

    // Switching off while approval is pending unregisters too.
    ask({{"op", "login.disapprove"}});
    host->disappear();
    // Makes sure the page really shows the pending state before the flip. The switch reads on at
    // this point, so toggling it means unregister, and the status falls from 2 to 0.
    ASSERT_TRUE(contains(dump(), "Needs approval"));
    ASSERT_TRUE(driver().toggle("Launch at login"));
    EXPECT_EQ(systemStatus(), 0);
}

TEST_F(GeneralPageLoginItemTest, ACopyOutsideApplicationsSaysWhyAndNeverTouchesTheItem) {
    struct Case {
        std::string bundlePath;
        std::string note;
    };
    // The first two notes name the folder that holds the bundle, with the home folder shortened:
    // home() + "/Downloads/Kelvory.app" gives ~/Downloads, while /opt/tools stays whole. A path
    // under /Volumes and a translocated one get sentences of their own.
    const std::vector<Case> cases = {
        {home() + "/Downloads/Kelvory.app",
         "Available when Kelvory is in your Applications folder. This copy runs from ~/Downloads."},
        {"/opt/tools/Kelvory.app", "Available when Kelvory is in your Applications folder. This copy runs from /opt/tools."},
        {"/Volumes/Kelvory 1.0/Kelvory.app",
         "Kelvory is running from a disk image or another disk. Move it to your Applications folder to launch it at "
         "login."},
        {"/private/var/folders/xy/T/AppTranslocation/1234/d/Kelvory.app",
         "macOS is running Kelvory from a temporary location. Move Kelvory to your Applications folder with Finder, "
         "then open it from there."},
    };
    // Runs the four locations against both states of the item, eight combinations in all, since a
    // refusal to register alone wouldn't show that unregistering is refused too.
    for (bool registered : {false, true}) {
        ask({{"op", registered ? "login.register" : "login.unregister"}});
        for (const auto& test : cases) {
            SCOPED_TRACE(test.bundlePath + (registered ? " (registered)" : ""));
            build(test.bundlePath);
            std::string shown = dump();
            // An item registered by another copy still reads as off here: this copy can't own it.
            EXPECT_TRUE(contains(shown, "Toggle \"Launch at login\" subtitle=\"" + test.note + "\" value=off disabled\n"))
                << shown;
            EXPECT_FALSE(contains(shown, "Login Items")) << shown;
            EXPECT_FALSE(driver().toggle("Launch at login").has_value());
            // Goes around the disabled switch and asks for the opposite of the current state. With
            // a registered item this is setEnabled(false), and the status must stay 1, so the
            // refusal lies in LaunchAtLogin and not just in the page.
            login->setEnabled(!registered);
            EXPECT_EQ(systemStatus(), registered ? 1 : 0);
        }
    }
}

TEST_F(GeneralPageLoginItemTest, AFailedSwitchShowsTheSystemsReasonUnderTheSwitch) {
    struct Case {
        const char* operation;
        bool registeredBefore;
        std::string note;
        const char* value;
        int statusAfter;
    };
    const std::vector<Case> cases = {
        {"register", false, "Couldn't turn on launch at login: Operation not permitted", "off", 0},
        {"unregister", true, "Couldn't turn off launch at login: Operation not permitted", "on", 1},
    };
    buildEligible();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.operation);
        ask({{"op", test.registeredBefore ? "login.register" : "login.unregister"}});
        // The item was just set behind the page's back. Leaving and updating make the page read it
        // again, so the toggle below starts from the state the case names; the dumped text itself
        // isn't needed.
        host->disappear();
        dump();
        ask({{"op", "login.fail"}, {"operation", test.operation}, {"code", 1}, {"message", "Operation not permitted"}});
        // The toggle counts as done even though the operation behind it fails; the failure shows
        // in the unchanged status, the note and the log.
        ASSERT_TRUE(driver().toggle("Launch at login"));
        EXPECT_EQ(systemStatus(), test.statusAfter);
        std::string shown = dump();
        EXPECT_TRUE(contains(shown, "Toggle \"Launch at login\" subtitle=\"" + test.note + "\" value=" + test.value + "\n"))
            << shown;
        EXPECT_TRUE(log.contains("Launch at login " + std::string(test.operation) + " failed: Operation not permitted"));

        // The failure happened once; trying again succeeds and clears the sentence.
        ASSERT_TRUE(driver().toggle("Launch at login"));
        // The retry ends in the opposite state: a failed register left 0 and now gives 1, a failed
        // unregister left 1 and now gives 0.
        EXPECT_EQ(systemStatus(), test.statusAfter == 0 ? 1 : 0);
        EXPECT_FALSE(contains(dump(), "Couldn't turn")) << dump();
    }
}

#endif

}  // namespace
}  // namespace kelvory
