#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/cg/QuartzEventServices.hpp"
#include "platform/cg/RunLoop.hpp"
#include "platform/dispatch/MainLoop.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/testing/ProcessTesting.hpp"
#include "platform/testing/SimmacServer.hpp"
#include "simmac/Connection.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// What a tap's callback saw, read by the test's thread.
struct Seen {
    std::mutex mutex;
    std::vector<CGEvent> events;
    void add(const CGEvent& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    }
    std::vector<CGEvent> all() {
        std::lock_guard lock(mutex);
        return events;
    }
};

class EventTapOverServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::SimmacServer::isBuilt()) GTEST_SKIP() << "simmac is not built";
        ASSERT_TRUE(server_.start());
        const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(testing::askSimmac(server_.socket(), {{"op", "permission.set"}, {"executable", self}, {"name", "accessibility"}, {"value", true}}));
        auto connection = simmac::Connection::open(server_.socket());
        ASSERT_TRUE(connection) << connection.error().message;
        machine_ = std::shared_ptr<simmac::MachineAccess>(std::move(*connection));
        events_ = std::make_unique<QuartzEventServices>(machine_);
    }

    int simmac(std::vector<std::string> args) {
        args.insert(args.begin(), {testing::simmacPath(), "--socket", server_.socket()});
        return testing::runToEnd(args, {"PATH=/usr/bin:/bin", "HOME=" + server_.folder()}, server_.folder() + "/tool.out").first;
    }

    // The tap on a thread of its own, as the utilities run theirs.
    void runOnThread(const CFMachPortRef& tap) {
        auto thread = std::make_shared<TapThread>();
        threads_.push_back(thread);
        RunLoop::detachThread(dispatch_, "tap thread", [tap, thread] {
            auto loop = RunLoop::current();
            loop->addSource(tap->createRunLoopSource());
            {
                std::lock_guard lock(thread->mutex);
                thread->loop = loop;
            }
            loop->run([thread] { thread->ended = true; });
        });
    }

    // Nothing reaches a callback once the test is over: the taps go, then their threads end.
    void TearDown() override {
        events_.reset();
        for (const auto& thread : threads_) {
            ASSERT_TRUE(testing::eventually([&] {
                std::lock_guard lock(thread->mutex);
                return thread->loop != nullptr;
            }));
            thread->loop->stop();
            EXPECT_TRUE(testing::eventually([&] { return thread->ended.load(); }));
        }
    }

    struct TapThread {
        std::mutex mutex;
        std::shared_ptr<RunLoop> loop;
        std::atomic<bool> ended{false};
    };
    std::vector<std::shared_ptr<TapThread>> threads_;

    Seen seen_[2];  // outlives the tap threads
    testing::SimmacServer server_;
    MainLoop mainLoop_;
    SystemDispatch dispatch_{mainLoop_};
    std::shared_ptr<simmac::MachineAccess> machine_;
    std::unique_ptr<QuartzEventServices> events_;
};

TEST_F(EventTapOverServer, ATestProcesssTapSeesTheToolsClickAndKey) {
    Seen& passed = seen_[0];
    Seen& listened = seen_[1];
    // An active tap answers from its thread; a listen-only one behind it sees what it passed.
    auto active = events_->tapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, ~CGEventMask{0},
                                     [&](CGEventTapProxy, CGEventType, CGEventRef e, void*) { return passed.add(*e), e; }, nullptr);
    auto listener = events_->tapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly,
                                       CGEventMaskBit(1) | CGEventMaskBit(2) | CGEventMaskBit(10) | CGEventMaskBit(11) | CGEventMaskBit(12),
                                       [&](CGEventTapProxy, CGEventType, CGEventRef e, void*) { return listened.add(*e), e; }, nullptr);
    ASSERT_TRUE(active && listener);
    runOnThread(active);
    runOnThread(listener);

    ASSERT_EQ(simmac({"click", "30", "40"}), 0);
    ASSERT_EQ(simmac({"key", "cmd+code:1"}), 0);
    ASSERT_EQ(simmac({"key", "1"}), 0);
    auto typesOf = [](const std::vector<CGEvent>& events) {
        std::vector<CGEventType> types;
        for (const auto& e : events) types.push_back(e.type());
        return types;
    };
    const std::vector<CGEventType> expected = {1, 2, 12, 10, 11, 12, 10, 11};
    ASSERT_TRUE(testing::eventually([&] { return typesOf(listened.all()).size() >= expected.size(); })) << "the listener saw too little";
    const auto seen = listened.all();
    EXPECT_EQ(typesOf(seen), expected);
    EXPECT_EQ(seen[0].location(), (CGPoint{30, 40}));
    EXPECT_EQ(seen[3].integerValueField(simmac::cgfield::keyboardEventKeycode), 1) << "code:1 is the key with code 1";
    EXPECT_EQ(seen[3].flags() & 0x100008, 0x100008u);
    EXPECT_EQ(seen[3].integerValueField(kCGEventSourceUnixProcessID), 0) << "the devices, not a process";
    EXPECT_EQ(seen[6].integerValueField(simmac::cgfield::keyboardEventKeycode), 18) << "1 is the key labelled 1";
    EXPECT_GE(passed.all().size(), 7u) << "the active tap saw the move, the click and the keys";
    EXPECT_EQ(simmac({"show", "taps"}), 0);
    EXPECT_EQ(simmac({"show", "events", "--last", "3"}), 0);
    EXPECT_EQ(simmac({"key", "1+"}), 64) << "a chord that names nothing is a usage error";
}

TEST_F(EventTapOverServer, AnUnansweredTapIsDisabledOnTheServersTimerWhileOtherClientsAreServed) {
    Seen& listened = seen_[0];
    // No run loop serves this active tap: it never answers.
    auto silent = events_->tapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, CGEventMaskBit(5),
                                     [](CGEventTapProxy, CGEventType, CGEventRef e, void*) { return e; }, nullptr);
    auto listener = events_->tapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly, CGEventMaskBit(5),
                                       [&](CGEventTapProxy, CGEventType, CGEventRef e, void*) { return listened.add(*e), e; }, nullptr);
    ASSERT_TRUE(silent && listener);
    runOnThread(listener);
    ASSERT_EQ(simmac({"input", "tap-timeout", "2"}), 0);
    ASSERT_EQ(simmac({"pointer", "5", "5"}), 0);
    // The event waits for the silent tap; simmac keeps answering everyone meanwhile.
    const auto state = testing::askSimmac(server_.socket(), {{"op", "session.state"}});
    ASSERT_TRUE(state);
    ASSERT_TRUE(testing::eventually([&] { return !events_->tapIsEnabled(silent); })) << "the silent tap was never disabled";
    ASSERT_TRUE(testing::eventually([&] { return listened.all().size() == 1; })) << "the move went on after the time-out";
    EXPECT_TRUE(events_->tapIsEnabled(listener));
}

}  // namespace
}  // namespace kelvory
