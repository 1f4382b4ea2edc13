#include <gtest/gtest.h>

#include <cmath>

#include "app/settings/KelvoryHouseShape.hpp"
#include "app/settings/KelvoryHouseSymbol.hpp"
#include "platform/ui/Renderer.hpp"

namespace kelvory {
namespace {

using Style = KelvoryHouseSymbol::Style;

TEST(KelvoryHouseSymbol, TilesAreNineteenFourteenthsWideAndTheOutlineTwentyOneSixteenths) {
    for (double h : {14.0, 17.0, 64.0}) {
        for (bool open : {false, true}) {
            for (const auto& style : {Style::tile(ui::Color::teal()), Style::selectedTile(ui::Color::teal()),
                                      Style::inactiveTile()}) {
                const KelvoryHouseSymbol symbol{"bolt", open, style, h};
                EXPECT_EQ(symbol.size(), (ui::Size{h * 19 / 14, h})) << style.description();
                EXPECT_EQ(symbol.body().frameSpec.width, h * 19 / 14);
            }
            const KelvoryHouseSymbol outline{"bolt", open, Style::outline(), h};
            EXPECT_EQ(outline.size(), (ui::Size{h * 21 / 16, h}));
            EXPECT_EQ(outline.body().frameSpec.height, h);
        }
    }
}

TEST(KelvoryHouseSymbol, AGlyphPastItsLimitIsScaledDownAndASmallerOneKeepsTheBase) {
    struct Case {
        std::optional<ui::Size> image;
        double expected;
    } cases[] = {
        {std::nullopt, 8},                  // a name the system lacks keeps the base
        {ui::Size{8, 8}, 8},                // within the limit of 9
        {ui::Size{12, 6}, 8.0 * 9 / 12},    // wider than the limit
        {ui::Size{6, 18}, 8.0 * 9 / 18},    // taller than the limit
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(KelvoryHouseSymbol::glyphSize(c.image, 8, 9), c.expected);
    EXPECT_EQ(KelvoryHouseSymbol::symbolImageSize("no.such.symbol", 8), std::nullopt);
    EXPECT_EQ(KelvoryHouseSymbol::symbolImageSize("bolt", 8), (ui::Size{8, 8}));
}

TEST(KelvoryHouseShape, APentagonWithItsPointLeftOrATriangleWhenNarrow) {
    using ui::Point;
    EXPECT_EQ(KelvoryHouseShape::corners({0, 0, 19, 14}),
              (std::vector<Point>{{0, 7}, {5, 0}, {19, 0}, {19, 14}, {5, 14}}));
    // Narrower than 5/14 of the height: the base of the point is the right edge.
    EXPECT_EQ(KelvoryHouseShape::corners({0, 0, 3, 14}),
              (std::vector<Point>{{0, 7}, {3, 0}, {3, 0}, {3, 14}, {3, 14}}));
    const auto sharp = KelvoryHouseShape{0}.path({0, 0, 19, 14});
    ASSERT_EQ(sharp.elements().size(), 6u);  // move, four lines, close
    EXPECT_EQ(sharp.elements()[0].op, ui::Path::Op::move);
    EXPECT_EQ(sharp.elements()[5].op, ui::Path::Op::close);
}

TEST(KelvoryHouseShape, ThePointIsRoundedWithSixTenthsOfTheRadius) {
    const double radius = 2;
    const auto path = KelvoryHouseShape{radius}.path({0, 0, 19, 14});
    const auto& e = path.elements();
    ASSERT_GE(e.size(), 3u);
    EXPECT_EQ(e[0].op, ui::Path::Op::move);
    EXPECT_EQ(e[0].points[0], (ui::Point{2.5, 10.5}));  // halfway between the point and the bottom corner
    // The arc at the point starts where a circle of 0.6 r touches the lower edge.
    const double angle = std::atan2(7, 5) * 2;  // the point's inner angle
    const double reach = 0.6 * radius / std::tan(angle / 2);
    const double length = std::hypot(5, 7);
    EXPECT_EQ(e[1].op, ui::Path::Op::line);
    EXPECT_NEAR(e[1].points[0].x, 5 * reach / length, 1e-9);
    EXPECT_NEAR(e[1].points[0].y, 7 + 7 * reach / length, 1e-9);
    EXPECT_EQ(e[2].op, ui::Path::Op::curve);
    EXPECT_NEAR(e[2].points[2].y, 7 - 7 * reach / length, 1e-9);
    EXPECT_EQ(e.back().op, ui::Path::Op::close);
}

TEST(KelvoryHouseSymbol, AClosedOutlineShowsItsSymbolCutOut) {
    ui::RenderOptions options;
    options.size = {84, 64};
    options.scale = 1;
    options.opaque = false;
    auto render = [&](bool open) {
        return ui::renderBitmap(KelvoryHouseSymbol{"circle.fill", open, Style::outline(), 64}.body(), options);
    };
    auto closed = render(false);
    auto open = render(true);
    ASSERT_TRUE(closed && open);
    const auto alpha = [](std::uint32_t pixel) { return pixel >> 24; };
    // The glyph sits in the square part, centred at (52, 32); the body of the house left of it.
    EXPECT_EQ(alpha(closed->at(52, 32)), 0u) << "the symbol is cut out of the filled house";
    EXPECT_GT(alpha(closed->at(30, 10)), 0x80u) << "the closed house is filled";
    EXPECT_GT(alpha(open->at(52, 32)), 0x80u) << "an open house draws its symbol";
    EXPECT_EQ(alpha(open->at(30, 10)), 0u) << "an open house is only outlined";
}

}  // namespace
}  // namespace kelvory
