// The Fans page worked the way a user does, over the model in virtual time and the fake helper.
#include "fans/FansSettingsView.hpp"
#include "fans/tests/FanModelRig.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"
#include "platform/ui/ViewHost.hpp"

namespace kelvory::testing {
namespace {

// Puts the real page over a model rig and lets a test use it as a user would. Changes in the model
// or the page invalidate the host, the driver presses and picks in the host's views, and the tests
// read the outcome from the view tree, the model or the fakes. The lambdas hold this, so a rig has
// to stay where it was built.
struct PageRig {
    // The order matters: prepare sets up the fakes before the model is made, so the model meets
    // them from its first reading. The page, the host and the driver follow, each built on the one
    // before.
    explicit PageRig(const std::function<void(FanModelRig&)>& prepare = {}) : rig(true, false) {
        if (prepare) prepare(rig);
        rig.make();
        page = FansSettingsView::make(rig.model);
        host = std::make_unique<ui::ViewHost>([this] { return page->body(); });
        // The host keeps both observations, so they last as long as it does. Without them a change
        // in the model or the page would leave an outdated tree.
        host->keep(rig.model->observeChanges([this] { host->invalidate(); }));
        host->keep(page->observeChanges([this] { host->invalidate(); }));
        driver = std::make_unique<ui::ViewDriver>(*host);
        host->update();  // the page appears: it counts as a viewer and sampling starts
        rig.dispatch.runUntilIdle();
    }

    // Runs the waiting work first, so the text shows the settled page. A test that wants to see a
    // state in between has to dump the tree itself.
    std::string dump() {
        rig.dispatch.runUntilIdle();
        return ui::dumpTree(host->root());
    }
    // Searches the dumped tree for a piece of text. Tests put the quotes into the text when they
    // mean a whole title rather than part of a longer one.
    bool shows(std::string_view text) { return dump().find(text) != std::string::npos; }
    // Gives null when nothing matches. The pointer leads into the current tree, so look the view
    // up again after a change instead of keeping it.
    const ui::View* find(std::string_view query) {
        rig.dispatch.runUntilIdle();
        auto found = driver->find(query);
        return found ? *found : nullptr;
    }
    // Reads the stored configuration, not what the page displays; the two differ during a drag.
    FanControlMode mode(int fan) const { return rig.model->settings().configuration.mode(fan); }

