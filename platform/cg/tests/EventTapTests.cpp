#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/cg/NSEvent.hpp"
#include "platform/cg/QuartzEventServices.hpp"
#include "platform/cg/RunLoop.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

constexpr std::int64_t kMarker = 0x4B56544142504E31;  // a poster's own-event marker

// Processes of one simulated Mac in virtual time: each has its Quartz event services; taps
// run on threads of their own (serial queues of the test's dispatch) or on the main loop.
class EventTapTest : public ::testing::Test {
protected:
    struct Process {
        std::shared_ptr<simmac::MachineAccess> access;
        std::unique_ptr<QuartzEventServices> events;
    };

    Process& process(int pid, bool accessibility, bool listen = false) {
        const std::string exe = "/opt/App" + std::to_string(pid);
        for (auto [name, value] : {std::pair{"accessibility", accessibility}, {"listenEvent", listen}})
            ask({{"op", "permission.set"}, {"executable", exe}, {"name", name}, {"value", value}});
        auto& p = processes_[pid];
        p.access = local_.connect({.pid = pid, .executablePath = exe, .name = "App"});
        p.events = std::make_unique<QuartzEventServices>(p.access, pid);
        return p;
    }

    json ask(const json& request) { return tool_->request(request).value(); }

    // The tap's port on a new thread's run loop, as the Parts' tap threads do it.
    std::shared_ptr<RunLoop> runOnThread(const CFMachPortRef& tap) {
        auto loop = std::make_shared<std::shared_ptr<RunLoop>>();
        RunLoop::detachThread(dispatch_, "tap thread", [tap, loop] {
            *loop = RunLoop::current();
            (*loop)->addSource(tap->createRunLoopSource());
            (*loop)->run();
        });
        dispatch_.runUntilIdle();
        return *loop;
    }

    TestDispatch dispatch_;
    simmac::LocalMachine local_{dispatch_.virtualClock()};
    std::unique_ptr<simmac::MachineAccess> tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
    std::map<int, Process> processes_;
};

struct Seen {
    std::vector<CGEventType> types;
    std::vector<CGEventRef> events;
};

CGEventTapCallBack recorder(Seen& seen, std::function<CGEventRef(CGEventType, CGEventRef)> decide = {}) {
    return [&seen, decide](CGEventTapProxy, CGEventType type, CGEventRef event, void*) -> CGEventRef {
        seen.types.push_back(type);
        seen.events.push_back(event);
        return decide ? decide(type, event) : event;
    };
}

constexpr CGEventMask kButtons = CGEventMaskBit(1) | CGEventMaskBit(2);

TEST_F(EventTapTest, AListenOnlyTapSeesTheClickAnActiveTapPassedAndNeverOneItDropped) {
    auto& blocker = process(4101, true);
    auto& watcher = process(4102, false, true);
    bool dropping = false;
    Seen active, listening;
    auto activeTap = blocker.events->tapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, kButtons,
                                               recorder(active, [&](CGEventType, CGEventRef e) { return dropping ? nullptr : e; }), nullptr);
    auto listenTap = watcher.events->tapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly, kButtons,
                                               recorder(listening), nullptr);
    ASSERT_TRUE(activeTap && listenTap);
    runOnThread(activeTap);
    RunLoop::main(dispatch_)->addSource(listenTap->createRunLoopSource());

    ask({{"op", "input.click"}, {"x", 40}, {"y", 50}});
    dispatch_.runUntilIdle();
    EXPECT_EQ(active.types, (std::vector<CGEventType>{1, 2}));
    EXPECT_EQ(listening.types, (std::vector<CGEventType>{1, 2}));
    EXPECT_EQ(listening.events[0]->location(), (CGPoint{40, 50}));

    dropping = true;
    ask({{"op", "input.click"}});
    dispatch_.runUntilIdle();
    EXPECT_EQ(active.types.size(), 4u);
    EXPECT_EQ(listening.types.size(), 2u) << "the dropped click never reached the listener";
}

