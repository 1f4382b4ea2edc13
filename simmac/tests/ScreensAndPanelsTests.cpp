// Several screens, screens plugged in and out, window levels and panels, window focus
// events, alerts with text fields and open panels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives a simulated Mac with JSON requests over two connections, tool_ for the test's side and
// app_ for the application under test, and compares the replies with the events app_ hears. The
// profile is loaded before either connection is made, and app_ says hello before it subscribes.
// Its callback appends events to heard_, which tests clear before a step whose events they count.
// Nothing here advances clock_, so effects and events must be in place when a request returns. The
// derived fixtures change the profile or add real files for open panels.
class ScreensAndPanelsTest : public ::testing::Test {
protected:
    explicit ScreensAndPanelsTest(const std::string& profile = "laptop-14") : local_(clock_) {
        local_.with([&](Machine& m) { m.loadProfile(Machine::readProfile(profile)); });
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        app_ = local_.connect({.pid = 5151, .executablePath = "/opt/Kelvory.app/Contents/MacOS/Kelvory", .name = "Kelvory"});
        ask(*app_, {{"op", "hello"}, {"bundleIdentifier", "com.pomerind.kelvory"}, {"name", "Kelvory"}, {"activationPolicy", "accessory"}});
        events_ = app_->subscribe("*", [this](const json& e) { heard_.push_back(e); });
    }

    // A refused request is a non-fatal failure that prints the request and the error, then yields
    // JSON null. The test carries on, so a later read of that null can fail or throw as well.
    json ask(MachineAccess& access, const json& request) {
        auto reply = access.request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json(nullptr));
    }
    json ask(const json& request) { return ask(*tool_, request); }
    // Any error counts as a refusal, whatever its message. Tests that need the reason must call
    // request themselves and look at the error.
    bool refused(MachineAccess& access, const json& request) { return !access.request(request).has_value(); }

    std::vector<std::uint32_t> screenNumbers() {
        std::vector<std::uint32_t> numbers;
        // The array is copied into a local before the loop. Iterating straight over a member of
        // the temporary reply would leave the loop with a dangling reference. The list keeps the
        // machine's own screen order, so callers can check order as well as membership.
        const auto screens = ask({{"op", "screens"}})["screens"];
        for (const auto& s : screens) numbers.push_back(s["deviceDescription"]["NSScreenNumber"]);
        return numbers;
    }
    // Opens the window as app_, which makes the application its owner. The caller's fields are
    // kept, except that op is always overwritten, and a frame is filled in only when none was
    // given. If the request is refused, turning the null reply into an int throws and ends the
    // test.
    int open(const json& fields) {
        json request = fields;
        request["op"] = "window.open";
        if (!request.contains("frame")) request["frame"] = {100, 100, 300, 200};
        return ask(*app_, request)["number"];
    }
    // The events heard since the last call, as "event number" texts (window events only).
    std::vector<std::string> windowEvents() {
        // Reading also empties heard_, including events of other kinds, so each call covers just
        // the steps since the previous one. An event without a number is listed with 0.
        std::vector<std::string> list;
        for (const auto& e : heard_)
            if (e["event"].get<std::string>().starts_with("window."))
                list.push_back(e["event"].get<std::string>() + " " + std::to_string(e.value("number", 0)));
        heard_.clear();
        return list;
    }

    // Declaration order matters: local_ is built from clock_, and the connections come from
    // local_. Members are destroyed in reverse, so events_ goes first, while the heard_ list its
    // callback writes to still exists.
    VirtualClock clock_;
    LocalMachine local_;
    std::unique_ptr<MachineAccess> tool_, app_;
    std::vector<json> heard_;
    Subscription events_;
};

