/*
 * Checks the building blocks of the Settings pages: tints and status colours, the pill, the
 * banner, the page header and the permission callout. A test builds a component as a plain value
 * and looks at its body, either field by field or as the text ui::dumpTree writes. Where a press
 * or toggle matters, a ui::ViewHost rebuilds the body from a lambda and a ui::ViewDriver finds
 * controls by title or #identifier. Several dumps are compared as exact text, so a changed
 * structure, font or help text shows up here.
 */
#include <gtest/gtest.h>

#include "app/PlaceholderUtility.hpp"
#include "app/settings/KelvoryBanner.hpp"
#include "app/settings/KelvoryPageHeader.hpp"
#include "app/settings/KelvoryPermissionCallout.hpp"
#include "app/settings/KelvoryStatusPill.hpp"
#include "app/settings/StylePalette.hpp"
#include "platform/ui/UI.hpp"

namespace kelvory {
namespace {

using ui::Color;

// Info and neutral share info.circle.fill and differ only in colour, blue against gray, so the
// symbol alone doesn't tell the kinds apart.
TEST(StylePalette, StatusKindsHaveTheirColourAndBannerSymbol) {
    struct Case {
        KelvoryStatusKind kind;
        Color color;
        std::string symbol;
    };
    const Case cases[] = {
        {KelvoryStatusKind::ok, Color::green(), "checkmark.circle.fill"},
        {KelvoryStatusKind::info, Color::blue(), "info.circle.fill"},
        {KelvoryStatusKind::warning, Color::orange(), "exclamationmark.triangle.fill"},
        {KelvoryStatusKind::error, Color::red(), "xmark.octagon.fill"},
        {KelvoryStatusKind::neutral, Color::gray(), "info.circle.fill"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StylePalette::statusColor(c.kind), c.color) << c.symbol;
        EXPECT_EQ(bannerSymbol(c.kind), c.symbol);
    }
}

// An id in the fixed table gets its colour there; another id gets the palette entry at the sum of
// its Unicode scalars % 6. For "a" that is 97 % 6 = 1. The é row tells scalars from bytes: 0xE9 is
// 233 and 233 % 6 = 5, while its UTF-8 bytes 0xC3 and 0xA9 add up to 364 and 364 % 6 = 4.
TEST(StylePalette, UtilityTintFollowsTheTableThenTheScalarSum) {
    struct Case {
        std::string id;
        Color tint;
    };
    const Case cases[] = {
        {"menubar", Color::blue()},  {"fans", Color::teal()},     {"keepawake", Color::orange()},
        {"autoraise", Color::purple()}, {"displays", Color::indigo()}, {"tablet", Color::pink()},
        {"cleaning", Color::yellow()},  // 833 % 6 = 5
        {"servers", Color::red()},      // 778 % 6 = 4
        {"", Color::green()},
        {"a", StylePalette::palette()[97 % 6]},
        {"é", StylePalette::palette()[0xE9 % 6]},  // scalars, not UTF-8 bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utilityTint(c.id), c.tint) << c.id;
        EXPECT_EQ(utilityTint(c.id), utilityTint(c.id)) << c.id;
    }
}

// settingsTint can differ from utilityTint: Cleaning and Servers, the last two, are mint and green
// here, where utilityTint gives their ids yellow and red. The list follows the order of
// makePlaceholderUtilities, so a utility added or moved there has to be matched here.
TEST(StylePalette, EightUtilitiesShowTheirSettingsTints) {
    const std::vector<Color> expected{Color::blue(),   Color::teal(),   Color::orange(), Color::purple(),
                                      Color::indigo(), Color::pink(),   Color::mint(),   Color::green()};
    auto utilities = makePlaceholderUtilities({});
    // Has to stop the test on a mismatch, because the loop below indexes expected by the number of
    // utilities.
    ASSERT_EQ(utilities.size(), expected.size());
    for (std::size_t i = 0; i < utilities.size(); ++i) EXPECT_EQ(settingsTint(*utilities[i]), expected[i]) << utilities[i]->id();
}

// The dump is a single line although the body has children: the pill is presented as one element
// labelled with its text.
TEST(StatusPill, IsOneElementWithItsText) {
    EXPECT_EQ(ui::dumpTree(KelvoryStatusPill{"Listening", KelvoryStatusKind::ok}.body()), "HStack \"Listening\"\n");
    // Neutral text is secondary; the others primary.
    auto neutral = KelvoryStatusPill{"Idle", KelvoryStatusKind::neutral}.body();
    auto ok = KelvoryStatusPill{"On", KelvoryStatusKind::ok}.body();
    EXPECT_EQ(neutral.children[1].foreground, Color::secondary());
    // children[1] is the pill's text; leaving its foreground unset is how it gets the primary
    // colour.
    EXPECT_FALSE(ok.children[1].foreground.has_value());
    EXPECT_EQ(ok.background, Color::green().opacity(0.14));
}

// A title without an action, or an action without a title, gives no button. Dismiss depends on its
// own action alone: the last row has neither title nor main action and still shows it.
TEST(Banner, ActionButtonNeedsBothTitleAndAction) {
    int ran = 0;
    struct Case {
        std::optional<std::string> actionTitle;
        bool hasAction;
        bool dismissible;
        bool showsButton;
    };
    const Case cases[] = {
        {"Turn On", true, false, true},
        {"Turn On", false, false, false},
        {std::nullopt, true, false, false},
        {std::nullopt, false, true, false},
    };
    for (const auto& c : cases) {
        KelvoryBanner banner{KelvoryStatusKind::neutral, "Title", "Message", c.actionTitle,
                             c.hasAction ? ui::Action([&] { ++ran; }) : ui::Action(),
                             c.dismissible ? ui::Action([&] { ++ran; }) : ui::Action()};
        ui::ViewHost host([&] { return banner.body(); });
        ui::ViewDriver driver(host);
        EXPECT_EQ(driver.find("Turn On").has_value(), c.showsButton);
        EXPECT_EQ(driver.find("Dismiss").has_value(), c.dismissible);
    }
}

TEST(Banner, DumpsKindSymbolTitleMessageAndButtons) {
    int actions = 0, dismissals = 0;
    KelvoryBanner banner{KelvoryStatusKind::error, "Couldn't start", "Fans needs its helper.", "Try Again",
                         [&] { ++actions; }, [&] { ++dismissals; }};
    ui::ViewHost host([&] { return banner.body(); });
    EXPECT_EQ(ui::dumpTree(host.root()),
              "HStack\n"
              "  Image symbol=xmark.octagon.fill\n"
              "  VStack\n"
              "    Text \"Couldn't start\" font=\"body semibold\"\n"
              "    Text \"Fans needs its helper.\" font=\"callout\" color=\"secondary\" selectable\n"
              "  Button \"Try Again\"\n"
              "  Button \"Dismiss\" symbol=xmark style=plain help=\"Dismiss\"\n");
    ui::ViewDriver driver(host);
    ASSERT_TRUE(driver.press("Try Again"));
    ASSERT_TRUE(driver.press("Dismiss"));
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(dismissals, 1);
}

TEST(Banner, MessageWithoutTitleIsPrimary) {
    auto view = KelvoryBanner{KelvoryStatusKind::warning, std::nullopt, "Hello", std::nullopt, {}, {}}.body();
    // children[0] is the symbol and children[1] the column of text. Without a title the message
    // moves up to the column's first place and loses its secondary colour.
    const ui::View& message = view.children[1].children[0];
    EXPECT_EQ(message.title, "Hello");
    EXPECT_FALSE(message.foreground.has_value());
    EXPECT_EQ(view.background, Color::orange().opacity(0.1));
    EXPECT_EQ(view.border, Color::orange().opacity(0.28));
}

// isActive wins when it is set, then the switch's value, then true. So {true, false} is inactive
// although the switch is on, and {false, true} is active although it is off.
TEST(PageHeader, ActiveComesFromIsActiveThenTheSwitchThenTrue) {
    struct Case {
        std::optional<bool> isOn;
        std::optional<bool> isActive;
        bool active;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true}, {false, std::nullopt, false}, {true, std::nullopt, true},
        {true, false, false},               {false, true, true},
    };
    for (const auto& c : cases) {
        KelvoryPageHeader header{"Fans", "Speeds", "fanblades", Color::teal(), {}, c.isActive, {}};
        if (c.isOn) header.isOn = BoolBinding{*c.isOn, [](bool) {}};
        EXPECT_EQ(header.active(), c.active);
        std::string tile = ui::dumpTree(header.body());
        EXPECT_NE(tile.find(c.active ? "fanblades tile teal" : "fanblades inactiveTile"), std::string::npos) << tile;
    }
}

TEST(PageHeader, SwitchHelpNamesTheTitleAndTheWayItTurns) {
    bool on = true;
    KelvoryPageHeader header{"Fans", "", "fanblades", Color::teal(), {}, {}, {}};
    // The switch is bound to a plain local that the host can't observe, so the setter has to call
    // invalidate(); without it the next root() could still show the old tile and help. The help
    // names what a press will do, so it reads "Turn Fans off" while the switch is on.
    ui::ViewHost host([&] {
        KelvoryPageHeader h = header;
        h.isOn = BoolBinding{on, [&](bool v) {
                                 on = v;
                                 host.invalidate();
                             }};
        return h.body();
    });
    EXPECT_EQ(ui::dumpTree(host.root()),
              "HStack\n"
              "  Canvas \"fanblades tile teal\"\n"
              "  VStack\n"
              "    Text \"Fans\" font=\"title2 semibold\" heading\n"
              "  Toggle \"Fans\" value=on labelHidden help=\"Turn Fans off\" #pageHeader.switch\n");
    { auto r = ui::ViewDriver(host).toggle("#pageHeader.switch"); ASSERT_TRUE(r) << r.error().message; }
    EXPECT_FALSE(on);
    EXPECT_NE(ui::dumpTree(host.root()).find("value=off labelHidden help=\"Turn Fans on\" #pageHeader.switch"), std::string::npos);
    EXPECT_NE(ui::dumpTree(host.root()).find("fanblades inactiveTile"), std::string::npos);
}

TEST(PageHeader, ShowsSummaryAndPill) {
    KelvoryPageHeader header{"Fans", "Watch temperatures.", "fanblades", Color::teal(), {}, false,
                             KelvoryStatusPill{"Not running", KelvoryStatusKind::error}};
    std::string dump = ui::dumpTree(header.body());
    EXPECT_NE(dump.find("Text \"Watch temperatures.\" font=\"callout\" color=\"secondary\""), std::string::npos);
    EXPECT_NE(dump.find("HStack \"Not running\""), std::string::npos);
    EXPECT_EQ(dump.find("Toggle"), std::string::npos);
}

TEST(PermissionCallout, GrantedShowsThePillInsteadOfTheButton) {
    int asked = 0;
    auto callout = [&](bool granted) {
        return KelvoryPermissionCallout{KelvoryPermissionCallout::Permission::accessibility(), granted,
                                        "To focus windows.", "Open Settings", [&] { ++asked; }};
    };
    std::string granted = ui::dumpTree(callout(true).body());
    EXPECT_NE(granted.find("HStack \"Granted\""), std::string::npos);
    EXPECT_EQ(granted.find("Open Settings"), std::string::npos);

    // Kept in a named variable because the host's lambda refers to it whenever it builds the body.
    KelvoryPermissionCallout notGranted = callout(false);
    ui::ViewHost host([&] { return notGranted.body(); });
    std::string dump = ui::dumpTree(host.root());
    EXPECT_NE(dump.find("Text \"Accessibility\" font=\"body semibold\""), std::string::npos);
    EXPECT_NE(dump.find("Text \"To focus windows.\" font=\"callout\" color=\"secondary\""), std::string::npos);
    ASSERT_TRUE(ui::ViewDriver(host).press("Open Settings"));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(KelvoryPermissionCallout::Permission::accessibility().color, Color::blue());
}

}  // namespace
}  // namespace kelvory
