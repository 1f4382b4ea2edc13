// `Kelvory --diagnose` against a simulated notched laptop whose saved values follow macOS's
// placement rule: without Accessibility it stops after the header; with it the placement steps
// pass, the probe's icon is looked for, and nothing of the temporary items is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/KelvoryProcessTest.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;
using Child = kelvory::testing::TestChild;

namespace {

constexpr auto diagnosePatience = std::chrono::seconds(90);

struct DiagnosticsProcessTest : kelvory::testing::KelvoryProcessTest {
    DiagnosticsProcessTest() : KelvoryProcessTest("kelvory-diag") {}

    void SetUp() override {
        KelvoryProcessTest::SetUp();
        if (IsSkipped()) return;
        const auto profile = place.root() / "placement.json";
        std::ofstream(profile) << json{{"basedOn", "laptop-14"},
                                       {"name", "placement"},
                                       {"statusBar", {{"valuesFollowPositions", true}, {"keepPositionOnRemoval", true}}}}
                                      .dump();
        ASSERT_NO_FATAL_FAILURE(startSimmac({"--profile", profile.string()}));
    }

    // Any file of the test's home that still names a temporary item.
    bool diagnosticsKeysLeft() {
        for (const auto& entry : fs::recursive_directory_iterator(place.home()))
            if (entry.is_regular_file() && kelvory::testing::fileContents(entry.path()).find("kelvory.diag.") != std::string::npos)
                return true;
        return false;
    }
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start))
            out.push_back(text.substr(start, end - start));
        return out;
    }
};

TEST_F(DiagnosticsProcessTest, WithoutAccessibilityItStopsAfterTheHeader) {
    const auto report = lines(diagnose({}, diagnosePatience));
    ASSERT_EQ(report.size(), 4u) << ::testing::PrintToString(report);
    EXPECT_TRUE(report[0].starts_with("Kelvory diagnostics \u2014 "));
    EXPECT_TRUE(report[1].ends_with(", Accessibility trusted: false"));
    EXPECT_EQ(report[2], "screen maxX 1512, icons visible from x 856 (notch edge)");
    EXPECT_EQ(report[3], "STOP: this process has no Accessibility access, so it can't read the menu bar.");
    EXPECT_FALSE(diagnosticsKeysLeft());
}

TEST_F(DiagnosticsProcessTest, WithAccessibilityThePlacementStepsPassAndLeaveNothingBehind) {
    trust();
    const auto report = diagnose({"--probe", DIAGNOSTICS_PROBE}, diagnosePatience);
    for (const auto* step : {"\n[0] Icons before (", "\n[1] Placing |1 at ", "\n[2] Stacked opening", "\n[3] Moving |2 to between ",
                             "\n[4] Everything open", "\n[5] New icon while hidden (default-house check)\n    t=500 ms: probe icon ",
                             // A slow start may miss the first looks, not all four.
                             " ms: probe icon at x=", "\n    t=3000 ms: probe icon ",
                             "    saved position after removing the item: ",
                             "\nSUMMARY: placement PASS, move PASS \u2014 details above\n",
                             "\n[end] Removed temporary items. Icon order restored: YES\n"})
        EXPECT_NE(report.find(step), std::string::npos) << step << "\n" << report;
    EXPECT_EQ(report.find("WIPED by macOS"), std::string::npos) << report;
    EXPECT_FALSE(diagnosticsKeysLeft());
}

// The self-test on every shipped profile as it comes, saved values and all.
struct ShippedProfileDiagnosticsTest : kelvory::testing::KelvoryProcessTest, ::testing::WithParamInterface<std::string> {
    ShippedProfileDiagnosticsTest() : KelvoryProcessTest("kelvory-diag-shipped") {}
};

// Each places and moves its items, runs to its end and puts every icon back, whether or not the
// other applications' saved values follow their icons' positions (on laptop-14 they don't); a bar
// with fewer than four other applications' icons skips the steps.
TEST_P(ShippedProfileDiagnosticsTest, TheSelfTestPassesAndRestoresTheBar) {
    ASSERT_NO_FATAL_FAILURE(startSimmac({"--profile", GetParam()}));
    trust();
    const auto report = diagnose({}, diagnosePatience);
    const bool skipped = report.find("\nSKIP: need at least 4 visible third-party icons") != std::string::npos;
    EXPECT_TRUE(skipped || report.find("\nSUMMARY: placement PASS, move PASS") != std::string::npos) << report;
    EXPECT_NE(report.find("Icon order restored: YES"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Profiles, ShippedProfileDiagnosticsTest,
                         ::testing::Values("default", "laptop-14", "laptop-crowded", "laptop-docked", "desktop",
                                           "intel-laptop", "menu-extras"),
                         [](const auto& info) {
                             auto name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

TEST_F(DiagnosticsProcessTest, AnArrangeRunPlacesItsItemsLikeTheFirstRunAndWarnsOfAnotherCopy) {
    trust();
    // Another running Kelvory with an item of its own.
    Child other({DIAGNOSTICS_PROBE, "120", "com.pomerind.kelvory"}, environment, place.root() / "other.txt");
    ASSERT_TRUE(eventually(
        [&] {
            const auto bar = place.ask({{"op", "statusbar"}});
            if (!bar) return false;
            for (const auto& item : bar->value("items", json::array()))
                if (item.value("owner", 0) == other.pid()) return true;
            return false;
        },
        diagnosePatience));
    const auto report = diagnose({"--arrange", "1,3"}, diagnosePatience);
    for (const auto* line : {"\n=== Arranging (Settings flow), 2 dividers, icons right of each: [1, 3]\n",
                             "\nWARNING: another Kelvory is running and has menu bar items. Quit it first for clean results; continuing.\n",
                             "\n[A0] Icons before (", "\n    saved value / estimate: ", "\n    not read: ",
                             "\n    starting spots: PASS (every item between ", "\n[A5] Removed temporary items. Icon order restored: YES\n",
                             "\nARRANGE SUMMARY ("})
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    const auto summary = report.substr(report.rfind("\nARRANGE SUMMARY ("));
    // Every step ran in simmac, and every check held.
    EXPECT_NE(summary.find("): starting spots PASS, place PASS, still placed 2 s later PASS, level 0 PASS, level 1 PASS, "
                           "level 2 PASS, level 0 PASS, positions survive hide/show PASS, icon into House 2 PASS, "
                           "icon object kept PASS, icon hides with its house PASS, icon back to always visible PASS, "
                           "move left PASS, move back PASS, order restored PASS\n"),
              std::string::npos)
        << report;
    EXPECT_FALSE(diagnosticsKeysLeft());
}

}  // namespace
