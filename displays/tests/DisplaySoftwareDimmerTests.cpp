/*
 * Drives DisplaySoftwareDimmer against an in-memory display system and checks the tables, overlay
 * windows and call counts that result. A gamma dim scales a display's transfer tables by 0.2 + 0.8
 * × level, and an overlay takes one minus that factor as its alpha. Undimming gamma goes through a
 * restore that resets all displays at once, so the tests count restores and compare the current
 * tables with the profiles they started from.
 */
#include <gtest/gtest.h>

#include "displays/DisplaySoftwareDimmer.hpp"

namespace kelvory {
namespace {

using Transfer = DisplayDimmingSystem::Transfer;
using Method = DisplayBrightnessMethod;

// Displays with transfer tables and screens; every call is logged.
struct FakeDimmingSystem final : DisplayDimmingSystem {
    // Shared between the FakeWindow that changes it and the windows list, so a test can still read
    // the state of a window the dimmer has let go.
    struct Window {
        CGRect frame;
        double alpha = 1;
        bool visible = false;
        std::int32_t level = 0;
    };
    struct FakeWindow final : OverlayWindow {
        std::shared_ptr<Window> state;
        void setFrame(const CGRect& f) override { state->frame = f; }
        void setAlpha(double a) override { state->alpha = a; }
        void orderFrontRegardless() override { state->visible = true; }
        void orderOut() override { state->visible = false; }
    };

    // Display 1 has uneven tables so that scaling shows in them, and display 3 has empty ones,
    // which makes its gamma capacity 0.
    std::map<std::uint32_t, Transfer> profiles{{1, {{0.5f, 1.0f}, {0.25f, 1.0f}, {1.0f, 0.0f}}}, {2, {{1.0f}, {1.0f}, {1.0f}}}, {3, {}}};
    // Copied from profiles, so it has to be declared after it.
    std::map<std::uint32_t, Transfer> current = profiles;
    std::map<std::uint32_t, CGRect> screens{{1, {{0, 0}, {1512, 982}}}, {2, {{1512, 0}, {2560, 1440}}}};
    std::vector<std::shared_ptr<Window>> windows;
    int restores = 0, sets = 0;

