// Window levels and panels, screens and their numbers, window and screen notifications,
// modal alerts and open panels, as the application sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/appkit/Alert.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/OpenPanel.hpp"
#include "platform/appkit/Screen.hpp"
#include "platform/appkit/WindowLevel.hpp"
#include "platform/appkit/WindowNotifications.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/testing/SimmacConnection.hpp"
#include "platform/testing/SimmacServer.hpp"
#include "simmac/LocalMachine.hpp"

using namespace kelvory;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// What a notification centre heard: names with their objects, safe to wait for from another thread.
struct Heard {
    // Guards notes. Callbacks add from whatever thread delivers a notification while the test
    // thread waits or takes, so each method here holds it while touching the list.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> notes;

    // Flattens a notification to one string, the name followed by a space and its object if it has
    // one. A window's note therefore ends in the window's number, while a screen change is the
    // bare name.
    void add(const Notification& n) {
        std::lock_guard lock(mutex);
        notes.push_back(n.name + (n.object ? " " + *n.object : ""));
        changed.notify_all();
    }
    // Searches the whole list each time it is woken, so a note that arrived before the call counts
    // and returns at once. The match is on the full string, object included. The note stays in the
    // list: to wait for a second one of the same text, call take() first. On timeout it returns
    // false.
    bool waitFor(const std::string& note, std::chrono::seconds deadline = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return std::find(notes.begin(), notes.end(), note) != notes.end(); });
    }
    // Hands over the list and leaves an empty one under a single lock, so a note added meanwhile
    // lands either in the returned list or in the new one.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(notes, {});
    }
};

Application::Identity kelvoryIdentity() {
    return {.bundleIdentifier = "com.pomerind.kelvory",
            .name = "Kelvory",
            .bundlePath = "/Applications/Kelvory.app",
            .executablePath = "/Applications/Kelvory.app/Contents/MacOS/Kelvory",
            .activationPolicy = ActivationPolicy::accessory,
            .arguments = {"Kelvory"}};
}

class WindowsAndScreensTest : public ::testing::Test {
protected:
    // Loads the profile before anything connects, so the application meets its screens from the
    // start. A constructor can't use gtest's fatal assertions, so a failed connection is kept as a
    // null app_, and the tests begin with ASSERT_TRUE(app_) before they dereference it.
    explicit WindowsAndScreensTest(const std::string& profile = "laptop-docked") : local_(clock_) {
        local_.with([&](simmac::Machine& m) { m.loadProfile(simmac::Machine::readProfile(profile)); });
        // A second connection with its own pid, through which tests act on the machine from
        // outside the application under test.
        tool_ = local_.connect({.pid = 900, .name = "simmac"});
        std::shared_ptr<simmac::MachineAccess> access = local_.connect({.pid = 4242, .executablePath = "/x/Kelvory", .name = "Kelvory"});
        app_ = Application::connect(access, kelvoryIdentity()).value_or(nullptr);
    }
    // Sends a request as the outside tool. It returns a value, which rules out ASSERT, so a
    // failure is recorded with the request's text and the caller goes on with a JSON null.
    json ask(const json& request) {
        auto reply = tool_->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json(nullptr));
    }
    // Waits for the window server to list a modal session (an alert or a panel) of this process.
    bool waitForListed(const char* op) {
        // Counts real time, not clock_: the modal session is started by a real thread, and nothing
        // here advances the virtual clock. A request that fails is treated like an empty list and
        // tried again until the deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto list = tool_->request({{"op", op}}); list && list->is_array() && !list->empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The order of these members matters. local_ is constructed from clock_, and destruction runs
    // backwards, so the application and the tool connection go before the machine, and the machine
    // before its clock.
    VirtualClock clock_;
    simmac::LocalMachine local_;
    std::unique_ptr<simmac::MachineAccess> tool_;
    std::shared_ptr<Application> app_;
};

TEST(WindowLevelTest, TheWindowServersLevelsForTheKeysInUse) {
    struct Case {
        CGWindowLevelKey key;
        std::int32_t level;
    };
    for (const auto& c : {Case{CGWindowLevelKey::normal, 0}, Case{CGWindowLevelKey::floating, 3}, Case{CGWindowLevelKey::status, 25},
                          Case{CGWindowLevelKey::popUpMenu, 101}, Case{CGWindowLevelKey::overlay, 102},
                          Case{CGWindowLevelKey::screenSaver, 1000}})
        EXPECT_EQ(CGWindowLevelForKey(c.key), c.level) << static_cast<int>(c.key);
    // The flags are the bits 0x1, 0x10, 0x40 and 0x100, which add up to 0x151. The overlay test
    // below passes that number directly.
    EXPECT_EQ(CollectionBehavior::canJoinAllSpaces | CollectionBehavior::stationary | CollectionBehavior::ignoresCycle |
                  CollectionBehavior::fullScreenAuxiliary,
              0x151u);
}

