/*
 * Checks how menu bar icons are read from a simulated Mac in virtual time, and what the reader
 * remembers from one reading to the next. The fixture uses one connection to change the simulated
 * machine and a second one that plays the application doing the reading. What is remembered sits
 * in marks_: a miss count for an application that has answered, or a timed mark for one that is to
 * be skipped. Tests call read() repeatedly on the same marks_, so the order of readings, clock
 * steps and requests decides each result. Screen edges and display names are checked at the end,
 * the names without a machine.
 */
#include "menubar-model/live/MenuBarIcon.hpp"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "platform/testing/LocalSimmac.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

constexpr int kControlCenter = 4200201, kSystemUI = 4200202, kFinder = 4200203, kStuck = 4200208, kOwn = 7000;

// The crowded bar of the "menu-extras" profile, read in-process in virtual time.
class MenuBarIconTest : public ::testing::Test {
protected:
    // The profile is loaded before anything connects, and tool_ must exist before trust() or
    // ask(), which both send through it. A derived fixture picks another machine by passing its
    // profile name here.
    explicit MenuBarIconTest(const char* profile = "menu-extras") {
        local_.with([&](simmac::Machine& m) { m.loadProfile(simmac::Machine::readProfile(profile)); });
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        trust(true);
        std::shared_ptr<simmac::MachineAccess> access =
            local_.connect({.pid = kOwn, .executablePath = "/opt/Kelvory", .name = "Kelvory"});
        system_.machine = access;
        // Waiting is replaced by advancing the virtual clock, so an application that hangs costs
        // virtual seconds and the tests can compare times exactly.
        system_.accessibility = std::make_shared<AXContext>(access, [this](TimeInterval s) { clock_.advance(s); });
        system_.application = Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory"}).value();
        system_.clock = &clock_;
        system_.ownPID = kOwn;
        // The application's own item never shows in a reading.
        ask({{"op", "statusitem.create"}, {"autosaveName", "kelvory.own"}, {"imageWidth", 16}});
    }