    std::uint32_t gammaTableCapacity(std::uint32_t id) override {
        return profiles.contains(id) ? static_cast<std::uint32_t>(profiles[id].red.size()) : 0;
    }
    std::optional<Transfer> transferTables(std::uint32_t id, std::uint32_t) override { return current.at(id); }
    void setTransferTables(std::uint32_t id, const Transfer& t) override {
        ++sets;
        current[id] = t;
    }
    // Resets all displays, not one, which is why the dimmer must write the tables again for those
    // that stay dimmed.
    void restoreColorSyncSettings() override {
        ++restores;
        current = profiles;
    }
    std::optional<CGRect> screenFrame(std::uint32_t id) override {
        return screens.contains(id) ? std::optional(screens[id]) : std::nullopt;
    }
    std::unique_ptr<OverlayWindow> makeOverlayWindow(std::int32_t level) override {
        auto window = std::make_unique<FakeWindow>();
        window->state = std::make_shared<Window>();
        window->state->level = level;
        windows.push_back(window->state);
        return window;
    }
};

TEST(DisplaySoftwareDimmer, FullLevelsUndimAndLowLevelsScaleTheFirstTablesRead) {
    struct Row {
        double level;
        std::optional<float> firstRed;  // none: undimmed
    };
    // Levels from 0.999 up count as full and undim; negative levels and NaN count as 0, which
    // still leaves a fifth of the light.
    const std::vector<Row> table{{0.999, {}}, {1, {}}, {1.5, {}}, {0.998, 0.5f * float(0.2 + 0.8 * 0.998)}, {0, 0.1f},
                                 {-3, 0.1f}, {std::nan(""), 0.1f}};
    for (const auto& row : table) {
        FakeDimmingSystem system;
        DisplaySoftwareDimmer dimmer(system);
        // This first dim leaves red[0] at 0.5 × 0.6 = 0.3. Going to level 0 must then give 0.5 ×
        // 0.2 = 0.1; scaling the current table instead of the one first read would give 0.06.
        dimmer.apply(Method::gamma, 1, 0.5);
        dimmer.apply(Method::gamma, 1, row.level);
        if (row.firstRed) {
            EXPECT_FLOAT_EQ(system.current[1].red[0], *row.firstRed) << row.level;
            EXPECT_EQ(system.current[1].blue[1], 0.0f);
        } else {
            EXPECT_EQ(system.current[1], system.profiles[1]) << row.level;
            EXPECT_FALSE(dimmer.gammaLevel(1));
        }
    }
}

TEST(DisplaySoftwareDimmer, UndimmingOneGammaDisplayRewritesTheOthers) {
    FakeDimmingSystem system;
    DisplaySoftwareDimmer dimmer(system);
    dimmer.apply(Method::ddc, 1, 0.2);  // never dimmed: no call at all
    dimmer.apply(Method::none, 2, 0.2);
    EXPECT_EQ(system.restores + system.sets, 0);

    dimmer.apply(Method::gamma, 1, 0);
    dimmer.apply(Method::gamma, 2, 0);
    dimmer.apply(Method::overlay, 2, 0);  // gamma → overlay: restore, re-write display 1, then the window
    EXPECT_EQ(system.restores, 1);
    EXPECT_FLOAT_EQ(system.current[1].red[0], 0.1f);
    EXPECT_EQ(system.current[2], system.profiles[2]);
    ASSERT_EQ(system.windows.size(), 1u);
    EXPECT_TRUE(system.windows[0]->visible);
    EXPECT_DOUBLE_EQ(system.windows[0]->alpha, 0.8);
    EXPECT_EQ(system.windows[0]->frame, system.screens[2]);
    EXPECT_EQ(system.windows[0]->level, 102);

    dimmer.apply(Method::gamma, 3, 0.5);  // no tables: recorded, never changed
    EXPECT_EQ(dimmer.gammaLevel(3), 0.5);

    // Display 2's screen moves and display 1 goes away: no restore, the window follows.
    system.screens[2] = {{0, 0}, {2560, 1440}};
    const int restores = system.restores;
    // The list names the displays that remain: display 1 is not in it and loses its level, while 2
    // and 3 keep theirs.
    dimmer.forget({2, 3});
    EXPECT_EQ(system.restores, restores);
    EXPECT_FALSE(dimmer.gammaLevel(1));
    EXPECT_EQ(system.windows[0]->frame, system.screens[2]);

    dimmer.restoreAll();
    EXPECT_EQ(system.restores, restores + 1);  // display 3 still counted as gamma-dimmed
    EXPECT_FALSE(system.windows[0]->visible);
    dimmer.apply(Method::overlay, 2, 0.5);
    dimmer.restoreAll();  // overlays only: no restore
    EXPECT_EQ(system.restores, restores + 1);
}

TEST(DisplaySoftwareDimmer, AnOverlayWaitsForItsScreen) {
    FakeDimmingSystem system;
    DisplaySoftwareDimmer dimmer(system);
    // Without a screen the level is kept but no window is made. When forget later finds a screen
    // for display 7, it makes the window from the stored 0.25, so the alpha is 1 - 0.4 = 0.6.
    dimmer.apply(Method::overlay, 7, 0.25);
    EXPECT_EQ(dimmer.overlayLevel(7), 0.25);
    EXPECT_FALSE(dimmer.hasOverlayWindow(7));
    system.screens[7] = {{-1920, 0}, {1920, 1080}};
    dimmer.forget({7});
    ASSERT_TRUE(dimmer.hasOverlayWindow(7));
    EXPECT_DOUBLE_EQ(system.windows.back()->alpha, 1 - (0.2 + 0.8 * 0.25));
}

}  // namespace
}  // namespace kelvory
