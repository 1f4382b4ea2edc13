#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "menubar-model/live/MenuBarSystem.hpp"
#include "platform/ax/CGGeometry.hpp"
#include "platform/dispatch/Task.hpp"

namespace kelvory {

// Where the menu-bar screen ends, and where the usable bar right of the notch begins (the
// screen's left end on a screen without a notch).
struct MenuBarScreen {
    double maxX = 0;
    double visibleMinX = 0;

    // The first screen, the one that holds the menu bar. Main thread.
    static MenuBarScreen current(const MenuBarSystem& system);
    // Every screen's frame in global coordinates with y down from the primary screen's top, as
    // Accessibility and the window list count.
    static std::vector<CGRect> frames(const MenuBarSystem& system);
};

// One status item (menu extra) of another application, as Accessibility reports it.
struct MenuBarIcon {
    std::int32_t pid = 0;
    std::string bundleID;  // "pid.<pid>" for an application without one
    std::string appName;   // "Unknown" for an application without a name
    std::string label;
    std::string identifier;
    CGRect frame;

    // The application's name, with the label's first 24 characters when they add something.
    std::string appAndLabel() const;
    // How lists name it: Apple's items by the first piece of their label.
    std::string name() const;

    bool operator==(const MenuBarIcon&) const = default;

    // Applications that showed no menu extras, left out of later readings. One per process.
    class SkipMarks {
    public:
        static SkipMarks& shared();

        std::map<std::int32_t, int> missCounts() const;
        std::map<std::int32_t, WallTime> marks() const;

    private:
        friend struct MenuBarIcon;
        mutable std::mutex lock_;
        std::map<std::int32_t, int> missCounts_;
        std::map<std::int32_t, WallTime> marks_;
    };

    // Every other application's menu extras, by left edge. Synchronous, from any thread;
    // `retryBudget` is how long into the reading long-marked applications may be asked again.
    // Empty without Accessibility trust.
    static std::vector<MenuBarIcon> readAll(const MenuBarSystem& system, TimeInterval retryBudget,
                                            SkipMarks& skipMarks = SkipMarks::shared());
    // The same away from the main thread, on the system's reader queue; resumes where it began.
    static Task<std::vector<MenuBarIcon>> readAllInBackground(MenuBarSystem system, TimeInterval retryBudget);
};

}  // namespace kelvory