    // Declared first so that it is destroyed last, after the driver, the host and the page that
    // work on its model.
    FanModelRig rig;
    std::shared_ptr<FansSettingsView> page;
    std::unique_ptr<ui::ViewHost> host;
    std::unique_ptr<ui::ViewDriver> driver;
};

// The start is the higher of the fastest fan and a third up the range, clamped to the range and
// then rounded to 50. With 1,000 to 5,000 a third up is 1,000 + 4,000 / 3 = 2,333.3, so fans at
// 1,200 give 2,350 and a fan at 2,400 gives 2,400. A fan at 6,000 in a range up to 4,990 is
// clamped to 4,990 and rounds to 5,000.
TEST(FansPage, TheLimitStartsAboveTheFansAndAThirdUpTheRangeRoundedAfterTheClamp) {
    struct Case {
        RPMRange range;
        std::vector<double> speeds;
        double start;
    };
    const Case cases[] = {
        {{1000, 5000}, {1000, 1200}, 2350},  // 2333.3 rounded to 50
        {{1000, 5000}, {1000, 2400}, 2400},
        {{1000, 5000}, {5100}, 5000},        // above the range
        {{1000, 1000}, {900}, 1000},
        {{1000, 5000}, {}, 5000},            // no fan read: the top
        {{1000, 4990}, {6000}, 5000},        // the clamp comes first, so the rounding may pass the end
    };
    for (const auto& c : cases) {
        std::vector<FanReading> fans;
        // The current size serves as the index, so the fans are numbered from 0 in the order of
        // their speeds.
        for (double speed : c.speeds) fans.push_back(fanReading(static_cast<int>(fans.size()), speed));
        EXPECT_EQ(FansSettingsView::limitStart(c.range, fans), c.start) << c.range.lower << "…" << c.range.upper;
    }
}

// A fan switched to Constant begins near its present speed: clamped to its limits, then rounded to
// 50. So 1,234 becomes 1,250, 1,224 becomes 1,200, and a fan at rest with a minimum of 1,234 gets
// 1,250. The last case shows a floor besides the fan's own minimum: 200 rpm with a minimum of 0
// gives 500.
TEST(FanRow, ConstantStartsFromTheFansSpeedRoundedAfterTheClamp) {
    FanModelRig rig;
    struct Case {
        double actual;
        FanLimits limits;
        double rpm;
    };
    const Case cases[] = {
        {0, {1200, 5000}, 1200}, {1234, {1200, 5000}, 1250}, {1224, {1200, 5000}, 1200},
        {0, {1234, 5000}, 1250}, {6000, {1200, 4990}, 5000}, {200, {0, 5000}, 500},
    };
    for (const auto& c : cases) {
        FanReading fan{0, c.actual, std::nullopt, c.limits, FanHardwareMode::automatic()};
        const auto mode = FanRowView::freshMode(FanRowView::Kind::constant, *rig.model, fan);
        ASSERT_TRUE(mode.asConstant());
        EXPECT_EQ(mode.asConstant()->rpm, c.rpm) << c.actual;
    }
}

// Three pages without fans that must read differently: discovery still running, discovery finished
// with nothing found, and an SMC that can't be opened.
TEST(FansPage, TheFansSectionSaysWhatIsKnownBeforeThereAreFans) {
    PageRig reading([](FanModelRig& rig) {
        // Holding discovery keeps the page in its reading state, which would otherwise be over by
        // the time the rig is built.
        rig.sampler->fans.clear();
        rig.sampler->holdDiscovery = true;
    });
    EXPECT_TRUE(reading.shows("\"Reading fans…\"")) << reading.dump();
    EXPECT_TRUE(reading.shows("\"Reading sensors…\""));
    EXPECT_EQ(reading.find("Limit every fan"), nullptr);
    EXPECT_FALSE(reading.driver->pick("#fans.activePreset", "Full blast")) << "no fans: the picker is disabled";
    // Saving a preset works without fans, unlike picking one.
    ASSERT_TRUE(reading.driver->press("Save as Preset…"));
    EXPECT_TRUE(reading.page->savingPreset());

    // Discovery isn't held here, so it finishes and the page can say for certain that there are no
    // fans.
    PageRig none([](FanModelRig& rig) { rig.sampler->fans.clear(); });
    EXPECT_TRUE(none.shows("\"No fans found.\"")) << none.dump();
    EXPECT_FALSE(none.shows("Reading sensors…"));

    // Discovery is held as in the first page, but there is an error too. The error has to replace
    // both "Reading" lines, which would otherwise promise something that isn't coming.
    PageRig failing([](FanModelRig& rig) {
        rig.sampler->fans.clear();
        rig.sampler->holdDiscovery = true;
        rig.sampler->error = "The SMC can't be opened.";
    });
    const auto page = failing.dump();
    EXPECT_EQ(page.find("Reading fans…"), std::string::npos) << page;
    EXPECT_EQ(page.find("Reading sensors…"), std::string::npos) << page;
    EXPECT_NE(page.find("The SMC can't be opened."), std::string::npos) << page;
}

// Follows one drag from the slider to the fake helper. The fan's limits, 1,234 and 5,777, aren't
// multiples of 50, so rounding and clamping give different numbers and their order can be seen.
TEST(FanRow, ADragShowsRoundedSpeedsAndSetsTheFanThroughTheHelperOnceReleased) {
    PageRig page([](FanModelRig& rig) { rig.sampler->fans = {FanReading{0, 1500, std::nullopt, {1234, 5777}, {}}, fanReading(1)}; });
    page.rig.model->activate();
    ASSERT_TRUE(page.driver->pick("#fans.fan0.control", "Constant"));
    EXPECT_EQ(page.mode(0), FanControlMode::constant(1500));

    const auto* slider = page.find("#fans.fan0.speed");
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->lower, 1234);
    EXPECT_EQ(slider->upper, 5777);
    // Calling the handler directly is a drag that hasn't been let go. The text rounds 3,333 to
    // 3,350 while the stored mode stays as it was.
    slider->onValue(3333);
    EXPECT_EQ(page.find("#fans.fan0.speed.text")->title, "3,350 rpm");
    EXPECT_EQ(page.mode(0), FanControlMode::constant(1500)) << "nothing changes while dragging";

    // Let go at the top: rounded to 5,800, then clamped to the fan's 5,777.
    ASSERT_TRUE(page.driver->drag("#fans.fan0.speed", 5777));
    // Here the clamp comes last, unlike the starting speeds, so a stored speed stays within the
    // fan's limits even when rounding passes the end.
    EXPECT_EQ(page.mode(0), FanControlMode::constant(5777));
    EXPECT_EQ(page.find("#fans.fan0.speed.text")->title, "5,800 rpm") << "the text shows the stored speed rounded";
    // Waits up to 30 seconds of virtual time for the request to arrive at the helper, which shows
    // that the released speed is sent on and not just stored.
    EXPECT_TRUE(page.rig.dispatch.fastForwardUntil(
        [&] { return page.rig.helper->status.fans[0].requestedRPM == std::optional<double>(5777); }, 30));

