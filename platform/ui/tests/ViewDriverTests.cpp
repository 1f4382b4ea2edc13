/*
 * Works sample pages through the driver the way a user would: a control is found by its label, tag
 * or identifier, its action runs, and the result is read from the model or the dumped tree.
 * Actions change the model, and the host rebuilds once a watched value changes or it is
 * invalidated. Failures come back as results with a readable message, which many tests compare
 * word for word. Tests that need special views build their own host from local variables.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"
#include "platform/ui/ViewHost.hpp"
#include "platform/ui/tests/SampleForm.hpp"

namespace kelvory::ui {
namespace {

// Keeps one model, the host that builds the sample form from it, and a driver on that host.
// Declaration order matters, because the host's closure reads the model and the driver refers to
// the host.
class ViewDriverTest : public ::testing::Test {
protected:
    ViewDriverTest() : host([this] { return sample::body(model); }), driver(host) {
        // Only these two values are watched. A change to any other part of the model needs an
        // explicit `invalidate` to show up in the tree.
        host.watch(model.settings);
        host.watch(model.confirmingReset);
    }
    std::string dump() { return dumpTree(host.root()); }
    // Finds text anywhere in the dump, so a caller that needs the end of a line has to include the
    // line break.
    bool shows(const std::string& line) { return dump().find(line) != std::string::npos; }

    sample::Model model;
    ViewHost host;
    ViewDriver driver;
};

TEST_F(ViewDriverTest, ToggleRunsThePageActionAndTheRebuiltTreeShowsIt) {
    ASSERT_TRUE(driver.toggle("Launch at login"));
    EXPECT_TRUE(model.settings->launchAtLogin);
    EXPECT_TRUE(shows("Toggle \"Launch at login\" value=on\n"));
    // `toggle` would switch it off again here. `setOn` names the wanted state, so asking twice is
    // harmless.
    ASSERT_TRUE(driver.setOn("Launch at login", true));  // already on: nothing to do
    EXPECT_TRUE(model.settings->launchAtLogin);
    ASSERT_TRUE(driver.setOn("Launch at login", false));
    EXPECT_FALSE(model.settings->launchAtLogin);
}

TEST_F(ViewDriverTest, PickBySegmentTitleOrTagShowsTheModeEditor) {
    EXPECT_FALSE(shows("Slider"));
    // The first pick goes by the title shown on the segment, the later one by the tag "auto". The
    // slider is in the tree only in constant mode, which the dump checks before and after.
    ASSERT_TRUE(driver.pick("Control", "Constant"));
    EXPECT_EQ(model.settings->mode, "constant");
    EXPECT_TRUE(shows("Slider \"Speed\" value=1200 range=1200...5000 labelHidden\n"));
    ASSERT_TRUE(driver.pick("Control", "auto"));
    EXPECT_EQ(model.settings->mode, "auto");
    auto missing = driver.pick("Control", "Turbo");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description(), "\"Control\" has no option \"Turbo\"");
}

TEST_F(ViewDriverTest, DragCommitsOnceWhenReleased) {
    // Needed first, since the Speed slider doesn't exist in the other mode.
    ASSERT_TRUE(driver.pick("Control", "Constant"));
    // Three positions in one drag: 9000 lies past the upper end of 5000, and neither 2000 nor 3000
    // may reach the model as a commit.
    ASSERT_TRUE(driver.drag("Speed", {2000, 3000, 9000}));
    // Positions beyond the range stop at its end; the model saw one commit.
    EXPECT_EQ(model.speedCommits, (std::vector<double>{5000}));
    EXPECT_EQ(model.settings->speed, 5000);
    EXPECT_TRUE(shows("Text \"5000 rpm\""));
}

TEST_F(ViewDriverTest, SteppedSliderSnapsToItsSteps) {
    double seen = 0;
    ViewHost h([&] { return Slider("Floor", seen, 5, 90, [&](double v) { seen = v; }).stepBy(5); });
    ViewDriver d(h);
    // Steps count in fives from 5, so 27.4 lies between 25 and 30 and goes to the nearer 25. In
    // the same way 89 goes up to 90, which is also the end of the range.
    ASSERT_TRUE(d.drag("Floor", 27.4));
    EXPECT_EQ(seen, 25);
    ASSERT_TRUE(d.drag("Floor", 89));
    EXPECT_EQ(seen, 90);
}

TEST_F(ViewDriverTest, StepperStepsAndStopsAtItsEnds) {
    ASSERT_TRUE(driver.increment("Battery level"));  // found through its row's label
    EXPECT_EQ(model.settings->batteryFloor, 25);
    EXPECT_TRUE(shows("Text \"Below 25%\""));
    // Jumps straight to the top of the range 5 to 90, so the next increment has nowhere to go and
    // must fail with a message instead of passing silently.
    model.update([](sample::Settings& s) { s.batteryFloor = 90; });
    auto atTop = driver.increment("Battery level");
    ASSERT_FALSE(atTop);
    EXPECT_EQ(atTop.error().description(), "\"Battery level\" is at its maximum");
    // Landing on 85 shows that the refused increment left 90 in place and that the stepper still
    // works downwards.
    ASSERT_TRUE(driver.decrement("Battery level"));
    EXPECT_EQ(model.settings->batteryFloor, 85);
}

TEST_F(ViewDriverTest, TypeReplacesTextAndSubmitRunsTheSubmitAction) {
    ASSERT_TRUE(driver.type("House name", "Work"));
    EXPECT_EQ(model.settings->houseName, "Work");
    EXPECT_TRUE(shows("TextField \"House name\" value=\"Work\""));
    ASSERT_TRUE(driver.submit("House name"));
    EXPECT_EQ(model.submitted, 1);
}

TEST_F(ViewDriverTest, TimePickerTakesOnlyValidTimes) {
    ASSERT_TRUE(driver.type("Until", "07:30"));
    EXPECT_EQ(model.settings->until, "07:30");
    // One kind of mistake each: an hour past 23, no minutes, a minute past 59, letters for digits,
    // and a valid time with something after it.
    for (const char* bad : {"25:00", "7", "07:60", "ab:cd", "07:30x"}) {
        auto r = driver.type("Until", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().description(), fmt::format("\"{}\" is not a time (HH:MM)", bad));
    }
    // None of the refused texts reached the model, so the time from the valid entry is still
    // there.
    EXPECT_EQ(model.settings->until, "07:30");
}

TEST_F(ViewDriverTest, AlertIsModalUntilOneOfItsButtonsCloses) {
    ASSERT_TRUE(driver.press("Reset…"));
    ASSERT_NE(driver.presentedAlert(), nullptr);
    EXPECT_EQ(driver.presentedAlert()->title, "Reset Kelvory?");

    // The page's switch is still in the tree, but the driver refuses it and names the alert in the
    // way.
    auto blocked = driver.toggle("Launch at login");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().description(), "Can't switch \"Launch at login\" while the alert \"Reset Kelvory?\" is open");

    ASSERT_TRUE(driver.press("Cancel"));
    EXPECT_EQ(driver.presentedAlert(), nullptr);
    EXPECT_EQ(model.resets, 0);

    // The alert is opened a second time because Cancel closed it. The count of 1 then comes from
    // the confirming button alone.
    ASSERT_TRUE(driver.press("Reset…"));
    ASSERT_TRUE(driver.press("Reset and Restart"));
    EXPECT_EQ(model.resets, 1);
    EXPECT_FALSE(model.confirmingReset.value());
}

TEST_F(ViewDriverTest, AlertTextFieldsTakeTypingBeforeTheButtonRuns) {
    bool renaming = true;
    std::string draft = "House 1", saved;
    ViewHost h([&] {
        // The Rename button only saves the draft. Closing is left to the alert's own callback,
        // which clears `renaming`. These are plain locals that nothing watches, so each callback
        // that affects the view has to invalidate the host itself.
        Alert rename = AlertOf("Rename House", "", {Button("Rename", [&] { saved = draft; }), Button("Cancel", {}).role(ButtonRole::cancel)},
                               [&] { renaming = false; h.invalidate(); });
        rename.fields.push_back(TextField("Name", draft, [&](const std::string& t) { draft = t; h.invalidate(); }));
        return Form({Section({Text(saved)})}).alert(renaming, std::move(rename));
    });
    ViewDriver d(h);
    ASSERT_TRUE(d.type("Name", "Work"));
    EXPECT_EQ(saved, "");
    ASSERT_TRUE(d.press("Rename"));
    EXPECT_EQ(saved, "Work");
    EXPECT_FALSE(renaming);
    EXPECT_EQ(d.presentedAlert(), nullptr);
}

TEST_F(ViewDriverTest, ClearErrorsForMissingWrongKindAndDisabledControls) {
    model.eligible = false;
    // `eligible` is a plain field and isn't watched, so without this the driver would still see
    // the enabled toggle.
    host.invalidate();
    struct Case {
        // Held as a function so that the driver call runs inside the loop, next to its check, and
        // not while the table is built.
        std::function<DriverResult()> act;
        std::string message;
    };
    // A leading "#" makes the driver search by identifier, which is why the two missing names give
    // different messages. The wrong-kind rows use controls that do exist, so the message can say
    // what was found.
    std::vector<Case> cases = {
        {[&] { return driver.toggle("Launch at login"); }, "Can't switch \"Launch at login\": it is disabled"},
        {[&] { return driver.press("Nope"); }, "No control labelled \"Nope\""},
        {[&] { return driver.press("#nope"); }, "No view with the identifier \"nope\""},
        {[&] { return driver.toggle("Quit"); }, "Can't switch \"Quit\": it is a button, not a switch"},
        {[&] { return driver.pick("Quit", "x"); }, "Can't pick from \"Quit\": it is a button, not a picker, menu or list"},
        {[&] { return driver.type("Control", "x"); }, "Can't type into \"Control\": it is a picker, not a text field"},
        {[&] { return driver.drag("Control", std::vector<double>{}); }, "A drag needs at least one position"},
    };
    for (const auto& c : cases) {
        auto r = c.act();
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().description(), c.message);
    }
    EXPECT_FALSE(model.settings->launchAtLogin);
}

TEST_F(ViewDriverTest, FindsByIdentifierAndAccessibilityLabel) {
    int removed = 0;
    ViewHost h([&] {
        // The symbol button shows no text, so it is found by its accessibility label or its
        // identifier. It adds 1 and the menu item adds 10, so the total tells which of them ran:
        // two presses give 2, and the pick makes it 12.
        return VStack({SymbolButton("minus.circle", "Remove Safari", [&] { ++removed; }).id("remove.safari"),
                       Menu("Add App", {Button("Xcode", [&] { removed += 10; }), Divider(),
                                        Button("Choose from Applications…", {}).disabled()})});
    });
    ViewDriver d(h);
    ASSERT_TRUE(d.press("Remove Safari"));
    ASSERT_TRUE(d.press("#remove.safari"));
    EXPECT_EQ(removed, 2);
    // A closed menu's items are reached through the menu only.
    EXPECT_FALSE(d.press("Xcode"));
    ASSERT_TRUE(d.pick("Add App", "Xcode"));
    EXPECT_EQ(removed, 12);
    auto off = d.pick("Add App", "Choose from Applications…");
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().description(), "The item \"Choose from Applications…\" of \"Add App\" is disabled");
}

TEST_F(ViewDriverTest, ListSelectionByTagOrRowText) {
    // A second host shows a different view of the same model. The fixture's watches belong to the
    // other host, so this one needs its own.
    ViewHost h([this] { return sample::window(model); });
    h.watch(model.settings);
    ViewDriver d(h);
    ASSERT_TRUE(d.pick("#sidebar", "fans"));
    EXPECT_EQ(model.settings->page, "fans");
    // A row can also be named by its texts joined with a comma, here the label "Keep Awake" and
    // the status "Off".
    ASSERT_TRUE(d.pick("#sidebar", "Keep Awake, Off"));
    EXPECT_EQ(model.settings->page, "keepawake");
    EXPECT_NE(dumpTree(h.root()).find("tag=keepawake selected"), std::string::npos);
    EXPECT_FALSE(d.pick("#sidebar", "displays"));
}

}  // namespace
}  // namespace kelvory::ui

namespace kelvory::ui {
namespace {

TEST(ViewDriverGestureTest, ADragGestureStartsOnlyPastItsMinimumDistanceAndEndsWhereItLetGo) {
    std::vector<std::string> events;
    ViewHost host([&] {
        auto handle = Text("handle");
        // The 3 is the distance the pointer must travel before the gesture starts, and "strip"
        // names the enclosing stack's coordinate space, in which the points are reported.
        handle.id("handle").onDrag([&](Point p) { events.push_back(fmt::format("changed {}", p.x)); },
                                   [&](Point p) { events.push_back(fmt::format("ended {}", p.x)); }, 3, "strip");
        return ZStack({std::move(handle)}).coordinateSpace("strip");
    });
    ViewDriver driver(host);
    // The farthest point, (11, 2), is about 2.2 away from the start, short of 3. The drag still
    // counts as carried out, but neither callback runs, not even the one for the end.
    ASSERT_TRUE(driver.dragGesture("#handle", {{10, 0}, {12, 0}, {11, 2}}).has_value());
    EXPECT_TRUE(events.empty());
    // From x = 10, the move to 12 is too short and goes unreported. 14 is 4 away, so it is the
    // first change, 30 follows, and the release repeats the last position.
    ASSERT_TRUE(driver.dragGesture("#handle", {{10, 0}, {12, 0}, {14, 0}, {30, 0}}).has_value());
    EXPECT_EQ(events, (std::vector<std::string>{"changed 14", "changed 30", "ended 30"}));
    EXPECT_FALSE(driver.dragGesture("#nothing", {{0, 0}}).has_value());
}

}  // namespace
}  // namespace kelvory::ui