TEST_F(WindowsAndScreensTest, AnOverlayPanelComesFrontWithoutActivatingAndStaysAboveTheKeyWindow) {
    ASSERT_TRUE(app_);
    // The level comes to 102 + 1 = 103, the value read back from the window below. That is above a
    // pop-up menu's 101 and below the screen saver's 1000.
    WindowRequest overlay{.className = "NSPanel",
                          .frame = {0, 0, 1512, 982},
                          .style = {"nonactivatingPanel"},
                          .level = CGWindowLevelForKey(CGWindowLevelKey::overlay) + 1,
                          .collectionBehavior = 0x151,
                          .becomesKeyOnlyIfNeeded = true,
                          .ignoresMouseEvents = true,
                          .opaque = false,
                          .hasShadow = false,
                          .backgroundColor = "clear",
                          .alpha = 0.8};
    const auto panel = app_->openWindow(overlay);
    ASSERT_TRUE(panel);
    EXPECT_TRUE(app_->orderFrontRegardless(*panel));
    // Opened with no level of its own and not yet ordered front. Opening alone must not make a
    // window key, which the next check relies on.
    const auto settings = app_->openWindow({.title = "Settings", .frame = {100, 100, 600, 400}, .style = {"titled", "closable", "miniaturizable"}});
    ASSERT_TRUE(settings);
    EXPECT_FALSE(app_->keyWindow()) << "no window is key yet";
    EXPECT_TRUE(app_->makeKeyAndOrderFront(*settings));

    const auto info = app_->window(*panel);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isVisible);
    EXPECT_EQ(info->level, 103);
    EXPECT_EQ(info->collectionBehavior, 0x151u);
    EXPECT_TRUE(info->ignoresMouseEvents);
    EXPECT_TRUE(info->becomesKeyOnlyIfNeeded);
    EXPECT_DOUBLE_EQ(info->alpha, 0.8);
    // Checked after both calls, so making the settings window key hasn't activated the application
    // either.
    EXPECT_FALSE(app_->isActive()) << "ordering front regardless leaves the application inactive";
    const auto key = app_->keyWindow();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->number, *settings);
    EXPECT_TRUE(key->hasStyle("miniaturizable"));

    // The list runs from front to back. Settings was ordered front after the panel, so the panel's
    // first place comes from its level and not from the order of the calls.
    const auto list = ask({{"op", "windows.list"}});
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0]["kCGWindowNumber"], *panel) << "the overlay stands in front of the key window";

    // Alpha and visibility are separate states. An ordered-out window still exists and can be
    // looked up, which the two dereferences below depend on, and it keeps the alpha set here.
    EXPECT_TRUE(app_->setWindowAlpha(*panel, 0));
    EXPECT_TRUE(app_->orderOut(*panel));
    EXPECT_FALSE(app_->window(*panel)->isVisible);
    EXPECT_DOUBLE_EQ(app_->window(*panel)->alpha, 0);
}

TEST_F(WindowsAndScreensTest, ScreensCarryTheirNumbers) {
    ASSERT_TRUE(app_);
    const auto screens = Screen::screens(*app_);
    ASSERT_EQ(screens.size(), 3u);
    std::vector<std::optional<std::uint32_t>> numbers;
    for (const auto& s : screens) numbers.push_back(s.screenNumber());
    EXPECT_THAT(numbers, ::testing::ElementsAre(1u, 2u, 3u));
    EXPECT_EQ(Screen::forDisplay(screens, 2)->localizedName, "DELL U2723QE");
    // Frames share one coordinate space with y growing upwards, so a screen may start below zero.
    // This one's top edge lies at -458 + 1440 = 982.
    EXPECT_EQ(Screen::forDisplay(screens, 2)->frame, (WindowFrame{1512, -458, 2560, 1440}));
    EXPECT_FALSE(Screen::forDisplay(screens, 9));
    // AppKit's visible frame leaves out the space taken by the menu bar and the Dock, so it has to
    // be shorter than the full frame.
    EXPECT_LT(screens[0].visibleFrame.height, screens[0].frame.height);

    // The entry is an optional around std::any, so that a missing key can be told from a key
    // holding a value of the wrong type. Both must give no number.
    struct Case {
        const char* what;
        std::optional<std::any> entry;
        std::optional<std::uint32_t> number;
    };
    // The accepted range is that of an unsigned 32-bit number, reached by wrapping for negatives:
    // -1 becomes 2^32 - 1 = 4294967295. 1e12 is larger than that and must give nothing, not a
    // truncated number.
    for (const auto& c : {Case{"a whole number", std::any(std::int64_t{722472065}), 722472065u},
                          Case{"a negative number, as its unsigned 32-bit value", std::any(std::int64_t{-1}), 4294967295u},
                          Case{"a real number", std::any(2.0), 2u}, Case{"a text", std::any(std::string("2")), std::nullopt},
                          Case{"a number out of range", std::any(1e12), std::nullopt}, Case{"no entry", std::nullopt, std::nullopt}}) {
        Screen screen;
        if (c.entry) screen.deviceDescription["NSScreenNumber"] = *c.entry;
        EXPECT_EQ(screen.screenNumber(), c.number) << c.what;
    }
}