    // A failed request is recorded as a test failure but does not stop the test; the caller then
    // gets a null JSON value.
    json ask(const json& request) {
        auto reply = tool_->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump();
        return reply.value_or(json(nullptr));
    }
    void trust(bool on) {
        ask({{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", on}});
    }
    // Each call works on the same marks_, so a reading depends on those before it. The default
    // budget of 0 means that an application already marked is not asked again.
    std::vector<MenuBarIcon> read(TimeInterval budget = 0) { return MenuBarIcon::readAll(system_, budget, marks_); }

    // Declared first because local_ is built from it and system_ keeps its address. Members are
    // destroyed in reverse order, so the clock outlives both.
    VirtualClock clock_;
    simmac::LocalMachine local_{clock_};
    std::unique_ptr<simmac::MachineAccess> tool_;
    MenuBarSystem system_;
    MenuBarIcon::SkipMarks marks_;
};

TEST_F(MenuBarIconTest, ReadsEveryOtherApplicationsExtrasByLeftEdge) {
    const auto icons = read();
    ASSERT_FALSE(icons.empty());
    for (std::size_t i = 1; i < icons.size(); ++i) EXPECT_LE(icons[i - 1].frame.origin.x, icons[i].frame.origin.x);
    // Returns a pointer into icons, or null when no label matches, which is why each lookup is
    // asserted before it is dereferenced.
    auto find = [&](const std::string& label) -> const MenuBarIcon* {
        for (const auto& icon : icons)
            if (icon.label == label) return &icon;
        return nullptr;
    };
    for (const auto& icon : icons) EXPECT_NE(icon.pid, kOwn);
    ASSERT_TRUE(find("Wi‑Fi, connected"));
    EXPECT_EQ(find("Wi‑Fi, connected")->identifier, "com.apple.menuextra.wifi");
    EXPECT_EQ(find("Wi‑Fi, connected")->bundleID, "com.apple.controlcenter");
    EXPECT_EQ(find("Wi‑Fi, connected")->appName, "Control Center");
    // Without a bundle identifier or a name, their fall-backs.
    ASSERT_TRUE(find("Helper"));
    EXPECT_EQ(find("Helper")->bundleID, "pid.4200205");
    ASSERT_TRUE(find("One and a half points"));
    EXPECT_EQ(find("One and a half points")->appName, "Unknown");
    // Items 1 point wide or less are left out.
    EXPECT_FALSE(find("Zero"));
    EXPECT_FALSE(find("One point"));
    // An empty description wins over the title.
    bool blank = false;
    for (const auto& icon : icons) blank |= icon.pid == kSystemUI && icon.label.empty();
    EXPECT_TRUE(blank);
    // The application that hangs is missing; the reading waited its time-out once.
    for (const auto& icon : icons) EXPECT_NE(icon.pid, kStuck);
    // One miss is enough here because this application has never answered. One that has answered
    // before is given three misses.
    EXPECT_TRUE(marks_.marks().contains(kStuck));
    EXPECT_TRUE(marks_.marks().contains(kFinder));  // no extras, launched long ago
    // A successful answer creates an entry with a count of 0. Later tests rely on this entry to
    // tell a known application from a marked one.
    EXPECT_EQ(marks_.missCounts().at(kControlCenter), 0);
}

// Passes requests on, keeping each one's op and, for an Accessibility call, its attribute.
class CountingAccess : public simmac::MachineAccess {
public:
    explicit CountingAccess(std::shared_ptr<simmac::MachineAccess> inner) : inner_(std::move(inner)) {}
    // The op is noted before the request is passed on, so a request that fails or times out is
    // counted too. An Accessibility call is stored as, for example, "ax.call AXSize".
    std::expected<json, simmac::SimmacError> request(const json& request, TimeInterval timeout) override {
        std::string what = request.value("op", "");
        if (what == "ax.call") what += " " + request.value("attribute", "");
        asked.push_back(what);
        return inner_->request(request, timeout);
    }
    simmac::Subscription subscribe(const std::string& pattern, EventHandler handler) override {
        return inner_->subscribe(pattern, std::move(handler));
    }
    std::vector<std::string> asked;

private:
    std::shared_ptr<simmac::MachineAccess> inner_;
};

TEST_F(MenuBarIconTest, EachItemIsAskedForItsFrameAndNamesInOneRequest) {
    const auto plain = read();
    auto counting = std::make_shared<CountingAccess>(system_.machine);
    system_.machine = counting;
    // The context has to be rebuilt on the counting access; the one made by the fixture would go
    // on using the connection it was given and its calls would not be counted.
    system_.accessibility = std::make_shared<AXContext>(counting, [this](TimeInterval s) { clock_.advance(s); });
    // Fresh marks let the second reading start from the same state as the first, so equal results
    // mean that the same applications were asked.
    MenuBarIcon::SkipMarks marks;
    EXPECT_EQ(MenuBarIcon::readAll(system_, 0, marks), plain);

    std::map<std::string, int> counts;
    // Looking up a missing key in the map yields 0, so an attribute that was never asked for alone
    // needs no special case below.
    for (const auto& what : counting->asked) ++counts[what];
    for (const char* attribute : {"AXPosition", "AXSize", "AXDescription", "AXTitle", "AXIdentifier"})
        EXPECT_EQ(counts[std::string("ax.call ") + attribute], 0) << attribute << " asked alone";
    // One batch per item the bars list (thin ones are asked too, then left out).
    EXPECT_GE(counts["batch"], static_cast<int>(plain.size()));
}

TEST_F(MenuBarIconTest, WithoutTrustNothingIsReadAndTheMarksStay) {
    read();
    const auto marks = marks_.marks();
    const auto counts = marks_.missCounts();
    trust(false);
    // After 60 s the marks are well past the 15 s for which an application is skipped, yet a
    // reading without permission must neither renew nor drop them.
    clock_.advance(60);
    EXPECT_TRUE(read().empty());
    EXPECT_EQ(marks_.marks(), marks);
    EXPECT_EQ(marks_.missCounts(), counts);
}

TEST_F(MenuBarIconTest, AYoungApplicationIsAskedUntilItIsThirtySecondsOld) {
    auto young = local_.connect({.pid = 7100, .executablePath = "/opt/Young", .name = "Young"});
    ASSERT_TRUE(young->request({{"op", "hello"}, {"bundleIdentifier", "com.example.young"}, {"name", "Young"}}));
    // The three readings find the application at ages of about 10, 20 and 30 s. It has no extras,
    // but unlike one launched long ago it is not marked for that until the last of them.
    clock_.advance(10);
    read();
    EXPECT_FALSE(marks_.marks().contains(7100));
    clock_.advance(10);
    read();
    EXPECT_FALSE(marks_.marks().contains(7100));
    clock_.advance(10);
    read();
    ASSERT_TRUE(marks_.marks().contains(7100));
    const auto marked = marks_.marks().at(7100);
    // With a budget of 0 it is not asked again: the mark keeps its time.
    clock_.advance(20);
    read(0);
    EXPECT_EQ(marks_.marks().at(7100), marked);
}

TEST_F(MenuBarIconTest, AnApplicationThatStopsAnsweringIsMarkedAtItsThirdMiss) {
    // This first success gives Control Center its count of 0. Without it the first miss would mark
    // it at once.
    read();
    ask({{"op", "ax.behave"}, {"pid", kControlCenter}, {"hangs", true}});
    read();
    EXPECT_EQ(marks_.missCounts().at(kControlCenter), 1);
    read();
    EXPECT_EQ(marks_.missCounts().at(kControlCenter), 2);
    read();
    // At the third miss the count is removed and a mark takes its place: 0, 1, 2, then marked.
    EXPECT_FALSE(marks_.missCounts().contains(kControlCenter));
    const auto marked = marks_.marks().at(kControlCenter);
    // Within 15 s it is skipped whatever the budget.
    clock_.advance(10);
    read(100);
    EXPECT_EQ(marks_.marks().at(kControlCenter), marked);
    // Older than 15 s: asked again while the reading is within its budget; a miss renews the mark.
    clock_.advance(10);
    read(100);
    EXPECT_GT(marks_.marks().at(kControlCenter), marked);
    // A success makes it known again.
    ask({{"op", "ax.behave"}, {"pid", kControlCenter}, {"hangs", false}});
    // The miss above renewed the mark, so it has to grow older than 15 s again before the
    // application is asked and can succeed.
    clock_.advance(20);
    bool seen = false;
    for (const auto& icon : read(100)) seen |= icon.pid == kControlCenter;
    EXPECT_TRUE(seen);
    EXPECT_EQ(marks_.missCounts().at(kControlCenter), 0);
    EXPECT_FALSE(marks_.marks().contains(kControlCenter));
}

TEST_F(MenuBarIconTest, AReadingPastItsBudgetLeavesOldMarksAlone) {
    read();
    const auto stuckMark = marks_.marks().at(kStuck);
    clock_.advance(20);
    // Budget 0: not asked again, even when no time has passed in the reading.
    read(0);
    EXPECT_EQ(marks_.marks().at(kStuck), stuckMark);
    // A reading that has spent its budget before the application's turn leaves it out too.
    ask({{"op", "ax.behave"}, {"pid", kControlCenter}, {"hangs", true}});
    // Control Center has a miss count and no mark, so it is asked whatever the budget. Waiting for
    // it uses up 0.2 s, but not the 1 s of the next reading, which therefore still reaches the
    // other application.
    read(0.2);
    EXPECT_EQ(marks_.marks().at(kStuck), stuckMark);
    read(1);
    EXPECT_GT(marks_.marks().at(kStuck), stuckMark);
}

TEST_F(MenuBarIconTest, AQuitApplicationLosesItsEntries) {
    read();
    // Makes sure there is an entry to lose; otherwise the checks after the quit would pass without
    // proving anything.
    ASSERT_TRUE(marks_.missCounts().contains(kControlCenter));
    ask({{"op", "app.quit"}, {"pid", kControlCenter}});
    read();
    EXPECT_FALSE(marks_.missCounts().contains(kControlCenter));
    EXPECT_FALSE(marks_.marks().contains(kControlCenter));
}

TEST_F(MenuBarIconTest, TheScreenWithTheNotch) {
    const auto screen = MenuBarScreen::current(system_);
    EXPECT_EQ(screen.maxX, 1512);
    // The notch is 200 wide and centred: it starts at 656 and ends at 856, where the visible part
    // of the bar begins.
    EXPECT_EQ(screen.visibleMinX, 856);  // (1512 − 200) / 2 + 200
}

class MenuBarIconDesktopTest : public MenuBarIconTest {
protected:
    MenuBarIconDesktopTest() : MenuBarIconTest("desktop") {}
};

TEST_F(MenuBarIconDesktopTest, AScreenWithoutANotchIsVisibleFromItsLeftEnd) {
    const auto screen = MenuBarScreen::current(system_);
    EXPECT_EQ(screen.visibleMinX, 0);
    EXPECT_GT(screen.maxX, 0);
}

TEST(MenuBarIconNames, AppAndLabelAndName) {
    auto icon = [](std::string bundle, std::string app, std::string label) {
        return MenuBarIcon{.pid = 1, .bundleID = std::move(bundle), .appName = std::move(app), .label = std::move(label)};
    };
    struct Case {
        MenuBarIcon icon;
        std::string appAndLabel, name;
    };
    // appAndLabel() drops a label that is empty or equals the application's name, and cuts a
    // longer one to 24 characters, here "a" to "x". For Control Center, name() takes the first
    // part between commas that is not empty, so ",Battery,84 percent" gives "Battery"; a label of
    // just "," has no such part and stays whole. Other applications keep their commas, as "Clock
    // (Wed, 09:41)" shows.
    const Case cases[] = {
        {icon("com.example.a", "Weather", "Weather"), "Weather", "Weather"},
        {icon("com.example.a", "Weather", ""), "Weather", "Weather"},
        {icon("com.example.a", "Weather", "abcdefghijklmnopqrstuvwxyz1234"), "Weather (abcdefghijklmnopqrstuvwx)",
         "Weather (abcdefghijklmnopqrstuvwx)"},
        {icon("com.apple.controlcenter", "Control Center", ",Battery,84 percent"), "Control Center (,Battery,84 percent)",
         "Battery"},
        {icon("com.apple.controlcenter", "Control Center", "Wi‑Fi, connected"), "Control Center (Wi‑Fi, connected)", "Wi‑Fi"},
        {icon("com.apple.controlcenter", "Control Center", ","), "Control Center (,)", ","},
        {icon("com.apple.systemuiserver", "SystemUIServer", ""), "SystemUIServer", "SystemUIServer"},
        {icon("com.example.a", "Clock", "Wed, 09:41"), "Clock (Wed, 09:41)", "Clock (Wed, 09:41)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.icon.appAndLabel(), c.appAndLabel) << c.icon.label;
        EXPECT_EQ(c.icon.name(), c.name) << c.icon.label;
    }
}

}  // namespace
}  // namespace kelvory