    ASSERT_TRUE(page.driver->pick("#fans.fan0.control", "Auto"));
    EXPECT_EQ(page.mode(0), FanControlMode::automatic());
    EXPECT_EQ(page.find("#fans.fan0.speed"), nullptr);
}

TEST(FanRow, ACurveFollowsItsSensorAndItsSteppersKeepTheSpanInDegreesCelsius) {
    PageRig page;
    ASSERT_TRUE(page.driver->pick("#fans.fan0.control", "Sensor-based"));
    // Reads the curve anew from the stored mode, and gives nullopt when the fan isn't
    // sensor-based.
    const auto curve = [&] {
        const auto mode = page.mode(0);
        return mode.asSensorBased() ? std::optional<SensorCurve>(mode.asSensorBased()->curve) : std::nullopt;
    };
    EXPECT_EQ(curve(), SensorCurve::defaultCurve("cpu.average"));
    EXPECT_EQ(page.find("#fans.fan0.sensor")->text, "cpu.average");

    // Full speed can't come within 5 degrees of the start.
    for (int step = 0; step < 30; ++step) (void)page.driver->decrement("#fans.fan0.full");
    EXPECT_EQ(curve()->highCelsius, 55);
    // At the smallest span both steppers that would narrow it are refused: full speed can't go
    // down and the start can't go up.
    EXPECT_FALSE(page.driver->decrement("#fans.fan0.full"));
    EXPECT_FALSE(page.driver->increment("#fans.fan0.start"));

    // In Fahrenheit a step is still one degree Celsius.
    ASSERT_TRUE(page.driver->pick("Temperature", "Fahrenheit"));
    ASSERT_TRUE(page.driver->increment("#fans.fan0.full"));
    // One step took 55 to 56 °C. The page shows 56 × 1.8 + 32 = 132.8 as 133 °F.
    EXPECT_EQ(curve()->highCelsius, 56);
    EXPECT_TRUE(page.shows("\"133 °F\"")) << page.dump();

    // A sensor with no reading (once the last one is no longer held): full speed.
    page.rig.sampler->temperatures.clear();
    // The last reading counts for standardHoldFor seconds after the sensor goes silent. The 4
    // seconds on top leave time for another sample, after which the curve falls back to the fan's
    // top speed of 5,800.
    page.rig.dispatch.fastForwardBy(SensorHealth::standardHoldFor + 4);
    EXPECT_EQ(page.find("#fans.fan0.now")->title, "Now – → 5,800 rpm");
}

// With discovery held there is no sensor to begin with, so the curve is stored without one. The
// picker then has a single option, which gives that selection a title.
TEST(FanRow, WithoutACatalogueACurveHasNoSensorAndShowsItUnknown) {
    PageRig page([](FanModelRig& rig) { rig.sampler->holdDiscovery = true; });
    ASSERT_TRUE(page.driver->pick("#fans.fan0.control", "Sensor-based"));
    const auto mode = page.mode(0);
    ASSERT_TRUE(mode.asSensorBased());
    EXPECT_EQ(mode.asSensorBased()->curve.sensorID, "");
    const auto* picker = page.find("#fans.fan0.sensor");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->text, "");
    ASSERT_EQ(picker->options.size(), 1u);
    EXPECT_EQ(picker->options[0].title, "Unknown sensor");
}

// Switching the limit on stores a starting value at once, and switching it off removes that value
// instead of merely hiding it.
TEST(FansPage, TheLimitStartsAboveTheFansAndItsSliderOnlyShowsWhileSet) {
    PageRig page;
    ASSERT_TRUE(page.driver->setOn("Limit every fan", true));
    // Fans at 1,500 in 1,200…5,800: a third up is 2,733.3.
    EXPECT_EQ(page.rig.model->settings().configuration.limitRPM, std::optional<double>(2750));
    ASSERT_NE(page.find("#fans.limit"), nullptr);
    // The explaining text must be on the page exactly when the model has one to give.
    EXPECT_EQ(page.find("#fans.limitText") != nullptr, page.rig.model->limitText().has_value());
    ASSERT_TRUE(page.driver->drag("#fans.limit", {4000, 4012}));
    // The drag ends at 4,012, which rounds to 4,000.
    EXPECT_EQ(page.rig.model->settings().configuration.limitRPM, std::optional<double>(4000));
    ASSERT_TRUE(page.driver->setOn("Limit every fan", false));
    EXPECT_FALSE(page.rig.model->settings().configuration.limitRPM);
    EXPECT_EQ(page.find("#fans.limit"), nullptr);
    EXPECT_EQ(page.find("#fans.limitText"), nullptr);
}