TEST_F(WindowsAndScreensTest, TheApplicationHearsItsOwnWindowsAndEveryScreenChange) {
    ASSERT_TRUE(app_);
    // Declared in this order so that heard outlives the observer, whose callback refers to it, and
    // the centre outlives the WindowNotifications posting to it.
    NotificationCenter center;
    Heard heard;
    // With no name or object to filter by, the observer hears everything posted. The exact list
    // expected below thus also shows that nothing else was posted.
    auto observer = center.addObserver(std::nullopt, std::nullopt, nullptr, [&](const Notification& n) { heard.add(n); });
    WindowNotifications notifications(*app_, center);

    // Opening posts nothing by itself: the first note expected for either window is the change of
    // occlusion when it is ordered front.
    const auto first = app_->openWindow({.title = "First", .frame = {100, 100, 400, 300}});
    const auto second = app_->openWindow({.title = "Second", .frame = {120, 120, 400, 300}});
    ASSERT_TRUE(first && second);
    app_->makeKeyAndOrderFront(*first);
    // Key and main status pass from First to Second here. First's two resign notes come before
    // Second's two become notes.
    app_->makeKeyAndOrderFront(*second);
    // Sent through the tool's connection, yet the application must hear of it, since the window is
    // its own.
    ask({{"op", "window.set"}, {"number", *second}, {"miniaturized", true}});
    ask({{"op", "window.set"}, {"number", *second}, {"miniaturized", false}});
    // First lost key status to Second above, so closing it gives only the will-close note and no
    // resign notes.
    app_->closeWindow(*first);
    // Another application's window is its own business.
    auto other = local_.connect({.pid = 5000, .name = "Other"});
    ASSERT_TRUE(other->request({{"op", "hello"}, {"bundleIdentifier", "com.example.other"}, {"name", "Other"}}));
    const auto foreign = other->request({{"op", "window.open"}, {"title", "Theirs"}, {"frame", {0, 0, 10, 10}}});
    ASSERT_TRUE(foreign);
    // Making the foreign window key must leave no trace: neither its own notes nor a resign note
    // for Second appear in the expected list.
    ASSERT_TRUE(other->request({{"op", "window.makeKey"}, {"number", (*foreign)["number"]}}));
    ask({{"op", "screen.add"}, {"name", "Projector"}});

    const auto a = std::to_string(*first), b = std::to_string(*second);
    // Taken without waiting, because the machine lives in this process and the notes are expected
    // to be in by the time the calls return. The server test further down has to wait instead.
    EXPECT_THAT(heard.take(),
                ::testing::ElementsAre(
                    "NSWindowDidChangeOcclusionStateNotification " + a, "NSWindowDidBecomeKeyNotification " + a,
                    "NSWindowDidBecomeMainNotification " + a, "NSWindowDidChangeOcclusionStateNotification " + b,
                    "NSWindowDidResignKeyNotification " + a, "NSWindowDidResignMainNotification " + a,
                    "NSWindowDidBecomeKeyNotification " + b, "NSWindowDidBecomeMainNotification " + b,
                    "NSWindowDidMiniaturizeNotification " + b, "NSWindowDidDeminiaturizeNotification " + b,
                    "NSWindowWillCloseNotification " + a, "NSApplicationDidChangeScreenParametersNotification"));
    // The docked profile uses the numbers 1 to 3, so a screen added without a number gets 4 and
    // goes to the end of the list.
    EXPECT_EQ(Screen::screens(*app_).back().screenNumber(), 4u);
}

