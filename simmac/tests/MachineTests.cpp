/*
 * Runs the simulated Mac through its JSON requests and checks replies, events and state. A test
 * connects as a process or as the simmac tool, sends an object with an “op”, and reads the effect
 * back with another op, often over the other connection, or in events gathered by a subscription.
 * The state lives in one LocalMachine per test, loaded from a profile and driven by a virtual
 * clock that moves when a test advances it. Holding a connection keeps its process running, so the
 * moment a connection is dropped is part of several tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "simmac/LocalMachine.hpp"
#include "platform/dispatch/VirtualClock.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;

constexpr int kKelvoryPid = 5151;

class MachineTest : public ::testing::Test {
protected:
    // The profile is loaded before anything connects, so its screens, items and fixture
    // applications are in place for the first request. BadRequestTest builds on this class with
    // the same default.
    explicit MachineTest(const std::string& profile = "laptop-14") : local_(clock_) {
        local_.with([&](Machine& m) { m.loadProfile(Machine::readProfile(profile)); });
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
    }

    json ask(MachineAccess& access, const json& request) {
        auto reply = access.request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json(nullptr));
    }
    // Without a connection the request comes from the tool, pid 900, not from the application
    // under test.
    json ask(const json& request) { return ask(*tool_, request); }

    // Connects and says hello as an accessory application. The caller has to keep the result:
    // dropping it closes the connection, and with the last connection the process ends.
    std::unique_ptr<MachineAccess> kelvory(int pid = kKelvoryPid) {
        auto access = local_.connect({.pid = pid, .executablePath = "/opt/Kelvory.app/Contents/MacOS/Kelvory", .name = "Kelvory"});
        ask(*access, {{"op", "hello"}, {"bundleIdentifier", "com.pomerind.kelvory"}, {"name", "Kelvory"},
                      {"bundlePath", "/opt/Kelvory.app"}, {"activationPolicy", "accessory"}});
        return access;
    }

    // The bar's items with a frame, left to right, as (autosave name, minX, width).
    std::vector<std::tuple<std::string, double, double>> placed() {
        // The bar's JSON is already listed from left to right, so no sorting is done. Items
        // without a frame, such as hidden ones, are left out, so an index here may differ from the
        // one in the bar's own list.
        std::vector<std::tuple<std::string, double, double>> list;
        const auto bar = ask({{"op", "statusbar"}});
        for (const auto& item : bar["items"])
            if (!item["frame"].is_null())
                list.emplace_back(item["autosaveName"], item["frame"]["x"], item["frame"]["width"]);
        return list;
    }

    double minXOf(const std::string& name) {
        for (const auto& [n, x, w] : placed())
            if (n == name) return x;
        ADD_FAILURE() << name << " is not on the bar";
        return 0;
    }

    VirtualClock clock_;
    LocalMachine local_;
    std::unique_ptr<MachineAccess> tool_;
};

struct ProfileCase {
    const char* profile;
    Rect frame;
    double menuBar;
    bool notch;
    bool appleSilicon;
    // GoogleTest finds this by the type of its argument; without it a failing case would be
    // printed as raw bytes.
    friend void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.profile; }
};

class ProfileTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileTest, ScreensAndMachineComeFromTheProfile) {
    const auto& c = GetParam();
    VirtualClock clock;
    LocalMachine local(clock);
    local.with([&](Machine& m) { m.loadProfile(Machine::readProfile(c.profile)); });
    auto access = local.connect({.pid = 1});
    const auto screens = access->request({{"op", "screens"}}).value();
    const auto& main = screens["screens"][0];
    // The extra parentheses keep the commas inside the braces from being read as macro arguments.
    EXPECT_EQ(main["frame"], (json{{"x", c.frame.x}, {"y", c.frame.y}, {"width", c.frame.width}, {"height", c.frame.height}}));
    EXPECT_EQ(main["menuBarHeight"], c.menuBar);
    // The visible frame ends under the menu bar: for laptop-14, y plus height is 982 − 37 = 945.
    EXPECT_EQ(main["visibleFrame"]["height"].get<double>() + main["visibleFrame"]["y"].get<double>(), c.frame.height - c.menuBar);
    // The areas beside the notch are null on a screen without one, so their presence stands for
    // the notch.
    EXPECT_EQ(!main["auxiliaryTopRightArea"].is_null(), c.notch);
    EXPECT_EQ(!main["auxiliaryTopLeftArea"].is_null(), c.notch);
    EXPECT_TRUE(screens["screensHaveSeparateSpaces"].get<bool>());
    const auto machine = access->request({{"op", "machine"}}).value();
    EXPECT_EQ(machine["appleSilicon"], c.appleSilicon);
    EXPECT_FALSE(machine["modelIdentifier"].get<std::string>().empty());
    // The bar starts at the right end with the clock, items adjacent to each other.
    const auto bar = access->request({{"op", "statusbar"}}).value();
    // Walks from the right end and expects the right edge of an item at the left edge of the one
    // before. On laptop-14 right starts at 1512; the 128-point clock begins at 1384, where the
    // next item has to end.
    double right = c.frame.maxX();
    for (auto item = bar["items"].rbegin(); item != bar["items"].rend(); ++item) {
        if ((*item)["frame"].is_null()) continue;
        EXPECT_DOUBLE_EQ((*item)["frame"]["x"].get<double>() + (*item)["frame"]["width"].get<double>(), right);
        EXPECT_DOUBLE_EQ((*item)["frame"]["height"].get<double>(), c.menuBar);
        right = (*item)["frame"]["x"].get<double>();
    }
    EXPECT_EQ(bar["items"].back()["autosaveName"], "Clock");
}

// GoogleTest allows no hyphen in a parameterised test's name, so the last argument turns laptop-14
// into laptop14 and intel-laptop into intel; the names must also differ from each other.
INSTANTIATE_TEST_SUITE_P(Profiles, ProfileTest,
                         ::testing::Values(ProfileCase{"laptop-14", {0, 0, 1512, 982}, 37, true, true},
                                           ProfileCase{"default", {0, 0, 1512, 982}, 37, true, true},
                                           ProfileCase{"desktop", {0, 0, 2560, 1440}, 24, false, true},
                                           ProfileCase{"intel-laptop", {0, 0, 1440, 900}, 24, false, false}),
                         [](const auto& info) { return std::string(info.param.profile) == "intel-laptop" ? std::string("intel") : std::string(info.param.profile) == "laptop-14" ? std::string("laptop14") : std::string(info.param.profile); });

TEST_F(MachineTest, NotchAreasFlankTheCameraHousing) {
    // The two areas leave 856 − 656 = 200 points between them, in the middle of 1512, and stand on
    // 982 − 37 = 945.
    const auto main = ask({{"op", "screens"}})["screens"][0];
    EXPECT_EQ(main["auxiliaryTopLeftArea"], (json{{"x", 0.0}, {"y", 945.0}, {"width", 656.0}, {"height", 37.0}}));
    EXPECT_EQ(main["auxiliaryTopRightArea"], (json{{"x", 856.0}, {"y", 945.0}, {"width", 656.0}, {"height", 37.0}}));
    EXPECT_EQ(ask({{"op", "statusbar"}})["visibleMinX"], 856.0);
}

TEST_F(MachineTest, ProfileItemsStandInValueOrder) {
    // A greater saved position stands further left: the next two tests send an item to the left
    // end with 1000 and towards the right with 1.
    std::vector<std::string> names;
    for (const auto& [name, x, width] : placed()) names.push_back(name);
    EXPECT_THAT(names, ::testing::ElementsAre("main", "counter", "weather", "Item-0", "WiFi", "Battery", "BentoBox", "Clock"));
    // The clock is 128 wide and BentoBox 37, counted back from the right end: 1384 and 1347.
    EXPECT_DOUBLE_EQ(minXOf("Clock"), 1512 - 128);
    EXPECT_DOUBLE_EQ(minXOf("BentoBox"), 1512 - 128 - 37);
}

TEST_F(MachineTest, AValueWrittenWhileShownTakesEffectOnHideAndShow) {
    const double before = minXOf("WiFi");
    // A write to the defaults leaves a shown item where it is. The value takes effect when the
    // item is shown again, and 1000 then puts WiFi left of the other seven.
    ask({{"op", "defaults.write"}, {"domain", "com.apple.controlcenter"}, {"key", "NSStatusItem Preferred Position WiFi"}, {"value", 1000}});
    EXPECT_DOUBLE_EQ(minXOf("WiFi"), before);
    ask({{"op", "statusitem.set"}, {"bundleIdentifier", "com.apple.controlcenter"}, {"autosaveName", "WiFi"}, {"visible", false}});
    EXPECT_EQ(placed().size(), 7u);
    ask({{"op", "statusitem.set"}, {"bundleIdentifier", "com.apple.controlcenter"}, {"autosaveName", "WiFi"}, {"visible", true}});
    EXPECT_EQ(std::get<0>(placed().front()), "WiFi");
}

TEST_F(MachineTest, MoveWritesTheValueAndReshowsTheItem) {
    const auto moved = ask({{"op", "statusitem.move"}, {"autosaveName", "main"}, {"value", 1}});
    EXPECT_EQ(moved["value"], 1.0);
    EXPECT_EQ(std::get<0>(placed()[5]), "main");  // right of Battery (140), left of the system items
    // The move names no domain; the value is stored under that of the item's owner, where
    // defaults.read sees it at once.
    EXPECT_EQ(ask({{"op", "defaults.read"}, {"domain", "com.example.clipkeeper"}, {"key", "NSStatusItem Preferred Position main"}}), 1);
}

TEST_F(MachineTest, AProcessLosesItsItemsAndWindowsWhenItsLastConnectionCloses) {
    auto first = kelvory();
    // Same pid, so this is a second connection of the one process and not another process; it gets
    // by without a hello.
    auto second = local_.connect({.pid = kKelvoryPid});
    const auto item = ask(*first, {{"op", "statusitem.create"}, {"autosaveName", "kelvory.buttons"}, {"length", 24}, {"accessibilityLabel", "Kelvory"}});
    EXPECT_EQ(item["owner"], kKelvoryPid);
    EXPECT_EQ(item["button"]["accessibilityLabel"], "Kelvory");
    EXPECT_THAT(item["className"].get<std::string>(), ::testing::HasSubstr("StatusBarWindow"));
    EXPECT_FALSE(item["frame"].is_null());
    ask(*first, {{"op", "window.open"}, {"title", "Settings"}, {"frame", {100, 100, 600, 400}}});

    const auto mine = ask(*first, {{"op", "windows.mine"}});
    // A status item has a window of its own, untitled and with the item's frame, so the process
    // has two after opening one.
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[1]["title"], "");
    EXPECT_EQ(mine[1]["frame"], item["frame"]);

    first.reset();
    EXPECT_EQ(ask({{"op", "statusitem.get"}, {"item", item["item"]}})["owner"], kKelvoryPid) << "another connection remains";
    second.reset();
    EXPECT_FALSE(tool_->request({{"op", "statusitem.get"}, {"item", item["item"]}}).has_value());
    // The ended process can still be asked about by pid, marked terminated, though the list of
    // applications leaves it out.
    const auto app = ask({{"op", "app.get"}, {"pid", kKelvoryPid}});
    EXPECT_TRUE(app["terminated"].get<bool>());
    for (const auto& w : ask({{"op", "windows.list"}})) EXPECT_NE(w["kCGWindowOwnerPID"], kKelvoryPid);
    const auto apps = ask({{"op", "apps"}});
    for (const auto& a : apps["applications"]) EXPECT_NE(a["pid"], kKelvoryPid);
    // Like any exit, not a removal: the saved position stays.
    EXPECT_TRUE(ask({{"op", "defaults.read"}, {"domain", "com.pomerind.kelvory"}, {"key", "NSStatusItem Preferred Position kelvory.buttons"}}).is_number());
}

TEST_F(MachineTest, RemovingAnItemClearsItsSavedValue) {
    auto app = kelvory();
    const auto item = ask(*app, {{"op", "statusitem.create"}, {"autosaveName", "x"}, {"length", 10}});
    // Removing is the deliberate case: unlike the exit above, it takes the saved position with it.
    ask(*app, {{"op", "statusitem.remove"}, {"item", item["item"]}});
    EXPECT_TRUE(ask({{"op", "defaults.read"}, {"domain", "com.pomerind.kelvory"}, {"key", "NSStatusItem Preferred Position x"}}).is_null());
}

TEST_F(MachineTest, RunningApplicationsCarryTheirFacts) {
    auto app = kelvory();
    const auto me = ask({{"op", "app.get"}, {"pid", kKelvoryPid}});
    EXPECT_EQ(me["bundleIdentifier"], "com.pomerind.kelvory");
    EXPECT_EQ(me["bundlePath"], "/opt/Kelvory.app");
    EXPECT_EQ(me["activationPolicy"], "accessory");
    EXPECT_FALSE(me["terminated"].get<bool>());
    EXPECT_DOUBLE_EQ(me["launchDate"].get<double>(), 1767225600.0);  // the virtual clock's wall time
    const auto apps = ask({{"op", "apps"}});
    // Saying hello doesn't bring an application forward: Finder stays in front, and the newcomer
    // is added at the end of the list.
    EXPECT_EQ(apps["frontmost"], 4200103);  // Finder, as the profile says
    EXPECT_EQ(apps["applications"].back()["pid"], kKelvoryPid);
}

TEST_F(MachineTest, ActivationMovesFrontmostAndMenuBarOwner) {
    auto app = kelvory();
    EXPECT_TRUE(ask(*app, {{"op", "app.activate"}})["activated"].get<bool>());
    auto front = ask({{"op", "app.frontmost"}});
    EXPECT_EQ(front["frontmost"], kKelvoryPid);
    EXPECT_EQ(front["menuBarOwner"], kKelvoryPid);
    ask(*app, {{"op", "app.setActivationPolicy"}, {"activationPolicy", "prohibited"}});
    // A prohibited application isn't activated, and an unknown policy isn't taken; both come back
    // as a false in the reply, not as a refused request.
    EXPECT_FALSE(ask(*app, {{"op", "app.activate"}})["activated"].get<bool>());
    EXPECT_FALSE(ask(*app, {{"op", "app.setActivationPolicy"}, {"activationPolicy", "sideways"}})["succeeded"].get<bool>());
}

TEST_F(MachineTest, ARefusedActivationPolicyLeavesThePolicyAsItWas) {
    auto app = kelvory();
    ask(*app, {{"op", "app.setActivationPolicy"}, {"activationPolicy", "accessory"}});
    // Arms a refusal for one process and one policy. The application sees a reply with “succeeded”
    // false, not an error, and the refusal is lifted below with “refuse” false.
    ask({{"op", "app.refuseActivationPolicy"}, {"pid", kKelvoryPid}, {"activationPolicy", "regular"}});
    EXPECT_FALSE(ask(*app, {{"op", "app.setActivationPolicy"}, {"activationPolicy", "regular"}})["succeeded"].get<bool>());
    EXPECT_EQ(ask({{"op", "app.get"}, {"pid", kKelvoryPid}})["activationPolicy"], "accessory");

    ask({{"op", "app.refuseActivationPolicy"}, {"pid", kKelvoryPid}, {"activationPolicy", "regular"}, {"refuse", false}});
    EXPECT_TRUE(ask(*app, {{"op", "app.setActivationPolicy"}, {"activationPolicy", "regular"}})["succeeded"].get<bool>());
    EXPECT_EQ(ask({{"op", "app.get"}, {"pid", kKelvoryPid}})["activationPolicy"], "regular");
}

TEST_F(MachineTest, TheMenuBarOwnerCanLagBehindActivation) {
    // With a lag the front application changes at once and the menu bar's owner follows when the
    // clock has moved 0.5 on. Virtual time stands still between requests, so the state in between
    // can be read.
    local_.with([](Machine& m) { m.windowServer().setMenuBarOwnerLag(0.5); });
    ask({{"op", "app.activate"}, {"bundleIdentifier", "com.example.weatherbar"}});
    auto front = ask({{"op", "app.frontmost"}});
    EXPECT_EQ(front["frontmost"], 4200104);
    EXPECT_EQ(front["menuBarOwner"], 4200103);
    clock_.advance(0.5);
    EXPECT_EQ(ask({{"op", "app.frontmost"}})["menuBarOwner"], 4200104);
}

TEST_F(MachineTest, TheWindowListRunsFrontToBackInTopDownCoordinates) {
    auto app = kelvory();
    const auto settings = ask(*app, {{"op", "window.open"}, {"title", "Settings"}, {"frame", {100, 200, 600, 400}}});
    const auto panel = ask(*app, {{"op", "window.open"}, {"title", "Panel"}, {"level", 3}, {"style", {"nonactivatingPanel"}}, {"frame", {0, 0, 10, 10}}});
    const auto list = ask({{"op", "windows.list"}, {"onScreenOnly", true}});
    std::vector<int> layers;
    for (const auto& w : list) layers.push_back(w["kCGWindowLayer"]);
    // Reading the layers backwards and finding them ascending means they run from high to low,
    // equal ones allowed, which is the order front to back.
    EXPECT_TRUE(std::is_sorted(layers.rbegin(), layers.rend()));
    auto find = [&](int number) {
        for (const auto& w : list)
            if (w["kCGWindowNumber"] == number) return w;
        return json(nullptr);
    };
    // Bounds count from the top: 982 − (200 + 400) = 382 for a window whose frame starts at y 200.
    EXPECT_EQ(find(settings["number"])["kCGWindowBounds"], (json{{"X", 100.0}, {"Y", 982.0 - 600}, {"Width", 600.0}, {"Height", 400.0}}));
    EXPECT_EQ(find(panel["number"])["kCGWindowLayer"], 3);
    EXPECT_EQ(find(settings["number"])["kCGWindowOwnerName"], "Kelvory");

    // Finder's window comes in front of ours when Finder activates.
    ask({{"op", "app.activate"}, {"bundleIdentifier", "com.apple.finder"}});
    int finderAt = -1, settingsAt = -1, i = 0;
    for (const auto& w : ask({{"op", "windows.list"}})) {
        if (w["kCGWindowOwnerName"] == "Finder") finderAt = i;
        if (w["kCGWindowNumber"] == settings["number"]) settingsAt = i;
        ++i;
    }
    EXPECT_LT(finderAt, settingsAt);

    ask(*app, {{"op", "window.set"}, {"number", settings["number"]}, {"miniaturized", true}});
    EXPECT_TRUE(find(settings["number"]).is_object());
    for (const auto& w : ask({{"op", "windows.list"}, {"onScreenOnly", true}})) EXPECT_NE(w["kCGWindowNumber"], settings["number"]);
}

TEST_F(MachineTest, KeyAndMainFollowTheWindowMadeKeyAndSheetsCloseWithTheirParent) {
    auto app = kelvory();
    const auto a = ask(*app, {{"op", "window.open"}, {"title", "A"}});
    const auto b = ask(*app, {{"op", "window.open"}, {"title", "B"}});
    // The sheet hangs on A, not on B, so that closing A can take it along while B is key.
    const auto sheet = ask(*app, {{"op", "window.open"}, {"title", "Sheet"}, {"sheet", true}, {"parent", a["number"]}});
    ask(*app, {{"op", "window.makeKey"}, {"number", a["number"]}});
    ask(*app, {{"op", "window.makeKey"}, {"number", b["number"]}});
    auto mine = ask(*app, {{"op", "windows.mine"}});
    // Making B key takes both roles from A, so B alone among the process's windows has them.
    for (const auto& w : mine) {
        EXPECT_EQ(w["isKey"].get<bool>(), w["number"] == b["number"]) << w["title"];
        EXPECT_EQ(w["isMain"].get<bool>(), w["number"] == b["number"]) << w["title"];
    }
    ask(*app, {{"op", "window.close"}, {"number", a["number"]}});
    // Setting a title is a probe: it is refused because the sheet went with its parent. A parent
    // that doesn't exist is refused as well.
    EXPECT_FALSE(app->request({{"op", "window.set"}, {"number", sheet["number"]}, {"title", "x"}}).has_value());
    EXPECT_FALSE(app->request({{"op", "window.open"}, {"parent", 99999}}).has_value());
}

TEST_F(MachineTest, FixtureApplicationsLaunchReopenAndQuit) {
    // The profile supplies this application, so the test sets no launcher. The first launch starts
    // it, the second finds it running and reports a reopen.
    EXPECT_EQ(ask({{"op", "app.launch"}, {"bundleIdentifier", "com.example.timetracker"}})["reopened"], false);
    EXPECT_EQ(std::get<0>(placed().front()), "timer") << "no saved value: the left end";
    EXPECT_EQ(ask({{"op", "app.launch"}, {"bundleIdentifier", "com.example.timetracker"}})["reopened"], true);
    ask({{"op", "app.quit"}, {"bundleIdentifier", "com.example.timetracker"}});
    for (const auto& [name, x, w] : placed()) EXPECT_NE(name, "timer");
    EXPECT_TRUE(ask({{"op", "defaults.read"}, {"domain", "com.example.timetracker"}, {"key", "NSStatusItem Preferred Position timer"}}).is_number());
    auto app = kelvory();
    EXPECT_FALSE(tool_->request({{"op", "app.quit"}, {"pid", kKelvoryPid}}).has_value()) << "simmac does not kill real processes";
    EXPECT_FALSE(tool_->request({{"op", "app.launch"}, {"bundleIdentifier", "com.example.none"}}).has_value());
}

TEST_F(MachineTest, SleepStopsUptimeAndTellsSubscribers) {
    std::vector<std::string> seen;
    auto subscription = tool_->subscribe("power.*", [&](const json& e) { seen.push_back(e["event"]); });
    const double before = ask({{"op", "power.state"}})["uptime"];
    ask({{"op", "power.sleep"}});
    clock_.advance(30);
    ask({{"op", "power.wake"}});
    clock_.advance(2);
    // Uptime counts the 2 seconds after waking and not the 30 asleep: before + 2, not before + 32.
    EXPECT_DOUBLE_EQ(ask({{"op", "power.state"}})["uptime"].get<double>(), before + 2);
    EXPECT_THAT(seen, ::testing::ElementsAre("power.willSleep", "power.asleep", "power.didWake"));
    // Ending the subscription stops the callback, so the second sleep adds nothing to the three
    // events.
    subscription.reset();
    ask({{"op", "power.sleep"}});
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(MachineTest, LoginItemRegistersNeedsApprovalAndFailsOnDemand) {
    auto app = kelvory();
    // 0 is not registered, 1 enabled and 2 waiting for approval, the numbers of
    // SMAppService.Status.
    EXPECT_EQ(ask(*app, {{"op", "login.status"}})["status"], 0);
    EXPECT_EQ(ask(*app, {{"op", "login.register"}})["status"], 1);
    EXPECT_EQ(ask(*app, {{"op", "login.unregister"}})["status"], 0);

    ask({{"op", "login.disapprove"}});
    // With approval withdrawn, registering succeeds but stops at 2; approving then lifts it to 1
    // without a second register.
    EXPECT_EQ(ask(*app, {{"op", "login.register"}})["status"], 2);
    ask({{"op", "login.approve"}});
    EXPECT_EQ(ask(*app, {{"op", "login.status"}})["status"], 1);

    // Arms a single failure for one operation. It hits the next unregister with this code and
    // message, and the one after goes through.
    ask({{"op", "login.fail"}, {"operation", "unregister"}, {"code", 22}, {"message", "Invalid argument"}});
    auto failed = app->request({{"op", "login.unregister"}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, 22);
    EXPECT_EQ(failed.error().message, "Invalid argument");
    EXPECT_EQ(ask(*app, {{"op", "login.status"}})["status"], 1) << "a failed call changes nothing";
    EXPECT_EQ(ask(*app, {{"op", "login.unregister"}})["status"], 0) << "the failure is used up";

    ask(*app, {{"op", "login.openSettings"}});
    EXPECT_EQ(local_.with([](Machine& m) { return m.services().loginItemsSettingsOpened(); }), 1);
    // Registrations outlive the process.
    ask(*app, {{"op", "login.register"}});
    app.reset();
    // The tool asks here, as the process is gone; the registration belongs to the machine and not
    // to the connection.
    EXPECT_EQ(ask({{"op", "login.status"}})["status"], 1);
}

TEST_F(MachineTest, DaemonsNeedApprovalBeforeTheyStart) {
    const json plist = {{"plist", "com.pomerind.kelvory.fanhelper.plist"}};
    auto with = [&](const char* op) {
        json r = plist;
        r["op"] = op;
        return r;
    };
    // Registering a daemon gives 2 straight away, where a login item got 1, and start is refused
    // until daemon.approve.
    EXPECT_EQ(ask(with("daemon.register"))["status"], 2);
    EXPECT_FALSE(tool_->request(with("daemon.start")).has_value());
    ask(with("daemon.approve"));
    EXPECT_EQ(ask(with("daemon.status"))["status"], 1);
    EXPECT_TRUE(ask(with("daemon.start"))["running"].get<bool>());
    // Unregistering also stops the running daemon, while its entry stays in the list of daemons.
    const auto gone = ask(with("daemon.unregister"));
    EXPECT_EQ(gone["status"], 0);
    EXPECT_FALSE(gone["running"].get<bool>());
    EXPECT_TRUE(ask({{"op", "daemons"}}).contains("com.pomerind.kelvory.fanhelper.plist"));
}

TEST_F(MachineTest, PermissionsArePerExecutableWithADefault) {
    auto app = kelvory();
    EXPECT_FALSE(ask(*app, {{"op", "permission.get"}})["accessibility"].get<bool>());
    // Permission goes by the path the process connected with. It sets the one named flag, so
    // postEvent stays false.
    ask({{"op", "permission.set"}, {"executable", "/opt/Kelvory.app/Contents/MacOS/Kelvory"}, {"name", "accessibility"}, {"value", true}});
    const auto mine = ask(*app, {{"op", "permission.get"}});
    EXPECT_TRUE(mine["accessibility"].get<bool>());
    EXPECT_FALSE(mine["postEvent"].get<bool>());
    // “*” sets the default, which also answers for an executable that hasn't connected in this
    // test.
    ask({{"op", "permission.set"}, {"executable", "*"}, {"name", "screenCapture"}, {"value", true}});
    EXPECT_TRUE(ask({{"op", "permission.get"}, {"executable", "/bin/other"}})["screenCapture"].get<bool>());
    EXPECT_FALSE(tool_->request({{"op", "permission.set"}, {"name", "telepathy"}, {"value", true}}).has_value());
}

TEST_F(MachineTest, AStatusItemMenuOpensAndTheChosenPathGoesToItsOwner) {
    auto app = kelvory();
    std::vector<json> heard;
    auto subscription = app->subscribe("menu.*", [&](const json& e) { heard.push_back(e); });
    const auto item = ask(*app, {{"op", "statusitem.create"}, {"autosaveName", "kelvory.main"}, {"length", 24}});
    ask(*app, {{"op", "statusitem.setMenu"},
               {"item", item["item"]},
               {"menu", json::array({{{"title", "Keep Awake"}, {"state", 1}, {"keyEquivalent", "k"}},
                                     {{"separator", true}},
                                     {{"title", "Fans"}, {"submenu", json::array({{{"title", "Auto"}}, {{"title", "Off"}, {"enabled", false}}})}},
                                     {{"title", "Quit Kelvory"}, {"keyEquivalent", "q"}}})}});
    const auto open = ask({{"op", "menu.open"}, {"item", item["item"]}});
    EXPECT_EQ(open["menu"][0]["state"], 1);
    EXPECT_EQ(open["menu"][0]["keyEquivalent"], "k");
    EXPECT_EQ(open["menu"][2]["submenu"][1]["enabled"], false);

    // A path may be given by titles; the reply and the event give it as indexes, [2, 0] for Fans,
    // Auto, with the separator counted.
    EXPECT_FALSE(tool_->request({{"op", "menu.choose"}, {"path", {"Fans", "Off"}}}).has_value()) << "disabled";
    EXPECT_FALSE(tool_->request({{"op", "menu.choose"}, {"path", {"Fans"}}}).has_value()) << "a submenu is not an action";
    EXPECT_FALSE(tool_->request({{"op", "menu.choose"}, {"title", "Nothing"}}).has_value());
    EXPECT_EQ(ask({{"op", "menu.choose"}, {"path", {"Fans", "Auto"}}})["chosen"], json::array({2, 0}));
    EXPECT_TRUE(ask({{"op", "menu.show"}}).is_null()) << "choosing closes the menu";
    // The three refused choices left the menu open, or the fourth couldn't have succeeded, and
    // they sent no event.
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0]["event"], "menu.opened");
    EXPECT_EQ(heard[1]["event"], "menu.chosen");
    EXPECT_EQ(heard[1]["path"], json::array({2, 0}));
    EXPECT_EQ(heard[1]["owner"], kKelvoryPid);
    EXPECT_EQ(heard[2]["event"], "menu.closed");
}

TEST_F(MachineTest, AlertsWaitForAnAnswerByTitleOrIndex) {
    auto app = kelvory();
    std::vector<json> answers;
    auto subscription = app->subscribe("alert.answered", [&](const json& e) { answers.push_back(e); });
    ask(*app, {{"op", "alert.show"}, {"messageText", "Reset Kelvory?"}, {"buttons", {"Reset", "Cancel"}}});
    // No buttons are given here and none is named in the answer: the response is 1000, the number
    // of a first button. Cancel, the second of two, gives 1001.
    const auto second = ask(*app, {{"op", "alert.show"}, {"messageText", "Second"}});
    EXPECT_EQ(ask({{"op", "alerts"}}).size(), 2u);
    EXPECT_FALSE(tool_->request({{"op", "alert.answer"}, {"button", "Maybe"}}).has_value());
    EXPECT_EQ(ask({{"op", "alert.answer"}, {"alert", second["alert"]}})["response"], 1000);
    EXPECT_EQ(ask({{"op", "alert.answer"}, {"button", "Cancel"}})["response"], 1001);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1]["button"], "Cancel");
    EXPECT_FALSE(tool_->request({{"op", "alert.answer"}}).has_value()) << "none left";
}

TEST_F(MachineTest, UpdateEventsAppearanceAndDockIcon) {
    auto app = kelvory();
    std::vector<json> updates;
    auto subscription = app->subscribe("update.*", [&](const json& e) { updates.push_back(e); });
    // The event's name gets the prefix “update.”, and the code goes through with it; an unknown
    // event is refused and reaches no subscriber.
    ask({{"op", "update.deliver"}, {"event", "cycleError"}, {"code", 1001}});
    EXPECT_FALSE(tool_->request({{"op", "update.deliver"}, {"event", "explode"}}).has_value());
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0], (json{{"event", "update.cycleError"}, {"code", 1001}}));

    EXPECT_FALSE(ask({{"op", "appearance"}})["dark"].get<bool>());
    EXPECT_TRUE(ask({{"op", "appearance"}, {"dark", true}})["dark"].get<bool>());

    EXPECT_FALSE(ask(*app, {{"op", "dock"}})["icon"].get<bool>());
    ask(*app, {{"op", "app.setActivationPolicy"}, {"activationPolicy", "regular"}});
    EXPECT_TRUE(ask(*app, {{"op", "dock"}})["icon"].get<bool>());
}

TEST_F(MachineTest, OpeningABundleStartsItOnceAndReopensARunningCopy) {
    std::vector<LaunchRequest> started;
    local_.with([&](Machine& m) {
        // Takes the place of starting a process: it notes the request and answers with the pid,
        // under which the test then connects.
        m.setLauncher([&](const LaunchRequest& launch) {
            started.push_back(launch);
            return kKelvoryPid;
        });
    });
    const json open = {{"op", "app.launch"}, {"bundlePath", "/opt/Kelvory.app"}, {"arguments", {"--relaunched"}}, {"loginLaunch", true}};
    EXPECT_EQ(ask(open)["pid"], kKelvoryPid);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].executablePath, "/opt/Kelvory.app/Contents/MacOS/Kelvory");

    auto app = local_.connect({.pid = kKelvoryPid});
    const auto hello = ask(*app, {{"op", "hello"}, {"bundleIdentifier", "com.pomerind.kelvory"}, {"bundlePath", "/opt/Kelvory.app"}});
    // The launch facts wait for the process with that pid and are handed over in the reply to its
    // hello.
    EXPECT_EQ(hello["launch"], (json{{"loginLaunch", true}, {"arguments", {"--relaunched"}}}));

    std::vector<json> reopens;
    auto subscription = app->subscribe("app.reopen", [&](const json& e) { reopens.push_back(e); });
    // The same request again finds the bundle running: the launcher isn't called, and the process
    // hears app.reopen instead.
    EXPECT_TRUE(ask(open)["reopened"].get<bool>());
    EXPECT_EQ(started.size(), 1u);
    ASSERT_EQ(reopens.size(), 1u);
    EXPECT_EQ(reopens[0]["pid"], kKelvoryPid);

    // The return type is spelled out because a body that just throws would be taken as void. The
    // bundle below is a different one, since a running one would be reopened without asking the
    // launcher.
    local_.with([](Machine& m) { m.setLauncher([](const LaunchRequest&) -> int { throw RequestError("cannot open it", 2); }); });
    auto refused = tool_->request({{"op", "app.launch"}, {"bundlePath", "/opt/Other.app"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, 2);
}

TEST_F(MachineTest, DevicesAnswerTheOpsTheCoreDoesNotKnow) {
    local_.with([](Machine& m) {
        // A handler has three ways out: nullopt leaves the op to others, a RequestError refuses it
        // with that message, and a value is the reply. If no handler takes it, the caller gets
        // “unknown operation”.
        m.addRequestHandler([](const ClientInfo& caller, const std::string& op, const json& request) -> std::optional<json> {
            if (op != "gadget.read") return std::nullopt;
            if (!request.contains("key")) throw RequestError("which key?");
            return json{{"caller", caller.pid}, {"key", request["key"]}};
        });
    });
    EXPECT_EQ(ask({{"op", "gadget.read"}, {"key", "F0Ac"}}), (json{{"caller", 900}, {"key", "F0Ac"}}));
    EXPECT_EQ(tool_->request({{"op", "gadget.read"}}).error().message, "which key?");
    EXPECT_THAT(tool_->request({{"op", "gadget.write"}}).error().message, ::testing::HasSubstr("unknown operation"));
    EXPECT_TRUE(ask({{"op", "ping"}})["pong"].get<bool>()) << "the core's ops come first";
}

struct BadRequest {
    json request;
    const char* message;  // part of the error
    friend void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.request.dump(); }
};

// Takes over the fixture's machine and tool_ and adds the parameter, so these cases run against
// the same loaded profile as the tests above.
class BadRequestTest : public MachineTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(BadRequestTest, IsRefusedWithAClearError) {
    auto reply = tool_->request(GetParam().request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, SimmacError::Kind::refused);
    EXPECT_THAT(reply.error().message, ::testing::HasSubstr(GetParam().message));
}

// The cases go from no object and no op through unknown ops and ids to values of the wrong kind:
// “yes” for a truth value, two numbers for a frame of four, a write without its value. Messages
// are matched in part, so just the telling words are given. Names come from the index, as a
// request makes no valid test name.
INSTANTIATE_TEST_SUITE_P(
    Requests, BadRequestTest,
    ::testing::Values(BadRequest{json::array(), "JSON object"}, BadRequest{{{"id", 1}}, "“op”"},
                      BadRequest{{{"op", "teleport"}}, "unknown operation “teleport”"},
                      BadRequest{{{"op", "statusitem.get"}, {"item", 424242}}, "no status item 424242"},
                      BadRequest{{{"op", "statusitem.set"}, {"autosaveName", "WiFi"}, {"visible", "yes"}}, "bad request"},
                      BadRequest{{{"op", "window.open"}, {"frame", {1, 2}}}, "rectangle"},
                      BadRequest{{{"op", "statusitem.create"}, {"owner", 77777}}, "no running application"},
                      BadRequest{{{"op", "defaults.write"}, {"domain", "d"}, {"key", "k"}}, "bad request"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace kelvory::simmac
