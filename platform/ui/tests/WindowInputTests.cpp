/*
 * Sends mouse, key and scroll events into a ViewHost at positions in a window and checks the
 * page's model and the accessibility elements afterwards. The Window helper asks the host for its
 * elements at one size, picks one by role and title, and sends events back with that same size, so
 * the frames it aims at match the layout that is hit. A watched Observable makes the tree stale by
 * itself, while a page with plain fields needs host.invalidate() after a change. Elements are
 * copies of one moment, so they are looked up again once the page may have moved.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/ui/Renderer.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewHost.hpp"
#include "platform/ui/tests/SampleForm.hpp"

namespace kelvory::ui {
namespace {

// Works a host as the window server does: finds a control through Accessibility, then sends
// the pointer and the keys to where it is.
class Window {
public:
    // Only a reference to the host is kept, so the host has to outlive the Window; the fixtures
    // declare it first for that reason.
    Window(ViewHost& host, Size size) : host_(host), size_(size) {}

    std::vector<AccessibilityElement> elements() { return host_.accessibilityElements(size_); }

    std::optional<AccessibilityElement> element(std::string_view role, std::string_view title) {
        // The first match in the host's order wins, so a title used twice under one role reaches
        // only the earlier element. The result is a copy, as the list is gone once the loop ends.
        for (auto& e : elements())
            if (e.role == role && e.title == title) return e;
        return std::nullopt;
    }

    static Point centre(const AccessibilityElement& e) { return {e.frame.midX(), e.frame.midY()}; }

    bool mouse(MouseEvent::Type type, Point at, int button = 0, unsigned modifiers = 0, int clicks = 1) {
        // The event takes its fields in another order than this method's parameters: clicks, then
        // modifiers, then button.
        return host_.handleMouse({type, at, clicks, modifiers, button}, size_);
    }
    bool click(Point at, int button = 0, unsigned modifiers = 0, int clicks = 1) {
        // The result is that of the mouse down. The up follows whatever the down returned, so no
        // press is left hanging for the next event.
        bool down = mouse(MouseEvent::Type::down, at, button, modifiers, clicks);
        mouse(MouseEvent::Type::up, at, button, modifiers, clicks);
        return down;
    }
    // Clicks the middle of the element; false (and a test failure) when there is none.
    bool click(std::string_view role, std::string_view title) {
        auto e = element(role, title);
        // A missing element is recorded as a failure without leaving the method, which still has
        // to return a bool; the check on e below then keeps it from being dereferenced.
        EXPECT_TRUE(e) << role << " " << title;
        return e && click(centre(*e));
    }
    // A key has a name and, apart from it, the characters it types. Keys such as "tab" or "delete"
    // can be sent with no characters at all.
    bool key(std::string name, std::string characters = {}, unsigned modifiers = 0) {
        return host_.handleKey({std::move(name), std::move(characters), modifiers}, size_);
    }
    void type(std::string_view text) {
        // Each char becomes one key press, so this suits ASCII text only: a letter of several
        // UTF-8 bytes would arrive in pieces.
        for (char c : text) key(std::string(1, c), std::string(1, c));
    }
    // The vertical distance comes first here, though the event wants dx before dy. Negative dy
    // moves down the content, counted in lines, or in points when continuous is true.
    bool scroll(Point at, double dy, double dx = 0, bool continuous = false) {
        return host_.handleScroll({at, dx, dy, continuous}, size_);
    }

private:
    ViewHost& host_;
    Size size_;
};

class SampleWindowTest : public ::testing::Test {
protected:
    sample::Model model;
    ViewHost host{[this] { return sample::window(model); }};
    // Tests that pass a size to the host directly, as for tool tips, have to repeat this one, or
    // the layout would differ from the frames they aim at.
    Window window{host, {780, 560}};

    void SetUp() override {
        // Only these two are watched. A test that changes another part of the model after a build,
        // such as eligible, has to invalidate the host itself.
        host.watch(model.settings);
        host.watch(model.confirmingReset);
    }
    const sample::Settings& settings() { return model.settings.value(); }
};

TEST_F(SampleWindowTest, ClickingEachKindOfControlRunsThePagesOwnAction) {
    struct Case {
        const char* what;
        std::string role;
        std::string title;
        std::function<void(Window&)> before;
        std::function<bool(const sample::Model&)> effect;
    };
    const std::vector<Case> cases = {
        {"a switch toggles", "AXCheckBox", "Launch at login", {}, [](auto& m) { return m.settings.value().launchAtLogin; }},
        {"a segment selects", "AXRadioButton", "Constant", {}, [](auto& m) { return m.settings.value().mode == "constant"; }},
        {"a sidebar row selects its page", "AXRow", "Fans", {}, [](auto& m) { return m.settings.value().page == "fans"; }},
        {"a button runs its action", "AXButton", "Reset…", {}, [](auto& m) { return m.confirmingReset.value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from default settings and no open alert, so the effect can come only
        // from its own click.
        model.settings.set({});
        model.confirmingReset.set(false);
        if (c.before) c.before(window);
        ASSERT_TRUE(window.click(c.role, c.title));
        EXPECT_TRUE(c.effect(model));
    }
}

TEST_F(SampleWindowTest, AStepperStepsUpInItsUpperHalfAndDownInItsLowerHalf) {
    auto stepper = window.element("AXIncrementor", "Battery level");
    ASSERT_TRUE(stepper);
    EXPECT_EQ(stepper->value, "20");
    const Rect f = stepper->frame;
    // Seven points in from the right edge lies on the arrows, and five points above or below the
    // middle picks the half.
    window.click({f.maxX() - 7, f.midY() - 5});
    EXPECT_EQ(settings().batteryFloor, 25);
    window.click({f.maxX() - 7, f.midY() + 5});
    window.click({f.maxX() - 7, f.midY() + 5});
    // One click up and two down in steps of 5: 20, 25, 20, 15.
    EXPECT_EQ(settings().batteryFloor, 15);
}

TEST_F(SampleWindowTest, AButtonActsOnlyWhenTheMouseGoesUpInsideItAndLooksPressedMeanwhile) {
    auto reset = window.element("AXButton", "Reset…");
    ASSERT_TRUE(reset);
    // The pressed look is read from the view tree through a driver on the same host, while the
    // Window sends the mouse events.
    ViewDriver driver(host);
    auto pressed = [&] {
        auto found = driver.find("Reset…");
        return found && (*found)->isPressed;
    };
    window.mouse(MouseEvent::Type::down, Window::centre(*reset));
    EXPECT_TRUE(pressed());
    EXPECT_FALSE(model.confirmingReset.value()) << "a button acts on mouse up";
    window.mouse(MouseEvent::Type::dragged, {reset->frame.maxX() + 40, reset->frame.midY()});
    EXPECT_FALSE(pressed()) << "dragged out, it lets go";
    window.mouse(MouseEvent::Type::dragged, Window::centre(*reset));
    EXPECT_TRUE(pressed());
    // The pointer leaves once more so that the mouse goes up outside the button, with the press
    // begun inside it.
    window.mouse(MouseEvent::Type::dragged, {reset->frame.maxX() + 40, reset->frame.midY()});
    window.mouse(MouseEvent::Type::up, {reset->frame.maxX() + 40, reset->frame.midY()});
    EXPECT_FALSE(pressed());
    EXPECT_FALSE(model.confirmingReset.value()) << "let go outside: nothing";
    // A whole click still works, so the abandoned press left no state behind that blocks the next
    // one.
    window.click(Window::centre(*reset));
    EXPECT_TRUE(model.confirmingReset.value());
}

TEST_F(SampleWindowTest, AnAlertTakesTheClicksAndReturnAndEscape) {
    struct Case {
        const char* what;
        std::function<void(Window&)> act;
        int resets;
    };
    const std::vector<Case> cases = {
        {"Return presses the default button", [](Window& w) { w.key("return"); }, 1},
        {"Escape presses Cancel", [](Window& w) { w.key("escape"); }, 0},
        {"a click on its button", [](Window& w) { w.click("AXButton", "Reset and Restart"); }, 1},
        {"a click outside it does nothing", [](Window& w) { w.click({5, 5}); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        model.resets = 0;
        // Raised anew for each case, because Return, Escape and the alert's own button all close
        // it.
        model.confirmingReset.set(true);
        ASSERT_TRUE(window.element("AXSheet", "Reset Kelvory?"));
        auto behind = window.element("AXCheckBox", "Launch at login");
        // The page behind stays in the element list while the alert is up, so its frame can still
        // be aimed at.
        ASSERT_TRUE(behind);
        // This click must neither reach the switch nor close the alert, since the case's own
        // action needs the alert still open.
        window.click(Window::centre(*behind));
        EXPECT_FALSE(model.settings.value().launchAtLogin) << "the page is behind the alert";
        c.act(window);
        EXPECT_EQ(model.resets, c.resets);
        // The alert stays up only after the click outside. Escape also leaves resets at 0 but
        // closes it, so the word "outside" in the case's text tells the two apart and has to stay
        // there.
        EXPECT_EQ(model.confirmingReset.value(), c.resets == 0 && std::string(c.what).find("outside") != std::string::npos);
    }
}

TEST_F(SampleWindowTest, ASliderFollowsTheMouseAndCommitsWhereItIsLetGo) {
    // The Speed slider is looked up in constant mode, so the mode is set before the window is
    // searched.
    model.update([](sample::Settings& s) { s.mode = "constant"; });
    auto slider = window.element("AXSlider", "Speed");
    ASSERT_TRUE(slider);
    const Rect f = slider->frame;
    // Forty points in from the left end is a place strictly between the two limits, so the draft
    // must be above 1200 and below 5000.
    window.mouse(MouseEvent::Type::down, {f.x + 40, f.midY()});
    const double first = model.speedDraft;
    EXPECT_GT(first, 1200);
    EXPECT_LT(first, 5000);
    window.mouse(MouseEvent::Type::dragged, {f.maxX() + 100, f.midY()});
    EXPECT_EQ(model.speedDraft, 5000) << "past the end is the end";
    window.mouse(MouseEvent::Type::dragged, {f.x - 100, f.midY()});
    window.mouse(MouseEvent::Type::up, {f.x - 100, f.midY()});
    // The list holds one entry although the value moved three times: the mouse down and the drags
    // touch only the draft, and the mouse up commits the last value, held at the lower end.
    EXPECT_EQ(model.speedCommits, std::vector<double>{1200});
    EXPECT_EQ(settings().speed, 1200);
}

TEST_F(SampleWindowTest, TextFieldsTakeFocusByClickAndEditByKeys) {
    ASSERT_TRUE(window.click("AXTextField", "House name"));
    EXPECT_TRUE(host.focusedField());
    window.type("!");
    EXPECT_EQ(settings().houseName, "House 1!") << "the insertion point starts at the end";
    // Two Shift-Lefts from the end of "House 1!" select "1!", which one Delete then removes
    // together.
    window.key("left", "", modifier::shift);
    window.key("left", "", modifier::shift);
    window.key("delete");
    EXPECT_EQ(settings().houseName, "House ");
    window.type("2");
    EXPECT_EQ(settings().houseName, "House 2");
    // The insertion point moves in front of the "2", so "#" goes between the space and the digit.
    window.key("left");
    window.type("#");
    EXPECT_EQ(settings().houseName, "House #2");
    // With Command held, the "z" is an undo and isn't typed. It takes back only the "#", as moving
    // the insertion point separated it from the "2" typed before.
    window.key("z", "z", modifier::command);
    EXPECT_EQ(settings().houseName, "House 2");
    window.key("z", "z", modifier::command | modifier::shift);
    EXPECT_EQ(settings().houseName, "House #2");
    window.key("return");
    EXPECT_EQ(model.submitted, 1) << "Return submits the field";
}

TEST_F(SampleWindowTest, CommandKeysCutCopyAndPasteThroughThePasteboard) {
    auto pasteboard = std::make_shared<MemoryPasteboard>();
    host.setPasteboard(pasteboard);
    ASSERT_TRUE(window.click("AXTextField", "House name"));
    // A click leaves just an insertion point, so everything is selected first to give copy and cut
    // something to take.
    EXPECT_TRUE(window.key("a", "a", modifier::command));
    EXPECT_TRUE(window.key("c", "c", modifier::command));
    EXPECT_EQ(pasteboard->contents, "House 1");
    EXPECT_TRUE(window.key("x", "x", modifier::command));
    EXPECT_EQ(settings().houseName, "");
    EXPECT_TRUE(window.key("v", "v", modifier::command));
    // The first paste leaves the insertion point behind the pasted text, so the second adds to it
    // instead of replacing it.
    EXPECT_TRUE(window.key("v", "v", modifier::command));
    EXPECT_EQ(settings().houseName, "House 1House 1");
}

TEST_F(SampleWindowTest, TabAndShiftTabMoveFocusThroughTheControlsInReadingOrder) {
    std::vector<std::string> order;
    // Names the focused element by role and title. The sidebar has no title, which is why its
    // entry ends in a space.
    auto focused = [&] {
        for (auto& e : window.elements())
            if (e.focused) return e.role + " " + e.title;
        return std::string("nothing");
    };
    // The first four stops are recorded here and compared further down. With the seven in rest
    // they cover ten controls and the return to the sidebar.
    for (int i = 0; i < 4; ++i) {
        window.key("tab");
        order.push_back(focused());
    }
    const std::vector<std::string> rest = {"AXRadioGroup Control", "AXIncrementor Battery level", "AXTextField House name",
                                           "AXDateTimeArea Until", "AXButton Reset…", "AXButton Quit", "AXOutline "};
    for (const auto& next : rest) {
        window.key("tab");
        EXPECT_EQ(focused(), next) << "after the last control focus comes round to the first";
    }
    // Seven steps back from the sidebar pass Quit first and end on "Open Login Items Settings…",
    // so the next Shift-Tab lands on the switch.
    for (std::size_t i = 0; i < rest.size(); ++i) window.key("tab", "", modifier::shift);
    EXPECT_EQ(order, (std::vector<std::string>{"AXOutline ", "AXButton Dismiss", "AXCheckBox Launch at login",
                                               "AXButton Open Login Items Settings…"}));
    window.key("tab", "", modifier::shift);
    EXPECT_EQ(focused(), "AXCheckBox Launch at login");
    window.key("space", " ");
    EXPECT_TRUE(settings().launchAtLogin) << "Space works the focused switch";
    // A field tabbed into has its text selected: typing replaces it.
    for (int i = 0; i < 8 && focused().rfind("AXTextField", 0) != 0; ++i) window.key("tab");
    // The field is four Tabs on from the switch. The limit of eight keeps a broken focus order
    // from looping for ever, and this check then reports it.
    ASSERT_EQ(focused(), "AXTextField House name");
    window.type("Den");
    EXPECT_EQ(settings().houseName, "Den");
}

TEST_F(SampleWindowTest, ArrowKeysWorkTheFocusedSidebarAndSegmentedControl) {
    window.key("tab");  // the sidebar
    window.key("down");
    EXPECT_EQ(settings().page, "fans");
    window.key("down");
    // Down leaves the Fans page and Up returns to it, so the arrows move one row at a time both
    // ways.
    window.key("up");
    EXPECT_EQ(settings().page, "fans");
    ASSERT_TRUE(window.click("AXRadioButton", "Auto"));
    // Twelve tries are enough to go once round the ten focus stops. The element is dereferenced
    // unchecked, so the group has to be on the page.
    for (int i = 0; i < 12 && !window.element("AXRadioGroup", "Control")->focused; ++i) window.key("tab");
    ASSERT_TRUE(window.element("AXRadioGroup", "Control")->focused);
    // Auto is the selected segment, and Right selects the one after it, Constant, without a
    // separate key to confirm.
    window.key("right");
    EXPECT_EQ(settings().mode, "constant");
}

TEST_F(SampleWindowTest, ToolTipsComeFromTheHelpOfWhatIsUnderThePointer) {
    auto quit = window.element("AXButton", "Quit");
    ASSERT_TRUE(quit);
    EXPECT_EQ(host.toolTipAt(Window::centre(*quit), {780, 560}), "Quits Kelvory");
    EXPECT_EQ(quit->help, "Quits Kelvory");
    auto dismiss = window.element("AXButton", "Dismiss");
    ASSERT_TRUE(dismiss);
    EXPECT_EQ(host.toolTipAt(Window::centre(*dismiss), {780, 560}), "Dismiss");
    EXPECT_FALSE(host.toolTipAt({5, 300}, {780, 560})) << "the sidebar has no help";
}

TEST_F(SampleWindowTest, AccessibilityListsTheControlsWithRolesValuesAndStableIdentities) {
    struct Case {
        std::string role;
        std::string title;
        std::string value;
        bool enabled;
    };
    // Values are text: "0" or "1" for a switch or a segment, the selected segment's title for the
    // group, the offset for the scroll area. A static text has its own text as its value.
    const Case cases[] = {
        {"AXCheckBox", "Launch at login", "0", true},
        {"AXRadioGroup", "Control", "Auto", true},
        {"AXRadioButton", "Auto", "1", true},
        {"AXIncrementor", "Battery level", "20", true},
        {"AXTextField", "House name", "House 1", true},
        {"AXDateTimeArea", "Until", "11:00", true},
        {"AXRow", "Keep Awake, Off", "Off", true},
        {"AXStaticText", "Reset Kelvory", "Reset Kelvory", true},
        {"AXScrollArea", "", "0", true},
    };
    const auto before = window.elements();
    for (const auto& c : cases) {
        auto e = window.element(c.role, c.title);
        ASSERT_TRUE(e) << c.role << " " << c.title;
        EXPECT_EQ(e->value, c.value) << c.title;
        EXPECT_EQ(e->enabled, c.enabled) << c.title;
        EXPECT_GT(e->frame.width, 0) << c.title;
    }
    auto toggle = window.element("AXCheckBox", "Launch at login");
    EXPECT_EQ(toggle->subrole, "AXSwitch");
    // Forces a rebuild with no change in the model, so an id that depended on one particular build
    // would differ afterwards.
    host.invalidate();
    host.update();
    EXPECT_EQ(window.element("AXCheckBox", "Launch at login")->id, toggle->id) << "ids outlive rebuilds";
    EXPECT_TRUE(host.accessibilityPress(toggle->id));
    EXPECT_TRUE(settings().launchAtLogin);
    EXPECT_TRUE(host.accessibilityPress(window.element("AXRadioButton", "Sensor-based")->id));
    EXPECT_EQ(settings().mode, "sensor");
    EXPECT_TRUE(host.accessibilityPress(window.element("AXRow", "Fans")->id));
    EXPECT_EQ(settings().page, "fans");
    EXPECT_FALSE(host.accessibilityPress("/no/such/view"));
    model.eligible = false;
    host.invalidate();
    // Looked up again because the earlier copy still says enabled.
    auto disabled = window.element("AXCheckBox", "Launch at login");
    ASSERT_TRUE(disabled);
    EXPECT_FALSE(disabled->enabled);
    // The id still names the switch, yet a press on it is refused, just as one on an unknown id
    // is.
    EXPECT_FALSE(host.accessibilityPress(disabled->id));
    EXPECT_TRUE(settings().launchAtLogin) << "a disabled switch stays as it is";
}

TEST_F(SampleWindowTest, ADisabledControlIgnoresTheMouse) {
    model.eligible = false;
    model.update([](sample::Settings&) {});
    // The mouse down counts as taken although the switch is disabled, so true here doesn't mean
    // that an action ran.
    ASSERT_TRUE(window.click("AXCheckBox", "Launch at login"));
    EXPECT_FALSE(settings().launchAtLogin);
}

// A pop-up button, a pull-down menu and a view with a context menu.
struct MenuPage {
    Observable<std::string> unit{std::string("c")};
    // Logs the titles of menu items whose action ran, in order, which shows both a wrong choice
    // and one made twice.
    std::vector<std::string> chosen;
    View body() {
        return Form({Section({
            Picker("Unit", unit.value(), {{"c", "Celsius"}, {"f", "Fahrenheit"}, {"k", "Kelvin"}},
                   [this](const std::string& tag) { unit.set(tag); }),
            HStack({Text("Apps"), Spacer(),
                    Menu("Add App", {Button("Xcode", [this] { chosen.push_back("Xcode"); }), Divider(),
                                     Button("Safari", [this] { chosen.push_back("Safari"); }).disabled()})}),
            Text("Row").id("row").contextMenu({Button("Remove", [this] { chosen.push_back("Remove"); })}),
        })});
    }
};

class MenuTest : public ::testing::Test {
protected:
    MenuPage page;
    ViewHost host{[this] { return page.body(); }};
    Window window{host, {500, 400}};
    void SetUp() override { host.watch(page.unit); }
    // An open menu is an element of its own with an empty title, separate from the button that
    // opened it.
    bool menuOpen() { return window.element("AXMenu", "").has_value(); }
};

TEST_F(MenuTest, APopUpButtonOpensItsMenuAtTheControlAndChoosesByClickOrKeys) {
    struct Case {
        const char* what;
        std::function<void(Window&)> act;
        std::string unit;
        bool stillOpen;
    };
    // Moving starts at the checked item: from Celsius, the first Down goes to Fahrenheit and the
    // second to Kelvin, which Return then chooses.
    const std::vector<Case> cases = {
        {"a click on an item", [](Window& w) { w.click("AXMenuItem", "Kelvin"); }, "k", false},
        {"arrows and Return", [](Window& w) { w.key("down"); w.key("down"); w.key("return"); }, "k", false},
        {"Escape closes it", [](Window& w) { w.key("escape"); }, "c", false},
        {"a click outside closes it", [](Window& w) { w.click({490, 390}); }, "c", false},
        {"other keys leave it open", [](Window& w) { w.key("x", "x"); }, "c", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        page.unit.set("c");
        // A menu left open would take the next click as one outside it and close, so it is shut
        // before the button is clicked.
        if (menuOpen()) window.key("escape");
        auto popup = window.element("AXPopUpButton", "Unit");
        ASSERT_TRUE(popup);
        EXPECT_EQ(popup->value, "Celsius");
        window.mouse(MouseEvent::Type::down, Window::centre(*popup));
        // The up arrives where the down opened the menu. It must neither choose an item nor close
        // the menu again.
        window.mouse(MouseEvent::Type::up, Window::centre(*popup));
        ASSERT_TRUE(menuOpen());
        auto checked = window.element("AXMenuItem", "Celsius");
        ASSERT_TRUE(checked);
        EXPECT_GE(checked->frame.y, popup->frame.maxY()) << "the menu opens at the control";
        c.act(window);
        EXPECT_EQ(page.unit.value(), c.unit);
        EXPECT_EQ(menuOpen(), c.stillOpen);
    }
}

TEST_F(MenuTest, APullDownAndAContextMenuRunTheirItemsButNotDisabledOnes) {
    ASSERT_TRUE(window.click("AXMenuButton", "Add App"));
    ASSERT_TRUE(menuOpen());
    auto safari = window.element("AXMenuItem", "Safari");
    ASSERT_TRUE(safari);
    EXPECT_FALSE(safari->enabled);
    // The disabled item runs nothing and keeps the menu open, which is why Xcode can be clicked
    // next without opening it again.
    window.click(Window::centre(*safari));
    EXPECT_TRUE(page.chosen.empty());
    window.click("AXMenuItem", "Xcode");
    EXPECT_EQ(page.chosen, std::vector<std::string>{"Xcode"});
    EXPECT_FALSE(menuOpen());

    auto row = window.element("AXStaticText", "Row");
    ASSERT_TRUE(row);
    // The same left button as a plain click, with Control held; the later click uses button 1 and
    // no modifier.
    window.click(Window::centre(*row), 0, modifier::control);
    ASSERT_TRUE(menuOpen()) << "Control-click opens the context menu";
    // Closed in between so that the second check can be met only by the right click.
    window.key("escape");
    window.click(Window::centre(*row), 1);
    ASSERT_TRUE(menuOpen()) << "so does a right click";
    window.click("AXMenuItem", "Remove");
    EXPECT_EQ(page.chosen, (std::vector<std::string>{"Xcode", "Remove"}));
}

// What a person sees of the input: an open pop-up menu, a focused field's selection, a focused
// switch's ring and a pressed button.
TEST_F(MenuTest, WritesSampleInputPNGsWhenAsked) {
    const char* folder = std::getenv("KELVORY_UI_SAMPLES");
    // Ordinary runs skip here, so image files are written only when a folder is named.
    if (!folder) GTEST_SKIP() << "set KELVORY_UI_SAMPLES to a folder to write sample images";
    RenderOptions options;
    options.size = {500, 400};
    ASSERT_TRUE(window.click("AXPopUpButton", "Unit"));
    window.key("down");
    ASSERT_TRUE(writePNG(host.root(), options, std::string(folder) + "/input-menu.png"));
    window.key("escape");

    sample::Model model;
    ViewHost sampleHost{[&] { return sample::window(model); }};
    // This page has its own host, model and window, because the fixture's page has no text field
    // or push button to picture.
    sampleHost.watch(model.settings);
    Window sampleWindow{sampleHost, {780, 560}};
    ASSERT_TRUE(sampleWindow.click("AXTextField", "House name"));
    // Selects the last two characters, so the picture shows a selection and not just an insertion
    // point.
    sampleWindow.key("left", "", modifier::shift);
    sampleWindow.key("left", "", modifier::shift);
    // The image size has to follow the window's, or the picture would be laid out differently from
    // what the events were aimed at.
    options.size = {780, 560};
    ASSERT_TRUE(writePNG(sampleHost.root(), options, std::string(folder) + "/input-field.png"));
    sampleWindow.key("tab", "", modifier::shift);
    sampleWindow.key("tab", "", modifier::shift);
    auto reset = sampleWindow.element("AXButton", "Reset…");
    ASSERT_TRUE(reset);
    // No mouse up follows, so the button is still held down when the image is written.
    sampleWindow.mouse(MouseEvent::Type::down, Window::centre(*reset));
    ASSERT_TRUE(writePNG(sampleHost.root(), options, std::string(folder) + "/input-focus-pressed.png"));
}

// A custom control that takes focus and taps, and a time picker.
struct FocusPage {
    bool focused = false;
    int taps = 0;
    std::vector<std::string> keys;
    std::string until = "09:30";
    View body() {
        View dot = Text("Dot").frame(40, 20).id("dot");
        // Focus is a plain field here: the host reports a change through the callback, and the
        // next build reads it back.
        dot.focused(focused, [this](bool now) { focused = now; });
        dot.onTap([this] { ++taps; });
        dot.onKey([this](const std::string& key) {
            // The key is logged before it is decided, so refused keys appear in the list too; only
            // leftArrow is taken.
            keys.push_back(key);
            return key == "leftArrow";
        });
        // The time is cut at fixed places: "09:30" gives "09", read as 9, and "30". The two-digit
        // format in the callback keeps those places right, since "9:30" would be cut wrongly.
        return Form({Section({dot, TimePicker("Until", std::stoi(until.substr(0, 2)), std::stoi(until.substr(3)),
                                               [this](int h, int m) { until = fmt::format("{:02}:{:02}", h, m); })})});
    }
};

TEST(WindowFooters, ASectionsFooterViewsAreNamedAndDrivenLikeItsRows) {
    // Notes and a link below a card, as a page puts them under a section.
    int pressed = 0;
    bool on = false;
    ViewHost host{[&] {
        return Form({Section("Pointer", {Toggle("Raise on hover", on, [&](bool now) { on = now; })})
                         .footerView(VStack(HAlignment::leading, 4, {Text("Waiting for the pointer to rest."),
                                                                     Button("Open Accessibility Settings…", [&] { ++pressed; })
                                                                         .buttonStyleOf(ButtonStyle::link)})),
                     Section("Keyboard", {Toggle("Raise with a key", false, [](bool) {})})
                         .footerView(Text("Hold the key while pointing."))});
    }};
    Window window{host, {500, 400}};
    const auto elements = window.elements();
    std::set<std::string> ids;
    for (const auto& e : elements) {
        EXPECT_FALSE(e.id.empty()) << e.role << " " << e.title << ": the window server takes no control without a name";
        // Inserting an id that is already in the set reports false, so the second of two elements
        // with one name fails with that name in the message.
        EXPECT_TRUE(ids.insert(e.id).second) << e.role << " " << e.title << " shares its name " << e.id;
    }
    // The link style changes the role: this Button is found as AXLink and not as AXButton.
    const auto link = window.element("AXLink", "Open Accessibility Settings…");
    const auto note = window.element("AXStaticText", "Waiting for the pointer to rest.");
    const auto card = window.element("AXCheckBox", "Raise on hover");
    ASSERT_TRUE(link && note && card);
    EXPECT_GT(note->frame.y, card->frame.maxY()) << "below the card";
    ASSERT_TRUE(window.click(Window::centre(*link)));
    EXPECT_EQ(pressed, 1);
    // A press by id runs the same action as the click, which brings the count from 1 to 2.
    EXPECT_TRUE(host.accessibilityPress(link->id));
    EXPECT_EQ(pressed, 2);
}

// A disclosure group and a search field, as a page holds them.
struct DisclosurePage {
    bool expanded = false;
    std::string query;
    View body() {
        // The callbacks only write the page's fields, so what the window shows changes after the
        // host has been invalidated.
        return Form({Section({DisclosureGroup("Command line", expanded, [this](bool on) { expanded = on; },
                                              {Text("python3 -m http.server 8765")}),
                              SearchField("Search symbols", query, [this](const std::string& text) { query = text; })})});
    }
};

TEST(WindowDisclosure, TheTriangleOrItsLabelExpandsAndCollapsesByClickAndSpace) {
    DisclosurePage page;
    ViewHost host{[&] { return page.body(); }};
    Window window{host, {500, 300}};
    auto triangle = window.element("AXDisclosureTriangle", "Command line");
    ASSERT_TRUE(triangle);
    EXPECT_EQ(triangle->value, "0");
    EXPECT_FALSE(window.element("AXStaticText", "python3 -m http.server 8765")) << "collapsed, the content isn't there";
    // The triangle itself, then the label beside it.
    ASSERT_TRUE(window.click({triangle->frame.x + 6, triangle->frame.midY()}));
    EXPECT_TRUE(page.expanded);
    // The page's expanded flag isn't watched, so without this the host could go on showing the
    // collapsed tree.
    host.invalidate();
    EXPECT_EQ(window.element("AXDisclosureTriangle", "Command line")->value, "1");
    const auto content = window.element("AXStaticText", "python3 -m http.server 8765");
    ASSERT_TRUE(content);
    EXPECT_GT(content->frame.y, triangle->frame.maxY() - 1) << "below its label";
    EXPECT_GT(content->frame.x, triangle->frame.x + 10) << "indented past the triangle";
    // Forty points in lies past the triangle, on its label, which has to toggle the group just as
    // the triangle does.
    ASSERT_TRUE(window.click({triangle->frame.x + 40, triangle->frame.midY()}));
    EXPECT_FALSE(page.expanded);
    host.invalidate();
    // From the keyboard: Tab to it, Space.
    for (int tabs = 0; tabs < 5 && !window.element("AXDisclosureTriangle", "Command line")->focused; ++tabs) window.key("tab", "\t");
    // The loop before this gives up after five Tabs, so a group that never gets focus fails here.
    ASSERT_TRUE(window.element("AXDisclosureTriangle", "Command line")->focused);
    ASSERT_TRUE(window.key("space", " "));
    EXPECT_TRUE(page.expanded);
    host.invalidate();
    // Accessibility toggles as well: Space had expanded the group, so this press collapses it.
    EXPECT_TRUE(host.accessibilityPress(window.element("AXDisclosureTriangle", "Command line")->id));
    EXPECT_FALSE(page.expanded);
}

TEST(WindowDisclosure, ASearchFieldClearsByItsButtonAndByEscape) {
    DisclosurePage page;
    ViewHost host{[&] { return page.body(); }};
    Window window{host, {500, 300}};
    auto field = window.element("AXTextField", "Search symbols");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->subrole, "AXSearchField");
    ASSERT_TRUE(window.click(Window::centre(*field)));
    window.type("bolt");
    EXPECT_EQ(page.query, "bolt");
    // Opening the group puts both controls in the optional picture. It also moves the search field
    // down, so its frame is looked up again before the next click.
    page.expanded = true;
    host.invalidate();
    if (const char* folder = std::getenv("KELVORY_UI_SAMPLES")) {
        RenderOptions options;
        options.size = {500, 300};
        ASSERT_TRUE(writePNG(host.root(), options, std::string(folder) + "/input-disclosure-search.png"));
    }
    // The clear button sits at the field's trailing end once there is text.
    field = window.element("AXTextField", "Search symbols");
    ASSERT_TRUE(window.click({field->frame.maxX() - 12, field->frame.midY()}));
    EXPECT_EQ(page.query, "");
    host.invalidate();
    // Typed without another click, so the text can arrive only if clearing left the focus where it
    // was.
    window.type("sun");
    EXPECT_EQ(page.query, "sun") << "the focus stayed in the field";
    host.invalidate();
    // With text in the field Escape is taken and clears it. Once the field is empty the same key
    // is reported as not taken.
    ASSERT_TRUE(window.key("escape"));
    EXPECT_EQ(page.query, "");
    host.invalidate();
    EXPECT_FALSE(window.key("escape")) << "an empty field leaves Escape to the window";
}

TEST(WindowFocus, ACustomControlTakesFocusAndTapsByClickAndGetsKeysFirst) {
    FocusPage page;
    ViewHost host{[&] { return page.body(); }};
    Window window{host, {400, 300}};
    auto dot = window.element("AXStaticText", "Dot");
    ASSERT_TRUE(dot);
    // One click does two things to this view: it gives it focus and counts as a tap.
    window.click(Window::centre(*dot));
    host.invalidate();
    EXPECT_TRUE(page.focused);
    EXPECT_EQ(page.taps, 1);
    // The window's key "left" reaches the view's handler under the name "leftArrow".
    EXPECT_TRUE(window.key("left"));
    EXPECT_FALSE(window.key("right")) << "not taken by the view nor by anything around it";
    EXPECT_EQ(page.keys, (std::vector<std::string>{"leftArrow", "rightArrow"}));
}

TEST(WindowFocus, ATimePickersHoursOrMinutesStepWithTheArrowsAfterAClick) {
    FocusPage page;
    ViewHost host{[&] { return page.body(); }};
    Window window{host, {400, 300}};
    auto picker = window.element("AXDateTimeArea", "Until");
    ASSERT_TRUE(picker);
    // Eight points in from the left edge falls on the hours, so the arrows change those first.
    window.click({picker->frame.x + 8, picker->frame.midY()});
    window.key("up");
    host.invalidate();
    EXPECT_EQ(page.until, "10:30");
    window.key("right");
    window.key("down");
    host.invalidate();
    // Up took the hours from 09 to 10, Right moved on to the minutes, and Down took 30 to 29.
    EXPECT_EQ(page.until, "10:29");
}

// Forty rows in a window 300 pt tall, with a button at the bottom.
struct LongPage {
    int pressed = 0;
    View body() {
        std::vector<View> rows;
        for (int i = 0; i < 40; ++i) rows.push_back(Text("Row " + std::to_string(i)));
        rows.push_back(Button("Install Helper…", [this] { ++pressed; }));
        return Form({Section(std::move(rows))});
    }
};

TEST(WindowScrolling, TheWheelAndTheScrollerReachWhatIsBelowTheWindow) {
    LongPage page;
    ViewHost host{[&] { return page.body(); }};
    Window window{host, {400, 300}};
    auto button = window.element("AXButton", "Install Helper…");
    ASSERT_TRUE(button);
    // Elements scrolled out of sight are still listed, with frames that reach beyond the window's
    // edge.
    EXPECT_GT(button->frame.y, 300) << "below the window";
    // The click may be taken by something else at that point; the check fails only if it also
    // pressed the button.
    EXPECT_FALSE(window.click(Window::centre(*button)) && page.pressed) << "a click can't reach it";
    EXPECT_FALSE(window.scroll({200, 150}, +3)) << "already at the top";
    EXPECT_TRUE(window.scroll({200, 150}, -3));
    // A wheel line is 10 points, so three lines down give an offset of 30. A continuous scroll of
    // 12.5 is added as it is and makes 42.5.
    EXPECT_EQ(window.element("AXScrollArea", "")->value, "30") << "three lines";
    EXPECT_TRUE(window.scroll({200, 150}, -12.5, 0, true));
    EXPECT_EQ(window.element("AXScrollArea", "")->value, "42.5") << "points from a trackpad";
    // Ends because scroll returns false once the offset can't move any further, the same answer as
    // at the top.
    while (window.scroll({200, 150}, -10)) {}
    button = window.element("AXButton", "Install Helper…");
    ASSERT_TRUE(button);
    EXPECT_LT(button->frame.maxY(), 300) << "the end of the content shows";
    EXPECT_GT(window.element("AXStaticText", "Row 0")->frame.maxY(), -10000);
    ASSERT_TRUE(window.click(Window::centre(*button)));
    EXPECT_EQ(page.pressed, 1);
    // Dragging the scroller to the top brings the first row back.
    window.mouse(MouseEvent::Type::down, {395, 200});
    window.mouse(MouseEvent::Type::dragged, {395, -50});
    window.mouse(MouseEvent::Type::up, {395, -50});
    EXPECT_EQ(window.element("AXScrollArea", "")->value, "0");
}

TEST(WindowScrolling, EachScrollViewTakesItsOwnAxisAndPassesTheOtherOn) {
    // A sideways strip of ten cells 100 pt wide at the top of a long form.
    std::vector<View> cells;
    // Ten cells of 100 points make 1000, far wider than the window, so the strip has something to
    // scroll sideways.
    for (int i = 0; i < 10; ++i) cells.push_back(Text("cell " + std::to_string(i)).frame(100, 30));
    std::vector<View> rows;
    rows.push_back(ScrollView(Axis::horizontal, HStack(0, std::move(cells))).id("strip"));
    for (int i = 0; i < 40; ++i) rows.push_back(Text("Row " + std::to_string(i)));
    View page = Form({Section(std::move(rows))});
    // Every build returns the same page, so the offsets can't come from it: the host keeps them.
    ViewHost host{[&] { return page; }};
    Window window{host, {400, 300}};
    // Offsets are listed in element order, the form's first and the strip's second.
    auto offsets = [&] {
        std::vector<std::string> out;
        for (const auto& e : window.elements())
            if (e.role == "AXScrollArea") out.push_back(e.value);
        return out;
    };
    auto strip = window.element("AXStaticText", "cell 1");
    ASSERT_TRUE(strip);
    const Point over{strip->frame.midX(), strip->frame.midY()};
    EXPECT_EQ(offsets(), (std::vector<std::string>{"0", "0"}));
    EXPECT_TRUE(window.scroll(over, 0, -5, true));
    EXPECT_EQ(offsets(), (std::vector<std::string>{"0", "5"})) << "sideways: the strip";
    // The pointer is still over the strip, which can't move vertically, so two lines go to the
    // form as 20 points.
    EXPECT_TRUE(window.scroll(over, -2));
    EXPECT_EQ(offsets(), (std::vector<std::string>{"20", "5"})) << "down: the form around it";
}

TEST(WindowScrolling, TabScrollsTheFocusedControlIntoView) {
    LongPage page;
    ViewHost host{[&] { return page.body(); }};
    Window window{host, {400, 300}};
    // The rows are plain text and take no focus, so a single Tab reaches the button below them.
    ASSERT_TRUE(window.key("tab"));
    auto button = window.element("AXButton", "Install Helper…");
    ASSERT_TRUE(button);
    EXPECT_TRUE(button->focused);
    EXPECT_LE(button->frame.maxY(), 300);
    window.key("space", " ");
    EXPECT_EQ(page.pressed, 1);
}

// A knob dragged in a padded track that names its coordinate space, and a popover.
struct DragPage {
    std::vector<Point> changes;
    std::optional<Point> ended;
    int taps = 0;
    bool showing = false;
    int dismissed = 0;
    View body() {
        View knob = Text("Knob").frame(40, 20).id("knob");
        // The gesture needs ten points of movement before it reports anything, and it gives
        // locations in the space named "track".
        knob.onDrag([this](Point p) { changes.push_back(p); }, [this](Point p) { ended = p; }, 10, "track");
        knob.onTap([this] { ++taps; });
        View track = HStack({Spacer(30), std::move(knob), Spacer()}).frame(300, 20);
        // The space is named before the padding is added, so its origin lies inside the padding,
        // 50 points in and 10 down.
        track.coordinateSpace("track").padding(EdgeInsets{10, 50, 10, 0});
        View anchor = Text("Anchor").id("anchor");
        // The host only asks for the popover to close. The callback has to clear showing, or the
        // next build would show it again.
        anchor.popover(showing, Text("Bubble"), [this] {
            ++dismissed;
            showing = false;
        });
        return VStack(HAlignment::leading, 0, {std::move(track), std::move(anchor)});
    }
};

TEST(WindowDrag, AGestureReportsLocationsInItsCoordinateSpaceOnlyOnceItMovedFarEnough) {
    DragPage page;
    ViewHost host{[&] { return page.body(); }};
    Window window{host, {400, 200}};
    auto knob = window.element("AXStaticText", "Knob");
    ASSERT_TRUE(knob);
    const Point start = Window::centre(*knob);
    // Where the track's space starts: inside its padding, the track being at the window's top left.
    const Point origin{50, 10};
    window.mouse(MouseEvent::Type::down, start);
    window.mouse(MouseEvent::Type::dragged, {start.x + 4, start.y});
    EXPECT_TRUE(page.changes.empty()) << "not far enough yet";
    window.mouse(MouseEvent::Type::dragged, {start.x + 30, start.y + 2});
    window.mouse(MouseEvent::Type::up, {start.x + 60, start.y});
    // The move of 4 points is left out, and the mouse up goes to the ending callback, so just one
    // change is recorded.
    ASSERT_EQ(page.changes.size(), 1U);
    EXPECT_NEAR(page.changes[0].x, start.x + 30 - origin.x, 1.5);
    EXPECT_NEAR(page.changes[0].y, start.y + 2 - origin.y, 1.5);
    ASSERT_TRUE(page.ended);
    EXPECT_NEAR(page.ended->x, start.x + 60 - origin.x, 1.5);
    // Once the movement has become a drag, letting go is no longer a tap, even on a view that
    // handles both.
    EXPECT_EQ(page.taps, 0);
    window.click(start);
    EXPECT_EQ(page.taps, 1) << "a click without a drag is a tap";
}

TEST(WindowDrag, AClickOutsideAPopoverClosesItAndEscapeToo) {
    DragPage page;
    page.showing = true;
    ViewHost host{[&] { return page.body(); }};
    Window window{host, {400, 200}};
    auto bubble = window.element("AXStaticText", "Bubble");
    ASSERT_TRUE(bubble);
    window.click(Window::centre(*bubble));
    EXPECT_EQ(page.dismissed, 0) << "a click inside stays";
    // Builds the page again with showing still true, so the popover is there for the click
    // outside.
    host.invalidate();
    window.click({395, 195});
    EXPECT_EQ(page.dismissed, 1);
    EXPECT_EQ(page.taps, 0) << "the click that closes a popover does nothing else";
    // The dismissal cleared this flag, so it is set again to give Escape a popover to close.
    page.showing = true;
    host.invalidate();
    window.key("escape");
    EXPECT_EQ(page.dismissed, 2);
}

}  // namespace
}  // namespace kelvory::ui
