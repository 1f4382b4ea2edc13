// The menu-bar readout's two-line layout and its menu, built from the model.

#include <gtest/gtest.h>

#include "fans/FanReadout.hpp"
#include "fans/tests/FanModelRig.hpp"

namespace kelvory {
namespace {

// Records each requested page so the test can check what a menu action opened. A request without a
// page is stored as an empty string, and the second argument is ignored.
struct Presenter final : SettingsPresenting {
    void show(std::optional<std::string> page, std::optional<std::string>) override { shown.push_back(page.value_or("")); }
    std::vector<std::string> shown;
};

TEST(FanReadoutLayout, LinesStackFromTheTopAndCentre) {
    // The half point makes widths fractional, so the rounding up shows. size() counts bytes and
    // the degree sign takes two: "52°" is 4 × 6 + 0.5 = 24.5, rounded up to 25.
    auto width = [](const std::string& line) { return 6.0 * static_cast<double>(line.size()) + 0.5; };
    struct Case {
        std::string text;
        double width;
        std::vector<double> ys;
    };
    // y grows upwards: the first of two lines sits at 10 and the second at 0, while a lone line is
    // centred at 5. Blank lines at either end are dropped, and empty text still gets a width of
    // 10.
    const Case cases[] = {
        {"52°\n2,316 rpm", std::ceil(width("2,316 rpm")), {10, 0}},
        {"52°", std::ceil(width("52°")), {5}},
        {"", 10, {}},
        {"\n\n52°\n", std::ceil(width("52°")), {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto layout = readoutImageLayout(c.text, width);
        EXPECT_EQ(layout.width, c.width);
        EXPECT_EQ(layout.height, 22);
        std::vector<double> ys;
        for (const auto& line : layout.lines) ys.push_back(line.y);
        EXPECT_EQ(ys, c.ys);
        if (!layout.lines.empty()) {
            // For the two-line case the last line is the widest: 9 × 6 + 0.5 = 54.5 in a width of
            // 55 leaves x = 0.25.
            EXPECT_EQ(layout.lines.back().x, (c.width - width(layout.lines.back().text)) * 0.5);
        }
    }
}

// Separators become "---", so one comparison checks both the titles and where the groups divide.
// The result has one entry per item, in order.
std::vector<std::string> titles(const std::vector<StatusMenuItem>& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu) out.push_back(item.separator ? "---" : item.title);
    return out;
}

TEST(FanReadoutMenu, ListsSpeedsHottestSensorsPresetsAndSettings) {
    testing::FanModelRig rig;
    auto presenter = std::make_shared<Presenter>();
    // Before the first reading: no speeds, no temperatures, presets shown but disabled.
    auto empty = fanReadoutMenu(rig.model, presenter);
    ASSERT_EQ(titles(empty), (std::vector<std::string>{"---", "Preset", "Automatic", "Full blast", "---", "Fans Settings…"}));
    EXPECT_FALSE(empty[2].enabled);
    // The active preset keeps its check mark even while it can't be chosen.
    EXPECT_EQ(empty[2].state, 1);

    rig.model->activate();
    rig.dispatch.runUntilIdle();
    // A mode that matches no preset makes the menu add the "Custom (unsaved)" item looked for
    // below.
    rig.model->setMode(FanControlMode::constant(2000), 0);
    rig.dispatch.runUntilIdle();
    auto menu = fanReadoutMenu(rig.model, presenter);
    auto names = titles(menu);
    ASSERT_GE(names.size(), 9u);
    EXPECT_NE(names[0].find(": 1,500 rpm"), std::string::npos) << names[0];
    EXPECT_NE(names[1].find(": 1,500 rpm"), std::string::npos) << names[1];
    const auto cpu = rig.model->catalog()->sensor(SensorCatalog::cpuHottestID);
    ASSERT_TRUE(cpu);
    EXPECT_EQ(names[2], cpu->name + ": 60 °C");
    auto custom = std::ranges::find(names, "Custom (unsaved)");
    // This has to stop the test on failure, because the position found is used as an index into
    // the menu.
    ASSERT_NE(custom, names.end());
    const auto& customItem = menu[static_cast<std::size_t>(custom - names.begin())];
    EXPECT_EQ(customItem.state, 1);
    EXPECT_FALSE(customItem.enabled);
    for (const auto& item : menu)
        if (item.indentationLevel == 1 && item.title != "Custom (unsaved)") {
            EXPECT_EQ(item.state, 0) << item.title;
        }

    // Choosing Full blast applies it; Fans Settings… opens the page.
    auto blast = std::ranges::find_if(menu, [](const StatusMenuItem& item) { return item.title == "Full blast"; });
    ASSERT_TRUE(blast->enabled);
    blast->action();
    EXPECT_EQ(rig.model->presetLabel(), "Full blast");
    menu.back().action();
    EXPECT_EQ(presenter->shown, std::vector<std::string>{"fans"});

    // Without a presenter there's no settings item; without the model the menu is empty.
    std::weak_ptr<SettingsPresenting> gone;
    EXPECT_NE(titles(fanReadoutMenu(rig.model, gone)).back(), "Fans Settings…");
    std::weak_ptr<FanModel> noModel;
    EXPECT_TRUE(fanReadoutMenu(noModel, presenter).empty());
}

}  // namespace
}  // namespace kelvory
