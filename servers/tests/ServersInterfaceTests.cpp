// The status item's menu, the settings and the stop confirmations over a monitor that scans a
// made-up process table in virtual time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "servers/ServersActions.hpp"
#include "servers/ServersSettings.hpp"
#include "servers/ServersStatusItem.hpp"
#include "servers/ServersUtility.hpp"
#include "houses/HouseManager.hpp"
#include "platform/ui/Layout.hpp"
#include "platform/ui/TextMetrics.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"
#include "platform/ui/ViewHost.hpp"
#include "servers/tests/FakeProc.hpp"

namespace kelvory {
namespace {

// Stands in for the real menu bar item and writes down what it is told. The item itself is handed
// over as a unique_ptr, so what the tests read lives in a shared State that both sides hold.
struct RecordedItem : ServersStatusBarItem {
    struct State {
        std::string title;
        bool imageOnly = false;
        std::string toolTip;
        std::vector<ServersMenuItem> menu;
        bool cancelled = false;
        // Counts full menu builds, while subtitleRenewals counts updates in place. The two are
        // kept apart because an open menu should be rebuilt as seldom as possible.
        int menusSet = 0;
        int subtitleRenewals = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    void setButton(const std::string& title, bool imageOnly, const std::string& toolTip, const std::string&) override {
        state->title = title;
        state->imageOnly = imageOnly;
        state->toolTip = toolTip;
    }
    void setMenu(const std::vector<ServersMenuItem>& menu) override {
        state->menu = menu;
        ++state->menusSet;
    }
    void setSubtitles(const std::vector<std::pair<std::size_t, std::string>>& subtitles) override {
        // The indexes refer to the menu set last. at() throws for one beyond its end, so an update
        // meant for an older, longer menu fails the test instead of passing unnoticed.
        for (const auto& [index, subtitle] : subtitles) state->menu.at(index).subtitle = subtitle;
        ++state->subtitleRenewals;
    }
    void cancelTracking() override { state->cancelled = true; }
};

// Separators come out as "---", so one comparison covers the texts, their order and the dividers
// between groups.
std::vector<std::string> titles(const std::vector<ServersMenuItem>& menu) {
    std::vector<std::string> result;
    for (const auto& item : menu) result.push_back(item.separator ? "---" : item.title);
    return result;
}

// The member order matters. The monitor is built from monitorEnvironment() while the fixture is
// still being constructed, so the dispatch queues and the fake process table must come before it,
// and the actions need the monitor in turn. No time passes and no queued work runs until a test
// calls the dispatch.
struct ServersInterfaceTest : ::testing::Test {
    TestDispatch dispatch;
    testing::FakeProc proc;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<RecordedItem::State> item;
    std::vector<std::string> opened, copied, revealed;
    std::vector<ServersAlert> alerts;
    // The button index given in reply to every alert. It is read when the reply runs, so a test
    // can change it before the next confirmation.
    int answer = ServersActions::firstButton;
    std::filesystem::path system = std::filesystem::path(proc.root()) / "system";

    // gtest calls this after the members are built, but before any scan has run, which is early
    // enough for the folder to take effect.
    void SetUp() override {
        // No brew or docker: the system folder is empty.
        std::filesystem::create_directories(system);
        ::setenv("KELVORY_SYSTEM_ROOT", system.c_str(), 1);
    }
    // The environment belongs to the whole test process, so the variable is removed before other
    // tests can see it.
    void TearDown() override { ::unsetenv("KELVORY_SYSTEM_ROOT"); }

    // A pretend time that tests move on.
    double now = testing::FakeProc::bootTime + 61.0;