TEST_F(EventTapTest, ATapThatDoesNotAnswerInTimeIsDisabledWithTheNoticeAndItsOwnerEnablesItAgain) {
    auto& slow = process(4201, true);
    auto& watcher = process(4202, true);
    QuartzEventServices& events = *slow.events;
    CFMachPortRef tap;
    Seen seen, listened;
    bool slowOnce = true;
    tap = events.tapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, CGEventMaskBit(10),
                           [&](CGEventTapProxy, CGEventType type, CGEventRef event, void*) -> CGEventRef {
                               seen.types.push_back(type);
                               if (type == kCGEventTapDisabledByTimeout) {
                                   events.tapEnable(tap, true);
                                   return event;
                               }
                               if (std::exchange(slowOnce, false)) dispatch_.blockFor(1.5);  // longer than the budget
                               return nullptr;
                           },
                           nullptr);
    auto listener = watcher.events->tapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly, CGEventMaskBit(10),
                                              recorder(listened), nullptr);
    runOnThread(tap);
    RunLoop::main(dispatch_)->addSource(listener->createRunLoopSource());

    ask({{"op", "input.key"}, {"key", "a"}});
    dispatch_.runUntilIdle();
    EXPECT_EQ(seen.types, (std::vector<CGEventType>{10, kCGEventTapDisabledByTimeout}));
    EXPECT_EQ(listened.types, (std::vector<CGEventType>{10})) << "the late drop came too late: the key went on";
    EXPECT_TRUE(events.tapIsEnabled(tap)) << "its owner enabled it again";

    ask({{"op", "input.key"}, {"key", "b"}});
    dispatch_.runUntilIdle();
    EXPECT_EQ(seen.types.back(), 10u);
    EXPECT_EQ(listened.types.size(), 1u) << "answered in time, the drop holds";
}

TEST_F(EventTapTest, APostedEventComesBackToThePostersTapWithItsPidAndItsUserValue) {
    auto& poster = process(4301, true);
    Seen seen;
    auto tap = poster.events->tapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, CGEventMaskBit(5), recorder(seen), nullptr);
    runOnThread(tap);
    auto source = poster.events->sourceCreate(kCGEventSourceStatePrivate);
    ASSERT_TRUE(source);
    source->localEventsSuppressionInterval = 0;
    auto event = poster.events->createMouseEvent(source, 5, {100, 200}, kCGMouseButtonLeft);
    ASSERT_TRUE(event);
    event->setIntegerValueField(kCGEventSourceUserData, kMarker);
    EXPECT_TRUE(poster.events->post(kCGHIDEventTap, event));
    dispatch_.runUntilIdle();
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0]->integerValueField(kCGEventSourceUnixProcessID), 4301);
    EXPECT_EQ(seen.events[0]->integerValueField(kCGEventSourceUserData), kMarker);
    EXPECT_EQ(poster.events->pointerLocation(), (CGPoint{100, 200})) << "the posted move moved the pointer";

    ask({{"op", "input.configure"}, {"failEventCreation", true}});
    EXPECT_FALSE(poster.events->createMouseEvent(source, 5, {1, 1}, kCGMouseButtonLeft));
    EXPECT_FALSE(poster.events->sourceCreate(kCGEventSourceStatePrivate));
}

TEST_F(EventTapTest, ATapWithoutTheAccessItNeedsIsRefused) {
    auto& untrusted = process(4401, false);
    auto& listener = process(4402, false, true);
    auto callback = [](CGEventTapProxy, CGEventType, CGEventRef e, void*) { return e; };
    EXPECT_FALSE(untrusted.events->tapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, ~CGEventMask{0}, callback, nullptr));
    EXPECT_FALSE(untrusted.events->tapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly, CGEventMaskBit(5), callback, nullptr));
    EXPECT_FALSE(listener.events->tapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, CGEventMaskBit(5), callback, nullptr));
    EXPECT_TRUE(listener.events->tapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly, CGEventMaskBit(5), callback, nullptr));
    // Posting needs post-event access too.
    auto event = untrusted.events->createMouseEvent(nullptr, 5, {1, 1}, kCGMouseButtonLeft);
    EXPECT_FALSE(untrusted.events->post(kCGHIDEventTap, event));
}

// A line to the machine whose pushes a test can also forge.
class ForgingAccess final : public simmac::MachineAccess {
public:
    explicit ForgingAccess(std::unique_ptr<simmac::MachineAccess> real) : real_(std::move(real)) {}
    std::expected<json, simmac::SimmacError> request(const json& r, TimeInterval t) override { return real_->request(r, t); }
    simmac::Subscription subscribe(const std::string& pattern, EventHandler handler) override {
        handlers_[pattern] = handler;
        return real_->subscribe(pattern, std::move(handler));
    }
    void forge(const std::string& pattern, const json& frame) { handlers_.at(pattern)(frame); }

private:
    std::unique_ptr<simmac::MachineAccess> real_;
    std::map<std::string, EventHandler> handlers_;
};