// Takes one preset through its whole life, checking the picker after the steps that affect it. The
// picker has an extra last item while the settings match no preset, and the row for a custom
// preset shows only while one is chosen or has been modified.
TEST(FansPage, PresetsAreSavedUpdatedRenamedAndDeletedThroughTheModel) {
    PageRig page;
    // Looks the picker up at each use, as the steps between change the tree.
    const auto picker = [&] { return page.find("#fans.activePreset"); };
    EXPECT_EQ(picker()->text, "automatic");
    EXPECT_EQ(page.find("#fans.customPreset"), nullptr);

    ASSERT_TRUE(page.driver->pick("#fans.fan0.control", "Constant"));
    EXPECT_EQ(picker()->options.back().title, "Custom (unsaved)");
    // The extra item is also the selected one, so the picker doesn't go on naming the preset that
    // was left.
    EXPECT_EQ(picker()->text, picker()->options.back().tag);

    ASSERT_TRUE(page.driver->press("Save as Preset…"));
    ASSERT_NE(page.driver->presentedAlert(), nullptr);
    EXPECT_EQ(page.driver->presentedAlert()->title, "Save Preset");
    ASSERT_TRUE(page.driver->type("Name", "Quiet"));
    ASSERT_TRUE(page.driver->press("Save"));
    EXPECT_EQ(page.driver->presentedAlert(), nullptr);
    ASSERT_EQ(page.rig.model->settings().library.presets().size(), 1u);
    // A copy, so the identifier can still be compared after the library has changed.
    const auto quiet = page.rig.model->settings().library.presets()[0];
    EXPECT_EQ(picker()->text, quiet.id.uuidString());
    auto row = page.dump();
    EXPECT_NE(row.find("\u201CQuiet\u201D"), std::string::npos) << row;
    EXPECT_NE(row.find("Custom preset"), std::string::npos);
    // Update is offered only when there is something to save back.
    EXPECT_EQ(page.find("Update"), nullptr);

    // Changed since: the extra item names where it came from, and Update saves it back.
    ASSERT_TRUE(page.driver->pick("#fans.fan1.control", "Constant"));
    EXPECT_EQ(picker()->options.back().title, "Quiet (modified)");
    EXPECT_TRUE(page.shows("Changed since it was applied"));
    ASSERT_TRUE(page.driver->press("Update"));
    EXPECT_EQ(picker()->text, quiet.id.uuidString());
    // The last option is the preset itself again, so the extra item is gone.
    EXPECT_EQ(picker()->options.back().title, "Quiet");
    EXPECT_EQ(page.find("Update"), nullptr);

    // A cancelled rename renames nothing.
    ASSERT_TRUE(page.driver->press("Rename…"));
    EXPECT_EQ(page.page->renamingPreset(), quiet.id);
    ASSERT_TRUE(page.driver->type("Name", "Loud"));
    ASSERT_TRUE(page.driver->press("Cancel"));
    EXPECT_FALSE(page.page->renamingPreset());
    EXPECT_EQ(page.rig.model->settings().library.presets()[0].name, "Quiet");
    ASSERT_TRUE(page.driver->press("Rename…"));
    // The field starts from the stored name, not from the "Loud" typed before the cancel.
    EXPECT_EQ(page.page->presetName(), "Quiet");
    ASSERT_TRUE(page.driver->type("Name", "Loud"));
    ASSERT_TRUE(page.driver->press("Rename"));
    EXPECT_EQ(page.rig.model->settings().library.presets()[0].name, "Loud");

    ASSERT_TRUE(page.driver->pick("#fans.activePreset", "Full blast"));
    // A built-in preset has no row for renaming, updating or deleting.
    EXPECT_EQ(page.find("#fans.customPreset"), nullptr);
    ASSERT_TRUE(page.driver->pick("#fans.activePreset", "Loud"));
    // Delete acts at once, with no question in between.
    ASSERT_TRUE(page.driver->press("Delete"));
    EXPECT_TRUE(page.rig.model->settings().library.presets().empty());
    EXPECT_EQ(page.find("#fans.customPreset"), nullptr);
}