    // Called once for the fixture's monitor and again by the test that builds a whole utility, so
    // both scan the same fake table. The clock is a lambda over the fixture, so a change of the
    // time counts from the next scan on.
    ServersMonitor::Environment monitorEnvironment() {
        return {.mainQueue = dispatch.mainQueue(),
         .scanQueue = dispatch.makeSerialQueue("scan"),
         .discovery = ServersDiscovery(ProcessTable(proc.root())),
         .scan = {.now = [this] { return now; },
                  .run = nullptr,
                  .dockerPath = nullptr,
                  .launchctlPath = "/bin/launchctl",
                  .checkAppleSignature = nullptr,
                  .packageName = nullptr},
         .context = {.ownPID = 1, .ownBundlePath = "/Applications/Kelvory.app", .home = "/home/ann"},
         .uid = static_cast<std::uint32_t>(::getuid()),
         .ownPGID = static_cast<std::int32_t>(::getpgrp())};
    }
    std::shared_ptr<ServersMonitor> monitor = ServersMonitor::make(monitorEnvironment());

    // The alert presenter records the alert and answers it through the main queue instead of at
    // once. As with a real dialog, the reply arrives after the asking call has returned, so tests
    // must run the dispatch before they look at the outcome.
    std::shared_ptr<ServersActions> actions = std::make_shared<ServersActions>(
        monitor,
        [this](const ServersAlert& alert, std::function<void(int)> reply) {
            alerts.push_back(alert);
            dispatch.mainQueue()->async([reply, this] { reply(answer); });
        },
        nullptr);
    std::unique_ptr<ServersSettings> settings = std::make_unique<ServersSettings>(*defaults);

    // A status bar whose effects end up in the fixture's lists: no browser opens, and neither the
    // clipboard nor the file manager is touched.
    ServersStatusBar bar() {
        ServersStatusBar bar;
        bar.make = [this](const std::string&, std::optional<double>, ServersStatusBar::MenuEvents) {
            auto made = std::make_unique<RecordedItem>();
            // The state is taken before the item is given away, since the test has no access to
            // the item afterwards.
            item = made->state;
            return made;
        };
        bar.openURL = [this](const std::string& url) { opened.push_back(url); };
        bar.copyText = [this](const std::string& text) { copied.push_back(text); };
        bar.revealFolder = [this](const std::string& folder) { revealed.push_back(folder); };
        return bar;
    }
    std::shared_ptr<ServersStatusItem> statusItem() { return std::make_shared<ServersStatusItem>(monitor, actions, *settings, bar()); }

