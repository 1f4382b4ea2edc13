/*
 * Checks the geometry types against hand-computed numbers: first rectangles, sizes and vectors,
 * then the tablet rectangle built from them, and last the conversions between trackpad, canvas and
 * screen. Trackpad positions have y growing upward while the tablet rectangle has y growing
 * downward, so several expectations turn the vertical axis over. Out-of-range, NaN and infinite
 * inputs appear beside ordinary ones, because the code must clamp them, refuse them or fall back
 * to a default.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tablet/pipeline/TabletFrame.hpp"
#include "tablet/pipeline/TrackpadGeometry.hpp"

namespace kelvory {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(Rect2Test, EdgesCountAsInsideButTouchingRectanglesDoNotIntersect) {
    const Rect2 r(10, 20, 30, 40);
    EXPECT_TRUE(r.contains({10, 20}));
    EXPECT_TRUE(r.contains({40, 60}));
    EXPECT_FALSE(r.contains({40.001, 60}));
    // The two share only the edge x = 40. A point there is contained, but an overlap without area
    // gives nullopt.
    EXPECT_FALSE(r.intersection(Rect2(40, 20, 10, 10)).has_value());
    EXPECT_FALSE(r.intersection(Rect2(10, 60, 10, 10)).has_value());
    EXPECT_EQ(r.intersection(Rect2(30, 50, 100, 100)), Rect2(30, 50, 10, 10));
}

TEST(Rect2Test, UnionInsetAndCornersFollowTheirRules) {
    // The union spans x from 0 to 21 and y from -5 to 10.
    EXPECT_EQ(Rect2(0, 0, 10, 10).unionWith(Rect2(20, -5, 1, 1)), Rect2(0, -5, 21, 15));
    // No special case for empty rectangles: the origin still counts.
    EXPECT_EQ(Rect2(100, 100, 0, 0).unionWith(Rect2(0, 0, 10, 10)), Rect2(0, 0, 100, 100));
    // The width is 10 - 6 = 4. The height would be 4 - 6 = -2 and is held at 0, while the origin
    // still moves by 3.
    EXPECT_EQ(Rect2(0, 0, 10, 4).insetBy(3), Rect2(3, 3, 4, 0));
    // The corners are not sorted: 1 - 5 and 2 - 5 give a negative size.
    EXPECT_EQ(Rect2::corners(5, 5, 1, 2), Rect2(5, 5, -4, -3));
    EXPECT_EQ(Rect2(0, 0, 10, 20).center(), Vec2(5, 10));
}

TEST(Size2Test, AspectIsOneUnlessBothSidesPositive) {
    EXPECT_DOUBLE_EQ(Size2(4, 2).aspect(), 2.0);
    for (Size2 s : {Size2(0, 2), Size2(4, 0), Size2(-4, 2), Size2(4, -2)}) EXPECT_EQ(s.aspect(), 1.0);
}

TEST(Vec2Test, LerpIsNotClamped) {
    EXPECT_EQ(Vec2(0, 0).lerp({10, 20}, 1.5), Vec2(15, 30));
    EXPECT_DOUBLE_EQ(Vec2(0, 0).distance({3, 4}), 5.0);
}

// It spans y from 25 to 925, so a frame held inside these bounds differs visibly from one held at
// 0.
const Rect2 wideBounds(0, 25, 1600, 900);
constexpr double aspect = 1.625;

TEST(TabletFrameTest, FittedWidthRules) {
    // The requested height of 10 has no effect, as height follows from width / aspect. In the
    // second row 900 * 1.625 = 1462.5 is below 1600, so the height of the bounds sets the cap.
    // Narrow bounds override the minimum of 200.
    struct Case {
        Rect2 requested;
        Rect2 bounds;
        double width;
    } cases[] = {
        {Rect2(100, 100, 50, 10), wideBounds, 200},                       // raised to 200
        {Rect2(100, 100, 5000, 10), wideBounds, std::min(1600.0, 900 * aspect)},  // capped
        {Rect2(0, 0, 400, 10), Rect2(0, 0, 150, 1000), 150},              // bounds narrower than 200
        {Rect2(0, 0, 400, 10), Rect2(0, 0, 0, 0), 1},                     // never below 1
    };
    for (const Case& c : cases) {
        const TabletFrame f = TabletFrame::fitted(c.requested, aspect, c.bounds);
        EXPECT_DOUBLE_EQ(f.rect.width(), c.width);
        EXPECT_DOUBLE_EQ(f.rect.height(), c.width / aspect);
    }
}

TEST(TabletFrameTest, FittedKeepsCentreThenPushesInsideWithoutShrinking) {
    const TabletFrame centred = TabletFrame::fitted(Rect2(500, 400, 400, 100), aspect, wideBounds);
    EXPECT_EQ(centred.rect.center(), Vec2(700, 450));
    // The requested centre is (1700, 950), so the frame overhangs on the right and at the bottom
    // and is moved until those edges meet 1600 and 925.
    const TabletFrame right = TabletFrame::fitted(Rect2(1500, 800, 400, 300), aspect, wideBounds);
    EXPECT_DOUBLE_EQ(right.rect.maxX(), 1600);
    EXPECT_DOUBLE_EQ(right.rect.maxY(), 925);
    EXPECT_DOUBLE_EQ(right.rect.width(), 400);
    const TabletFrame left = TabletFrame::fitted(Rect2(-300, -100, 400, 300), aspect, wideBounds);
    EXPECT_DOUBLE_EQ(left.rect.minX(), 0);
    EXPECT_DOUBLE_EQ(left.rect.minY(), 25);
    EXPECT_DOUBLE_EQ(left.rect.width(), 400);
}

TEST(TabletFrameTest, InitialIsFortyFivePercentAroundTheCentre) {
    const TabletFrame f = TabletFrame::initial({800, 450}, aspect, wideBounds);
    // This is 45 % of the 1600 wide bounds; the height of about 443 fits without a cap.
    EXPECT_DOUBLE_EQ(f.rect.width(), 720);
    EXPECT_NEAR(f.rect.center().x, 800, 1e-9);
    EXPECT_NEAR(f.rect.center().y, 450, 1e-9);
}

TEST(TabletFrameTest, AdjustedMovesWithGainAndFlipsVertical) {
    const Size2 surface = TrackpadGeometry::defaultSizePoints;
    const TabletFrame f{Rect2(400, 300, 400, 400 / aspect)};
    const TabletFrame moved = f.adjusted(0.01, 0.02, 1.0, surface, wideBounds, aspect);
    // A step of 0.01 is about 3.54 points on the surface, and the gain of 3 turns it into about
    // 10.6 on the screen.
    EXPECT_NEAR(moved.rect.center().x, f.rect.center().x + 3 * 0.01 * surface.width, 1e-9);
    EXPECT_NEAR(moved.rect.center().y, f.rect.center().y - 3 * 0.02 * surface.height, 1e-9);
    const TabletFrame scaled = f.adjusted(0, 0, 1.5, surface, wideBounds, aspect);
    EXPECT_DOUBLE_EQ(scaled.rect.width(), 600);
    // A scale that is not positive and finite is ignored, leaving the width at 400.
    for (double bad : {0.0, -2.0, inf, nan}) {
        EXPECT_DOUBLE_EQ(f.adjusted(0, 0, bad, surface, wideBounds, aspect).rect.width(), 400) << bad;
    }
}

TEST(TabletFrameTest, PointClampsAndFlipsVertical) {
    const TabletFrame f{Rect2(100, 200, 400, 300)};
    // The rectangle covers x from 100 to 500 and y from 200 to 500. For (0.25, 0.75) that gives
    // 100 + 0.25 * 400 = 200 and 200 + 0.25 * 300 = 275. NaN clamps to 0 on both axes, which is
    // the bottom left corner.
    struct Case {
        Vec2 in;
        Vec2 out;
    } cases[] = {
        {{1.2, 0.5}, {500, 350}}, {{-0.1, 0.5}, {100, 350}}, {{0.5, 1}, {300, 200}},
        {{0.5, 0}, {300, 500}},   {{0.25, 0.75}, {200, 275}}, {{nan, nan}, {100, 500}},
    };
    for (const Case& c : cases) EXPECT_EQ(f.point(c.in), c.out);
}

TEST(TabletFrameTest, SavedValuesRoundTripRelativeToTheScreen) {
    const Rect2 screen(1600, 0, 1920, 1080);
    const Rect2 bounds(1600, 25, 1920, 1000);
    const TabletFrame f = TabletFrame::fitted(Rect2(1700, 100, 500, 10), aspect, bounds);
    const auto saved = f.savedValues(screen);
    // Positions are saved relative to the screen's origin, so x = 1700 on a screen that starts at
    // 1600 is stored as 100.
    EXPECT_DOUBLE_EQ(saved[0], f.rect.minX() - 1600);
    const auto restored = TabletFrame::restored(saved, screen, bounds, aspect);
    ASSERT_TRUE(restored);
    EXPECT_NEAR(restored->rect.minX(), f.rect.minX(), 1e-9);
    EXPECT_NEAR(restored->rect.minY(), f.rect.minY(), 1e-9);
    EXPECT_DOUBLE_EQ(restored->rect.width(), f.rect.width());
}

TEST(TabletFrameTest, RestoredRefusesMalformedValues) {
    // Exactly three values are accepted, the first two finite and the last finite and positive.
    const std::vector<std::vector<double>> bad = {
        {1, 2}, {1, 2, 3, 4}, {1, 2, 0}, {1, 2, -5}, {nan, 2, 300}, {1, inf, 300}, {1, 2, inf},
    };
    for (const auto& values : bad) {
        EXPECT_FALSE(TabletFrame::restored(values, Rect2(0, 0, 100, 100), wideBounds, aspect).has_value());
    }
}

TEST(ScreenSpaceTest, FlipIsItsOwnInverse) {
    const Rect2 r(10, 20, 300, 400);
    // The far edge becomes the near one, 1080 - (20 + 400) = 660, while a point needs only 1080 -
    // 80 = 1000.
    EXPECT_EQ(ScreenSpace::flipped(r, 1080), Rect2(10, 660, 300, 400));
    EXPECT_EQ(ScreenSpace::flipped(ScreenSpace::flipped(r, 1080), 1080), r);
    EXPECT_EQ(ScreenSpace::flipped(Vec2(5, 80), 1080), Vec2(5, 1000));
}

TEST(TrackpadGeometryTest, ConversionsAndPlausibility) {
    const Size2 p = TrackpadGeometry::points(TrackpadGeometry::defaultSizeMillimeters);
    EXPECT_DOUBLE_EQ(p.width, TrackpadGeometry::defaultSizePoints.width);
    EXPECT_DOUBLE_EQ(p.height, TrackpadGeometry::defaultSizePoints.height);
    EXPECT_NEAR(TrackpadGeometry::millimeters(p).width, 124.8, 1e-12);
    struct Case {
        Size2 size;
        bool plausible;
    } cases[] = {{{100, 60}, true}, {{1000, 800}, true}, {{99.9, 60}, false}, {{100, 800.1}, false},
                 {{nan, 100}, false}};
    for (const Case& c : cases) EXPECT_EQ(TrackpadGeometry::isPlausible(c.size), c.plausible);
    EXPECT_EQ(TrackpadGeometry::surfacePoints(std::nullopt), TrackpadGeometry::defaultSizePoints);
    // A zero side is refused before conversion. A size of 10 by 10 mm converts to about 28.3
    // points a side and then fails the plausibility check.
    EXPECT_EQ(TrackpadGeometry::surfacePoints(Size2(0, 70)), TrackpadGeometry::defaultSizePoints);
    EXPECT_EQ(TrackpadGeometry::surfacePoints(Size2(10, 10)), TrackpadGeometry::defaultSizePoints);
    EXPECT_DOUBLE_EQ(TrackpadGeometry::surfacePoints(Size2(160, 100)).width, 160 / 25.4 * 72);
}

TEST(TrackpadMappingTest, CanvasPointClampsNormalizedDoesNot) {
    const TrackpadMapping m(Size2(200, 100));
    EXPECT_EQ(m.canvasPoint({0.5, 0.25}), Vec2(100, 75));
    // The inputs clamp to (1, 0), the bottom right corner of the canvas.
    EXPECT_EQ(m.canvasPoint({1.5, -1}), Vec2(200, 100));
    // The inverse lets points off the canvas through: 300 / 200 = 1.5 and 1 + 100 / 100 = 2.
    EXPECT_EQ(m.normalizedPoint({300, -100}), Vec2(1.5, 2));
}

}  // namespace
}  // namespace kelvory
