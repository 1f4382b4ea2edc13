// An application process attached to a real `simmac serve` hears the workspace's notifications,
// the running-application changes and the system's distributed notifications that another
// process (here the test's second connection, as the `simmac` tool would be) brings about.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/appkit/DistributedNotificationRelay.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/testing/SimmacConnection.hpp"
#include "platform/testing/SimmacServer.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// What the process heard, from the threads that deliver it.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> names;
    void add(const std::string& name) {
        std::lock_guard lock(mutex);
        names.push_back(name);
    }
    // Returns a copy, so that waitFor can search without holding the lock and the delivering
    // threads can go on adding.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return names;
    }
    // Waits, generously, until these names were heard in this order (others may come between).
    bool waitFor(const std::vector<std::string>& expected) {
        // Each round searches a fresh snapshot from its beginning, and the deadline is looked at
        // only after a failed search, so names already heard succeed at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            auto seen = snapshot();
            auto at = seen.begin();
            bool all = true;
            // Looks for the names as a subsequence. With a, x, b heard, expecting a, b succeeds
            // and expecting b, a fails.
            for (const auto& name : expected) {
                at = std::find(at, seen.end(), name);
                if (at == seen.end()) {
                    all = false;
                    break;
                }
                // Steps past the match, so a name expected twice must have been heard twice.
                ++at;
            }
            if (all) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

TEST(WorkspaceOverServer, AnApplicationProcessHearsTheWorkspaceAndTheSystem) {
    if (!testing::SimmacServer::isBuilt()) GTEST_SKIP() << "simmac is not built";
    testing::SimmacServer server;
    ASSERT_TRUE(server.start("laptop-14"));
    // Two connections to one server: the application lives on the first, and the second brings
    // about the changes from outside.
    auto access = testing::connectToSimmac(server.socket());
    auto tool = testing::connectToSimmac(server.socket());
    ASSERT_TRUE(access && tool);
    auto app = Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory"});
    ASSERT_TRUE(app.has_value()) << app.error().message;

    // Declared before the observers, whose callbacks refer to it, so that it outlives them.
    Heard heard;
    auto workspace = (*app)->workspace();
    auto observer = workspace->notificationCenter().addObserver(std::nullopt, std::nullopt, nullptr, [&](const Notification& n) {
        // Where a notification carries an application, its bundle identifier is appended, so that
        // a launch of com.example.notes can be told from another application's.
        std::string name = n.name;
        if (n.userInfo && n.userInfo->contains(Workspace::applicationUserInfoKey))
            name += " " + std::any_cast<RunningApplicationInfo>(n.userInfo->at(Workspace::applicationUserInfoKey)).bundleIdentifier;
        heard.add(name);
    });
    auto listing = workspace->observeRunningApplications([&] { heard.add("running applications changed"); }, nullptr, false);

    char folder[] = "/tmp/kelvory-relay-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    auto queue = SystemDispatch::shared().makeSerialQueue("com.pomerind.kelvory.test.notifications");
    auto center = std::make_unique<DistributedNotificationCenter>(queue, std::filesystem::path(folder));
    // Installed on the application's connection before the first request goes out, so that the
    // lock and permission changes below find it in place.
    auto relay = DistributedNotificationRelay::install(*access, *center);
    auto distributed = center->addObserver(std::nullopt, std::nullopt, [&](const Notification& n) { heard.add("distributed " + n.name); });

    // ASSERT_TRUE leaves only this lambda. After a failed request the test is marked as failed,
    // but the requests that follow are still sent.
    auto ask = [&](const json& request) { ASSERT_TRUE(tool->request(request, 30.0).has_value()) << request.dump(); };
    ask({{"op", "power.sleep"}});
    ask({{"op", "power.wake"}});
    ask({{"op", "app.launch"}, {"bundleIdentifier", "com.example.notes"}});
    ask({{"op", "app.quit"}, {"bundleIdentifier", "com.example.notes"}});
    ask({{"op", "screen.lock"}});
    ask({{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", true}});
    // Each wait starts from the first name heard, so order is checked within a group but not
    // between groups.
    EXPECT_TRUE(heard.waitFor({Workspace::screensDidSleepNotification, Workspace::willSleepNotification, Workspace::didWakeNotification,
                               Workspace::screensDidWakeNotification}));
    EXPECT_TRUE(heard.waitFor({std::string(Workspace::didLaunchApplicationNotification) + " com.example.notes",
                               std::string(Workspace::didTerminateApplicationNotification) + " com.example.notes"}));
    // One change for the launch and one for the quit.
    EXPECT_TRUE(heard.waitFor({"running applications changed", "running applications changed"}));
    EXPECT_TRUE(heard.waitFor({"distributed com.apple.screenIsLocked", "distributed com.apple.accessibility.api"}));
    // Comes after the waits, so the lock has certainly been heard by now. Nothing here unlocks the
    // screen, so an unlock would be a false report.
    for (const auto& name : heard.snapshot()) EXPECT_NE(name, "distributed com.apple.screenIsUnlocked");

    // Taken down from the outside in: the observer, then the relay, which was given a reference to
    // the centre, then the centre itself, and last the folder the centre was given.
    distributed.cancel();
    relay.reset();
    center.reset();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kelvory