    // The port is written as four hex digits, as the socket table has it: 3000 becomes 0BB8.
    // Parent 200 isn't added here. Tests add it as zsh, and that is what makes the server count as
    // started from a shell. The inode must be different for each server.
    void addServer(int pid, std::uint16_t port, std::uint64_t inode) {
        proc.socket("tcp", fmt::format("00000000:{:04X}", port), "00000000:0000", "0A", inode);
        proc.add({.pid = pid, .ppid = 200, .comm = "node", .exe = "/usr/local/bin/node", .cwd = "/home/ann/shop", .sockets = {inode}});
    }
};

TEST_F(ServersInterfaceTest, TheMenuFollowsTheScansAndItsItemsAct) {
    proc.add({.pid = 200, .ppid = 100, .exe = "/bin/zsh"});
    auto status = statusItem();
    monitor->start();
    status->install();
    // The scan has been asked for but the queues haven't run yet, so the menu can't claim that
    // there are no servers. That wording comes after the first finished scan.
    EXPECT_EQ(titles(item->menu), (std::vector<std::string>{"Looking for Servers\u2026", "---", "Servers Settings\u2026"}));
    EXPECT_TRUE(item->imageOnly);
    dispatch.runUntilIdle();
    // The test asks for the refresh itself, so what it checks next reflects the scan that just
    // ended.
    status->refresh();
    EXPECT_EQ(titles(item->menu), (std::vector<std::string>{"No Servers Running", "---", "Servers Settings\u2026"}));
    EXPECT_EQ(item->toolTip, "No servers running");

    addServer(300, 3000, 1);
    addServer(301, 3001, 2);
    addServer(302, 3002, 3);
    monitor->rescan();
    dispatch.runUntilIdle();
    status->refresh();
    EXPECT_EQ(item->title, "3");
    EXPECT_FALSE(item->imageOnly);
    EXPECT_EQ(item->toolTip, "3 servers running");
    // Four entries surround the servers, so three servers make seven. The heading is at 0, the
    // first server at 2 and the settings entry is last.
    ASSERT_EQ(item->menu.size(), 7u);
    EXPECT_EQ(item->menu[0].title, "3 Servers Running");
    const auto& server = item->menu[2];
    EXPECT_EQ(server.title, "shop (node)");
    EXPECT_EQ(server.subtitle, ":3000 \u00B7 All interfaces \u00B7 ~/shop \u00B7 1m");
    EXPECT_EQ(server.toolTip, "Started from a shell");
    EXPECT_EQ(titles(server.submenu),
              (std::vector<std::string>{"Open in Browser", "Copy URL", "Show Folder in Finder", "---", "Stop\u2026"}));
    // The positions are those of the submenu titles just checked. server refers into the recorded
    // menu, which the next setMenu replaces, so it is used before the refresh below.
    server.submenu[0].action();
    server.submenu[1].action();
    server.submenu[2].action();
    // The server listens on the wildcard address, which is nothing to browse to, so the URL names
    // localhost.
    EXPECT_EQ(opened, std::vector<std::string>{"http://localhost:3000"});
    EXPECT_EQ(copied, std::vector<std::string>{"http://localhost:3000"});
    EXPECT_EQ(revealed, std::vector<std::string>{"/home/ann/shop"});

    // Hiding the count leaves the item with its image alone, even though three servers are still
    // running.
    settings->setShowCountInMenuBar(false);
    status->refresh();
    EXPECT_EQ(item->title, "");
    EXPECT_TRUE(item->imageOnly);

    // Opening the menu makes the scans fast; closing returns to the idle interval.
    status->menuWillOpen();
    EXPECT_EQ(monitor->timerInterval(), 3.0);
    status->menuDidClose();
    EXPECT_EQ(monitor->timerInterval(), 15.0);
    EXPECT_EQ(titles(status->menuItems()), std::vector<std::string>{"Servers"});
}

TEST_F(ServersInterfaceTest, SettingsDefaultsAndEveryAssignmentWrites) {
    // A string is stored where a boolean is expected. It must be ignored in favour of the default,
    // false, and not read as true.
    defaults->set(DefaultsValue(std::string("yes")), ServersSettings::showEverythingKey);
    ServersSettings fresh(*defaults);
    EXPECT_TRUE(fresh.showCountInMenuBar());
    EXPECT_FALSE(fresh.showEverything());
    int changes = 0;
    fresh.onChange = [&] { ++changes; };
    // The value is false already, yet the setter reports a change and writes. The write matters
    // here: it replaces the unusable string with a real boolean.
    fresh.setShowEverything(false);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(defaults->objectForKey(ServersSettings::showEverythingKey), DefaultsValue(false));
}

TEST_F(ServersInterfaceTest, ConfirmationsSayWhatWillBeDone) {
    // The entry is filled in by hand and never scanned, because the wording depends only on its
    // verdict, name and process facts.
    ServersEntry entry;
    entry.displayName = "shop (node)";
    entry.candidate.process.pid = 99999;
    entry.candidate.process.uid = ::getuid();
    entry.verdict = ServersVerdict::show({ServersOrigin::Kind::launchAgent, "dev.ann.api"});
    // The second argument asks for a forced stop. The returned flag says whether the first button
    // stops anything, or the alert merely explains why it can't.
    auto [signal, stops] = actions->confirmation(entry, false, std::nullopt);
    EXPECT_TRUE(stops);
    EXPECT_EQ(signal.messageText, "Stop shop (node)?");
    EXPECT_EQ(signal.informativeText,
              "Kelvory asks it to quit (SIGTERM). If it's still running after 5 seconds, you can force it to stop. "
              "It's a launch agent, so launchd may start it again.");
    EXPECT_EQ(signal.buttons, (std::vector<std::string>{"Stop", "Cancel"}));
    // A forced stop changes the button's label, so the user sees which of the two is about to
    // happen.
    EXPECT_EQ(actions->confirmation(entry, true, std::nullopt).first.buttons, (std::vector<std::string>{"Force Stop", "Cancel"}));

    entry.verdict = ServersVerdict::show({ServersOrigin::Kind::homebrewService, "redis"});
    // With no brew to ask, the service gets the same question as a plain process instead of one
    // about stopping the service.
    EXPECT_EQ(actions->confirmation(entry, false, std::nullopt).first.messageText, "Stop shop (node)?");  // no brew here

    entry.verdict = ServersVerdict::show({ServersOrigin::Kind::container, "Docker"});
    auto [refusal, refusalStops] = actions->confirmation(entry, false, std::nullopt);
    // No docker command is available, so there is nothing to stop the container with. The alert
    // has a single button, and the flag keeps that button from being taken as consent.
    EXPECT_FALSE(refusalStops);
    EXPECT_EQ(refusal.messageText, "Kelvory Can't Stop This Container");
    EXPECT_EQ(refusal.buttons, std::vector<std::string>{"OK"});

    // Confirmed, the stop fails (Servers is off) and says so in a second alert.
    entry.verdict = ServersVerdict::show({ServersOrigin::Kind::userProgram});
    actions->confirmStop(entry, false, std::nullopt);
    dispatch.runUntilIdle();
    // The first alert is the confirmation, answered with the first button, and the second reports
    // the failure. The monitor was never started in this test, which is why the stop is refused.
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].messageText, "Couldn't Stop shop (node)");
    EXPECT_EQ(alerts[1].informativeText, "Servers is off. Turn it on to stop servers.");
    EXPECT_EQ(alerts[1].style, ServersAlert::Style::warning);