// For each state of the helper, the pill, the sentence and the buttons have to agree. An install
// that was refused counts for more than the registration status: the same notFound status reads
// "Missing" without an error and "Install failed" with one.
TEST(FansPage, TheHelperSectionOffersTheOneNextStepThatFits) {
    using S = FanHelperService;
    struct Case {
        std::int64_t status;
        std::optional<std::string> installError;  // from a refused install first
        bool holdFan;
        std::string pill;
        std::string subtitle;
        std::vector<std::string> buttons;
    };
    // Each case checks every one of these, so a button that shouldn't be there fails as well as a
    // missing one.
    const std::vector<std::string> every{"Install Helper…", "Try Again", "Open System Settings…", "Remove Helper…"};
    const Case cases[] = {
        {S::notRegisteredStatus, {}, false, "Not installed", "Needed to change fan speeds.", {"Install Helper…"}},
        {S::requiresApprovalStatus, {}, false, "Needs approval", "Waiting for you to allow it.",
         {"Open System Settings…", "Remove Helper…"}},
        {S::enabledStatus, {}, false, "Installed", "Ready. Fans are under macOS's control.", {"Remove Helper…"}},
        {S::enabledStatus, {}, true, "In control", "Driving fans under custom control.", {"Remove Helper…"}},
        {S::notFoundStatus, {}, false, "Missing", "It's missing from Kelvory.app. Reinstall Kelvory.", {}},
        {S::notFoundStatus, "refused", false, "Install failed", "Couldn't install it: Operation not permitted (SMAppServiceErrorDomain 1)",
         {"Try Again"}},
        {S::notRegisteredStatus, "refused", false, "Install failed",
         "Couldn't install it: Operation not permitted (SMAppServiceErrorDomain 1)", {"Try Again"}},
    };
    for (const auto& c : cases) {
        PageRig page([&](FanModelRig& rig) {
            rig.service->statusValue = c.status;
            rig.insideApp = c.status != S::notFoundStatus;
            // Registering leaves the status as the case gives it, so the attempt to install
            // doesn't move the case into another state.
            rig.service->statusAfterRegister = c.status;
            if (c.installError) rig.service->registerError = AppServiceError{"Operation not permitted", 1, AppServiceError::errorDomain};
        });
        // The error exists only once an install has been tried, so the refusal set up above is
        // brought about here, before the section is read.
        if (c.installError) page.rig.model->installHelper();
        if (c.holdFan) page.rig.controlFan0(2000);
        page.rig.dispatch.runUntilIdle();
        const auto* status = page.find("#fans.helperStatus");
        ASSERT_NE(status, nullptr);
        // The pill's text is looked for in the row's combined text, whereas the sentence has to
        // match the subtitle exactly.
        EXPECT_EQ(ui::combinedText(*status).find(c.pill) != std::string::npos, true) << c.pill << " in " << ui::dumpTree(*status);
        EXPECT_EQ(status->subtitle, c.subtitle) << c.pill;
        for (const auto& button : every) {
            const bool expected = std::ranges::find(c.buttons, button) != c.buttons.end();
            EXPECT_EQ(page.find(button) != nullptr, expected) << c.pill << ": " << button;
        }
    }
}

// Works with positions instead of the driver: the button begins below the pane, the wheel brings
// it in, and a click where it then lies must reach it. That covers layout, scrolling and hit
// testing together.
TEST(FansPage, TheWheelReachesInstallHelperBelowTheWindowAndAClickInstallsIt) {
    PageRig page([](FanModelRig& rig) {
        rig.service->statusValue = FanHelperService::notRegisteredStatus;
        rig.service->statusAfterRegister = FanHelperService::requiresApprovalStatus;
    });
    // The Settings window's detail pane at its smallest.
    const ui::Size pane{490, 400};
    // Finds the button through the accessibility elements as laid out for this pane, so its frame
    // takes the scrolling into account. Gives nullopt when the page doesn't offer it.
    const auto button = [&]() -> std::optional<ui::AccessibilityElement> {
        page.rig.dispatch.runUntilIdle();
        for (const auto& e : page.host->accessibilityElements(pane))
            if (e.role == "AXButton" && e.title == "Install Helper…") return e;
        return std::nullopt;
    };
    ASSERT_TRUE(button());
    // If the button were in sight from the start, the scrolling below would show nothing.
    ASSERT_GT(button()->frame.y, pane.height) << "below the window at first";
    // Stops when the button's lower edge is inside the pane. Each turn must be taken by the page,
    // so an end reached too early fails there; the 400 turns keep a page that doesn't move from
    // looping forever.
    for (int turns = 0; turns < 400 && button()->frame.maxY() > pane.height; ++turns)
        ASSERT_TRUE(page.host->handleScroll({{pane.width / 2, pane.height / 2}, 0, -3, false}, pane)) << turns;
    const auto shown = button();
    ASSERT_TRUE(shown);
    const ui::Point at{shown->frame.midX(), shown->frame.midY()};
    // A press and a release at the same point make the click, and they use the same pane size as
    // the frame they aim at.
    page.host->handleMouse({ui::MouseEvent::Type::down, at, 1, 0, 0}, pane);
    page.host->handleMouse({ui::MouseEvent::Type::up, at, 1, 0, 0}, pane);
    EXPECT_EQ(page.rig.service->registrations, 1);
}

