/*
 * Drives the Settings window from its controller down to the drawn tree: pages, sidebar, switches,
 * messages, redraws, saved frames and screenshots. In SettingsWindowTest, build() has to run
 * before the controller is used; it starts the utilities, makes the controller and hands it the
 * registry. The window comes from an injected factory at the first show(), so window is null
 * before that. The redraw tests also inject the post function, which holds a redraw back until the
 * test runs the queued work or moves the virtual clock.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/settings/SettingsPage.hpp"
#include "app/settings/SettingsRootView.hpp"
#include "app/settings/SettingsWindowFrame.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/ui/UI.hpp"
#include "app/settings/tests/SettingsFixture.hpp"

namespace kelvory {
namespace {

using testing::BrittleUtility;
using testing::FakeWindow;

bool contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// Members are destroyed in reverse order, so the controller goes before the registry it was given,
// and both go before the defaults.
class SettingsWindowTest : public ::testing::Test {
protected:
    LogCapture log;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    // Shared with the registry when build(true) adds it, so a test can change its errors and read
    // its counters while the registry runs it.
    std::shared_ptr<BrittleUtility> brittle = std::make_shared<BrittleUtility>("brittle");
    std::unique_ptr<UtilityRegistry> registry;
    FakeWindow* window = nullptr;
    int windowsMade = 0;
    int activations = 0;
    std::unique_ptr<SettingsWindowController> controller;

    void build(bool withBrittle = false) {
        auto utilities = makePlaceholderUtilities({});
        if (withBrittle) utilities.push_back(brittle);
        registry = std::make_unique<UtilityRegistry>(std::move(utilities), *defaults);
        // The first starts happen here, so an error wanted at startup has to be put into brittle
        // before build().
        registry->startEnabled();
        controller = std::make_unique<SettingsWindowController>(
            *defaults, SettingsWindowController::Environment{[this](const SettingsWindowSpec& spec) {
                                                                 // Checked inside the factory, so each window the
                                                                 // controller asks for is held to these values. The
                                                                 // 780 by 560 is also what FakeWindow::contentSize()
                                                                 // reports.
                                                                 EXPECT_EQ(spec.frameAutosaveName, "KelvorySettings");
                                                                 EXPECT_EQ(spec.contentSize, (ui::Size{780, 560}));
                                                                 EXPECT_EQ(spec.minimumContentSize, (ui::Size{700, 448}));
                                                                 EXPECT_FALSE(spec.zoomable);
                                                                 EXPECT_EQ(spec.styleMask(),
                                                                           (std::vector<std::string>{"titled", "closable", "resizable", "fullSizeContentView"}));
                                                                 ++windowsMade;
                                                                 auto w = std::make_unique<FakeWindow>();
                                                                 // Ownership passes to the controller with the
                                                                 // return; the raw pointer lets the test look at the
                                                                 // window for as long as the controller keeps it.
                                                                 window = w.get();
                                                                 return w;
                                                             },
                                                             [this] { ++activations; }});
        controller->setRegistry(*registry);
    }
    std::string dump() { return ui::dumpTree(controller->host()->root()); }
    std::string sidebar() {
        auto found = ui::ViewDriver(*controller->host()).find("#settings.sidebar");
        // When the search fails, its error text takes the place of the dump, so a failing
        // comparison prints the reason.
        return found ? ui::dumpTree(**found) : found.error().message;
    }
    // The root's second child is the page beside the sidebar; at() throws when it is missing
    // instead of reading past the end.
    std::string detail() { return ui::dumpTree(controller->host()->root().children.at(1)); }
};

// General stands outside the Utilities section. A utility that is off says so twice, as visible
// text and as its accessibility value, and its tile loses its tint.
TEST_F(SettingsWindowTest, SidebarListsGeneralThenTheUtilitiesInRegistryOrderWithBadges) {
    build();
    controller->show(std::nullopt, std::nullopt);
    // AutoRaise and Trackpad Tablet are off by default.
    EXPECT_EQ(sidebar(),
              "List selection=\"general\" #settings.sidebar\n"
              "  HStack a11yValue=\"\" tag=general selected\n"
              "    Canvas \"gearshape selectedTile gray\"\n"
              "    HStack\n"
              "      Text \"General\"\n"
              "  Section \"Utilities\"\n"
              "    HStack a11yValue=\"\" tag=menubar\n"
              "      Canvas \"menubar.rectangle tile blue\"\n"
              "      HStack\n"
              "        Text \"Menu Bar\"\n"
              "    HStack a11yValue=\"\" tag=fans\n"
              "      Canvas \"fanblades tile teal\"\n"
              "      HStack\n"
              "        Text \"Fans\"\n"
              "    HStack a11yValue=\"\" tag=keepawake\n"
              "      Canvas \"cup.and.saucer tile orange\"\n"
              "      HStack\n"
              "        Text \"Keep Awake\"\n"
              "    HStack a11yValue=\"Off\" tag=autoraise\n"
              "      Canvas \"macwindow.on.rectangle inactiveTile\"\n"
              "      HStack\n"
              "        Text \"AutoRaise\"\n"
              "        Text \"Off\" font=\"subheadline\" color=\"secondary\"\n"
              "    HStack a11yValue=\"\" tag=displays\n"
              "      Canvas \"display tile indigo\"\n"
              "      HStack\n"
              "        Text \"Displays\"\n"
              "    HStack a11yValue=\"Off\" tag=tablet\n"
              "      Canvas \"hand.draw inactiveTile\"\n"
              "      HStack\n"
              "        Text \"Trackpad Tablet\"\n"
              "        Text \"Off\" font=\"subheadline\" color=\"secondary\"\n"
              "    HStack a11yValue=\"\" tag=cleaning\n"
              "      Canvas \"bubbles.and.sparkles tile mint\"\n"
              "      HStack\n"
              "        Text \"Cleaning\"\n"
              "    HStack a11yValue=\"\" tag=servers\n"
              "      Canvas \"server.rack tile green\"\n"
              "      HStack\n"
              "        Text \"Servers\"\n");
}

// A stored value that isn't a string counts as no choice, so true gives general. The unknown page
// "gone" is kept as it is, since the model is made from the defaults alone and has no registry to
// check it against.
TEST_F(SettingsWindowTest, SelectionStartsFromTheStoredPageAndIsWrittenOnEveryAssignment) {
    struct Case {
        std::optional<UserDefaults::Value> stored;
        std::string selection;
    };
    const Case cases[] = {{std::nullopt, "general"}, {UserDefaults::Value("fans"), "fans"},
                          {UserDefaults::Value(true), "general"}, {UserDefaults::Value("gone"), "gone"}};
    for (const auto& c : cases) {
        auto store = UserDefaults::inMemory();
        if (c.stored) store->set(*c.stored, SettingsModel::selectedPageKey);
        SettingsModel model(*store);
        EXPECT_EQ(model.selection(), c.selection);
        // Not written back at creation.
        EXPECT_EQ(store->objectForKey(SettingsModel::selectedPageKey).has_value(), c.stored.has_value());
    }
    auto store = UserDefaults::inMemory();
    SettingsModel model(*store);
    // general is already the selection here and is stored all the same: an assignment writes even
    // when it changes nothing.
    model.setSelection("general");
    EXPECT_EQ(store->stringForKey(SettingsModel::selectedPageKey), "general");
}

TEST_F(SettingsWindowTest, PickingARowStoresItAndTheNextLaunchOpensThere) {
    build();
    controller->show(std::nullopt, std::nullopt);
    EXPECT_EQ(window->title, "General");
    { auto r = ui::ViewDriver(*controller->host()).pick("#settings.sidebar", "fans"); ASSERT_TRUE(r) << r.error().message; }
    EXPECT_EQ(defaults->stringForKey("settings.selectedPage"), "fans");
    EXPECT_EQ(window->title, "Fans");
    EXPECT_TRUE(contains(detail(), "Text \"Fans\" font=\"title2 semibold\" heading"));
    EXPECT_TRUE(contains(detail(), "Fans isn't built in this version of Kelvory yet."));

    // A second model over the same defaults plays the part of the next launch.
    SettingsModel relaunched(*defaults);
    EXPECT_EQ(relaunched.selection(), "fans");
}

// The fallback to General happens in what is shown, not in what is stored, so the old choice
// survives while its utility is missing. Calling show() with a page then overwrites it.
TEST_F(SettingsWindowTest, AStaleStoredPageShowsGeneralUntilAnotherIsGiven) {
    defaults->set(UserDefaults::Value("gone"), "settings.selectedPage");
    build();
    controller->show(std::nullopt, std::nullopt);
    EXPECT_TRUE(contains(sidebar(), "List selection=\"general\""));
    EXPECT_EQ(window->title, "General");
    EXPECT_EQ(defaults->stringForKey("settings.selectedPage"), "gone");
    controller->show("displays", std::nullopt);
    EXPECT_EQ(window->title, "Displays");
    EXPECT_EQ(defaults->stringForKey("settings.selectedPage"), "displays");
}

TEST_F(SettingsWindowTest, ShowBeforeTheRegistryStoresButShowsNothing) {
    // This controller is given no registry. show() still records the page and message in the
    // model, but no window is made and the app isn't activated, and a screenshot gives an error
    // value.
    SettingsWindowController early(*defaults, {[&](const SettingsWindowSpec&) {
                                                   ++windowsMade;
                                                   return std::make_unique<FakeWindow>();
                                               },
                                               [&] { ++activations; }});
    early.show("fans", "Hello");
    EXPECT_EQ(windowsMade, 0);
    EXPECT_EQ(activations, 0);
    EXPECT_EQ(early.model().selection(), "fans");
    EXPECT_EQ(early.model().message(), "Hello");
    EXPECT_EQ(early.model().messagePage(), "fans");
    EXPECT_FALSE(early.screenshotPNG(ui::Appearance::light).has_value());
}

TEST_F(SettingsWindowTest, WindowIsMadeOnceAndBroughtForwardEachTime) {
    build();
    controller->show(std::nullopt, std::nullopt);
    // Sets the flags directly, without close(), so the controller isn't told. The next show() has
    // to bring the same window forward anyway.
    window->visible = window->key = false;  // closed: only ordered out
    controller->show("fans", std::nullopt);
    EXPECT_EQ(windowsMade, 1);
    EXPECT_EQ(activations, 2);
    EXPECT_EQ(window->fronted, 2);
    EXPECT_TRUE(window->visible);
}

// Opening the window isn't reported. Two closings have to give exactly two calls; a report that
// came once for the window's whole life would leave the count at 1.
TEST_F(SettingsWindowTest, ClosingTheWindowTellsEveryUtilityOnceEachTime) {
    build(true);
    controller->show("brittle", std::nullopt);
    EXPECT_EQ(brittle->windowCloses, 0);
    window->close();
    EXPECT_EQ(brittle->windowCloses, 1);
    controller->show(std::nullopt, std::nullopt);
    window->close();
    EXPECT_EQ(brittle->windowCloses, 2);
}

// show() without a page files the message under the page selected at that moment, here keepawake.
// Picking another page hides the message without dropping it, while Dismiss clears the text and
// its page together.
TEST_F(SettingsWindowTest, MessageBelongsToItsPageAndDismissesForGood) {
    build();
    controller->show("keepawake", std::nullopt);
    controller->show(std::nullopt, "Couldn't read the schedule.");
    EXPECT_EQ(controller->model().messagePage(), "keepawake");
    EXPECT_TRUE(contains(detail(), "Text \"Couldn't read the schedule.\" font=\"callout\" selectable"));
    ui::ViewDriver driver(*controller->host());
    ASSERT_TRUE(driver.pick("#settings.sidebar", "general"));
    EXPECT_FALSE(contains(detail(), "Couldn't read the schedule."));
    ASSERT_TRUE(driver.pick("#settings.sidebar", "keepawake"));
    EXPECT_TRUE(contains(detail(), "Couldn't read the schedule."));
    ASSERT_TRUE(driver.press("Dismiss"));
    EXPECT_FALSE(contains(detail(), "Couldn't read the schedule."));
    EXPECT_FALSE(controller->model().message().has_value());
    EXPECT_FALSE(controller->model().messagePage().has_value());
}

// The message is filed under the stored page "gone", not under General, which is shown in its
// place. General must not show a message that was meant for another page.
TEST_F(SettingsWindowTest, AMessageForAStalePageStaysOffGeneral) {
    defaults->set(UserDefaults::Value("gone"), "settings.selectedPage");
    build();
    controller->show(std::nullopt, "Something happened.");
    EXPECT_EQ(controller->model().messagePage(), "gone");
    EXPECT_FALSE(contains(detail(), "Something happened."));
}

TEST_F(SettingsWindowTest, TurningAUtilityOffShowsTheOffBannerAndTurnOnRestoresIt) {
    build();
    controller->show("keepawake", std::nullopt);
    ui::ViewDriver driver(*controller->host());
    { auto r = driver.toggle("#pageHeader.switch"); ASSERT_TRUE(r) << r.error().message; }
    // The switch acts on the registry, and the sidebar, the header and the banner checked below
    // follow from that one change.
    EXPECT_FALSE(registry->enabled().at("keepawake"));
    EXPECT_TRUE(contains(sidebar(), "HStack a11yValue=\"Off\" tag=keepawake selected"));
    std::string shown = detail();
    EXPECT_TRUE(contains(shown, "Canvas \"cup.and.saucer inactiveTile\""));
    EXPECT_TRUE(contains(shown, "Text \"This utility is off\""));
    // Keep Awake has a sentence of its own about being off; a utility without one gets the general
    // sentence, as the tablet page does further down.
    EXPECT_TRUE(contains(shown, "Your Mac sleeps on its usual schedule"));
    EXPECT_TRUE(contains(shown, "Toggle \"Keep Awake\" value=off labelHidden help=\"Turn Keep Awake on\" #pageHeader.switch"));

    ASSERT_TRUE(driver.press("Turn On"));
    EXPECT_TRUE(registry->enabled().at("keepawake"));
    EXPECT_FALSE(contains(detail(), "This utility is off"));
}

TEST_F(SettingsWindowTest, ThePointerPicksAPageAndTurnsItsUtilityOffAndOnAgain) {
    build();
    controller->show(std::nullopt, std::nullopt);
    ui::ViewHost& host = *controller->host();
    const ui::Size size{780, 560};
    // Found as Accessibility shows them, clicked where they are.
    const auto click = [&](const std::string& role, const std::string& title) {
        // The elements are read again for each click, because the click before may have moved or
        // replaced them. The function returns straight after clicking, since the rest of the list
        // describes the layout before the click.
        for (const auto& e : host.accessibilityElements(size))
            if (e.role == role && e.title == title) {
                const ui::Point at{e.frame.midX(), e.frame.midY()};
                host.handleMouse({ui::MouseEvent::Type::down, at, 1, 0, 0}, size);
                host.handleMouse({ui::MouseEvent::Type::up, at, 1, 0, 0}, size);
                return true;
            }
        ADD_FAILURE() << "no " << role << " " << title;
        return false;
    };
    ASSERT_TRUE(click("AXRow", "Keep Awake"));
    EXPECT_EQ(controller->model().selection(), "keepawake");
    ASSERT_TRUE(click("AXCheckBox", "Keep Awake"));
    EXPECT_FALSE(registry->enabled().at("keepawake"));
    ASSERT_TRUE(click("AXButton", "Turn On"));
    EXPECT_TRUE(registry->enabled().at("keepawake"));
    // The last click was on a button in the page, yet the arrow key still reaches the sidebar,
    // which took focus at the first click, and moves the selection away from keepawake.
    EXPECT_TRUE(host.handleKey({"up", "", 0}, size)) << "the sidebar took focus with the click";
    EXPECT_NE(controller->model().selection(), "keepawake");
}

TEST_F(SettingsWindowTest, AnUnstyledUtilityGetsTheDefaultOffNote) {
    build();
    controller->show("tablet", std::nullopt);  // off by default
    EXPECT_TRUE(contains(detail(), "Settings you change now apply when you turn it on."));
}

TEST_F(SettingsWindowTest, StartFailureShowsProblemBannerPillAndBadgeAndTryAgainRetries) {
    brittle->startError = "The helper is missing";
    build(true);
    controller->show("brittle", "Brittle couldn't start. The helper is missing.");
    // The problem text is put together from the title, the failure and the error: "Brittle",
    // "couldn't start.", then "The helper is missing" with a full stop. A message counts as a
    // repeat of the problem only if it matches this wording.
    EXPECT_EQ(utilityState("brittle", *registry),
              SettingsUtilityState::failedToStart("Brittle couldn't start. The helper is missing."));
    std::string shown = detail();
    EXPECT_TRUE(contains(shown, "HStack \"Not running\""));
    EXPECT_TRUE(contains(shown, "Text \"Couldn't start\""));
    // A message equal to the problem is not shown twice.
    EXPECT_EQ(shown.find("The helper is missing."), shown.rfind("The helper is missing."));
    EXPECT_TRUE(contains(sidebar(), "HStack a11yValue=\"Has a problem\""));
    EXPECT_TRUE(contains(sidebar(), "Image symbol=exclamationmark.triangle.fill"));

    controller->show(std::nullopt, "Another note.");
    shown = detail();
    // The problem stands above the message even though the message came later.
    EXPECT_LT(shown.find("Couldn't start"), shown.find("Another note."));
    auto dir = std::filesystem::path(KELVORY_BUILD_DIR) / "screenshots";
    // The directory may not exist yet, and writing the picture needs it. Creating one that is
    // already there isn't an error.
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(controller->writeScreenshot((dir / "settings-problem.png").string(), ui::Appearance::light));

    // Compared with the count before the press, because the failed start in build() has been
    // counted already.
    int before = brittle->starts;
    brittle->startError.reset();
    ASSERT_TRUE(ui::ViewDriver(*controller->host()).press("Try Again"));
    EXPECT_EQ(brittle->starts, before + 1);
    EXPECT_EQ(utilityState("brittle", *registry), SettingsUtilityState::on());
}

// The message repeats the problem word for word, so it goes out of date together with it. Once a
// start succeeds the model drops it, and the page no longer reports a failure that is over.
TEST_F(SettingsWindowTest, AStartFailureMessageGoesOnceALaterStartSucceeds) {
    brittle->startError = "The helper is missing";
    build(true);
    controller->show("brittle", "Brittle couldn't start. The helper is missing.");
    controller->show(std::nullopt, std::nullopt);
    brittle->startError.reset();
    ASSERT_TRUE(ui::ViewDriver(*controller->host()).press("Try Again"));
    ASSERT_EQ(utilityState("brittle", *registry), SettingsUtilityState::on());
    EXPECT_FALSE(controller->model().message().has_value());
    EXPECT_FALSE(contains(detail(), "couldn't start"));
}

// The same path with a message that differs from the problem: a successful start doesn't settle
// what it reports, so it has to stay.
TEST_F(SettingsWindowTest, AMessageOtherThanTheProblemStaysWhenTheProblemGoes) {
    brittle->startError = "The helper is missing";
    build(true);
    controller->show("brittle", "Something else happened.");
    brittle->startError.reset();
    ASSERT_TRUE(ui::ViewDriver(*controller->host()).press("Try Again"));
    EXPECT_TRUE(contains(detail(), "Something else happened."));
}

TEST_F(SettingsWindowTest, StopFailureTriesTheStopAgain) {
    brittle->stopError = "Still busy";
    build(true);
    controller->show("brittle", std::nullopt);
    ui::ViewDriver driver(*controller->host());
    ASSERT_TRUE(driver.toggle("#pageHeader.switch"));
    // Compares the kind alone, so the wording of the stop problem is left open here.
    ASSERT_EQ(utilityState("brittle", *registry).kind, SettingsUtilityState::Kind::failedToStop);
    EXPECT_TRUE(contains(detail(), "HStack \"Didn't stop\""));
    EXPECT_TRUE(contains(detail(), "Text \"Couldn't turn off completely\""));
    // stopError is still set, so this attempt fails as well; the check is that Try Again calls the
    // stop once more.
    int before = brittle->stops;
    ASSERT_TRUE(driver.press("Try Again"));
    EXPECT_EQ(brittle->stops, before + 1);
}

// Counts runs of the page's appear action. A start or stop replaces the page, so the action runs
// again and the count goes 1, 2, 3; a new message changes what stands around the page and leaves
// the page itself in place.
TEST_F(SettingsWindowTest, ThePageIsBuiltAfreshWhenItsUtilityStartsOrStops) {
    build(true);
    controller->show("brittle", std::nullopt);
    ASSERT_EQ(brittle->pageAppearances, 1);
    ui::ViewDriver driver(*controller->host());
    ASSERT_TRUE(driver.toggle("#pageHeader.switch"));  // stops
    EXPECT_EQ(brittle->pageAppearances, 2);
    ASSERT_TRUE(driver.press("Turn On"));  // starts
    EXPECT_EQ(brittle->pageAppearances, 3);
    // A change that neither starts nor stops it keeps the page as it is.
    controller->show(std::nullopt, "A note.");
    EXPECT_EQ(brittle->pageAppearances, 3);
}

// A utility whose page shows a number it reports changing, as a live page does.
class CountingUtility : public ObservedUtility {
public:
    std::string id() const override { return "counting"; }
    std::string title() const override { return "Counting"; }
    std::string symbol() const override { return "number"; }
    void start() override {}
    void stop() override {}
    bool enabledByDefault() const override { return true; }
    ui::View settingsView() override {
        // The number is put into the text when the page is built, so a bump becomes visible only
        // after a rebuild.
        return ui::Form({ui::Section({ui::Text("Count " + std::to_string(count))})}).onAppear([this] { ++appearances; });
    }
    Subscription observePageChanges(std::function<void()> handler) override {
        // Keeps a single handler: a second observer would take the place of the first. Ending the
        // subscription clears it, so a later bump() counts without calling anyone.
        handler_ = std::move(handler);
        return Subscription([this] { handler_ = nullptr; });
    }
    void bump() {
        // The count goes up before the handler runs, so a page built in answer to the call shows
        // the new number.
        ++count;
        if (handler_) handler_();
    }
    int count = 0;
    int appearances = 0;

private:
    std::function<void()> handler_;
};

// A Settings window over the placeholder utilities and a counting one, whose posted work runs only
// when the test says.
struct SettingsWindowChangeTest : ::testing::Test {
    // The body runs after the members declared below are initialised, so defaults, counting and
    // controller are ready to use here.
    SettingsWindowChangeTest() {
        auto utilities = makePlaceholderUtilities({});
        utilities.push_back(counting);
        registry = std::make_unique<UtilityRegistry>(std::move(utilities), *defaults);
        registry->startEnabled();
        controller.setRegistry(*registry);
    }
    void runPosted() {
        // Empties the list before running the work. What that work posts lands in the fresh list
        // and waits for the next runPosted(), as it would for the next turn of a main queue, and
        // the list being looped over can't change underneath the loop.
        for (auto& work : std::exchange(posted, {})) work();
    }

    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<CountingUtility> counting = std::make_shared<CountingUtility>();
    std::unique_ptr<UtilityRegistry> registry;
    // Filled by the controller's post function, so it is declared before the controller and
    // destroyed after it.
    std::vector<std::function<void()>> posted;
    FakeWindow* window = nullptr;
    SettingsWindowController controller{*defaults,
                                         {.makeWindow =
                                              [this](const SettingsWindowSpec&) {
                                                  auto made = std::make_unique<FakeWindow>();
                                                  window = made.get();
                                                  return made;
                                              },
                                          .activate = [] {},
                                          .post = [this](std::function<void()> work) { posted.push_back(std::move(work)); }}};
};

TEST_F(SettingsWindowChangeTest, AChangeRedrawsTheOpenWindowOnceOnTheNextTurnAndBuildsNothingBeforeTheWindowExists) {

    // Nobody sees the pages yet: a change builds none, so none starts its work.
    controller.model().setSelection("counting");
    counting->bump();
    runPosted();
    EXPECT_EQ(counting->appearances, 0);

    controller.show(std::nullopt, std::nullopt);
    ASSERT_TRUE(window);
    EXPECT_EQ(counting->appearances, 1);
    // Runs whatever show() has posted, so that it can't raise the redraw count after the baseline
    // is taken.
    runPosted();
    const int redraws = window->redraws;
    counting->bump();
    counting->bump();
    EXPECT_EQ(window->redraws, redraws) << "drawn inside the change";
    runPosted();
    EXPECT_EQ(window->redraws, redraws + 1) << "one drawing for the changes of one turn";
    // One bump before the window existed and two after it make 3. The page reads the count when it
    // is built, so the early change isn't lost.
    EXPECT_TRUE(contains(window->content, "Count 3")) << window->content;
    // The redraw must not post another one, or an open window would go on redrawing with nothing
    // changed.
    EXPECT_TRUE(posted.empty());
}

TEST_F(SettingsWindowChangeTest, AChangeOnAPageOutOfSightBuildsAndDrawsNothing) {
    controller.show("general", std::nullopt);
    ASSERT_TRUE(window);
    runPosted();
    const int redraws = window->redraws;
    // The redraw count covers drawing; the generation also has to stay the same, which shows that
    // the tree wasn't rebuilt without being drawn.
    const auto generation = controller.host()->generation();
    counting->bump();
    runPosted();
    EXPECT_EQ(window->redraws, redraws);
    EXPECT_EQ(controller.host()->generation(), generation);
    EXPECT_TRUE(posted.empty());

    // Selected, the page shows what changed meanwhile, and its next change redraws it.
    controller.model().setSelection("counting");
    runPosted();
    EXPECT_TRUE(contains(window->content, "Count 1")) << window->content;
    const int shown = window->redraws;
    counting->bump();
    runPosted();
    EXPECT_EQ(window->redraws, shown + 1);
    EXPECT_TRUE(contains(window->content, "Count 2")) << window->content;
}

// A live page as Keep Awake and Servers have: a scan every 3 s from its appearance to its
// disappearance, and a once-a-second timeline that runs on while each tick's redraw draws it.
class LiveUtility : public ObservedUtility {
public:
    explicit LiveUtility(DispatchQueuePtr main) : main_(std::move(main)) {}
    std::string id() const override { return "live"; }
    std::string title() const override { return "Live"; }
    std::string symbol() const override { return "clock"; }
    void start() override {}
    void stop() override {}
    bool enabledByDefault() const override { return true; }
    ui::View settingsView() override {
        // Building the page keeps the timeline alive, because it sets the mark the next tick looks
        // for. ticking_ stops a rebuild from starting a second chain of timers beside the first.
        drawnSinceTick_ = true;
        if (!ticking_) {
            ticking_ = true;
            scheduleTick();
        }
        return ui::Form({ui::Section({ui::Text("Ticks " + std::to_string(ticks))})})
            .onAppear([this] {
                // The scan is tied to appearing and disappearing, unlike the timeline, which a
                // mere build of the page starts.
                scanning_ = true;
                scheduleScan();
            })
            .onDisappear([this] { scanning_ = false; });
    }
    Subscription observePageChanges(std::function<void()> handler) override {
        handler_ = std::move(handler);
        return Subscription([this] { handler_ = nullptr; });
    }
    int ticks = 0;
    int scans = 0;

private:
    void scheduleTick() {
        main_->asyncAfter(1, [this] {
            // Reads and clears the mark in one step. While the page is shown, a tick calls the
            // handler, the redraw sets the mark and the next tick goes on. Once nothing draws, a
            // tick may still find the mark from the last drawing, but the one a second later finds
            // it clear and ends the chain. A later build can then start a new one.
            if (!std::exchange(drawnSinceTick_, false)) {
                ticking_ = false;
                return;
            }
            ++ticks;
            scheduleTick();
            if (handler_) handler_();
        });
    }
    void scheduleScan() {
        main_->asyncAfter(3, [this] {
            // A scan already scheduled isn't cancelled when the page disappears. It fires, finds
            // scanning_ false, and neither counts nor schedules another.
            if (!scanning_) return;
            ++scans;
            scheduleScan();
        });
    }
    DispatchQueuePtr main_;
    std::function<void()> handler_;
    bool ticking_ = false;
    bool drawnSinceTick_ = false;
    bool scanning_ = false;
};

TEST(SettingsWindowRedrawTest, AClosedOrHiddenWindowDrawsNothingAndClosingEndsItsPagesWork) {
    // Declared first so that the queue outlives the utility and the controller, which both put
    // work on it.
    TestDispatch dispatch;
    auto defaults = UserDefaults::inMemory();
    auto live = std::make_shared<LiveUtility>(dispatch.mainQueue());
    auto utilities = makePlaceholderUtilities({});
    utilities.push_back(live);
    UtilityRegistry registry(std::move(utilities), *defaults);
    registry.startEnabled();
    FakeWindow* window = nullptr;
    SettingsWindowController controller(
        *defaults, {.makeWindow =
                        [&](const SettingsWindowSpec&) {
                            auto made = std::make_unique<FakeWindow>();
                            window = made.get();
                            return made;
                        },
                    .activate = [] {},
                    .post = [&](std::function<void()> work) { dispatch.mainQueue()->async(std::move(work)); }});
    controller.setRegistry(registry);

    controller.show("live", std::nullopt);
    ASSERT_TRUE(window);
    dispatch.fastForwardBy(10);
    // Scans fall at 3, 6 and 9 seconds, which makes 3. Ticks come once a second, and asking for 9
    // leaves room for one at the very edge of the ten seconds.
    EXPECT_GE(live->scans, 3);
    EXPECT_GE(live->ticks, 9) << "the timeline redraws the page every second while it is shown";
    EXPECT_TRUE(window->content.find("Ticks " + std::to_string(live->ticks)) != std::string::npos) << window->content;

    // Miniaturized: nothing draws the page, so its timeline ends after one tick.
    window->present(WindowPresence::hidden);
    int redraws = window->redraws;
    dispatch.fastForwardBy(5);
    EXPECT_EQ(window->redraws, redraws);
    window->present(WindowPresence::onScreen);
    dispatch.runUntilIdle();
    EXPECT_GT(window->redraws, redraws) << "brought back, the window is drawn again";

    // Closed: the page's disappear action stops its scan and no timer is left running.
    window->present(WindowPresence::closed);
    // Read after the closing, so a drawing that the closing itself might cause isn't counted
    // against the quiet time that follows.
    redraws = window->redraws;
    const int scans = live->scans;
    // A chain of timers that renews itself would never go idle, so reaching idle within 60 seconds
    // of virtual time shows that the scan and the timeline have both ended.
    EXPECT_TRUE(dispatch.fastForwardUntilIdle(60)) << dispatch.pendingCount() << " timers still pending";
    EXPECT_EQ(live->scans, scans);
    EXPECT_EQ(window->redraws, redraws);

    // A picture of the closed window builds the page for the picture only.
    ASSERT_TRUE(controller.screenshotPNG(ui::Appearance::light, 1));
    // Building the page for the picture starts the timeline again: the first tick finds the mark,
    // the next one doesn't, and it ends by itself. The scan count stays where it was.
    EXPECT_TRUE(dispatch.fastForwardUntilIdle(60));
    EXPECT_EQ(live->scans, scans);

    // Shown again, it appears again and its work starts again.
    controller.show(std::nullopt, std::nullopt);
    // Four seconds is just past the 3-second wait before the first scan.
    dispatch.fastForwardBy(4);
    EXPECT_GT(live->scans, scans);
}

TEST(SettingsWindowFrameTest, OpensCentredUntilAFrameIsSavedThenWhereItWasLeft) {
    const ui::Rect screen{0, 25, 1512, 957};
    const SettingsWindowSpec spec;
    const ui::Rect centred = SettingsWindowFrame::centred(spec.contentSize, screen);
    // Across, (1512 - 780) / 2 = 366. Upwards, 957 - 560 leaves 397 points; about two thirds of
    // them, 265, go below the window, and 25 + 265 = 290.
    EXPECT_EQ(centred, (ui::Rect{366, 290, 780, 560}));  // more room below than above
    struct Case {
        std::optional<std::string> saved;
        ui::Rect frame;
    };
    // The saved string holds eight numbers: x, y, width and height of the frame, then the same for
    // its screen. A frame of 500 by 300 grows to the minimum of 700 by 448. On the smaller screen
    // x 1400 becomes 1512 - 900 = 612 and y 900 becomes 25 + 957 - 600 = 382. Too few numbers, an
    // extra word, a zero width or nan rejects the string as a whole.
    const Case cases[] = {
        {std::nullopt, centred},
        {"100 80 900 600 0 25 1512 957 ", {100, 80, 900, 600}},
        {"100 80 500 300 0 25 1512 957", {100, 80, 700, 448}},     // never below the minimum
        {"1400 900 900 600 0 0 2560 1440 ", {612, 382, 900, 600}},  // pulled back onto a smaller screen
        {"100 80 900", centred},
        {"100 80 900 600 0 25 1512 957 extra", centred},
        {"100 80 0 600 0 25 1512 957", centred},
        {"100 80 nan 600 0 25 1512 957", centred},
        {"", centred},
    };
    for (const auto& c : cases) {
        auto defaults = UserDefaults::inMemory();
        if (c.saved) defaults->set(UserDefaults::Value(*c.saved), "NSWindow Frame KelvorySettings");
        EXPECT_EQ(SettingsWindowFrame::initial(*defaults, spec, screen), c.frame) << c.saved.value_or("(none)");
    }
    auto defaults = UserDefaults::inMemory();
    defaults->set(UserDefaults::Value(true), "NSWindow Frame KelvorySettings");  // not a string
    EXPECT_EQ(SettingsWindowFrame::initial(*defaults, spec, screen), centred);
    // Saving and reading have to agree on the format. The written string ends with a space, and
    // the cases above show that the reader takes it with or without one.
    SettingsWindowFrame::save(*defaults, spec.frameAutosaveName, {120, 90, 820, 610}, screen);
    EXPECT_EQ(defaults->stringForKey("NSWindow Frame KelvorySettings"), "120 90 820 610 0 25 1512 957 ");
    EXPECT_EQ(SettingsWindowFrame::initial(*defaults, spec, screen), (ui::Rect{120, 90, 820, 610}));
}

TEST_F(SettingsWindowTest, WindowPNGHasTheTitleBarAndBackingScale) {
    build();
    controller->show("fans", std::nullopt);
    auto png = controller->screenshotPNG(ui::Appearance::light);
    ASSERT_TRUE(png.has_value()) << png.error();
    auto bitmap = ui::decodePNG(*png);
    ASSERT_TRUE(bitmap.has_value());
    // No scale is passed, so the picture has 2 pixels per point: 780 * 2 = 1560 across. The title
    // bar isn't part of the 560 points of content, so its height is added before doubling.
    EXPECT_EQ(bitmap->width, 780 * 2);
    EXPECT_EQ(bitmap->height, static_cast<int>((560 + ui::titleBarHeight) * 2));
    auto dir = std::filesystem::path(KELVORY_BUILD_DIR) / "screenshots";
    std::filesystem::create_directories(dir);
    // Writes the page in both appearances for someone to look at; the test itself checks only that
    // the writing succeeds.
    EXPECT_TRUE(controller->writeScreenshot((dir / "settings-fans.png").string(), ui::Appearance::light));
    EXPECT_TRUE(controller->writeScreenshot((dir / "settings-fans-dark.png").string(), ui::Appearance::dark));
}

}  // namespace
}  // namespace kelvory
