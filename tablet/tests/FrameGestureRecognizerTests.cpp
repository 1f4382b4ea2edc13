/*
 * Feeds FrameGestureRecognizer successive frames of contacts and checks the one Output that each
 * returns: nothing, an adjustment or a system gesture. Two fingers that have both moved far enough
 * start an adjustment, and three that have moved give a system gesture. Some changes block
 * recognition until a frame without contacts arrives. The recogniser compares each frame with what
 * earlier ones left behind, so the order of the feed calls is part of every scenario.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tablet/pipeline/FrameGestureRecognizer.hpp"

namespace kelvory {
namespace {

using Output = FrameGestureRecognizer::Output;
using Frame = std::vector<TouchContact>;

Output feed(FrameGestureRecognizer& r, const Frame& f, bool pen = false) {
    return r.update(f, pen);
}

TEST(FrameGestureRecognizerTest, TwoFingersStartAdjustingOnlyOnceBothTravelTheThreshold) {
    struct Case {
        double travel;
        bool adjusts;
    } cases[] = {{0.019, false}, {0.02, true}, {0.05, true}};
    for (const Case& c : cases) {
        FrameGestureRecognizer r;
        feed(r, {{1, {0.3, 0.5}}, {2, {0.5, 0.5}}});
        // The frame that reaches the threshold still reports nothing; it only switches to
        // adjusting, and the next frame gives the first adjustment.
        EXPECT_EQ(feed(r, {{1, {0.3 + c.travel, 0.5}}, {2, {0.5 + c.travel, 0.5}}}), Output::none());
        EXPECT_EQ(r.isAdjusting(), c.adjusts) << c.travel;
        const Output next = feed(r, {{1, {0.3 + c.travel + 0.01, 0.5}}, {2, {0.5 + c.travel + 0.01, 0.5}}});
        EXPECT_EQ(next.kind == Output::Kind::adjust, c.adjusts) << c.travel;
    }
}

TEST(FrameGestureRecognizerTest, AdjustReportsMidpointMoveAndSpreadRatioEveryFrame) {
    FrameGestureRecognizer r;
    feed(r, {{2, {0.4, 0.5}}, {1, {0.6, 0.5}}});
    feed(r, {{2, {0.37, 0.5}}, {1, {0.63, 0.5}}});  // both moved 0.03 apart
    ASSERT_TRUE(r.isAdjusting());
    const Output out = feed(r, {{1, {0.67, 0.55}}, {2, {0.33, 0.55}}});  // same pair, other order
    ASSERT_EQ(out.kind, Output::Kind::adjust);
    // The midpoint goes from (0.5, 0.5) to (0.5, 0.55) and the distance between the fingers from
    // 0.26 to 0.34, a scale of about 1.31.
    EXPECT_NEAR(out.translation.x, 0, 1e-12);
    EXPECT_NEAR(out.translation.y, 0.05, 1e-12);
    EXPECT_NEAR(out.scale, 0.34 / 0.26, 1e-12);
    // Repeating the frame gives no move and a scale of 1, because each report is relative to the
    // frame before and not to the start.
    EXPECT_EQ(feed(r, {{1, {0.67, 0.55}}, {2, {0.33, 0.55}}}), Output::adjust({0, 0}, 1.0));
}

TEST(FrameGestureRecognizerTest, ZeroSpreadGivesScaleOne) {
    FrameGestureRecognizer r;
    feed(r, {{1, {0.5, 0.5}}, {2, {0.6, 0.5}}});
    feed(r, {{1, {0.55, 0.5}}, {2, {0.55, 0.5}}});  // both moved 0.05, now at the same point
    // The previous distance is 0, so no ratio to the new 0.1 can be formed and the scale stays 1.
    const Output out = feed(r, {{1, {0.5, 0.5}}, {2, {0.6, 0.5}}});
    ASSERT_EQ(out.kind, Output::Kind::adjust);
    EXPECT_EQ(out.scale, 1.0);
}

TEST(FrameGestureRecognizerTest, RestingFingerNeverAdjusts) {
    FrameGestureRecognizer r;
    feed(r, {{1, {0.3, 0.5}}, {2, {0.5, 0.5}}});
    // Finger 1 ends 0.20 from its start, ten times the threshold, but finger 2 has not moved.
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(feed(r, {{1, {0.3 + i * 0.02, 0.5}}, {2, {0.5, 0.5}}}), Output::none());
    }
    EXPECT_FALSE(r.isAdjusting());
}

TEST(FrameGestureRecognizerTest, ThreeFingersSystemGestureNeedsThreeMoved) {
    FrameGestureRecognizer r;
    const Frame start = {{1, {0.2, 0.5}}, {2, {0.4, 0.5}}, {3, {0.6, 0.5}}};
    feed(r, start);
    EXPECT_EQ(feed(r, {{1, {0.2, 0.53}}, {2, {0.4, 0.53}}, {3, {0.6, 0.5}}}), Output::none());
    // The third finger reaches 0.025 and completes the three; 0.024 in the last check is just too
    // little.
    EXPECT_EQ(feed(r, {{1, {0.2, 0.53}}, {2, {0.4, 0.53}}, {3, {0.6, 0.525}}}), Output::systemGesture());
    EXPECT_EQ(feed(r, {{1, {0.2, 0.6}}, {2, {0.4, 0.6}}, {3, {0.6, 0.6}}}), Output::none());  // blocked
    feed(r, {});
    feed(r, start);
    EXPECT_EQ(feed(r, {{1, {0.2, 0.524}}, {2, {0.4, 0.53}}, {3, {0.6, 0.53}}}), Output::none());
}

TEST(FrameGestureRecognizerTest, ThirdFingerDuringAdjustmentRestartsWatching) {
    FrameGestureRecognizer r;
    feed(r, {{1, {0.3, 0.5}}, {2, {0.5, 0.5}}});
    feed(r, {{1, {0.33, 0.5}}, {2, {0.53, 0.5}}});
    ASSERT_TRUE(r.isAdjusting());
    EXPECT_EQ(feed(r, {{1, {0.33, 0.5}}, {2, {0.53, 0.5}}, {3, {0.7, 0.2}}}), Output::none());
    EXPECT_FALSE(r.isAdjusting());
    // Each finger has moved 0.03 since the third one landed. Getting a system gesture shows that
    // the third finger restarted the sequence and did not block it.
    EXPECT_EQ(feed(r, {{1, {0.33, 0.53}}, {2, {0.53, 0.53}}, {3, {0.7, 0.23}}}), Output::systemGesture());
}

TEST(FrameGestureRecognizerTest, BrokenPairOrPenBlocksUntilEveryFingerLifts) {
    for (int variant = 0; variant < 3; ++variant) {
        FrameGestureRecognizer r;
        feed(r, {{1, {0.3, 0.5}}, {2, {0.5, 0.5}}});
        feed(r, {{1, {0.33, 0.5}}, {2, {0.53, 0.5}}});
        ASSERT_TRUE(r.isAdjusting());
        if (variant == 0) feed(r, {{1, {0.33, 0.5}}});                           // one lifts
        if (variant == 1) feed(r, {{1, {0.33, 0.5}}, {5, {0.53, 0.5}}});         // a different pair
        if (variant == 2) feed(r, {{1, {0.33, 0.5}}, {2, {0.53, 0.5}}}, true);   // the pen in use
        EXPECT_FALSE(r.isAdjusting()) << variant;
        // Putting the finger back in the same sequence does not resume.
        EXPECT_EQ(feed(r, {{1, {0.36, 0.5}}, {2, {0.56, 0.5}}}), Output::none()) << variant;
        // A second moving frame is needed for this proof, since the frame that starts an
        // adjustment reports nothing even when all is well.
        EXPECT_EQ(feed(r, {{1, {0.40, 0.5}}, {2, {0.60, 0.5}}}), Output::none()) << variant;
        // The empty frame ends the block, and the same two identifiers can then adjust again.
        feed(r, {});
        feed(r, {{1, {0.3, 0.5}}, {2, {0.5, 0.5}}});
        feed(r, {{1, {0.33, 0.5}}, {2, {0.53, 0.5}}});
        EXPECT_TRUE(r.isAdjusting()) << variant;
    }
}

TEST(FrameGestureRecognizerTest, LateFingerMeasuredFromWhereItLanded) {
    FrameGestureRecognizer r;
    feed(r, {{1, {0.3, 0.5}}});
    feed(r, {{1, {0.35, 0.5}}});
    feed(r, {{1, {0.35, 0.5}}, {2, {0.6, 0.5}}});  // finger 2 lands; finger 1 has moved already
    EXPECT_FALSE(r.isAdjusting());
    // Finger 2 has now moved 0.02 from its landing point at 0.6. Finger 1 may rest, as its earlier
    // 0.05 still counts.
    feed(r, {{1, {0.35, 0.5}}, {2, {0.62, 0.5}}});
    EXPECT_TRUE(r.isAdjusting());
}

}  // namespace
}  // namespace kelvory
