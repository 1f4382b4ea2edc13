// Status items through the simulated Mac's status bar: positions written by the application
// and by the window server land in the same preferences file and survive a restart.

#include <gtest/gtest.h>

#ifdef KELVORY_HAS_APPKIT

#include <chrono>
#include <cstdlib>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/StatusItems.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/testing/SimmacServer.hpp"
#include "simmac/Connection.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// The autosave name. Both defaults keys of an item end in it: the system's preferred position and
// the application's backup.
constexpr const char* keepAwake = "kelvory.keepawake";

// One run of the application: its connection, defaults, status bar and StatusItems.
struct Session {
    std::shared_ptr<simmac::MachineAccess> machine;
    std::shared_ptr<Application> application;
    // Members are destroyed in reverse order. The bar and StatusItems are both given these
    // defaults without owning them, so the defaults have to be declared before them.
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<StatusBar> bar;
    std::unique_ptr<StatusItems> items;

    // A failed request fails the test but still returns a null json, since ASSERT can't be used in
    // a function that returns a value. Callers that need a real answer check it themselves.
    json ask(const json& request) {
        auto reply = machine->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply ? *reply : json();
    }
    // Where the window server shows an item.
    json frame(const StatusItem& item) { return ask({{"op", "statusitem.get"}, {"item", item.identifier()}})["frame"]; }
    // A missing key and a value that isn't a number both come back as nullopt.
    std::optional<double> number(const std::string& key) {
        auto value = defaults->objectForKey(key);
        return value ? value->doubleValue() : std::nullopt;
    }
};

class StatusItemsSimmacTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::SimmacServer::isBuilt()) GTEST_SKIP() << "simmac isn't in this build";
        ASSERT_TRUE(server.start());
        // This process plays the application: its defaults are the ones simmac writes into.
        if (const char* home = std::getenv("HOME")) savedHome = home;
        ::setenv("HOME", server.folder().c_str(), 1);
    }
    void TearDown() override {
        if (savedHome)
            ::setenv("HOME", savedHome->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    // Each call makes a fresh connection and fresh objects over the same server and preferences,
    // so a second call stands for a relaunch. On failure it returns null, which is why the tests
    // assert the session before using it.
    std::unique_ptr<Session> start() {
        auto session = std::make_unique<Session>();
        // The socket may be there a moment before the server listens on it.
        auto connection = simmac::Connection::open(server.socket());
        // Up to 6000 tries 10 ms apart, about a minute. This is real time: moving the test clock
        // would not bring the server up any sooner.
        for (int attempt = 0; !connection && attempt < 6000; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            connection = simmac::Connection::open(server.socket());
        }
        // The message is only evaluated when the check fails, so error() isn't called on a
        // connection that succeeded.
        EXPECT_TRUE(connection.has_value()) << connection.error().message;
        if (!connection) return nullptr;
        session->machine = std::move(*connection);
        auto application = Application::connect(session->machine, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory"});
        EXPECT_TRUE(application.has_value());
        if (!application) return nullptr;
        session->application = *application;
        session->defaults = UserDefaults::withSuiteName("com.pomerind.kelvory");
        session->bar = std::make_shared<StatusBar>(session->application, session->defaults.get(), dispatch.mainQueue());
        session->items = std::make_unique<StatusItems>(session->bar, *session->defaults);
        return session;
    }

    // The tests need StatusItem's own members, such as identifier(), which the handle type doesn't
    // offer. The result is null if the handle is of another type, so callers assert it first.
    static std::shared_ptr<StatusItem> platformItem(std::shared_ptr<StatusItemHandle> item) {
        return std::dynamic_pointer_cast<StatusItem>(item);
    }

    testing::SimmacServer server;
    std::optional<std::string> savedHome;
    TestDispatch dispatch;
};

TEST_F(StatusItemsSimmacTest, AnItemComesBackToItsFrameAfterARestart) {
    // With the system's key still there, and after the system forgot it (the backup restores it).
    for (const bool systemForgot : {false, true}) {
        SCOPED_TRACE(systemForgot ? "system key lost" : "system key kept");
        json before;
        {
            auto session = start();
            ASSERT_TRUE(session);
            // Both rounds run against one server and one preferences file. Using 240 and then 180
            // keeps a value left over from the first round from passing for the second one's.
            auto item = platformItem(session->items->make(keepAwake, systemForgot ? 180.0 : 240.0));
            ASSERT_TRUE(item && item->isInStatusBar());
            before = session->frame(*item);
            ASSERT_TRUE(before.is_object());
            EXPECT_EQ(session->ask({{"op", "statusitem.get"}, {"item", item->identifier()}})["value"], systemForgot ? 180.0 : 240.0);

            session->items->remove(*item);
            // The item has left the bar, yet both keys must still hold its position afterwards, or
            // there would be nothing to restore.
            EXPECT_TRUE(session->ask({{"op", "statusitems.mine"}}).empty());
            EXPECT_EQ(session->number("kelvory.position.kelvory.keepawake"), systemForgot ? 180.0 : 240.0);
            EXPECT_EQ(session->number("NSStatusItem Preferred Position kelvory.keepawake"), systemForgot ? 180.0 : 240.0);
            // Only the system's key goes, leaving 180 in the backup. The next session has to put
            // the item back from that alone.
            if (systemForgot)
                session->ask({{"op", "defaults.remove"}, {"domain", "com.pomerind.kelvory"}, {"key", "NSStatusItem Preferred Position kelvory.keepawake"}});
        }  // the connection closes: the process is gone for simmac

        auto session = start();
        ASSERT_TRUE(session);
        // No position is passed, so the frame can only match if the stored value was used.
        auto item = platformItem(session->items->make(keepAwake, std::nullopt));
        ASSERT_TRUE(item);
        EXPECT_EQ(session->frame(*item), before);
        session->items->remove(*item);
    }
}

TEST_F(StatusItemsSimmacTest, TheSpotTheSystemChoseIsBackedUpOnRemovalAndComesBack) {
    json before;
    double chosen = 0;
    {
        auto session = start();
        ASSERT_TRUE(session);
        auto item = platformItem(session->items->make("kelvory.servers", std::nullopt));
        ASSERT_TRUE(item);
        before = session->frame(*item);
        // With no position given and none stored, the system picks the value. It is read from the
        // server so that the backup made on removal can be compared with it.
        chosen = session->ask({{"op", "statusitem.get"}, {"item", item->identifier()}})["value"].get<double>();
        EXPECT_FALSE(session->number("kelvory.position.kelvory.servers"));  // nothing written by us yet
        session->items->remove(*item);
        // remove() is what creates the backup here: it copies the system's choice before the item
        // goes.
        EXPECT_EQ(session->number("kelvory.position.kelvory.servers"), chosen);
    }
    auto session = start();
    ASSERT_TRUE(session);
    auto item = platformItem(session->items->make("kelvory.servers", std::nullopt));
    ASSERT_TRUE(item);
    EXPECT_EQ(session->frame(*item), before);
    // A new item goes to the left end, past the one that came back.
    auto other = platformItem(session->items->make("kelvory.cleaning", std::nullopt));
    ASSERT_TRUE(other);
    EXPECT_EQ(session->frame(*item), before);
    // The new item has no stored position. It must get a smaller x without pushing the restored
    // item out of its place.
    EXPECT_LT(session->frame(*other)["x"].get<double>(), before["x"].get<double>());
}

TEST_F(StatusItemsSimmacTest, MovingChangesTheFrameAndTheFramesReadBack) {
    auto session = start();
    ASSERT_TRUE(session);
    auto item = platformItem(session->items->make(keepAwake, 100.0));
    ASSERT_TRUE(item);
    const json before = session->frame(*item);

    // move() is a task that waits while the item is hidden. run() takes it to its end, so the
    // frame read next is that of the item shown again.
    dispatch.run(session->items->move(item, 400.0));
    const json after = session->frame(*item);
    ASSERT_TRUE(after.is_object());
    EXPECT_LT(after["x"].get<double>(), before["x"].get<double>());  // larger values stand further left
    EXPECT_EQ(session->ask({{"op", "statusitem.get"}, {"item", item->identifier()}})["value"], 400.0);
    EXPECT_EQ(session->number("kelvory.position.kelvory.keepawake"), 400.0);

    // The items' frames as the application reads them, with a window opened by another part of it.
    auto unnamed = session->bar->statusItem(StatusBar::squareLength);
    unnamed->button()->setTitle("?");
    // The unnamed item was made on the bar directly, so StatusItems knows it only as a window. It
    // comes after the item made through StatusItems, with an empty name and no saved position.
    auto frames = session->items->ownItemFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].autosaveName, keepAwake);
    EXPECT_EQ(frames[0].minX, after["x"].get<double>());
    EXPECT_EQ(frames[0].maxX, after["x"].get<double>() + after["width"].get<double>());
    EXPECT_EQ(frames[0].savedPosition, 400.0);
    EXPECT_EQ(frames[1].autosaveName, "");
    EXPECT_EQ(frames[1].minX, session->frame(*unnamed)["x"].get<double>());
    EXPECT_FALSE(frames[1].savedPosition);
}

TEST_F(StatusItemsSimmacTest, AUsersDragReachesTheApplicationsDefaultsAndIsKeptOverARestart) {
    json dragged;
    {
        auto session = start();
        ASSERT_TRUE(session);
        auto item = platformItem(session->items->make(keepAwake, std::nullopt));
        ASSERT_TRUE(item);
        const json before = session->frame(*item);
        // The user drags the item: the window server writes the new value into the application's file.
        session->ask({{"op", "statusitem.move"}, {"item", item->identifier()}, {"value", 1.0}});
        // The new value has to be visible in this process's defaults before remove() runs, because
        // remove() takes the backup from there. Without the wait it could save the position from
        // before the drag.
        ASSERT_TRUE(dispatch.runUntil([&] { return session->number("NSStatusItem Preferred Position kelvory.keepawake") == 1.0; }));
        dragged = session->frame(*item);
        EXPECT_NE(dragged, before);
        session->items->remove(*item);
        // The item was made without a position, so there was no backup yet and the dragged value
        // becomes it.
        EXPECT_EQ(session->number("kelvory.position.kelvory.keepawake"), 1.0);
    }
    auto session = start();
    ASSERT_TRUE(session);
    auto item = platformItem(session->items->make(keepAwake, std::nullopt));
    ASSERT_TRUE(item);
    EXPECT_EQ(session->frame(*item), dragged);
}

}  // namespace
}  // namespace kelvory

#endif
