// `Kelvory --diagnose PATH --menu-items [--press NAME]` against a simulated Mac with a crowded
// menu bar: the report lists every other application's items with their spots, and a press
// opens the named item's menu. Without Accessibility it stops before reading anything.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/KelvoryProcessTest.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;

namespace {

struct MenuItemsProbeProcessTest : kelvory::testing::KelvoryProcessTest {
    MenuItemsProbeProcessTest() : KelvoryProcessTest("kelvory-probe") {}

    void SetUp() override {
        KelvoryProcessTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(startSimmac({"--profile", "menu-extras"}));
        // The application that hangs would only cost its time-out.
        place.ask({{"op", "ax.behave"}, {"pid", 4200208}, {"hangs", false}});
    }
};

TEST_F(MenuItemsProbeProcessTest, ListsTheItemsWithTheirSpots) {
    trust();
    const auto report = diagnose({"--menu-items"});
    EXPECT_NE(report.find("=== Menu bar items through Accessibility ("), std::string::npos) << report;
    EXPECT_NE(report.find("    \"Weather Bar (Weather)\" \u2014 visible, x "), std::string::npos) << report;
    EXPECT_NE(report.find("    \"Bluetooth\" (also \"Control Center (Bluetooth)\") \u2014 parked (switched off by macOS), x 20, w 22"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\"Shelf (Shelved)\" \u2014 hidden by a house (off screen), x -3000"), std::string::npos) << report;
    EXPECT_NE(report.find("No --press given: nothing was pressed."), std::string::npos) << report;
    EXPECT_TRUE(place.ask({{"op", "menu.show"}})->is_null());
}

TEST_F(MenuItemsProbeProcessTest, APressOpensTheItemsMenu) {
    trust();
    const auto report = diagnose({"--menu-items", "--press", "Wi\u2011Fi"});
    EXPECT_NE(report.find("=== Pressing \"Wi\u2011Fi\" (Control Center, visible)"), std::string::npos) << report;
    EXPECT_NE(report.find("AXPress returned success after "), std::string::npos) << report;
    EXPECT_NE(report.find("The item's Accessibility children now: AXMenu (a menu is open)"), std::string::npos) << report;
    // The menu stays open on the Mac after the probe has gone.
    const auto menu = place.ask({{"op", "menu.show"}});
    ASSERT_TRUE(menu);
    EXPECT_FALSE(menu->is_null());
}

TEST_F(MenuItemsProbeProcessTest, WithoutAccessibilityItStopsBeforeReadingAnything) {
    const auto report = diagnose({"--menu-items"});
    EXPECT_EQ(report.find("=== Menu bar items"), std::string::npos) << report;
    EXPECT_NE(report.find("STOP: this process has no Accessibility access, so it can't read the menu bar."), std::string::npos)
        << report;
}

}  // namespace
