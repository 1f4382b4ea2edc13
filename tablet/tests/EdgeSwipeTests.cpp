/*
 * Exercises the edge swipe at three levels: finger scripts replayed through ReplayDriver, single
 * frames fed straight to EdgeSwipeDetector, and position lists given to TouchFramePrefilter. A
 * swipe is judged only when the fingers lift, so an empty frame is what delivers a result, and
 * earlier frames must stay silent. Positions are normalised with y growing upward from the bottom
 * edge, and times are in seconds. The detector and the prefilter both carry state from frame to
 * frame, so the order of calls is part of each scenario.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tablet/pipeline/EdgeSwipeDetector.hpp"
#include "tablet/pipeline/TouchFramePrefilter.hpp"
#include "tablet/tests/TabletReplay.hpp"

namespace kelvory {
namespace {

using replay::FrameScript;
using replay::ReplayDriver;

// Feeds one finger through the given positions, one frame every `step` seconds, then lifts;
// returns the result of the lift frame (and fails if any earlier frame fired).
bool swipeThrough(EdgeSwipeDetector& d, const std::vector<Vec2>& path, double step) {
    double t = 0;
    for (const Vec2& p : path) {
        // The identifier stays the same throughout, since a change of finger disqualifies the
        // sequence.
        const TouchContact c{7, p};
        EXPECT_FALSE(d.update({&c, 1}, false, t));
        t += step;
    }
    // The loop has already moved t one step past the last touching frame. Stepping back lifts the
    // finger at that frame's own time, so two points with a step of 0.12 make a swipe of exactly
    // 0.12 s.
    return d.update({}, false, t - step);
}

TEST(EdgeSwipeReplayTest, BottomEdgeSwipeTogglesExactlyOnceOnTheLiftFrame) {
    FrameScript script;
    script.stroke(3, {0.10, 0.05}, {0.70, 0.08}, 0.5);
    ReplayDriver driver;
    driver.run(script.frames);
    ASSERT_EQ(driver.toggles.size(), 1u);
    EXPECT_EQ(driver.toggles[0], script.frames.size() - 1);
    EXPECT_TRUE(script.frames[driver.toggles[0]].contacts.empty());
    EXPECT_TRUE(driver.mode.isOn);
    // The count includes the empty frame at the end, without which the swipe could not be judged.
    EXPECT_EQ(driver.forwarded, static_cast<int>(script.frames.size()));
}

TEST(EdgeSwipeReplayTest, SecondSwipeLeftwardTogglesBackAndOrdinaryTouchesDoNot) {
    FrameScript script;
    script.stroke(3, {0.10, 0.05}, {0.70, 0.08}, 0.5)
        .hold({{4, {0.5, 0.5}}, {5, {0.6, 0.5}}}, 0.3)  // two-finger rest: not forwarded
        .stroke(6, {0.5, 0.6}, {0.2, 0.6}, 0.3)            // pointing high up
        .stroke(8, {0.80, 0.04}, {0.20, 0.06}, 0.4);
    ReplayDriver driver;
    driver.run(script.frames);
    // Four gestures give two toggles: the rightward swipe turns the mode on and the leftward one,
    // also 0.60 long, turns it off.
    ASSERT_EQ(driver.toggles.size(), 2u);
    EXPECT_EQ(driver.toggles[1], script.frames.size() - 1);
    EXPECT_FALSE(driver.mode.isOn);
    EXPECT_EQ(driver.mode.lastExit, DrawingMode::Exit::edgeSwipe);
}

TEST(EdgeSwipeDetectorTest, InclusiveLimitsCount) {
    // Rows set a value on a limit beside one just past it. Retreat is the distance from the
    // farthest point back to the lift: 0.82 to 0.76 is 0.06 and fires, 0.82 to 0.75 is 0.07 and
    // does not. Spread is the highest y less the lowest, and duration is the step times one less
    // than the number of points.
    struct Case {
        const char* name;
        std::vector<Vec2> path;
        double step;
        bool fires;
    } cases[] = {
        {"travel exactly 0.55", {{0.0, 0.05}, {0.3, 0.05}, {0.55, 0.05}}, 0.1, true},
        {"travel 0.54", {{0.0, 0.05}, {0.3, 0.05}, {0.54, 0.05}}, 0.1, false},
        {"retreat 0.06 rightward", {{0.0, 0.05}, {0.82, 0.05}, {0.76, 0.05}}, 0.1, true},
        {"retreat 0.06 leftward", {{0.9, 0.05}, {0.25, 0.05}, {0.31, 0.05}}, 0.1, true},
        {"retreat 0.07", {{0.0, 0.05}, {0.82, 0.05}, {0.75, 0.05}}, 0.1, false},
        {"spread exactly 0.08", {{0.1, 0.0}, {0.4, 0.08}, {0.75, 0.0}}, 0.1, true},
        {"spread 0.09", {{0.1, 0.0}, {0.4, 0.09}, {0.75, 0.0}}, 0.1, false},
        {"duration exactly 0.12", {{0.1, 0.05}, {0.75, 0.05}}, 0.12, true},
        {"duration 0.1", {{0.1, 0.05}, {0.75, 0.05}}, 0.1, false},
        {"duration exactly 1.5", {{0.1, 0.05}, {0.75, 0.05}}, 1.5, true},
        {"duration 1.6", {{0.1, 0.05}, {0.75, 0.05}}, 1.6, false},
        {"start above the band", {{0.1, 0.13}, {0.4, 0.1}, {0.8, 0.05}}, 0.1, false},
        {"climbs past maxHeight", {{0.1, 0.05}, {0.4, 0.19}, {0.8, 0.05}}, 0.1, false},
        {"out to 0.8 and back 0.07", {{0.1, 0.05}, {0.8, 0.05}, {0.73, 0.05}}, 0.1, false},
        {"leftward swipe", {{0.7, 0.08}, {0.4, 0.06}, {0.1, 0.05}}, 0.25, true},
    };
    for (const Case& c : cases) {
        // A new detector for each row keeps one path's state out of the next.
        EdgeSwipeDetector d{EdgeSwipeDetector::Thresholds()};
        EXPECT_EQ(swipeThrough(d, c.path, c.step), c.fires) << c.name;
        // The lift ends in idle whether or not the swipe fired, so the next touch can start
        // afresh.
        EXPECT_EQ(d.phase(), EdgeSwipeDetector::Phase::idle) << c.name;
    }
}

TEST(EdgeSwipeDetectorTest, DisqualifiersLastUntilTheFingersLift) {
    EdgeSwipeDetector d{EdgeSwipeDetector::Thresholds()};
    const TouchContact one{1, {0.1, 0.05}};
    // Finger 1 is still present here, so it is the extra contact and not a lost finger that
    // disqualifies.
    const TouchContact two[] = {{1, {0.3, 0.05}}, {2, {0.5, 0.5}}};
    EXPECT_FALSE(d.update({&one, 1}, false, 0));
    EXPECT_EQ(d.phase(), EdgeSwipeDetector::Phase::tracking);
    EXPECT_FALSE(d.update(two, false, 0.1));  // a second finger for one frame
    EXPECT_EQ(d.phase(), EdgeSwipeDetector::Phase::disqualified);
    // By itself finger 1 would have travelled 0.70 in 0.4 s at a constant height, which is enough
    // for a swipe; the earlier second finger still rules it out.
    const TouchContact far{1, {0.8, 0.05}};
    EXPECT_FALSE(d.update({&far, 1}, false, 0.4));
    EXPECT_FALSE(d.update({}, false, 0.5));
    EXPECT_EQ(d.phase(), EdgeSwipeDetector::Phase::idle);

    // A click disqualifies too; so does a different finger in the next frame.
    EXPECT_FALSE(d.update({&one, 1}, true, 1.0));
    EXPECT_EQ(d.phase(), EdgeSwipeDetector::Phase::disqualified);
    d.update({}, false, 1.1);
    d.update({&one, 1}, false, 2.0);
    // This contact is alone and within the band, so only the change of identifier from 1 to 9 can
    // disqualify it.
    const TouchContact other{9, {0.2, 0.05}};
    d.update({&other, 1}, false, 2.1);
    EXPECT_EQ(d.phase(), EdgeSwipeDetector::Phase::disqualified);
}

TEST(EdgeSwipeDetectorTest, QualifiesAndCouldStillSwipeDoNotChangeState) {
    EdgeSwipeDetector d{EdgeSwipeDetector::Thresholds()};
    const TouchContact a{1, {0.1, 0.05}}, b{1, {0.7, 0.05}};
    d.update({&a, 1}, false, 0);
    d.update({&b, 1}, false, 0.3);
    // Travel of 0.60 passes at 0.3 s, while at 1.6 s the same path has taken too long. The time is
    // an argument, so both questions can be put to one unchanged detector.
    EXPECT_TRUE(d.qualifies(0.3));
    EXPECT_FALSE(d.qualifies(1.6));
    EXPECT_TRUE(d.couldStillSwipe(1.5));
    EXPECT_FALSE(d.couldStillSwipe(1.51));
    EXPECT_EQ(d.phase(), EdgeSwipeDetector::Phase::tracking);
    // Passing true blocks the sequence under way instead of clearing it, so the lift reports
    // nothing although the path had qualified.
    d.reset(true);
    EXPECT_EQ(d.phase(), EdgeSwipeDetector::Phase::disqualified);
    EXPECT_FALSE(d.update({}, false, 0.4));
    d.reset(false);
    EXPECT_EQ(d.phase(), EdgeSwipeDetector::Phase::idle);
}

TEST(EdgeSwipeDetectorTest, PhaseRawValues) {
    EXPECT_EQ(fromRawValue<EdgeSwipeDetector::Phase>("tracking"), EdgeSwipeDetector::Phase::tracking);
    // Matching is case-sensitive, and an unknown name gives nullopt and not some default phase.
    EXPECT_EQ(fromRawValue<EdgeSwipeDetector::Phase>("Tracking"), std::nullopt);
    EXPECT_EQ(rawValue(EdgeSwipeDetector::Phase::disqualified), "disqualified");
}

TEST(TouchFramePrefilterTest, FirstSequenceFlowsThenOnlyBottomBandOneFingerSequences) {
    TouchFramePrefilter p(0.12);
    const std::vector<Vec2> scroll = {{0.4, 0.5}, {0.5, 0.5}};
    EXPECT_TRUE(p.shouldForward(scroll));  // the first sequence after creation
    EXPECT_TRUE(p.shouldForward({}));
    // The free first sequence is spent, so two fingers at height 0.5 are refused, and so is the
    // empty frame that ends them.
    EXPECT_FALSE(p.shouldForward(scroll));
    EXPECT_FALSE(p.shouldForward({}));
    // Height 0.12 equals startBand, which the comparison includes; 0.121 in the last check lies
    // just outside.
    const std::vector<Vec2> edge = {{0.3, 0.12}};
    const std::vector<Vec2> laterHigh = {{0.5, 0.6}};
    EXPECT_TRUE(p.shouldForward(edge));
    EXPECT_TRUE(p.shouldForward(laterHigh));  // decided by its first frame
    EXPECT_TRUE(p.shouldForward({}));         // the lifting frame too
    EXPECT_FALSE(p.shouldForward(std::vector<Vec2>{{0.3, 0.121}}));
}

TEST(TouchFramePrefilterTest, ClearingForwardAllKeepsTheSequenceUnderWay) {
    // The finger at 0.05 would flow anyway. The one at 0.5 is stored as refused and flows only
    // through forwardAll, so it proves that clearing the flag raises the stored verdict to true.
    for (bool startsInBand : {true, false}) {
        TouchFramePrefilter p(0.12);
        // Uses up the free first sequence, which would otherwise let the finger at 0.5 through and
        // prove nothing.
        p.shouldForward(std::vector<Vec2>{{0.5, 0.5}});
        p.shouldForward({});
        p.setForwardAll(true);
        const std::vector<Vec2> finger = {{0.5, startsInBand ? 0.05 : 0.5}};
        EXPECT_TRUE(p.shouldForward(finger));
        p.setForwardAll(false);
        EXPECT_TRUE(p.shouldForward(finger)) << startsInBand;
        EXPECT_TRUE(p.shouldForward({})) << startsInBand;
        EXPECT_FALSE(p.forwarding.has_value());
    }
    TouchFramePrefilter p(0.12);
    p.setForwardAll(false);  // undecided: nothing to keep
    EXPECT_FALSE(p.forwarding.has_value());
    p.shouldForward(std::vector<Vec2>{{0.5, 0.5}});
    // This drops the verdict but leaves decidedAny set, so the next sequence gets no free pass.
    p.forgetSequence();
    EXPECT_FALSE(p.forwarding.has_value());
    EXPECT_TRUE(p.decidedAny);
}

}  // namespace
}  // namespace kelvory