// Goes from no helper to an approved one and back. The removal has a state in between, when the
// fans are being given back and the helper is still there, and the test looks at the page during
// it.
TEST(FansPage, InstallingAndRemovingTheHelperFromItsSection) {
    PageRig page([](FanModelRig& rig) {
        rig.service->statusValue = FanHelperService::notRegisteredStatus;
        rig.service->statusAfterRegister = FanHelperService::requiresApprovalStatus;
    });
    ASSERT_TRUE(page.driver->press("Install Helper…"));
    EXPECT_EQ(page.rig.service->registrations, 1);
    // Installing also opens Login Items, because this registration still needs approval. The
    // button pressed next opens it a second time.
    EXPECT_EQ(page.rig.service->loginItemsOpened, 1);
    EXPECT_EQ(page.find("#fans.helperStatus")->subtitle, "Waiting for you to allow it.");
    ASSERT_TRUE(page.driver->press("Open System Settings…"));
    EXPECT_EQ(page.rig.service->loginItemsOpened, 2);

    // The user allows it; the next reading sees it.
    page.rig.service->statusValue = FanHelperService::enabledStatus;
    // Gives the helper a fan to hold, so the removal has something to give back first.
    page.rig.controlFan0(2500);
    ASSERT_TRUE(page.driver->press("Remove Helper…"));
    const auto* dialog = page.driver->presentedAlert();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title, "Remove the fan helper?");
    EXPECT_EQ(dialog->message, "Every fan goes back to macOS first. You can install the helper again at any time.");
    // The dialog's button has no ellipsis; the one on the page does. The two titles must stay
    // apart for the driver to press the right one.
    ASSERT_TRUE(page.driver->press("Remove Helper"));
    EXPECT_FALSE(page.page->confirmingRemoval());
    EXPECT_TRUE(page.rig.model->isRemovingHelper());
    // Before the helper answers: the button stays, disabled, and the row says what happens.
    EXPECT_FALSE(page.driver->press("Remove Helper…")) << "disabled while the removal runs";
    // Dumps the tree directly: the rig's dump would run the waiting work first and could let the
    // removal go on before it is seen.
    EXPECT_NE(ui::dumpTree(page.host->root()).find("Giving every fan back to macOS. The helper is removed once that's confirmed."),
              std::string::npos);
    // The removal ends once the helper's answer has come in, which takes virtual time; 30 seconds
    // is the most the test waits.
    ASSERT_TRUE(page.rig.dispatch.fastForwardUntil([&] { return !page.rig.model->isRemovingHelper(); }, 30));
    EXPECT_EQ(page.find("#fans.helperStatus")->subtitle, "Needed to change fan speeds.");
    EXPECT_EQ(page.rig.helper->status.fans[0].control, HelperFanControl::automatic);
}

// Covers which sensors get a row, and how a temperature is written when the unit and the precision
// change.
TEST(FansPage, SensorRowsFollowTheUnitPrecisionAndTheShowAllSwitch) {
    PageRig page;
    const auto* summary = page.find("#fans.sensor.cpu.average");
    ASSERT_NE(summary, nullptr) << page.dump();
    // Counts the catalogue's sensors that have a row on the page, so the number can be compared
    // with the model's own lists.
    const auto rows = [&] {
        std::size_t n = 0;
        for (const auto& sensor : page.rig.model->catalog()->sensors()) n += page.find("#fans.sensor." + sensor.id) != nullptr;
        return n;
    };
    const std::size_t shown = rows();
    EXPECT_EQ(shown, page.rig.model->shownSensors().size());
    ASSERT_TRUE(page.driver->setOn("Show all sensors", true));
    EXPECT_EQ(rows(), page.rig.model->catalog()->sensors().size());
    // Has to be more than before, or the switch could do nothing and still pass.
    EXPECT_GT(rows(), shown);

    const auto value = [&] { return ui::combinedText(*page.find("#fans.sensor.cpu.average")); };
    EXPECT_NE(value().find("55 °C"), std::string::npos) << value();
    ASSERT_TRUE(page.driver->pick("Temperature", "Fahrenheit"));
    ASSERT_TRUE(page.driver->setOn("Show tenths of a degree", true));
    // 55 °C is 55 × 1.8 + 32 = 131 °F, shown with its tenths.
    EXPECT_NE(value().find("131.0 °F"), std::string::npos) << value();
    EXPECT_EQ(page.rig.model->settings().unit, TemperatureUnit::fahrenheit);
}