TEST_F(WindowsAndScreensTest, AModalAlertReturnsTheButtonAndWhatWasTyped) {
    ASSERT_TRUE(app_);
    Alert alert{.messageText = "Save Preset",
                .informativeText = "Saves every fan's current control as a preset.",
                .alertStyle = AlertStyle::informational,
                .buttons = {"Save", "Cancel"},
                .textFields = {{.placeholder = "Name", .value = ""}}};
    std::expected<AlertResponse, simmac::SimmacError> response;
    // runModal blocks its caller until the alert is answered, so it needs a thread of its own
    // while this one plays the user. The response is read only after join(), which makes the
    // unlocked write visible here.
    std::thread modal([&] { response = alert.runModal(app_->machine()); });
    ASSERT_TRUE(waitForListed("alerts"));
    const auto listed = ask({{"op", "alerts"}})[0];
    EXPECT_EQ(listed["messageText"], "Save Preset");
    EXPECT_EQ(listed["style"], "informational");
    EXPECT_EQ(listed["textFields"][0]["placeholder"], "Name");
    // The button is named by its title, and the texts are given in the order of the alert's
    // fields.
    ask({{"op", "alert.answer"}, {"button", "Cancel"}, {"textFields", json::array({"Night"})}});
    modal.join();
    ASSERT_TRUE(response) << response.error().message;
    // The code follows the button's place in the alert's list: Cancel comes second after Save. The
    // typed text is returned even though the button was Cancel.
    EXPECT_EQ(response->response, Alert::secondButtonReturn);
    EXPECT_EQ(response->button, "Cancel");
    EXPECT_THAT(response->textFieldValues, ::testing::ElementsAre("Night"));
}

class OpenPanelTest : public WindowsAndScreensTest {
protected:
    OpenPanelTest() {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the X's in
        // place.
        char folder[] = "/tmp/kelvory-apps-XXXXXX";
        folder_ = ::mkdtemp(folder);
        // Fixture applications: the bundle identifier comes from each bundle's Info.plist.
        bundle("Safari.app", "com.apple.Safari");
        bundle("Zoom.app", "us.zoom.xos");
        bundle("Nameless.app", std::nullopt);
    }
    ~OpenPanelTest() override { fs::remove_all(folder_); }
    // Lays out the smallest bundle these tests need, an Info.plist and an icon. The directories
    // come first, since an ofstream doesn't create them. Without an identifier the key is left out
    // altogether, which differs from an empty one.
    void bundle(const std::string& name, std::optional<std::string> identifier) {
        fs::create_directories(folder_ / name / "Contents" / "Resources");
        std::ofstream plist(folder_ / name / "Contents" / "Info.plist");
        plist << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)";
        if (identifier) plist << "<key>CFBundleIdentifier</key><string>" << *identifier << "</string>";
        // The plist names the icon without its extension, while the file on disk carries .icns.
        plist << "<key>CFBundleIconFile</key><string>AppIcon</string></dict></plist>\n";
        std::ofstream(folder_ / name / "Contents" / "Resources" / "AppIcon.icns") << "icon";
    }
    // Runs the panel on a second thread, because runModal blocks, and answers it from this one
    // once the window server lists it. The answer is the complete request, so one helper serves
    // both choosing and cancelling.
    std::expected<OpenPanelResponse, simmac::SimmacError> choose(const json& answer, bool multiple) {
        OpenPanel panel{.title = "Choose an App",
                        .prompt = "Add",
                        .allowedContentTypes = {OpenPanel::applicationBundleType},
                        .allowsMultipleSelection = multiple,
                        .directoryURL = "/Applications"};
        std::expected<OpenPanelResponse, simmac::SimmacError> response;
        std::thread modal([&] { response = panel.runModal(app_->machine()); });
        const bool listed = waitForListed("openpanels");
        EXPECT_TRUE(listed);
        if (listed) ask(answer);
        modal.join();
        return response;
    }
    fs::path folder_;
};

