/*
 * Runs the menu items probe against a simulated Mac and compares the lines it logs word for word,
 * next to direct checks of its helpers for spots, result texts and window entries. The fixture
 * gathers the log in a list and hands out a new probe on each call, while the Mac keeps its state
 * between calls. Time is virtual, so the durations in the reports are exact.
 */
#include "menubar-model/live/MenuItemsProbe.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/testing/LocalSimmac.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// The first is an application that hangs in this profile until a test tells it to answer; the
// second owns the item that sits off screen.
constexpr int kStuck = 4200208, kShelf = 4200207;

// The crowded bar of the "menu-extras" profile, probed in-process in virtual time.
class MenuItemsProbeTest : public ::testing::Test {
protected:
    MenuItemsProbeTest() {
        local_.with([&](simmac::Machine& m) { m.loadProfile(simmac::Machine::readProfile("menu-extras")); });
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        ask({{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", true}});
        std::shared_ptr<simmac::MachineAccess> access = local_.connect({.pid = 7000, .executablePath = "/opt/Kelvory", .name = "Kelvory"});
        system_.machine = access;
        // When a call has to wait, the virtual clock is moved forward by that time. The probe's
        // measured seconds come from this and not from the speed of the host.
        system_.accessibility = std::make_shared<AXContext>(access, [this](TimeInterval s) { dispatch_.virtualClock().advance(s); });
        system_.application = Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory"}).value();
        system_.clock = &dispatch_.clock();
        system_.ownPID = 7000;
        system_.mainQueue = dispatch_.mainQueue();
        ask({{"op", "statusitem.create"}, {"autosaveName", "kelvory.own"}, {"imageWidth", 16}});
    }

    json ask(const json& request) {
        auto reply = tool_->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump();
        return reply.value_or(json(nullptr));
    }
    // Lines from all probes of a test go into the same list. A test that runs twice has to clear
    // it in between if the older lines would matter.
    MenuItemsProbe probe() {
        return MenuItemsProbe(system_, [this](const std::string& line) { lines_.push_back(line); });
    }
    // Finds the item by name through the same lookup that reports ambiguous names. On a miss the
    // test is marked as failed and goes on with the first item.
    MenuItemsProbe::Item item(const std::string& name) {
        auto items = probe().readItems();
        auto found = MenuItemsProbe::ordered(name, items);
        EXPECT_TRUE(found.has_value()) << name;
        return found ? *found : items.front();
    }
    bool logged(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }

    TestDispatch dispatch_;
    simmac::LocalMachine local_{dispatch_.clock()};
    std::unique_ptr<simmac::MachineAccess> tool_;
    MenuBarSystem system_;
    std::vector<std::string> lines_;
};

TEST(MenuItemsProbeSpots, TheFirstRuleThatAppliesWins) {
    // Only the left edge and the width vary. An item at -3000 with width 0 counts as not shown,
    // because the width is checked before the position, and a width of 1 still counts as zero.
    auto at = [](double minX, double width) { return MenuBarIcon{.frame = {{minX, 0}, {width, 24}}}; };
    const std::pair<MenuBarIcon, const char*> cases[] = {
        {at(-3000, 0), "not shown (zero width)"},      {at(700, 1), "not shown (zero width)"},
        {at(-3000, 22), "hidden by a house (off screen)"}, {at(20, 22), "parked (switched off by macOS)"},
        {at(700, 22), "behind notch"},                  {at(754, 22), "visible"},
        {at(753.5, 22), "behind notch"},
    };
    // With 756 handed in, an item starting at 754 is visible and one at 753.5 is behind the notch,
    // so a small overlap of up to 2 is tolerated.
    for (const auto& [icon, want] : cases) EXPECT_EQ(MenuItemsProbe::spot(icon, 756), want) << icon.frame.origin.x;
}

TEST(MenuItemsProbeTexts, ResultsAndErrors) {
    // A code without a text of its own, such as -25200 here, is shown as its number.
    const std::pair<AXError, const char*> codes[] = {
        {0, "success"}, {-25202, "invalid element"}, {-25204, "cannot complete (timed out or busy)"},
        {-25206, "action unsupported"}, {-25208, "not implemented"}, {-25211, "Accessibility disabled"},
        {-25200, "error -25200"},
    };
    for (const auto& [code, text] : codes) EXPECT_EQ(MenuItemsProbe::resultText(code), text);
    // The outer parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ((MenuItemsProbe::PressError{MenuItemsProbe::PressError::Kind::noMatch, "Clock", 2, {}}.errorDescription()),
              "\"Clock\" matches 2 items. Use one of the names exactly as listed (copy it: Apple's \"Wi\u2011Fi\" has a "
              "non-breaking hyphen).");
    // A name after --press isn't enough by itself: without --menu-items among the arguments there
    // is nothing to press.
    EXPECT_EQ(MenuItemsProbe::pressArgument({"Kelvory", "--press", "x"}), std::nullopt);
}

TEST(MenuItemsProbeWindows, OnlyWellShapedEntriesOfTheProcess) {
    // The bounds leave out the height on purpose: a missing measure is read as 0 and the entry is
    // still accepted.
    const json good = {{"kCGWindowOwnerPID", 5}, {"kCGWindowNumber", 9}, {"kCGWindowLayer", 101},
                       {"kCGWindowBounds", {{"X", 10.5}, {"Y", 37}, {"Width", 200}}}};
    EXPECT_EQ(MenuItemsProbe::window(good, 5), (MenuItemsProbe::Window{9, 101, {{10.5, 37}, {200, 0}}}));
    EXPECT_EQ(MenuItemsProbe::window(good, 6), std::nullopt);
    // Spoils one key at a time, so each of the four is shown to be checked by itself.
    for (const char* key : {"kCGWindowOwnerPID", "kCGWindowNumber", "kCGWindowLayer", "kCGWindowBounds"}) {
        auto broken = good;
        broken[key] = "text";
        EXPECT_EQ(MenuItemsProbe::window(broken, 5), std::nullopt) << key;
    }
    // A layer with a fraction is rejected rather than rounded to 1 or 2.
    auto fractional = good;
    fractional["kCGWindowLayer"] = 1.5;
    EXPECT_EQ(MenuItemsProbe::window(fractional, 5), std::nullopt);
    EXPECT_EQ(MenuItemsProbe::window(json::array(), 5), std::nullopt);
}

TEST_F(MenuItemsProbeTest, ListsEveryOtherItemWithItsSpotLeftToRight) {
    const auto items = probe().readItems();
    // Compares neighbours and allows equal positions, since two items may start at the same x.
    for (std::size_t i = 1; i < items.size(); ++i) EXPECT_LE(items[i - 1].icon.frame.origin.x, items[i].icon.frame.origin.x);
    bool zero = false;
    for (const auto& item : items) {
        EXPECT_NE(item.icon.pid, 7000);
        EXPECT_NE(item.icon.pid, kStuck);  // it never answers
        // Both conditions must hold for the same item, so another item with zero width can't
        // satisfy the check.
        zero |= item.icon.label == "Zero" && item.icon.frame.size.width == 0;
    }
    EXPECT_TRUE(zero);  // kept, unlike the reader
    // Reading and running stay in one statement, so the temporary probe lives until the dispatcher
    // has finished its task.
    dispatch_.run(probe().run(std::nullopt));
    ASSERT_GE(lines_.size(), 3u);
    EXPECT_EQ(lines_[0], "\n=== Menu bar items through Accessibility (" + std::to_string(items.size()) + "), left to right");
    EXPECT_EQ(lines_[1], "    spot: visible / behind notch / hidden by a house (off screen) / parked (switched off by macOS)");
    // The position is taken from a new reading and cut to a whole number, the way the probe prints
    // it. The name contains a non-breaking hyphen, so an ordinary one would not match.
    EXPECT_TRUE(logged("    \"Wi\u2011Fi\" (also \"Control Center (Wi\u2011Fi, connected)\") \u2014 visible, x " +
                       std::to_string(static_cast<long long>(item("Wi\u2011Fi").icon.frame.origin.x)) +
                       ", w 28; id com.apple.menuextra.wifi; actions: AXPress"))
        << lines_[3];
    // An item without an identifier shows a dash in the place of its id.
    EXPECT_TRUE(logged("    \"Shelf (Shelved)\" \u2014 hidden by a house (off screen), x -3000, w 22; id \u2013; actions: AXPress"));
    EXPECT_EQ(lines_.back(), "\nNo --press given: nothing was pressed.");
}

TEST_F(MenuItemsProbeTest, PressingEitherNameOfAControlCenterItemOpensItsMenu) {
    // A Control Center item is listed under a short name and a full one. Both must lead to the
    // same element, or pressing by one name could reach a different item.
    const auto byName = item("Wi\u2011Fi");
    const auto byFull = item("Control Center (Wi\u2011Fi, connected)");
    EXPECT_EQ(byName.element, byFull.element);
    dispatch_.run(probe().run("Wi\u2011Fi"));
    EXPECT_TRUE(logged("\n=== Pressing \"Wi\u2011Fi\" (Control Center, visible)"));
    // Exactly 0.00, because virtual time stands still while an application answers at once.
    EXPECT_TRUE(logged("AXPress returned success after 0.00 s"));
    // The open menu is Control Center's window at the pop-up menu layer, on screen.
    const auto menuWindow = std::find_if(lines_.begin(), lines_.end(), [](const std::string& line) {
        // Matches only the beginning and the end of the line, since the exact place of the menu
        // isn't what is tested.
        return line.starts_with("New window: layer 101, ") && !line.ends_with("(OFF SCREEN)");
    });
    EXPECT_NE(menuWindow, lines_.end());
    EXPECT_TRUE(logged("The item's Accessibility children now: AXMenu (a menu is open)"));
    EXPECT_EQ(lines_.back(), "The probe leaves the menu open: press Esc to close it.");
}

TEST_F(MenuItemsProbeTest, RefusesAmbiguousNamesAndItemsWithoutAXPress) {
    // A second item with the same owner and label, so the full name now fits two items and can no
    // longer say which one to press.
    ask({{"op", "statusitem.create"}, {"bundleIdentifier", "com.example.weatherbar"}, {"autosaveName", "weather2"},
         {"imageWidth", 16}, {"accessibilityLabel", "Weather"}});
    dispatch_.run(probe().run("Weather Bar (Weather)"));
    EXPECT_EQ(lines_.back(), "\nREFUSED: \"Weather Bar (Weather)\" matches 2 items. Use one of the names exactly as listed "
                             "(copy it: Apple's \"Wi\u2011Fi\" has a non-breaking hyphen).");
    lines_.clear();
    // Here the name is clear, but the item offers a different action. The refusal lists what it
    // does offer.
    dispatch_.run(probe().run("nobundle-helper (Helper)"));
    EXPECT_EQ(lines_.back(), "\nREFUSED: This item offers no AXPress (actions: AXShowMenu).");
}

TEST_F(MenuItemsProbeTest, ANewWindowOffEveryScreenIsSaidToBeSo) {
    // Makes a press open a plain window instead of a menu and keeps the item at -3000, so the
    // window appears out of sight as well.
    ask({{"op", "ax.extra.set"}, {"owner", kShelf}, {"autosaveName", "shelved"}, {"press", "window"}, {"axFrame", {-3000, 0, 22, 37}}});
    dispatch_.run(probe().run("Shelf (Shelved)"));
    bool offScreen = false;
    for (const auto& line : lines_) offScreen |= line.starts_with("New window: layer 101, x -3000 y ") && line.ends_with(" (OFF SCREEN)");
    EXPECT_TRUE(offScreen) << lines_.back();
}

TEST_F(MenuItemsProbeTest, APressThatTimesOutIsReportedNotRefused) {
    // The application has to answer while its item is looked up, since one that hangs is left out
    // of the list. It is set to hang again just before the press.
    ask({{"op", "ax.behave"}, {"pid", kStuck}, {"hangs", false}});
    auto stuck = item("Stuck Meter (Meter)");
    ask({{"op", "ax.behave"}, {"pid", kStuck}, {"hangs", true}});
    auto report = dispatch_.run(probe().press(stuck));
    // A time-out counts as an outcome of the press: there is a report with a result text, and no
    // error as there is for a name that doesn't fit.
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->result, "cannot complete (timed out or busy)");
    // The full time-out as the virtual clock saw it, exact because no real time goes into it.
    EXPECT_DOUBLE_EQ(report->seconds, 2.0);
    // The application still hangs after the press, so there are no children to report.
    EXPECT_TRUE(report->childRoles.empty());
}

}  // namespace
}  // namespace kelvory