// The readout's controls exist only while the readout is on. Their choices are stored as they are
// made, and picking what is already chosen must not count as a change.
TEST(FansPage, TheReadoutControlsShowWhileItIsOnAndWriteOnlyRealChanges) {
    PageRig page;
    EXPECT_EQ(page.find("Temperature shown"), nullptr);
    ASSERT_TRUE(page.driver->setOn("Show readout in the menu bar", true));
    EXPECT_TRUE(page.rig.model->settings().menuBar.enabled);
    const auto* fanShown = page.find("Fan shown");
    ASSERT_NE(fanShown, nullptr);
    // None and the rig's two fans.
    ASSERT_EQ(fanShown->options.size(), 3u);
    EXPECT_EQ(fanShown->options[0].title, "None");

    int changes = 0;
    // The returned observation has to be kept, as the counting depends on it; it begins after the
    // switch above, whose change isn't wanted in the count.
    auto counting = page.rig.model->observeChanges([&] { ++changes; });
    ASSERT_TRUE(page.driver->pick("Fan shown", fanShown->options[1].title));  // fan 0, already chosen
    EXPECT_EQ(changes, 0);
    ASSERT_TRUE(page.driver->pick("Fan shown", "None"));
    EXPECT_EQ(page.rig.model->settings().menuBar.fanIndex, std::nullopt);
    ASSERT_TRUE(page.driver->pick("Temperature shown", "None"));
    EXPECT_EQ(page.rig.model->settings().menuBar.sensorID, std::nullopt);
    ASSERT_TRUE(page.driver->setOn("Two lines", true));
    // Stored, and read back from the user defaults.
    EXPECT_EQ(FanSettingsStore(page.rig.defaults.get()).load().menuBar,
              (MenuBarReadout{true, std::nullopt, std::nullopt, true}));

    ASSERT_TRUE(page.driver->setOn("Show readout in the menu bar", false));
    EXPECT_EQ(page.find("Two lines"), nullptr);
    EXPECT_TRUE(page.rig.model->settings().menuBar.twoLines) << "hidden, not forgotten";
}

// The warning belongs to a request that can't be carried out: with no helper installed, the footer
// stays empty until a fan is set to something other than Auto.
TEST(FansPage, TheFansSectionsFooterSaysWhyFanControlWaits) {
    PageRig page([](FanModelRig& rig) { rig.service->statusValue = FanHelperService::notRegisteredStatus; });
    page.rig.model->activate();
    page.rig.dispatch.runUntilIdle();
    EXPECT_TRUE(page.find("Fans")->footerViews.empty()) << "nothing asked of the fans yet";
    ASSERT_TRUE(page.driver->pick("#fans.fan0.control", "Constant"));
    const auto* section = page.find("Fans");
    // The warning is a view with its own symbol and colour, so the plain footer text stays empty.
    EXPECT_EQ(section->footer, "");
    ASSERT_EQ(section->footerViews.size(), 1u);
    const auto& warning = section->footerViews.front();
    EXPECT_EQ(warning.kind, ui::ViewKind::label);
    EXPECT_EQ(warning.title, "Install the fan helper to control fans.");
    EXPECT_EQ(warning.symbol, "exclamationmark.triangle.fill");
    EXPECT_EQ(warning.foreground, StylePalette::orange());
    EXPECT_EQ(section->tint, std::nullopt) << "only the footer is orange, not the section's controls";
    const auto dump = page.dump();
    const auto footer = dump.find("Footer\n");
    EXPECT_NE(footer, std::string::npos) << dump;
    // The search starts at the footer, so the same label elsewhere above it wouldn't count.
    EXPECT_NE(dump.find("Label \"Install the fan helper to control fans.\" symbol=exclamationmark.triangle.fill "
                        "color=\"orange\"",
                        footer),
              std::string::npos)
        << dump;
    // The row still edits what is stored.
    ASSERT_TRUE(page.driver->drag("#fans.fan0.speed", 3000));
    EXPECT_EQ(page.mode(0), FanControlMode::constant(3000));
}

