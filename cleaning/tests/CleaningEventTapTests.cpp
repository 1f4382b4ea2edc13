/*
 * Runs the real event tap against a simulated Mac and checks what becomes of each input event and
 * which notices the tap sends back. Input goes in through the machine's requests, passes the tap,
 * and its outcome is read from the machine's event log, while notices gather in the fixture. Time
 * is virtual and moves only when a test advances it, so the three-second hold can be checked to a
 * fraction of a second. The dispatcher has to be drained after each input before outcomes or
 * notices are read.
 */
#include <gtest/gtest.h>

#include "cleaning/CleaningEventTap.hpp"
#include "cleaning/tests/CleaningMachine.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

class CleaningEventTapTest : public ::testing::Test {
protected:
    std::shared_ptr<CleaningEventTap> makeTap() {
        // The environment borrows plain pointers into the fixture's machine and the callback
        // captures the fixture. Each test keeps its tap in a local variable, which is gone before
        // the fixture is.
        return std::make_shared<CleaningEventTap>(
            CleaningEventTap::Environment{.events = mac_.events.get(),
                                          .dispatch = &mac_.dispatch,
                                          .mainQueue = mac_.dispatch.mainQueue(),
                                          .ownPID = CleaningMachine::pid},
            [this](const CleaningTapNotice& notice) { notices_.push_back(notice); });
    }
    // The phase "down" leaves the keys held until a later "up", which is how a hold is made; the
    // default presses and releases.
    void key(const std::string& chord, const std::string& phase = "press") {
        mac_.ask({{"op", "input.key"}, {"key", chord}, {"phase", phase}});
        mac_.dispatch.runUntilIdle();
    }
    void click() {
        mac_.ask({{"op", "input.click"}, {"x", 30}, {"y", 40}});
        mac_.dispatch.runUntilIdle();
    }
    // Reads the same virtual clock as the tap, so hold starts can be compared exactly.
    double now() { return CleaningClock::now(mac_.dispatch.clock()); }
    int count(CleaningTapNotice::Kind kind) const {
        return static_cast<int>(std::ranges::count_if(notices_, [&](const auto& n) { return n.kind == kind; }));
    }

    CleaningMachine mac_;
    std::vector<CleaningTapNotice> notices_;
};

TEST_F(CleaningEventTapTest, SwallowsInputButItsOwnAndUnlocksOnceAfterBothCommandKeysHeldThreeSeconds) {
    auto tap = makeTap();
    ASSERT_TRUE(tap->start());
    EXPECT_TRUE(tap->isEnabled());

    click();
    EXPECT_EQ(mac_.lastOutcome(), "dropped");
    key("a");
    EXPECT_EQ(mac_.lastOutcome(), "dropped");
    EXPECT_TRUE(notices_.empty()) << "a key without a hold tells nothing";

    // Type 5 is a mouse move, which the mask covers, so only the sender's process number can let
    // it through.
    auto own = mac_.events->createMouseEvent(nullptr, 5, {10, 10}, kCGMouseButtonLeft);
    ASSERT_TRUE(own && mac_.events->post(kCGHIDEventTap, own));
    mac_.dispatch.runUntilIdle();
    EXPECT_EQ(mac_.lastOutcome(), "delivered") << "the application's own events pass";

    const double start = now();
    key("cmd+rcmd", "down");
    ASSERT_FALSE(notices_.empty());
    EXPECT_EQ(notices_.back(), (CleaningTapNotice{CleaningTapNotice::keys, {true, true, start}}));

    mac_.dispatch.fastForwardBy(2.0);
    // Pressed at start + 2, this moves the deadline from start + 3 to start + 5. The next two
    // steps reach start + 4.9, still locked, and start + 5.1, unlocked.
    key("b");  // restarts the hold
    EXPECT_EQ(mac_.lastOutcome(), "dropped");
    EXPECT_EQ(notices_.back(), (CleaningTapNotice{CleaningTapNotice::keys, {true, true, start + 2.0}}));
    mac_.dispatch.fastForwardBy(2.9);
    EXPECT_EQ(count(CleaningTapNotice::unlocked), 0) << "the key press started the three seconds again";
    mac_.dispatch.fastForwardBy(0.2);
    EXPECT_EQ(count(CleaningTapNotice::unlocked), 1);
    // The tap switches itself off on unlocking, before anyone calls stop, so input doesn't wait
    // for the receiver of the notice.
    EXPECT_FALSE(tap->isEnabled()) << "input flows at once";
    click();
    EXPECT_EQ(mac_.lastOutcome(), "delivered");
    // Both keys are still down here, and a hold that goes on must not report a second unlock.
    mac_.dispatch.fastForwardBy(10);
    EXPECT_EQ(count(CleaningTapNotice::unlocked), 1);
    tap->stop();
}

TEST_F(CleaningEventTapTest, AnotherModifierBreaksTheHoldAndASwitchOffForgetsIt) {
    auto tap = makeTap();
    ASSERT_TRUE(tap->start());
    key("cmd+rcmd+shift", "down");
    EXPECT_EQ(notices_.back().snapshot.holdStart, std::nullopt) << "Shift with both Command keys is no hold";
    key("cmd+rcmd", "up");
    key("shift", "up");
    // Drops the notices of the broken hold, so what follows can only come from the new one.
    notices_.clear();

    key("cmd+rcmd", "down");
    ASSERT_TRUE(notices_.back().snapshot.holdStart);
    mac_.dispatch.fastForwardBy(1.5);
    const auto id = mac_.ask({{"op", "taps"}})["taps"].back()["tap"];
    // Has the system switch the tap off 1.5 seconds into the hold. Key releases could go unseen
    // while it is off, so the hold is forgotten when the tap comes back.
    mac_.ask({{"op", "tap.disable"}, {"tap", id}, {"reason", "timeout"}});
    mac_.dispatch.runUntilIdle();
    EXPECT_EQ(notices_.back().kind, CleaningTapNotice::reenabled);
    EXPECT_TRUE(tap->isEnabled());
    // That makes 6.5 seconds since the keys went down, well past the three that would have
    // unlocked a surviving hold.
    mac_.dispatch.fastForwardBy(5);
    EXPECT_EQ(count(CleaningTapNotice::unlocked), 0) << "the keys must be pressed again";
    click();
    EXPECT_EQ(mac_.lastOutcome(), "dropped");
    tap->stop();
    EXPECT_FALSE(tap->isEnabled());
    click();
    EXPECT_EQ(mac_.lastOutcome(), "delivered");
}

TEST_F(CleaningEventTapTest, ARefusedTapLeavesNothingInstalled) {
    mac_.ask({{"op", "input.configure"}, {"refuseTaps", true}});
    auto tap = makeTap();
    EXPECT_FALSE(tap->start());
    // A failed start leaves no port behind, and stop has to cope with that state.
    EXPECT_FALSE(tap->port());
    EXPECT_TRUE(mac_.ask({{"op", "taps"}})["taps"].empty());
    tap->stop();  // harmless

    mac_.ask({{"op", "input.configure"}, {"refuseTaps", false}});
    mac_.setTrusted(false);
    EXPECT_FALSE(makeTap()->start()) << "no tap without Accessibility";
}

}  // namespace
}  // namespace kelvory