TEST_F(ScreensAndPanelsTest, ProfilesWithSeveralScreensNumberEachAndGiveTheMenuBarToTheFirst) {
    struct Case {
        const char* profile;
        std::vector<std::uint32_t> numbers;
    };
    for (const auto& c : {Case{"laptop-docked", {1, 2, 3}}, Case{"desktop", {1, 2}}, Case{"laptop-14", {1}}}) {
        // Each profile gets a fresh machine of its own, so the fixture's already loaded laptop has
        // no influence on the numbering.
        LocalMachine mac(clock_);
        mac.with([&](Machine& m) { m.loadProfile(Machine::readProfile(c.profile)); });
        const auto screens = ask(*mac.connect({.pid = 901, .name = "simmac"}), {{"op", "screens"}})["screens"];
        std::vector<std::uint32_t> numbers;
        for (const auto& s : screens) numbers.push_back(s["deviceDescription"]["NSScreenNumber"]);
        EXPECT_EQ(numbers, c.numbers) << c.profile;
        // Starts at 1 because the first screen's visible frame is expected to differ. Each later
        // screen must begin at or beyond the right edge of the one before, so the list also runs
        // from left to right.
        for (std::size_t i = 1; i < screens.size(); ++i) {
            EXPECT_EQ(screens[i]["visibleFrame"], screens[i]["frame"]) << c.profile << ": only the first screen has the menu bar";
            EXPECT_GE(screens[i]["frame"]["x"].get<double>(), screens[i - 1]["frame"]["x"].get<double>() + screens[i - 1]["frame"]["width"].get<double>())
                << c.profile << ": the monitors stand beside each other";
        }
    }
}

TEST_F(ScreensAndPanelsTest, APluggedInScreenStandsRightOfTheOthersAndEveryoneHearsOfIt) {
    const auto added = ask({{"op", "screen.add"}, {"name", "Projector"}, {"width", 1280}, {"height", 720}});
    EXPECT_EQ(added["deviceDescription"]["NSScreenNumber"], 2);
    // The new screen starts at x 1512, right of the profile's own screen, and its y of 262 plus
    // its height of 720 puts the far edge at 982.
    EXPECT_EQ(added["frame"], (json{{"x", 1512.0}, {"y", 262.0}, {"width", 1280.0}, {"height", 720.0}}));
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0]["event"], "screens.changed");
    EXPECT_EQ(heard_[0]["screens"].size(), 2u);
    EXPECT_EQ(heard_[0]["screens"][1]["deviceDescription"]["NSScreenNumber"], 2);

    // ID 2 was given to the projector automatically above, so asking for it explicitly collides.
    EXPECT_TRUE(refused(*tool_, {{"op", "screen.add"}, {"displayID", 2}})) << "display IDs are unique";
    EXPECT_TRUE(refused(*tool_, {{"op", "screen.add"}, {"width", 0}}));
    EXPECT_TRUE(refused(*tool_, {{"op", "screen.add"}, {"width", 1e9}}));
    EXPECT_TRUE(refused(*tool_, {{"op", "screen.add"}, {"displayID", -4}}));
    // Even 1e19 is beyond the signed 64-bit maximum of about 9.22e18. Converting an out-of-range
    // double to an integer is undefined in C++, so the range has to be checked first.
    for (double id : {2e65, -2e65, 1e19})  // no integer holds these: refused, not converted
        EXPECT_TRUE(refused(*tool_, {{"op", "screen.add"}, {"displayID", id}})) << id;
    EXPECT_TRUE(refused(*tool_, {{"op", "screen.remove"}, {"displayID", 1e300}}));
    EXPECT_EQ(ask({{"op", "screen.add"}, {"displayID", 722472065}})["deviceDescription"]["NSScreenNumber"], 722472065);
    EXPECT_EQ(screenNumbers(), (std::vector<std::uint32_t>{1, 2, 722472065}));

    // Drops the events of the two successful additions, so the count of two below belongs to the
    // removals alone. A screen can be removed by name or by display ID.
    heard_.clear();
    ask({{"op", "screen.remove"}, {"name", "Projector"}});
    ask({{"op", "screen.remove"}, {"displayID", 722472065}});
    EXPECT_EQ(screenNumbers(), (std::vector<std::uint32_t>{1}));
    ASSERT_EQ(heard_.size(), 2u);
    EXPECT_EQ(heard_[1]["removed"], 722472065);
    EXPECT_TRUE(refused(*tool_, {{"op", "screen.remove"}, {"displayID", 1}})) << "a Mac keeps one screen";
    EXPECT_TRUE(refused(*tool_, {{"op", "screen.remove"}, {"displayID", 9}}));
    EXPECT_TRUE(refused(*tool_, {{"op", "screen.remove"}}));
}