// The readout may name a sensor that isn't offered for curves. The picker has to add it, or the
// current choice would have no entry.
TEST(FansPage, TheReadoutsSensorStaysOfferedWhenItIsNoCurveSensor) {
    PageRig page;
    std::optional<SensorDescriptor> outside;
    const auto curveSensors = page.rig.model->curveSensorChoices(std::nullopt);
    // Takes a sensor of the catalogue that the curve choices leave out. The test needs one, which
    // is asserted below.
    for (const auto& sensor : page.rig.model->catalog()->sensors())
        if (std::ranges::find(curveSensors, sensor) == curveSensors.end()) outside = sensor;
    ASSERT_TRUE(outside);
    auto settings = page.rig.model->settings();
    settings.menuBar = MenuBarReadout{true, outside->id, std::nullopt, false};
    page.rig.model->commitSettings(settings);
    const auto* picker = page.find("Temperature shown");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->text, outside->id);
    EXPECT_EQ(picker->options.back().tag, outside->id);
    // The curve sensors, None at one end and the added sensor at the other.
    EXPECT_EQ(picker->options.size(), curveSensors.size() + 2);
    EXPECT_EQ(page.find("Fan shown")->text, "") << "no fan: None";
}

// The page counts as a viewer while it is shown, and sampling runs for it. Hiding it ends both and
// drops the open alert.
TEST(FansPage, CountsItsViewersAndStartsAfreshWhenShownAgain) {
    PageRig page;
    EXPECT_EQ(page.rig.model->viewers(), 1);
    EXPECT_TRUE(page.rig.model->timerRunning());
    ASSERT_TRUE(page.driver->press("Save as Preset…"));
    page.host->disappear();
    EXPECT_EQ(page.rig.model->viewers(), 0);
    EXPECT_FALSE(page.rig.model->timerRunning()) << "Fans is off and nothing else needs samples";
    // One removal too many must leave the count at 0; below that, the next viewer wouldn't start
    // the sampling.
    page.rig.model->removeViewer();
    EXPECT_EQ(page.rig.model->viewers(), 0);
    // Asking the driver for the alert brings the page up again, which is why there is one viewer
    // below without an explicit update. The alert that was open before must not return with it.
    EXPECT_EQ(page.driver->presentedAlert(), nullptr);
    EXPECT_FALSE(page.page->savingPreset());
    EXPECT_EQ(page.rig.model->viewers(), 1);
}

// The banner has room for one matter at a time. A retake in progress covers the notice without
// removing it, so the notice is back when the retake ends and goes away for good once dismissed.
TEST(FansPage, RetakesOutrankTheNoticeWhichTheUserCanDismiss) {
    PageRig page;
    page.rig.controlFan0(2000);
    // Fan 1 stays held, so every pass still hears from the helper.
    ASSERT_TRUE(page.driver->pick("#fans.fan1.control", "Constant"));
    page.rig.helper->status.fans[0].macOSWishRPM = 4000;
    // Time for another pass, so the model has seen the speed macOS wants before the fan is given
    // back. The notice quotes that speed.
    page.rig.dispatch.fastForwardBy(4);
    ASSERT_TRUE(page.driver->pick("#fans.fan0.control", "Auto"));
    page.rig.dispatch.runUntilIdle();
    ASSERT_TRUE(page.rig.model->notice());
    EXPECT_TRUE(page.shows("macOS took the fans back at 4,000 rpm (it wanted that much)."));
    ASSERT_NE(page.find("Dismiss"), nullptr);

    page.rig.helper->status.fans[1].retake = HelperRetake{.cause = FanLossCause::reclaimedBySystem, .attempt = 2};
    page.rig.dispatch.fastForwardBy(4);
    ASSERT_FALSE(page.rig.model->retakeTexts().empty());
    // The model still has the notice; the page just gives the retake precedence. There is no
    // Dismiss meanwhile, as a retake isn't the user's to dismiss.
    EXPECT_FALSE(page.shows("macOS took the fans back at 4,000 rpm"));
    EXPECT_TRUE(page.shows(page.rig.model->retakeTexts().front()));
    EXPECT_EQ(page.find("Dismiss"), nullptr);

    // With the retake over, the next pass uncovers the notice, and Dismiss can be pressed again.
    page.rig.helper->status.fans[1].retake.reset();
    page.rig.dispatch.fastForwardBy(4);
    ASSERT_TRUE(page.driver->press("Dismiss"));
    EXPECT_FALSE(page.rig.model->notice());
    EXPECT_EQ(page.find("#fans.banner"), nullptr);
}

}  // namespace
}  // namespace kelvory::testing