TEST_F(EventTapTest, MalformedPushesAreCountedNotFollowedAndPushesForGoneTapsAreDropped) {
    ask({{"op", "permission.set"}, {"executable", "/opt/Forged"}, {"name", "accessibility"}, {"value", true}});
    auto access = std::make_shared<ForgingAccess>(local_.connect({.pid = 4501, .executablePath = "/opt/Forged", .name = "Forged"}));
    QuartzEventServices events(access, 4501);
    Seen seen;
    auto tap = events.tapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly, ~CGEventMask{0}, recorder(seen), nullptr);
    ASSERT_TRUE(tap);
    auto loop = runOnThread(tap);
    const std::vector<json> malformed = {
        json::array(),
        {{"event", "tap.event"}},
        {{"event", "tap.event"}, {"tap", tap->id()}, {"seq", 1}, {"reply", true}},
        {{"event", "tap.event"}, {"tap", tap->id()}, {"seq", 1}, {"reply", "yes"}, {"cgEvent", {{"type", 5}}}},
        {{"event", "tap.event"}, {"tap", -3}, {"seq", 1}, {"reply", false}, {"cgEvent", {{"type", 5}}}},
        {{"event", "tap.event"}, {"tap", tap->id()}, {"seq", 1}, {"reply", false}, {"cgEvent", {{"type", 5}, {"location", {"x", 1}}}}},
    };
    for (const auto& frame : malformed) access->forge("tap.event", frame);
    dispatch_.runUntilIdle();
    EXPECT_TRUE(seen.types.empty());
    EXPECT_EQ(events.wireErrors().count, malformed.size());

    const json good = {{"event", "tap.event"}, {"tap", tap->id()}, {"seq", 1}, {"reply", false}, {"cgEvent", {{"type", 5}}}};
    access->forge("tap.event", good);
    dispatch_.runUntilIdle();
    EXPECT_EQ(seen.types.size(), 1u);
    // Once the port is invalidated nothing is held for it, and its loop ends.
    tap->invalidate();
    access->forge("tap.event", good);
    json otherTap = good;
    otherTap["tap"] = tap->id() + 100;
    access->forge("tap.event", otherTap);
    loop->stop();
    dispatch_.runUntilIdle();
    EXPECT_EQ(seen.types.size(), 1u);
    EXPECT_EQ(dispatch_.pendingCount(), 0u);
}

TEST_F(EventTapTest, GlobalMonitorsSeeOtherApplicationsEventsAndMayFailToInstall) {
    auto& p = process(4601, false);
    NSEventMonitors monitors(p.access, dispatch_.mainQueue());
    std::vector<std::uint32_t> seen;
    auto token = monitors.addGlobalMonitorForEventsMatchingMask(CGEventMaskBit(5), [&](const NSEvent& e) { seen.push_back(e.type()); });
    ASSERT_TRUE(token);
    ask({{"op", "input.pointer"}, {"x", 5}, {"y", 6}});
    ask({{"op", "input.key"}, {"key", "x"}});
    dispatch_.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{5}));
    monitors.removeMonitor(*token);
    ask({{"op", "input.pointer"}, {"x", 7}, {"y", 8}});
    dispatch_.runUntilIdle();
    EXPECT_EQ(seen.size(), 1u);
    ask({{"op", "input.configure"}, {"failMonitors", true}});
    EXPECT_FALSE(monitors.addLocalMonitorForEventsMatchingMask(CGEventMaskBit(10), [](const NSEvent& e) { return std::optional(e); }));
}

