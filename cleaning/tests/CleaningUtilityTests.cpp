/*
 * Tests the cleaning utility from outside, through its control commands, its status item menu and
 * its settings page, on a simulated machine with a virtual clock. The fixture builds one utility
 * on demand, and the tests change the machine with JSON requests or setters, then move the clock
 * forward by hand, so a delay or a key hold costs no real time. Results are read back as control
 * values, menu titles or a text dump of the view tree. Exact wording is compared in many places,
 * so a change to a message shown to the user has to be made here too.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/InputBlock.hpp"
#include "cleaning/CleaningUtility.hpp"
#include "cleaning/tests/CleaningMachine.hpp"
#include "houses/HouseManager.hpp"
#include "platform/appkit/Screen.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/appkit/WindowNotifications.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"
#include "platform/ui/ViewHost.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// Two things the tests touch live outside the fixture: the input block flag and the house
// manager's table of utility menus. Both are reset before and after each test, so a test that ends
// early on a failed ASSERT leaves nothing behind for the next one.
class CleaningUtilityTest : public ::testing::Test {
protected:
    CleaningUtilityTest() {
        inputBlockActive = false;
        HouseManager::utilityMenus().clear();
        // A fresh in-memory store for each test, so a saved position can't leak from one test into
        // another.
        defaults_ = UserDefaults::inMemory();
        statusItems_ = std::make_shared<StatusItems>(
            std::make_shared<StatusBar>(mac_.application, defaults_.get(), mac_.dispatch.mainQueue()), *defaults_);
    }
    ~CleaningUtilityTest() override {
        // The utility goes first, while the rest of the fixture still exists. Whatever its
        // teardown does to the menus or the flag is then done before the two resets below.
        utility_.reset();
        HouseManager::utilityMenus().clear();
        inputBlockActive = false;
    }
    CleaningUtility& utility() {
        // Built at first use and kept until the fixture ends, so a test can prepare the defaults
        // or the machine beforehand, and a stopped utility is still there to be asked about its
        // state. Calling this does not start it.
        if (!utility_)
            utility_ = CleaningUtility::make({.machine = mac_.access,
                                              .application = mac_.application,
                                              .mainQueue = mac_.dispatch.mainQueue(),
                                              .dispatch = &mac_.dispatch,
                                              .defaults = defaults_.get(),
                                              .statusItems = statusItems_},
                                             {.machine = mac_.access,
                                              .application = mac_.application,
                                              .events = mac_.events,
                                              .dispatch = &mac_.dispatch,
                                              .mainQueue = mac_.dispatch.mainQueue(),
                                              .center = &mac_.center,
                                              .workspaceCenter = &workspace_,
                                              .distributedCenter = nullptr,
                                              .ownPID = CleaningMachine::pid});
        return *utility_;
    }
    // Runs a command to its end in virtual time.
    std::expected<ControlValue, ControlError> run(const std::string& command) {
        // The result is shared with the spawned task, and the loop stops as soon as the task has
        // stored its value. A command that waits, such as a start, must finish within the limit of
        // 10 given here.
        auto result = std::make_shared<TaskResult<std::expected<ControlValue, ControlError>>>();
        spawn(mac_.dispatch.mainQueue(), utility().handleControl(command, {}), result);
        mac_.dispatch.fastForwardUntil([&] { return result->value.has_value(); }, 10);
        return result->take();
    }
    // Follows the keys one level at a time and gives null at the first one missing. The pointer
    // leads into the value passed in, so a temporary such as run("status").value() may only be
    // used within the same expression.
    static const ControlValue* at(const ControlValue& value, std::initializer_list<std::string_view> path) {
        const ControlValue* v = &value;
        for (auto key : path)
            if (!(v = v->member(key))) return nullptr;
        return v;
    }
    static std::string text(const ControlValue& value, std::initializer_list<std::string_view> path) {
        auto* v = at(value, path);
        return v && v->stringValue() ? *v->stringValue() : "<none>";
    }
    // A missing key gives no value rather than false, so expecting false also proves that the
    // reply contains the key.
    static std::optional<bool> flag(const ControlValue& value, std::initializer_list<std::string_view> path) {
        auto* v = at(value, path);
        return v ? v->boolValue() : std::nullopt;
    }
    std::vector<std::string> titles(const std::vector<StatusMenuItem>& items) {
        std::vector<std::string> out;
        // Flattens a menu for comparison: a separator becomes "-" and a disabled row gets a
        // suffix. Submenus and actions are left out and have to be checked separately.
        for (const auto& i : items) out.push_back(i.separator ? "-" : i.title + (i.enabled ? "" : " (disabled)"));
        return out;
    }

    // The order of these members matters. They are destroyed from the last to the first, and the
    // status items and the utility are given plain pointers to the defaults, the dispatch and the
    // centers declared above them.
    CleaningMachine mac_;
    NotificationCenter workspace_;
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<StatusItems> statusItems_;
    std::shared_ptr<CleaningUtility> utility_;
};

TEST_F(CleaningUtilityTest, TheItemLandsLeftOfTheHouseButtonsOnceAndLeavesWithTheUtility) {
    // The house buttons' position has to be stored before the first start, because the new item's
    // place is worked out from it: 1200.0 for the buttons gives 1200.5 for the cleaning item.
    defaults_->set(1200.0, StatusItems::backupKey("kelvory.buttons"));
    utility().start();
    // The second start must change nothing; the single entry in the utility menus below shows that
    // it did not register twice.
    utility().start();
    ASSERT_TRUE(utility().statusItem()->item());
    EXPECT_EQ(utility().statusItem()->item()->button()->toolTip(),
              "Cleaning: block the keyboard and trackpad while you wipe the Mac");
    EXPECT_EQ(statusItems_->savedPosition("kelvory.cleaning"), 1200.5);
    EXPECT_EQ(HouseManager::utilityMenus().size(), 1u);
    EXPECT_EQ(titles(HouseManager::utilityMenuItems()), (std::vector<std::string>{"Cleaning"}));
    // The house menu holds one row for the utility, and its submenu carries the rows. The first of
    // them is a disabled line that tells the state.
    EXPECT_EQ(titles(HouseManager::utilityMenuItems()[0].submenu),
              (std::vector<std::string>{"Hold both ⌘ keys for 3 seconds to unlock (disabled)", "Start Cleaning Mode", "-",
                                        "Cleaning Settings…"}));

    utility().stop();
    EXPECT_FALSE(utility().statusItem()->item());
    EXPECT_TRUE(HouseManager::utilityMenuItems().empty());
    EXPECT_EQ(statusItems_->savedPosition("kelvory.cleaning"), 1200.5) << "the position is kept for the next start";
}

// Rows are built from the state at the moment of the call, so each change is followed by a new
// buildMenuItems(). Row 0 explains the state and row 1 is the start command.
TEST_F(CleaningUtilityTest, TheMenuSaysWhyItCannotStart) {
    utility().start();
    mac_.setTrusted(false);
    EXPECT_EQ(titles(utility().statusItem()->buildMenuItems()),
              (std::vector<std::string>{"Needs Accessibility (disabled)", "Start Cleaning Mode (disabled)", "-", "Cleaning Settings…"}));
    mac_.setTrusted(true);
    mac_.ask({{"op", "secureInput.set"}, {"on", true}});
    EXPECT_EQ(titles(utility().statusItem()->buildMenuItems())[0], "Can't Start Right Now (disabled)");
    mac_.ask({{"op", "secureInput.set"}, {"on", false}});
    auto rows = utility().statusItem()->buildMenuItems();
    // The action only asks for a start. No virtual time passes before the next two checks, so they
    // see the state between the request and the mode being on.
    rows[1].action();
    EXPECT_EQ(titles(utility().statusItem()->buildMenuItems())[0], "Starting… (disabled)");
    EXPECT_EQ(titles(utility().statusItem()->buildMenuItems())[1], "Start Cleaning Mode (disabled)");
}

TEST_F(CleaningUtilityTest, StatusAndStartRefusals) {
    // This first run creates the utility without starting it, which is why it reports that it
    // isn't running and would refuse a start.
    auto status = run("status").value();
    EXPECT_EQ(flag(status, {"running"}), false);
    EXPECT_EQ(text(status, {"wouldRefuse"}), "utility-off");
    EXPECT_EQ(at(status, {"note"}), nullptr);
    auto refused = run("start");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Not started: Cleaning is off. Turn it on to start cleaning mode.");

    utility().start();
    mac_.setTrusted(false);
    EXPECT_EQ(text(run("status").value(), {"wouldRefuse"}), "no-accessibility");
    // The refusal comes back as the command's error and is not kept in the session. A refused
    // requestStart() differs: the settings page goes on showing its reason.
    refused = run("start");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "Not started: Cleaning mode needs Accessibility to block the keyboard and trackpad. Allow Kelvory in System "
              "Settings › Privacy & Security › Accessibility.");
    EXPECT_EQ(utility().session()->lastRefusal(), std::nullopt) << "the command's own check records nothing";

    mac_.setTrusted(true);
    EXPECT_EQ(at(run("status").value(), {"wouldRefuse"}), nullptr) << "absent, not null";
    auto bogus = run("dance");
    ASSERT_FALSE(bogus);
    EXPECT_EQ(bogus.error().text, "Cleaning has no command 'dance'.");
}

TEST_F(CleaningUtilityTest, StartRepliesOnWithEveryScreenCoveredAndStopEndsIt) {
    utility().start();
    const double before = toSeconds(mac_.dispatch.clock().uptime());
    auto started = run("start").value();
    // The reply comes when the mode is on, not when it is asked for, so at least 1.2 seconds of
    // virtual time must pass inside run().
    EXPECT_GE(toSeconds(mac_.dispatch.clock().uptime()) - before, 1.2);
    EXPECT_EQ(flag(started, {"on"}), true);
    EXPECT_EQ(flag(started, {"starting"}), false);
    EXPECT_EQ(at(started, {"overlays"})->numberValue(), static_cast<double>(Screen::screens(*mac_.application).size()));
    EXPECT_EQ(flag(started, {"pointer", "hidden"}), true);
    EXPECT_EQ(flag(started, {"inputBlockSignal"}), true);
    EXPECT_EQ(flag(started, {"tap", "installed"}), true);
    EXPECT_EQ(flag(started, {"tap", "enabled"}), true);
    EXPECT_NE(text(started, {"startedAt"}), "<none>");
    EXPECT_EQ(text(started, {"note"}), "Hold both ⌘ keys for 3 s to unlock, or run: Kelvory --ctl cleaning stop");
    // Starting again is a success with another note, not an error.
    EXPECT_EQ(text(run("start").value(), {"note"}), "Cleaning mode was already on.");

    mac_.ask({{"op", "input.key"}, {"key", "cmd+rcmd"}, {"phase", "down"}});
    // Half of the 3 second hold: 1.5 / 3 gives the progress of 0.5 expected below. The virtual
    // clock moves by exactly this much, so the numbers can be compared for equality.
    mac_.dispatch.fastForwardBy(1.5);
    auto holding = run("status").value();
    EXPECT_EQ(flag(holding, {"keys", "leftCommand"}), true);
    EXPECT_EQ(flag(holding, {"keys", "holding"}), true);
    EXPECT_EQ(at(holding, {"keys", "progress"})->numberValue(), 0.5);
    // Letting go before the 3 seconds are over keeps the mode on, so that the stop command, and
    // not the keys, is what ends it.
    mac_.ask({{"op", "input.key"}, {"key", "cmd+rcmd"}, {"phase", "up"}});
    mac_.dispatch.runUntilIdle();

    auto stopped = run("stop").value();
    EXPECT_EQ(flag(stopped, {"on"}), false);
    EXPECT_EQ(text(stopped, {"lastEnd", "reason"}), "control");
    EXPECT_NE(text(stopped, {"lastEnd", "at"}), "<none>");
    EXPECT_EQ(at(stopped, {"note"}), nullptr);
    EXPECT_EQ(text(run("stop").value(), {"note"}), "Cleaning mode wasn't on.");
}

TEST_F(CleaningUtilityTest, StopDuringTheDelayCancelsAConcurrentStart) {
    utility().start();
    auto result = std::make_shared<TaskResult<std::expected<ControlValue, ControlError>>>();
    // Spawned by hand because run() would move the clock until the start had finished, leaving no
    // moment at which to stop it.
    spawn(mac_.dispatch.mainQueue(), utility().handleControl("start", {}), result);
    // Still inside the start delay, so the stop meets a start that is pending and not yet on.
    mac_.dispatch.fastForwardBy(0.5);
    auto stopped = run("stop").value();
    // Without a pending start the reply would carry the note that cleaning mode wasn't on. Its
    // absence shows that cancelling counts as a stop.
    EXPECT_EQ(at(stopped, {"note"}), nullptr);
    EXPECT_EQ(flag(stopped, {"starting"}), false);
    mac_.dispatch.fastForwardUntil([&] { return result->value.has_value(); }, 10);
    auto start = result->take();
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().text, "Not started: the start was cancelled.");
}

// Stopping the utility is an ordinary end: it has its own reason, leaves no problem to show and
// lowers the input block flag. The flag is read here before the fixture resets it.
TEST_F(CleaningUtilityTest, StoppingTheUtilityEndsCleaningModeWithoutAProblem) {
    utility().start();
    ASSERT_TRUE(run("start"));
    utility().stop();
    EXPECT_FALSE(utility().session()->isOn());
    EXPECT_EQ(utility().session()->lastEnd()->reason.name(), "utility-stopped");
    EXPECT_EQ(utility().session()->problem(), std::nullopt);
    EXPECT_FALSE(inputBlockActive);
}

TEST_F(CleaningUtilityTest, ThePageEnablesTheButtonOnlyWhenAStartCanBeMade) {
    // Builds the page again at every call, so each check sees the current state with no observer
    // involved.
    auto page = [&] { return dumpTree(utility().settingsView()); };
    mac_.setTrusted(true);
    EXPECT_NE(page().find("Turn on Cleaning to start cleaning mode"), std::string::npos) << page();
    utility().start();
    EXPECT_NE(page().find("Block the keyboard and trackpad until you hold both ⌘ keys for 3 seconds"), std::string::npos);

    utility().session()->requestStart();
    EXPECT_NE(page().find("Starting…"), std::string::npos) << page();
    // One second is longer than the start delay, so the mode is on afterwards. It is then ended so
    // that the next request begins from off.
    mac_.dispatch.fastForwardBy(1);
    ASSERT_TRUE(utility().session()->isOn());
    utility().session()->end(CleaningEndReason::control);

    mac_.ask({{"op", "secureInput.set"}, {"on", true}});
    // Secure input makes this request fail at once, with no time passing, and the page must show
    // the reason with a warning symbol.
    utility().session()->requestStart();
    const auto refused = page();
    EXPECT_NE(refused.find("An app is using secure keyboard entry"), std::string::npos) << refused;
    EXPECT_NE(refused.find("exclamationmark.triangle"), std::string::npos) << refused;
}

// Keeps the pages asked for, in order, and drops the second argument.
struct RecordingPresenter final : SettingsPresenting {
    std::vector<std::optional<std::string>> pages;
    void show(std::optional<std::string> page, std::optional<std::string>) override { pages.push_back(std::move(page)); }
};

TEST_F(CleaningUtilityTest, CleaningSettingsOpensItsPageWhileTheUtilityLives) {
    auto presenter = std::make_shared<RecordingPresenter>();
    // Made here and not through utility(), because it needs a presenter and because the test must
    // be able to let go of its own reference.
    auto made = CleaningUtility::make({.machine = mac_.access,
                                       .application = mac_.application,
                                       .mainQueue = mac_.dispatch.mainQueue(),
                                       .dispatch = &mac_.dispatch,
                                       .defaults = defaults_.get(),
                                       .statusItems = statusItems_,
                                       .settings = presenter},
                                      {.machine = mac_.access,
                                       .application = mac_.application,
                                       .events = mac_.events,
                                       .dispatch = &mac_.dispatch,
                                       .mainQueue = mac_.dispatch.mainQueue(),
                                       .center = &mac_.center,
                                       .ownPID = CleaningMachine::pid});
    made->start();
    auto rows = made->statusItem()->buildMenuItems();
    rows.back().action();
    EXPECT_EQ(presenter->pages, (std::vector<std::optional<std::string>>{"cleaning"}));
    // A copy, since stop() takes the entry out of the table. The copied provider and the rows
    // above both outlive the utility.
    auto provider = HouseManager::utilityMenus().at("cleaning");
    made->stop();
    made.reset();
    // A menu can still be open when its utility goes away. The row's action must then do nothing,
    // and the provider must return an empty list.
    rows.back().action();
    EXPECT_EQ(presenter->pages.size(), 1u) << "gone, the utility opens nothing";
    EXPECT_TRUE(provider().empty());
}

TEST_F(CleaningUtilityTest, ThePageAsksForAccessibilityAndSeesItOnceKelvoryIsBack) {
    mac_.setTrusted(false);
    utility().start();
    ui::ViewHost host([&] { return utility().settingsView(); });
    // Ties the page's change notices to a redraw of the host. Handing the observation to the host
    // keeps it for as long as the host needs it.
    host.keep(utility().observePageChanges([&] { host.invalidate(); }));
    EXPECT_NE(dumpTree(host.root()).find("Allow Kelvory in Accessibility to start cleaning mode"), std::string::npos);

    ui::ViewDriver driver(host);
    ASSERT_TRUE(driver.press("Open System Settings…"));
    // Lets the work queued by the press run before the machine is asked what was opened and
    // prompted.
    mac_.dispatch.runUntilIdle();
    EXPECT_EQ(mac_.ask({{"op", "urls.opened"}})["urls"],
              json::array({"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"}));
    const auto prompts = mac_.ask({{"op", "permission.prompts"}})["prompts"];
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].value("name", ""), "accessibility");

    mac_.setTrusted(true);
    EXPECT_NE(dumpTree(host.root()).find("Allow Kelvory in Accessibility"), std::string::npos)
        << "the page keeps what it saw until Kelvory becomes active";
    // Becoming active is what makes the page look at the permission again; the queued update has
    // to run before the tree is read.
    mac_.center.post(AppKitNotification::applicationDidBecomeActive);
    mac_.dispatch.runUntilIdle();
    const auto page = dumpTree(host.root());
    EXPECT_NE(page.find("Block the keyboard and trackpad until you hold both ⌘ keys for 3 seconds"), std::string::npos) << page;
    EXPECT_NE(page.find("Granted"), std::string::npos) << page;
}

}  // namespace
}  // namespace kelvory