// A level can go two ways: 1e12 is beyond 32 bits but is clamped and the window opens, while
// 1.1e72, which no integer type holds, is refused.
TEST_F(ScreensAndPanelsTest, WholeNumberFieldsNoIntRangeHoldsAreRefusedNotConverted) {
    struct Case {
        json request;
        const char* field;
    };
    const int settings = open({{"title", "Settings"}});
    // The pid 4294967296 is 2^32, which would become 0 if cut to 32 bits. The text "5151" is
    // refused although a process has that pid, so strings are not parsed as numbers. In the
    // statuses list one bad element is enough to refuse the request.
    const Case cases[] = {
        {{{"op", "window.open"}, {"level", 1.1e72}}, "level"},
        {{{"op", "window.open"}, {"level", -1e300}}, "level"},
        {{{"op", "app.activate"}, {"pid", 1.1e72}}, "pid"},
        {{{"op", "app.activate"}, {"pid", "5151"}}, "pid"},
        {{{"op", "app.activate"}, {"pid", 4294967296}}, "pid"},
        {{{"op", "input.configure"}, {"warpError", 3e10}}, "warpError"},
        {{{"op", "input.configure"}, {"cursorError", -3e10}}, "cursorError"},
        {{{"op", "focuscalls.statuses"}, {"name", "x"}, {"statuses", {0, 1e300}}}, "statuses"},
        {{{"op", "window.set"}, {"number", settings}, {"collectionBehavior", 1e300}}, "collectionBehavior"},
    };
    // The message must name the offending field. Otherwise a refusal for another cause, such as
    // tool_ acting on a window that app_ opened, would pass unnoticed.
    for (const auto& c : cases) {
        const auto reply = tool_->request(c.request);
        ASSERT_FALSE(reply.has_value()) << c.request.dump();
        EXPECT_NE(reply.error().message.find(c.field), std::string::npos) << c.request.dump() << ": " << reply.error().message;
    }
    // A level in range still opens, clamped to the highest level there is.
    EXPECT_GT(open({{"level", 1e12}}), 0);
    EXPECT_EQ(ask({{"op", "app.activate"}, {"pid", 5151.0}}).is_object(), true) << "a whole floating-point pid still names its app";
}

class DockedLaptopTest : public ScreensAndPanelsTest {
protected:
    DockedLaptopTest() : ScreensAndPanelsTest("laptop-docked") {}
};

// The remaining screens are laid out again around the new main one: its origin moves to 0,0 and
// the menu bar takes 24 from its height, leaving 1416 of 1440. The status items then end at its
// right edge, 2560.
TEST_F(DockedLaptopTest, UnpluggingTheMainScreenHandsTheMenuBarToTheNext) {
    ask({{"op", "screen.remove"}, {"displayID", 1}});
    const auto screens = ask({{"op", "screens"}})["screens"];
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0]["name"], "DELL U2723QE");
    EXPECT_EQ(screens[0]["frame"]["x"], 0.0);
    EXPECT_EQ(screens[0]["frame"]["y"], 0.0);
    EXPECT_EQ(screens[0]["visibleFrame"]["height"], 1440.0 - 24);
    EXPECT_EQ(ask({{"op", "statusbar"}})["screenMaxX"], 2560.0) << "the status items move to the new main screen";
}

