/*
 * Checks when a ViewHost rebuilds its tree and which appear and disappear actions it runs. A real
 * change to a watched Observable marks the tree stale; the next root() then builds it, or, if the
 * host was given a posting function, one rebuild is posted there. Views new to the tree run their
 * appear action, views gone from it their disappear action, and disappear() ends the whole tree
 * until root() shows it again.
 */
#include <gtest/gtest.h>

#include <deque>

#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"
#include "platform/ui/ViewHost.hpp"
#include "platform/ui/tests/SampleForm.hpp"

namespace kelvory::ui {
namespace {

TEST(ViewHost, RebuildsOnlyAfterARealChange) {
    Observable<int> count(0);
    int builds = 0;
    ViewHost host([&] {
        ++builds;
        return Text(std::to_string(count.value()));
    });
    host.watch(count);
    EXPECT_EQ(dumpTree(host.root()), "Text \"0\"\n");
    // The second call finds the tree still fresh and reuses it, so builds stays at 1.
    EXPECT_EQ(dumpTree(host.root()), "Text \"0\"\n");
    EXPECT_EQ(builds, 1);
    count.set(0);  // no change, no rebuild
    host.root();
    EXPECT_EQ(builds, 1);
    count.set(3);
    EXPECT_TRUE(host.isStale());
    EXPECT_EQ(dumpTree(host.root()), "Text \"3\"\n");
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(host.generation(), 2u);
}

TEST(ViewHost, PostedRebuildRunsOnceAfterTheChangesOnTheQueue) {
    Observable<int> count(0);
    std::deque<std::function<void()>> queue;
    int updates = 0;
    // The second argument stands in for an event loop: posted work waits in the queue until the
    // test runs it.
    ViewHost host([&] { return Text(std::to_string(count.value())); },
                  [&](std::function<void()> work) { queue.push_back(std::move(work)); });
    host.watch(count);
    host.setOnUpdate([&](const View&) { ++updates; });
    host.update();
    EXPECT_EQ(updates, 1);
    count.set(1);
    count.set(2);
    ASSERT_EQ(queue.size(), 1u);  // two changes, one posted rebuild
    EXPECT_EQ(updates, 1);
    // The work runs before it is popped, since popping first would destroy the function that is
    // about to be called.
    queue.front()();
    queue.pop_front();
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(dumpTree(host.root()), "Text \"2\"\n");
}

TEST(ViewHost, PostedRebuildAfterTheHostIsGoneDoesNothing) {
    Observable<int> count(0);
    // Declared outside the inner block so that the posted work outlives the host and can be run
    // after its destruction.
    std::deque<std::function<void()>> queue;
    {
        ViewHost host([&] { return Text(std::to_string(count.value())); },
                      [&](std::function<void()> work) { queue.push_back(std::move(work)); });
        host.watch(count);
        host.update();
        count.set(1);
    }
    ASSERT_EQ(queue.size(), 1u);
    queue.front()();  // must not touch the destroyed host
}

TEST(ViewHost, AppearAndDisappearFollowTheTree) {
    sample::Model model;
    ViewHost host([&] { return sample::body(model); });
    host.watch(model.settings);
    ViewDriver driver(host);
    host.root();
    EXPECT_EQ(model.refreshes, 1);  // the Startup section came into view
    ASSERT_TRUE(driver.toggle("Launch at login"));
    EXPECT_EQ(model.refreshes, 1);  // still in view: no second appear

    ASSERT_TRUE(driver.pick("Control", "Constant"));
    ASSERT_TRUE(driver.pick("Control", "Auto"));
    EXPECT_EQ(model.speedSectionGone, 1);

    host.disappear();  // the window closed
    EXPECT_EQ(model.refreshes, 1);
    host.root();       // shown again
    // After disappear() every view counts as new, so the Startup section appears a second time.
    EXPECT_EQ(model.refreshes, 2);
}

TEST(ViewHost, TheRootsOwnAppearAndDisappearRun) {
    int appeared = 0, disappeared = 0;
    ViewHost host([&] {
        return VStack({Text("page")}).onAppear([&] { ++appeared; }).onDisappear([&] { ++disappeared; });
    });
    host.root();
    EXPECT_EQ(appeared, 1);
    host.disappear();
    EXPECT_EQ(disappeared, 1);
    host.root();
    EXPECT_EQ(appeared, 2);
}

TEST(ViewHost, AnActionThatChangesTheModelSurvivesTheRebuild) {
    // The action's closure lives in the tree it rebuilds; the driver must keep it alive.
    Observable<std::string> text("a");
    ViewHost host([&] {
        std::string captured = text.value() + "-long-enough-to-live-on-the-heap-and-not-in-sso";
        return Button("Go", [&text, captured] {
            // This set makes the tree stale while the action is still running. The captured string
            // is read straight after it, and the second set turns "ab" into "abc".
            text.set(text.value() + "b");
            EXPECT_FALSE(captured.empty());
            text.set(text.value() + "c");
        });
    });
    host.watch(text);
    ViewDriver driver(host);
    ASSERT_TRUE(driver.press("Go"));
    EXPECT_EQ(text.value(), "abc");
}

TEST(ViewHost, AnAppearActionThatKeepsChangingTheModelIsCutOff) {
    Observable<int> count(0);
    ViewHost host([&] {
        return VStack({Text("x").onAppear([&] { count.set(count.value() + 1); }).id(std::to_string(count.value()))});
    });
    host.watch(count);
    host.root();  // each build gives a new identity, so each build appears again
    // The identity is the count itself, so "0" appears and sets 1, then "1" appears and sets 2,
    // and so on. The host has to stop by itself; the check fixes an upper bound, not the exact
    // number of rounds.
    EXPECT_LE(count.value(), 8);
}

}  // namespace
}  // namespace kelvory::ui