TEST_F(EventTapTest, PointerCursorAndSessionCallsAnswerWhatTheMachineSays) {
    auto& p = process(4701, true);
    auto& events = *p.events;
    EXPECT_EQ(events.warpMouseCursorPosition({12, 34}), kCGErrorSuccess);
    EXPECT_EQ(events.pointerLocation(), (CGPoint{12, 34}));
    EXPECT_EQ(events.displayHideCursor(kCGMainDisplayID), kCGErrorSuccess);
    EXPECT_TRUE(ask({{"op", "session.state"}})["cursorHidden"].get<bool>());
    EXPECT_EQ(events.displayShowCursor(kCGMainDisplayID), kCGErrorSuccess);
    ask({{"op", "input.configure"}, {"associateError", kCGErrorCannotComplete}, {"cursorError", kCGErrorFailure}});
    EXPECT_EQ(events.associateMouseAndMouseCursorPosition(false), kCGErrorCannotComplete);
    EXPECT_EQ(events.displayHideCursor(kCGMainDisplayID), kCGErrorFailure);
    EXPECT_FALSE(ask({{"op", "session.state"}})["cursorHidden"].get<bool>());

    ask({{"op", "input.key"}, {"key", "cmd+opt"}, {"phase", "down"}});
    ask({{"op", "input.click"}, {"phase", "down"}});
    dispatch_.fastForwardBy(2.5);
    EXPECT_EQ(events.sourceFlagsState(kCGEventSourceStateCombinedSessionState) & 0x180000u, 0x180000u);
    EXPECT_EQ(events.sourceFlagsState(kCGEventSourceStatePrivate), 0u);
    EXPECT_TRUE(events.sourceButtonState(kCGEventSourceStateCombinedSessionState, kCGMouseButtonLeft));
    EXPECT_FALSE(events.sourceButtonState(kCGEventSourceStateCombinedSessionState, kCGMouseButtonRight));
    EXPECT_DOUBLE_EQ(events.sourceSecondsSinceLastEventType(kCGEventSourceStateCombinedSessionState, 1), 2.5);
    EXPECT_FALSE(events.isSecureEventInputEnabled());
    ask({{"op", "secureInput.set"}, {"on", true}});
    EXPECT_TRUE(events.isSecureEventInputEnabled());
}

TEST(RunLoop, TimersFireOnTheLoopsThreadInVirtualTimeAndAStoppedLoopEnds) {
    TestDispatch dispatch;
    std::vector<double> fired;
    std::shared_ptr<RunLoopTimer> timer;
    std::shared_ptr<RunLoop> loop;
    bool ended = false;
    RunLoop::detachThread(dispatch, "timer thread", [&] {
        loop = RunLoop::current();
        timer = std::make_shared<RunLoopTimer>(1e12, 1e9, [&](RunLoopTimer&) { fired.push_back(toSeconds(dispatch.clock().uptime())); });
        loop->addTimer(timer);
        loop->run([&] {
            timer->invalidate();
            ended = true;
        });
    });
    dispatch.runUntilIdle();
    const double start = toSeconds(dispatch.clock().uptime());
    dispatch.fastForwardBy(3600);
    EXPECT_TRUE(fired.empty()) << "the far fire date never comes";
    // Moved to three seconds from now on the absolute clock.
    loop->queue()->async([&] { timer->setNextFireDate(absoluteTimeNow(dispatch.clock()) + 3); });
    dispatch.fastForwardBy(2.9);
    EXPECT_TRUE(fired.empty());
    dispatch.fastForwardBy(0.2);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_NEAR(fired[0] - start, 3603, 1e-6);
    loop->stop();
    dispatch.runUntilIdle();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(timer->isValid());
}

TEST(RunLoop, ALoopStoppedBeforeItRunsReturnsAtOnceAndHeldWorkIsDropped) {
    TestDispatch dispatch;
    bool ran = false, ended = false;
    auto queue = dispatch.makeSerialQueue("late");
    auto loop = std::make_shared<RunLoop>(queue);
    loop->perform([&] { ran = true; });
    loop->stop();
    loop->run([&] { ended = true; });
    dispatch.runUntilIdle();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(ended);
}

TEST(NSEventCharacters, AKeyTypesItsUnshiftedCharacterOrNothing) {
    struct Case {
        std::uint16_t keyCode;
        std::uint64_t flags;
        const char* typed;
    } const cases[] = {
        {0, 0, "a"},
        {0, simmac::cgflag::shift, "a"},  // modifiers are ignored
        {18, simmac::cgflag::shift, "1"},
        {24, 0, "="},
        {42, 0, "\\"},
        {50, 0, "`"},
        {49, 0, " "},
        {36, 0, ""},   // Return
        {48, 0, ""},   // Tab
        {51, 0, ""},   // Delete
        {53, 0, ""},   // Escape
        {122, 0, ""},  // F1
        {123, 0, ""},  // left arrow
        {10, 0, ""},   // no key of the US layout
    };
    for (const auto& c : cases) {
        auto event = std::make_shared<CGEvent>();
        event->setType(simmac::cgtype::keyDown);
        event->setFlags(c.flags);
        event->setIntegerValueField(simmac::cgfield::keyboardEventKeycode, c.keyCode);
        auto ns = NSEvent::eventWithCGEvent(event);
        ASSERT_TRUE(ns.has_value());
        EXPECT_EQ(ns->charactersIgnoringModifiers(), c.typed) << "key code " << c.keyCode;
    }
}

}  // namespace
}  // namespace kelvory