// The windows are opened from the highest level to the lowest, and the lowest is then made key.
// Recency alone would therefore put it in front, and only the levels can give the expected order.
TEST_F(ScreensAndPanelsTest, HigherLevelsStayInFrontWhateverComesForward) {
    const int saver = open({{"level", 1000}, {"style", json::array({"nonactivatingPanel"})}, {"className", "NSPanel"}});
    const int overlay = open({{"level", 102}, {"style", json::array()}});
    const int normal = open({{"title", "Settings"}});
    ask(*app_, {{"op", "window.makeKey"}, {"number", normal}});
    std::vector<int> order;
    const auto list = ask({{"op", "windows.list"}});
    for (const auto& w : list) order.push_back(w["kCGWindowNumber"]);
    // The list runs from front to back, so a smaller index means nearer the front.
    const auto at = [&](int n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    EXPECT_LT(at(saver), at(overlay));
    EXPECT_LT(at(overlay), at(normal));
    EXPECT_TRUE(refused(*app_, {{"op", "window.set"}, {"number", normal}, {"level", "high"}}));
    // The value does not fit in 32 bits, yet it is clamped and not refused. The limit, 2147483631,
    // is 16 below the largest signed 32-bit integer.
    EXPECT_EQ(ask(*app_, {{"op", "window.set"}, {"number", normal}, {"level", 5000000000LL}})["level"], 2147483631)
        << "levels end at the window server's maximum";
}

TEST_F(ScreensAndPanelsTest, PanelSettingsAreKeptAndAHidingPanelLeavesTheScreenWhileItsApplicationIsInactive) {
    const int panel = open({{"className", "NSPanel"}, {"style", json::array({"nonactivatingPanel"})}, {"level", 25},
                            {"collectionBehavior", 0x151}, {"ignoresMouseEvents", true}, {"becomesKeyOnlyIfNeeded", true},
                            {"opaque", false}, {"hasShadow", false}, {"backgroundColor", "clear"}, {"alpha", 0.4}, {"sharingType", "none"}});
    const int hiding = open({{"className", "NSPanel"}, {"hidesOnDeactivate", true}});
    const auto record = ask(*app_, {{"op", "window.orderFront"}, {"number", panel}});
    // 0x151 is 256 + 64 + 16 + 1 = 337, so the bits come back unchanged.
    EXPECT_EQ(record["collectionBehavior"], 337);
    EXPECT_EQ(record["ignoresMouseEvents"], true);
    EXPECT_EQ(record["becomesKeyOnlyIfNeeded"], true);
    EXPECT_EQ(record["backgroundColor"], "clear");
    EXPECT_EQ(record["alpha"], 0.4);
    EXPECT_TRUE(refused(*app_, {{"op", "window.open"}, {"collectionBehavior", -1}}));
    EXPECT_TRUE(refused(*app_, {{"op", "window.set"}, {"number", panel}, {"alpha", "half"}}));
    // A number outside the range is clamped, 7 becoming 1.0, whereas the text "half" above is
    // refused.
    EXPECT_EQ(ask(*app_, {{"op", "window.set"}, {"number", panel}, {"alpha", 7}})["alpha"], 1.0);

    // A window that is not listed counts as off screen, the same as one listed with the flag
    // false.
    auto onScreen = [&](int number) {
        const auto list = ask({{"op", "windows.list"}});
        for (const auto& w : list)
            if (w["kCGWindowNumber"] == number) return w["kCGWindowIsOnscreen"].get<bool>();
        return false;
    };
    // Returns -1 for an unlisted window, because 0 is a real answer: it is the state expected for
    // sharingType "none".
    auto sharing = [&](int number) {
        const auto list = ask({{"op", "windows.list"}});
        for (const auto& w : list)
            if (w["kCGWindowNumber"] == number) return w["kCGWindowSharingState"].get<int>();
        return -1;
    };
    EXPECT_TRUE(onScreen(panel)) << "ordered front without activating Kelvory";
    EXPECT_EQ(ask({{"op", "app.frontmost"}})["frontmost"], 4200103) << "Finder stays active";
    EXPECT_EQ(sharing(panel), 0);
    EXPECT_FALSE(onScreen(hiding)) << "hidden while Kelvory is not active";
    // No pid is given, so the request activates the application that sends it. The hiding panel
    // then appears without being ordered front.
    ask(*app_, {{"op", "app.activate"}});
    EXPECT_TRUE(onScreen(hiding));
}

TEST_F(ScreensAndPanelsTest, TheOwnerHearsKeyAndMainMoveAndAWindowClose) {
    const int first = open({{"title", "First"}, {"style", json::array({"titled"})}});
    const int second = open({{"title", "Second"}, {"style", json::array({"titled"})}});
    const int panel = open({{"className", "NSPanel"}, {"style", json::array({"nonactivatingPanel"})}});
    // Discards what opening the three windows produced. ElementsAre checks order and completeness,
    // so an extra event fails the test just as a missing one does.
    heard_.clear();
    ask(*app_, {{"op", "window.makeKey"}, {"number", first}});
    EXPECT_THAT(windowEvents(), ::testing::ElementsAre("window.becameKey " + std::to_string(first), "window.becameMain " + std::to_string(first)));
    // The old window gives up key and main before the new one gains them.
    ask(*app_, {{"op", "window.makeKey"}, {"number", second}});
    EXPECT_THAT(windowEvents(), ::testing::ElementsAre("window.resignedKey " + std::to_string(first), "window.resignedMain " + std::to_string(first),
                                                       "window.becameKey " + std::to_string(second), "window.becameMain " + std::to_string(second)));
    ask(*app_, {{"op", "window.makeKey"}, {"number", panel}});
    EXPECT_THAT(windowEvents(), ::testing::ElementsAre("window.resignedKey " + std::to_string(second), "window.becameKey " + std::to_string(panel)))
        << "a non-activating panel takes key, never main";
    // The second window is still main but no longer key, since the panel took key. Closing it
    // therefore reports resignedMain without resignedKey, between willClose and closed, and no
    // other window becomes main.
    ask(*app_, {{"op", "window.close"}, {"number", second}});
    EXPECT_THAT(windowEvents(), ::testing::ElementsAre("window.willClose " + std::to_string(second), "window.resignedMain " + std::to_string(second),
                                                       "window.closed " + std::to_string(second)));
    // Hiding the panel and ordering it front again each report one occlusion change.
    ask(*app_, {{"op", "window.set"}, {"number", panel}, {"visible", false}});
    ask(*app_, {{"op", "window.orderFront"}, {"number", panel}});
    EXPECT_THAT(windowEvents(), ::testing::ElementsAre("window.occlusionChanged " + std::to_string(panel), "window.occlusionChanged " + std::to_string(panel)));
}

TEST_F(ScreensAndPanelsTest, AnAlertsTextFieldsCarryWhatTheUserTyped) {
    // A text field may be an object with placeholder and value, or a bare string that serves as
    // its text. The request returns while the alert is still waiting, so the test can answer it
    // afterwards from tool_.
    const auto alert = ask(*app_, {{"op", "alert.show"}, {"messageText", "Save Preset"}, {"buttons", {"Save", "Cancel"}},
                                   {"textFields", {{{"placeholder", "Name"}, {"value", "Quiet"}}, "second"}}});
    EXPECT_EQ(ask({{"op", "alerts"}})[0]["textFields"][0]["placeholder"], "Name");
    // A refused answer must leave the alert pending, as the valid answer further down still finds
    // it.
    EXPECT_TRUE(refused(*tool_, {{"op", "alert.answer"}, {"textFields", {"a", "b", "c"}}})) << "more texts than fields";
    EXPECT_TRUE(refused(*tool_, {{"op", "alert.answer"}, {"textFields", json::array({7})}}));
    EXPECT_TRUE(refused(*app_, {{"op", "alert.show"}, {"textFields", json::array({7})}}));
    // Texts are matched to fields by position. With one text for two fields, "Quiet" becomes
    // "Night" and "second" stays. The response 1000 is AppKit's value for the first button.
    const auto answer = ask({{"op", "alert.answer"}, {"button", "Save"}, {"textFields", json::array({"Night"})}});
    EXPECT_EQ(answer["response"], 1000);
    EXPECT_EQ(answer["textFields"], (json{"Night", "second"})) << "a field not typed into keeps its text";
    EXPECT_EQ(answer["alert"], alert["alert"]);
}

// Adds a temporary folder on the real disk, since the answers are checked against files that
// exist. It holds two application bundles, a plain folder and a text file, so each kind of wrong
// choice has something to point at.
class OpenPanelTest : public ScreensAndPanelsTest {
protected:
    OpenPanelTest() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char folder[] = "/tmp/kelvory-openpanel-XXXXXX";
        folder_ = ::mkdtemp(folder);
        for (const char* name : {"Safari.app", "Notes.app"}) fs::create_directories(folder_ / name / "Contents");
        fs::create_directories(folder_ / "Folder");
        std::ofstream(folder_ / "notes.txt") << "x";
    }
    ~OpenPanelTest() override { fs::remove_all(folder_); }
    // Opens the panel and returns without waiting for a choice. The starting directory is
    // /Applications, yet items from the temporary folder are accepted, so it does not limit what
    // can be chosen.
    json run(bool multiple) {
        return ask(*app_, {{"op", "openpanel.run"}, {"title", "Choose an App"}, {"prompt", "Add"},
                           {"allowedContentTypes", json::array({"com.apple.application-bundle"})}, {"allowsMultipleSelection", multiple},
                           {"directoryURL", "/Applications"}});
    }
    std::string path(const char* name) { return (folder_ / name).string(); }
    fs::path folder_;
};