TEST_F(OpenPanelTest, ChosenApplicationsGiveTheirBundleIdentifiersAndACancelGivesNone) {
    ASSERT_TRUE(app_);
    // Three paths need multiple selection. Their order, Zoom, Nameless, Safari, is neither
    // alphabetical nor the order in which the bundles were made, so a sorted result would be
    // noticed.
    const auto chosen = choose({{"op", "openpanel.answer"},
                                {"paths", {(folder_ / "Zoom.app").string(), (folder_ / "Nameless.app").string(), (folder_ / "Safari.app").string()}}},
                               true);
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(chosen->response, OpenPanel::OK);
    std::vector<std::optional<std::string>> identifiers;
    // The panel returns only paths. The identifier is read from each bundle's plist, so
    // Nameless.app stays in the list with no identifier instead of being dropped.
    for (const auto& url : chosen->urls) identifiers.push_back(Bundle::atPath(url).bundleIdentifier());
    EXPECT_THAT(identifiers, ::testing::ElementsAre("us.zoom.xos", std::nullopt, "com.apple.Safari")) << "in the panel's order";
    EXPECT_TRUE(fs::exists(Bundle::atPath(chosen->urls[0]).resourcePath("AppIcon.icns")));

    // Cancelling is an ordinary answer and not an error: the expected holds a value, whose code is
    // cancel and whose list of paths is empty.
    const auto cancelled = choose({{"op", "openpanel.answer"}, {"cancel", true}}, false);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->response, OpenPanel::cancel);
    EXPECT_TRUE(cancelled->urls.empty());
}

// The whole way: a real `simmac serve`, its tool plugging a screen in and out, and this
// process's application hearing each change.
TEST(ScreenChangesOverServerTest, AScreenPluggedInAndOutReachesTheRunningApplication) {
    if (!kelvory::testing::SimmacServer::isBuilt()) GTEST_SKIP() << "simmac is not built";
    kelvory::testing::SimmacServer server;
    ASSERT_TRUE(server.start("desktop"));
    auto machine = kelvory::testing::connectToSimmac(server.socket());
    ASSERT_TRUE(machine);
    auto app = Application::connect(machine, kelvoryIdentity());
    ASSERT_TRUE(app);
    NotificationCenter center;
    Heard heard;
    // Filters by name, so only screen changes reach heard. They carry no object, which is why the
    // waits below can look for the bare name.
    auto observer = center.addObserver(AppKitNotification::applicationDidChangeScreenParameters, std::nullopt, nullptr,
                                       [&](const Notification& n) { heard.add(n); });
    WindowNotifications notifications(**app, center);

    // Runs the command-line tool in a process of its own and returns its exit code. std::system
    // gives a wait status that has to be unpacked first. A tool ended by a signal gives -1, which
    // matches none of the codes expected below.
    auto tool = [&](const std::string& arguments) {
        const auto command = kelvory::testing::SimmacServer::executable() + " --socket " + server.socket() + " " + arguments + " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(tool("screen add Projector --size 1280x720 --id 7"), 0);
    // The change arrives from another process over the socket, so the tool's exit doesn't mean
    // that it has been heard yet.
    ASSERT_TRUE(heard.waitFor(AppKitNotification::applicationDidChangeScreenParameters));
    // Clears the first note. Otherwise the wait after the removal would find it and return before
    // the second change had arrived.
    heard.take();
    auto screens = Screen::screens(**app);
    ASSERT_EQ(screens.size(), 3u);
    EXPECT_EQ(screens[2].screenNumber(), 7u);
    EXPECT_EQ(screens[2].frame, (WindowFrame{5120, 720, 1280, 720}));

    ASSERT_EQ(tool("screen remove 2"), 0);
    ASSERT_TRUE(heard.waitFor(AppKitNotification::applicationDidChangeScreenParameters));
    // Numbers belong to screens and not to places in the list: with 2 gone, the projector moves
    // from third to second and is still 7.
    std::vector<std::optional<std::uint32_t>> numbers;
    for (const auto& s : Screen::screens(**app)) numbers.push_back(s.screenNumber());
    EXPECT_THAT(numbers, ::testing::ElementsAre(1u, 7u));
    // The exit codes tell failures apart: 1 for a well-formed command the machine can't carry out,
    // 64 for a size that can't be read.
    EXPECT_EQ(tool("screen remove 2"), 1) << "no such screen any more";
    EXPECT_EQ(tool("screen add --size wide"), 64);

    // A modal alert whose window server goes away ends with the error instead of waiting forever.
    std::expected<AlertResponse, simmac::SimmacError> response;
    std::thread modal([&] { response = Alert{.messageText = "Reset Kelvory?"}.runModal(*machine); });
    bool listed = false;
    // Asks over the same connection the alert is waiting on, so a pending modal session must not
    // hold up other requests.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60); !listed && std::chrono::steady_clock::now() < deadline;) {
        auto alerts = machine->request({{"op", "alerts"}});
        listed = alerts && alerts->is_array() && !alerts->empty();
        if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(listed);
    // Stopped while the alert is still unanswered. The join below returns only if runModal notices
    // the lost connection and gives up.
    EXPECT_EQ(server.stop(), 0);
    modal.join();
    EXPECT_FALSE(response.has_value());
}

}  // namespace
