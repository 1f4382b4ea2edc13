/*
 * Feeds a PenTracker touch frames and button, trigger and reset calls, then compares the stroke
 * events each call returns and the state left in phase, penID and isButtonDown. Events can come
 * from update but also from the other calls, because a stroke may begin or end between frames.
 * Order matters throughout: a finger must be seen landing before it can become the pen, and the
 * button state remembered from earlier calls decides whether a landing under the click trigger
 * hovers or draws.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tablet/pipeline/PenTracker.hpp"

namespace kelvory {
namespace {

using Phase = TouchSample::Phase;
using Events = std::vector<PenEvent>;

// Copies the events into a vector so that EXPECT_EQ can compare them with a braced list; an empty
// vector means the frame produced none.
Events run(PenTracker& t, std::vector<TouchSample> samples) {
    const PenEvents out = t.update(samples);
    return Events(out.begin(), out.end());
}
Events asVector(const PenEvents& e) {
    return Events(e.begin(), e.end());
}

TEST(PenTrackerTest, ClickTriggerStrokeLifecycle) {
    PenTracker t(DrawTrigger::click);
    EXPECT_EQ(run(t, {{1, {0.5, 0.5}, Phase::began}}), Events{});
    EXPECT_EQ(t.phase, PenPhase::hovering);
    EXPECT_EQ(t.penID, 1);
    // The press needs no new frame: the stroke begins at the last position seen, here the landing
    // point.
    EXPECT_EQ(asVector(t.setButton(true)), Events{PenEvent::strokeBegan({0.5, 0.5})});
    EXPECT_EQ(run(t, {{1, {0.6, 0.5}, Phase::moved}}), Events{PenEvent::strokeMoved({0.6, 0.5})});
    EXPECT_EQ(run(t, {{1, {0.6, 0.5}, Phase::moved}}), Events{});  // unchanged position
    EXPECT_EQ(run(t, {{1, {0.6, 0.5}, Phase::ended}}), Events{PenEvent::strokeEnded()});
    EXPECT_EQ(t.phase, PenPhase::idle);
    EXPECT_FALSE(t.penPosition());
}

TEST(PenTrackerTest, TouchTriggerDrawsOnLandingAndIgnoresTheButton) {
    PenTracker t(DrawTrigger::touch);
    EXPECT_EQ(asVector(t.setButton(true)), Events{});
    EXPECT_TRUE(t.isButtonDown);
    EXPECT_EQ(run(t, {{4, {0.2, 0.3}, Phase::began}}), Events{PenEvent::strokeBegan({0.2, 0.3})});
    // Under the touch trigger the release is only remembered, and that is what makes the later
    // switch to click end the stroke.
    EXPECT_EQ(asVector(t.setButton(false)), Events{});
    EXPECT_EQ(t.phase, PenPhase::drawing);
    // Switching to click with the remembered button state ends the stroke.
    EXPECT_EQ(asVector(t.setTrigger(DrawTrigger::click)), Events{PenEvent::strokeEnded()});
    EXPECT_EQ(t.phase, PenPhase::hovering);
    EXPECT_EQ(asVector(t.setTrigger(DrawTrigger::click)), Events{});
}

TEST(PenTrackerTest, RememberedButtonStartsTheNextPenDrawing) {
    PenTracker t(DrawTrigger::touch);
    // No finger is down, so these two calls only store state. The landing then meets the click
    // trigger with the button already held and draws at once.
    t.setButton(true);
    t.setTrigger(DrawTrigger::click);
    EXPECT_EQ(run(t, {{1, {0.5, 0.5}, Phase::began}}), Events{PenEvent::strokeBegan({0.5, 0.5})});
}

TEST(PenTrackerTest, LaterFingerInTheSameFrameIsThePen) {
    PenTracker t(DrawTrigger::click);
    run(t, {{1, {0.2, 0.2}, Phase::began}, {2, {0.8, 0.2}, Phase::began}});
    EXPECT_EQ(t.penID, 2);
}

TEST(PenTrackerTest, FingerNeverSeenLandingIsNeverChosen) {
    PenTracker t(DrawTrigger::touch);
    // A first sighting as moved does not count as a landing, and neither does the next frame,
    // although the touch trigger would draw on any real landing.
    EXPECT_EQ(run(t, {{1, {0.2, 0.2}, Phase::moved}}), Events{});
    EXPECT_EQ(run(t, {{1, {0.3, 0.2}, Phase::moved}}), Events{});
    EXPECT_FALSE(t.penID);
    EXPECT_EQ(t.phase, PenPhase::idle);
}

TEST(PenTrackerTest, AfterThePenLiftsOnlyANewlyLandedFingerCanBeThePen) {
    PenTracker t(DrawTrigger::touch);
    run(t, {{1, {0.2, 0.2}, Phase::began}, {2, {0.8, 0.2}, Phase::began}});
    ASSERT_EQ(t.penID, 2);
    EXPECT_EQ(run(t, {{1, {0.2, 0.2}, Phase::moved}, {2, {0.8, 0.2}, Phase::ended}}),
              Events{PenEvent::strokeEnded()});
    // Finger 1 travels from 0.2 to 0.5 on both axes, far beyond the takeover distance, yet it
    // landed before the pen lifted and stays excluded.
    EXPECT_EQ(run(t, {{1, {0.5, 0.5}, Phase::moved}}), Events{});
    EXPECT_FALSE(t.penID);
    EXPECT_EQ(run(t, {{1, {0.5, 0.5}, Phase::moved}, {3, {0.6, 0.6}, Phase::began}}),
              Events{PenEvent::strokeBegan({0.6, 0.6})});
    EXPECT_EQ(t.penID, 3);
}

TEST(PenTrackerTest, TakeoverWhileHoveringNeedsTheDistance) {
    struct Case {
        double move;
        int pen;
    } cases[] = {{0.034, 1}, {0.035, 2}};
    for (const Case& c : cases) {
        PenTracker t(DrawTrigger::click);
        run(t, {{1, {0.5, 0.5}, Phase::began}});
        // Finger 2 lands in its own frame while the pen rests, which fixes the point its travel is
        // measured from. Moving 0.034 leaves finger 1 as the pen, while 0.035 hands over to finger
        // 2. The button is up, so the handover returns no events.
        run(t, {{1, {0.5, 0.5}, Phase::moved}, {2, {0.25, 0.5}, Phase::began}});
        EXPECT_EQ(t.penID, 1);
        EXPECT_EQ(run(t, {{1, {0.5, 0.5}, Phase::moved}, {2, {0.25 + c.move, 0.5}, Phase::moved}}), Events{});
        EXPECT_EQ(t.penID, c.pen) << c.move;
        EXPECT_EQ(t.phase, PenPhase::hovering);
    }
}

TEST(PenTrackerTest, ResetEndsAStrokeOnceAndKeepsTriggerAndButton) {
    PenTracker t(DrawTrigger::click);
    run(t, {{1, {0.5, 0.5}, Phase::began}});
    t.setButton(true);
    EXPECT_EQ(asVector(t.reset()), Events{PenEvent::strokeEnded()});
    // The first reset already ended the stroke, so a second one has nothing left to end.
    EXPECT_EQ(asVector(t.reset()), Events{});
    EXPECT_TRUE(t.isButtonDown);
    EXPECT_EQ(t.trigger, DrawTrigger::click);
    EXPECT_TRUE(t.fingers().empty());
    // Fingers still down were forgotten: seen again as moved, they are never the pen.
    EXPECT_EQ(run(t, {{1, {0.5, 0.5}, Phase::moved}}), Events{});
    EXPECT_FALSE(t.penID);
}

TEST(PenTrackerTest, ButtonUpWhileDrawingReturnsToHovering) {
    PenTracker t(DrawTrigger::click);
    run(t, {{1, {0.5, 0.5}, Phase::began}});
    t.setButton(true);
    EXPECT_EQ(asVector(t.setButton(false)), Events{PenEvent::strokeEnded()});
    EXPECT_EQ(t.phase, PenPhase::hovering);
    EXPECT_EQ(asVector(t.setButton(false)), Events{});
}

TEST(PenTrackerTest, UnknownEndedIdentifiersAreIgnoredAndFullFramesStayBounded) {
    PenTracker t(DrawTrigger::touch);
    EXPECT_EQ(run(t, {{9, {0.1, 0.1}, Phase::cancelled}}), Events{});
    std::vector<TouchSample> many;
    // One hundred landings in a single frame must stop at fingerCapacity stored fingers and still
    // leave a pen chosen.
    for (int i = 0; i < 100; ++i) many.push_back({i, {0.01 * i, 0.5}, Phase::began});
    run(t, many);
    EXPECT_EQ(t.fingers().size(), PenTracker::fingerCapacity);
    EXPECT_TRUE(t.penID.has_value());
}

TEST(DrawTriggerTest, RawValues) {
    EXPECT_EQ(fromRawValue<DrawTrigger>("touch"), DrawTrigger::touch);
    EXPECT_EQ(fromRawValue<DrawTrigger>("tap"), std::nullopt);
    EXPECT_EQ(rawValue(DrawTrigger::click), "click");
}

}  // namespace
}  // namespace kelvory