TEST_F(OpenPanelTest, OnlyExistingItemsOfTheAllowedKindCanBeChosen) {
    run(false);
    EXPECT_EQ(ask({{"op", "openpanels"}})[0]["prompt"], "Add");
    struct Case {
        json paths;
        const char* why;
    };
    // The same panel stays open through all these refusals, and the valid answer after the loop
    // still reaches it. The case with two applications fails only because this panel was run
    // without multiple selection.
    for (const auto& c : {Case{json::array({path("Missing.app")}), "no such item"}, Case{json::array({path("notes.txt")}), "not an application"},
                          Case{json::array({path("Folder")}), "a folder"}, Case{json::array({"Safari.app"}), "a relative path"},
                          Case{json::array({path("Safari.app"), path("Notes.app")}), "one item only"}, Case{json::array(), "nothing"},
                          Case{json::array({7}), "not a path"}})
        EXPECT_TRUE(refused(*tool_, {{"op", "openpanel.answer"}, {"paths", c.paths}})) << c.why;
    heard_.clear();
    // A trailing slash is accepted and stripped, so the returned path equals the one without it.
    const auto answer = ask({{"op", "openpanel.answer"}, {"paths", json::array({path("Safari.app") + "/"})}});
    EXPECT_EQ(answer["response"], 1);
    EXPECT_EQ(answer["urls"], json::array({path("Safari.app")}));
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0]["event"], "openpanel.answered");
    EXPECT_TRUE(ask({{"op", "openpanels"}}).empty());

    // An answered panel is gone, so each further answer needs a new run. With multiple selection
    // on, the pair of applications refused earlier is accepted.
    run(true);
    EXPECT_EQ(ask({{"op", "openpanel.answer"}, {"paths", {path("Safari.app"), path("Notes.app")}}})["urls"].size(), 2u);
    run(true);
    // Cancelling needs no paths. It gives response 0 and an empty list, and it uses up the panel
    // just as a choice does, so a second cancel is refused.
    const auto cancelled = ask({{"op", "openpanel.answer"}, {"cancel", true}});
    EXPECT_EQ(cancelled["response"], 0);
    EXPECT_TRUE(cancelled["urls"].empty());
    EXPECT_TRUE(refused(*tool_, {{"op", "openpanel.answer"}, {"cancel", true}})) << "none left";
}

}  // namespace
}  // namespace kelvory::simmac
