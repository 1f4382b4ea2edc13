#pragma once

#include <functional>

#include "app/settings/SettingsPage.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

class SettingsModel;
class UtilityRegistry;

// The General page's content, built by whoever owns it (its view keeps the reset flag).
using GeneralPageBuilder = std::function<ui::View()>;

// One row of the sidebar: the page's house tile, title and badge.
struct SettingsSidebarRow {
    SettingsPage page;
    SettingsUtilityState state;
    bool prominent = false;  // the selected row of the focused list

    ui::View body() const;
};

// General, then the utilities in registry order; picking a row selects its page.
struct SettingsSidebar {
    UtilityRegistry& registry;
    SettingsModel& model;
    bool focused = true;  // the window is key: its selected row is drawn emphasised

    ui::View body() const;
};

// The selected page: header, banners, then the page's own view.
struct SettingsDetail {
    UtilityRegistry& registry;
    SettingsModel& model;
    GeneralPageBuilder general;

    ui::View body() const;
};

// Sidebar and detail side by side, at least 700 × 448 points.
struct SettingsRootView {
    static constexpr double sidebarWidth = 210;
    static constexpr double minimumWidth = 700;
    static constexpr double minimumHeight = 448;

    UtilityRegistry& registry;
    SettingsModel& model;
    GeneralPageBuilder general;
    bool focused = true;

    ui::View body() const;
};

}  // namespace kelvory
