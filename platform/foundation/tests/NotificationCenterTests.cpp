/*
 * Exercises NotificationCenter from registration to delivery: matching by name and object, passing
 * user info, and ending a subscription. Observers registered with a null queue run inside post(),
 * while those with a queue run when that queue does, which TestDispatch drives through
 * runUntilIdle(). Each returned token must be kept, because destroying it removes the observer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/NotificationCenter.hpp"

namespace kelvory {
namespace {

TEST(NotificationCenter, ObserversMatchByNameAndObject) {
    NotificationCenter center;
    std::vector<std::string> seen;
    // A missing name or object in the registration matches anything, including a post without an
    // object.
    auto byName = center.addObserver("started", std::nullopt, nullptr,
                                     [&](const Notification& n) { seen.push_back("name:" + n.object.value_or("-")); });
    auto byBoth = center.addObserver("started", "A", nullptr, [&](const Notification&) { seen.push_back("A only"); });
    auto all = center.addObserver(std::nullopt, std::nullopt, nullptr,
                                  [&](const Notification& n) { seen.push_back("all:" + n.name); });
    center.post("started");
    center.post("started", "A");
    center.post("started", "B");
    center.post("ended");
    // Within each post, observers run in the order they were added: posting with "A" gives name:A,
    // A only, all:started.
    EXPECT_EQ(seen, (std::vector<std::string>{"name:-", "all:started", "name:A", "A only", "all:started", "name:B",
                                              "all:started", "all:ended"}));
}

TEST(NotificationCenter, UserInfoReachesTheObserver) {
    NotificationCenter center;
    int pid = 0;
    auto token = center.addObserver("activated", std::nullopt, nullptr, [&](const Notification& n) {
        // any_cast needs the exact stored type; the literal 42 is stored as an int.
        pid = std::any_cast<int>(n.userInfo->at("pid"));
    });
    center.post("activated", std::nullopt, UserInfo{{"pid", 42}});
    EXPECT_EQ(pid, 42);
}

TEST(NotificationCenter, QueuedObserversRunOnTheirQueueAndNotAfterRemoval) {
    TestDispatch env;
    NotificationCenter center;
    auto queue = env.makeSerialQueue("observer");
    int calls = 0;
    bool onQueue = false;
    std::optional<Subscription> token = center.addObserver("tick", std::nullopt, queue, [&](const Notification&) {
        ++calls;
        onQueue = queue->isCurrent();
    });
    center.post("tick");
    EXPECT_EQ(calls, 0);  // posted, not run inline
    env.runUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onQueue);

    center.post("tick");
    token.reset();  // removed before its delivery ran
    env.runUntilIdle();
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenter, AnObserverMayRemoveItselfWhileBeingCalled) {
    NotificationCenter center;
    int calls = 0;
    std::optional<Subscription> token;
    // The token is declared before the callback so that the callback can reset it. The running
    // handler thus destroys its own subscription, and the second post must find no observer.
    token = center.addObserver("once", std::nullopt, nullptr, [&](const Notification&) {
        ++calls;
        token.reset();
    });
    center.post("once");
    center.post("once");
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kelvory