    answer = ServersActions::firstButton + 1;  // Cancel
    actions->confirmStop(entry, false, std::nullopt);
    dispatch.runUntilIdle();
    // Just the confirmation itself was added. Cancelling ends there, with no stop tried and no
    // failure reported.
    EXPECT_EQ(alerts.size(), 3u);
}

TEST_F(ServersInterfaceTest, TheOpenMenuIsRebuiltOnlyWhenWhatItListsChanges) {
    proc.add({.pid = 200, .ppid = 100, .exe = "/bin/zsh"});
    addServer(300, 3000, 1);
    auto status = statusItem();
    monitor->start();
    status->install();
    dispatch.runUntilIdle();
    status->refresh();
    status->menuWillOpen();
    dispatch.runUntilIdle();
    status->refresh();
    // The baseline is taken after the menu is open and refreshed, so builds caused by opening it
    // don't count against the checks below.
    const int built = item->menusSet;

    // The same server a minute older: the items stay, their subtitles say the new age.
    now += 60;
    monitor->rescan();
    dispatch.runUntilIdle();
    status->refresh();
    // Replacing an open menu would disturb the user who is reading it, so a change of age alone
    // must go through the subtitles: 61 plus 60 seconds gives "2m".
    EXPECT_EQ(item->menusSet, built);
    EXPECT_GT(item->subtitleRenewals, 0);
    EXPECT_EQ(item->menu.at(2).subtitle, ":3000 \u00B7 All interfaces \u00B7 ~/shop \u00B7 2m");

    // Another server: the open menu is built again.
    addServer(301, 3001, 2);
    monitor->rescan();
    dispatch.runUntilIdle();
    status->refresh();
    // One build more, not one for each refresh: the list of servers changed, and subtitles alone
    // can't add an entry.
    EXPECT_EQ(item->menusSet, built + 1);
    EXPECT_EQ(item->menu.at(0).title, "2 Servers Running");
    status->menuDidClose();
}

// The node that draws the first view of that kind and title.
const ui::LayoutNode* placed(const ui::LayoutNode& node, ui::ViewKind kind, const std::string& title) {
    // Looks at a node before its children, so the outermost match in drawing order wins. Nodes
    // without a view are passed over but still searched below. The result points into the tree and
    // is valid only as long as the tree is.
    if (node.view && node.view->kind == kind && node.view->accessibleName() == title) return &node;
    for (const auto& child : node.children)
        if (const auto* found = placed(child, kind, title)) return found;
    return nullptr;
}

TEST_F(ServersInterfaceTest, AServerWithAThousandPortsKeepsItsRowAndSubtitleOnOneLine) {
    proc.add({.pid = 200, .ppid = 100, .exe = "/bin/zsh"});
    // A thousand listening sockets from port 20000 on, with inodes from 1. The loop below lists
    // the same inodes, so they all belong to the one process.
    proc.listeningSockets(20000, 1000, 1);
    std::vector<std::uint64_t> inodes;
    for (std::uint64_t inode = 1; inode <= 1000; ++inode) inodes.push_back(inode);
    proc.add({.pid = 300, .ppid = 200, .comm = "node", .exe = "/usr/local/bin/node", .cwd = "/home/ann/shop", .sockets = inodes});
    auto status = statusItem();
    monitor->start();
    status->install();
    dispatch.runUntilIdle();
    status->refresh();
    ASSERT_EQ(monitor->shownEntries().size(), 1u);

    const auto& subtitle = item->menu.at(2).subtitle;
    // The port list is cut in the middle of the line, not at its end, so the reach, the folder and
    // the age after it stay readable.
    EXPECT_TRUE(subtitle.starts_with(":20000, :20001, ")) << subtitle;
    EXPECT_TRUE(subtitle.ends_with(", \u2026 \u00B7 All interfaces \u00B7 ~/shop \u00B7 1m")) << subtitle;
    // size() counts bytes, and the ellipsis and the dots take several each, so the visible text is
    // shorter still.
    EXPECT_LT(subtitle.size(), 100u);

    auto page = std::make_shared<ServersSettingsView>(monitor, actions, *settings, bar(), nullptr);
    const auto body = page->body();
    // Real text measurement is used because the test is about widths. Made-up metrics couldn't
    // show whether the line wraps.
    const auto metrics = ui::makePangoTextMetrics();
    const ui::Size window{600, 700};
    const auto root = ui::layoutTree(body, window, *metrics);
    const std::string details = "Details of " + monitor->shownEntries()[0].displayName;
    for (auto [kind, title] : {std::pair{ui::ViewKind::button, std::string("Stop\u2026")}, std::pair{ui::ViewKind::button, std::string("Open")},
                               std::pair{ui::ViewKind::toggle, details}}) {
        const auto* node = placed(root, kind, title);
        ASSERT_TRUE(node) << title;
        // A long port list must not push the controls past the right edge, which is at 600, or far
        // down the page, as it would if the text wrapped over many lines.
        EXPECT_LE(node->frame.maxX(), window.width) << title;
        EXPECT_LT(node->frame.y, 200) << title << " is pushed off the page";
    }
    // The expected text is built with the same portsText the app uses, so this test checks the
    // line's layout and doesn't fix the shortened wording a second time.
    const std::string facts = ServersSystem::portsText(monitor->shownEntries()[0].listeners);
    const auto* line = placed(root, ui::ViewKind::text, facts + " \u00B7 All interfaces \u00B7 1m");
    ASSERT_TRUE(line);
    EXPECT_LT(line->frame.height, 30) << "the facts line is one line";
}

TEST_F(ServersInterfaceTest, ARowForgetsItsDetailsAndCommandLineOnceItLeavesTheList) {
    proc.add({.pid = 200, .ppid = 100, .exe = "/bin/zsh"});
    addServer(300, 3000, 1);
    // As the Settings window does: a change of the page's own state draws it again.
    ui::ViewHost* shown = nullptr;
    // The page is made before the host that draws it, so the callback reaches the host through a
    // pointer that is null at first and set once the host exists. Capturing the pointer by
    // reference is what lets it see the later value.
    auto page = std::make_shared<ServersSettingsView>(monitor, actions, *settings, bar(), [&shown] {
        if (shown) shown->invalidate();
    });
    ui::ViewHost host([page] { return page->body(); });
    shown = &host;
    ui::ViewDriver driver(host);
    // The order counts: the scan has to finish on the queues before the page is invalidated, or
    // the dump would show the list from before it.
    auto scan = [&] {
        monitor->rescan();
        dispatch.runUntilIdle();
        host.invalidate();
        return ui::dumpTree(host.root());
    };
    monitor->start();
    scan();
    // The details are opened first because the command line's switch sits inside them. setOn
    // reports whether it could act, so a missing control stops the test here.
    ASSERT_TRUE(driver.setOn("Details of shop (node)", true));
    ASSERT_TRUE(driver.setOn("Command line", true));
    EXPECT_NE(ui::dumpTree(host.root()).find("\"Details of shop (node)\" value=on"), std::string::npos) << ui::dumpTree(host.root());

    // It closes its port (its process lives on), then listens again.
    const auto descriptor = std::filesystem::path(proc.root()) / "300/fd/3";
    std::filesystem::remove(descriptor);
    EXPECT_EQ(scan().find("shop (node)"), std::string::npos);
    // Same pid and same inode as before, so the row returns with the same identity. Whatever is
    // reset below was therefore forgotten when the row left the list, not because it looks like
    // another server.
    std::filesystem::create_symlink("socket:[1]", descriptor);
    const auto back = scan();
    EXPECT_NE(back.find("shop (node)"), std::string::npos) << back;
    EXPECT_NE(back.find("\"Details of shop (node)\" value=off"), std::string::npos) << back;
    EXPECT_EQ(back.find("Command line"), std::string::npos) << "the command line read before is gone: " << back;
}

TEST_F(ServersInterfaceTest, TheUtilityIsInTheHouseButtonsMenuWhileOnAndTellsThePageOnlyOfChanges) {
    proc.add({.pid = 200, .ppid = 100, .exe = "/bin/zsh"});
    addServer(300, 3000, 1);
    int settingsOpened = 0;
    // The utility makes a monitor of its own from a second environment over the same fake table.
    // The fixture's monitor stays stopped, so the page changes counted below come from the
    // utility.
    auto utility = ServersUtility::make({.monitor = monitorEnvironment(),
                                         .defaults = defaults.get(),
                                         .statusBar = bar(),
                                         .presentAlert = nullptr,
                                         .activate = nullptr,
                                         .openSettings = [&] { ++settingsOpened; }});
    int pageChanges = 0;
    auto observation = utility->observePageChanges([&] { ++pageChanges; });
    EXPECT_TRUE(HouseManager::utilityMenuItems().empty());
    utility->start();
    dispatch.runUntilIdle();

    // The menu items come from a list shared by the whole process, not from the utility object.
    // That is why it is checked before the start and again after the stop.
    auto shared = HouseManager::utilityMenuItems();
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].title, "Servers");
    const auto& list = shared[0].submenu;
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].title, "1 Server Running");
    EXPECT_EQ(list[2].title, "shop (node)");
    EXPECT_EQ(list[2].subtitle, ":3000 \u00B7 All interfaces \u00B7 ~/shop \u00B7 1m");
    ASSERT_EQ(list[4].title, "Servers Settings\u2026");
    ASSERT_TRUE(list[4].action);
    list[4].action();
    EXPECT_EQ(settingsOpened, 1);

    // A scan that finds what the page shows tells it nothing; an older age is a change.
    const int shown = pageChanges;
    // Makes sure the first scan did notify. Otherwise the check that follows would hold even if
    // notifications never worked.
    EXPECT_GT(shown, 0);
    utility->monitor()->rescan();
    dispatch.runUntilIdle();
    // The clock hasn't moved and the servers are the same, so the page would show the same text
    // and isn't told.
    EXPECT_EQ(pageChanges, shown);
    now += 60;
    utility->monitor()->rescan();
    dispatch.runUntilIdle();
    // The age went from "1m" to "2m", and that gives one notification for the scan.
    EXPECT_EQ(pageChanges, shown + 1);
    utility->settings().setShowEverything(true);
    // The queues aren't run in between, so a setting reaches the page at once and not with the
    // next scan.
    EXPECT_EQ(pageChanges, shown + 2) << "a setting always redraws the page";

    // Takes the utility's entry out of the shared menu, which would otherwise still be there for
    // the tests that follow.
    utility->stop();
    EXPECT_TRUE(HouseManager::utilityMenuItems().empty());
}

}  // namespace
}  // namespace kelvory
