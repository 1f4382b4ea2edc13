#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cleaning/CleaningCore.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/WindowSurface.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/dispatch/Observable.hpp"
#include "platform/dispatch/TimerSource.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// What every overlay panel shows: the Command keys as the tap last reported them.
// Main thread only.
struct CleaningOverlayState {
    Observable<CleaningUnlock::Snapshot> snapshot;
};

// One Command key of the overlay's keyboard picture.
struct CleaningKeycap {
    bool isDown = false;
    double progress = 0;  // 0…1, the fill from the bottom
    double unit = 60;

    double width() const { return 1.3 * unit; }
    double height() const { return 1.1 * unit; }
    double fillOpacity() const { return isDown ? 0.16 : 0.08; }
    double borderOpacity() const { return isDown ? 0.9 : 0.35; }
    double borderWidth() const;
    double progressHeight() const;
    ui::View body() const;
};

// The space bar between the two keys; it never changes.
struct CleaningSpaceBar {
    double unit = 60;
    ui::View body() const;
};

// The content of one overlay panel, for a snapshot at a time on the cleaning clock.
struct CleaningOverlayView {
    CleaningUnlock::Snapshot snapshot;
    double now = 0;
    double width = 0, height = 0;  // the panel's content size

    static std::string hint(const CleaningUnlock::Snapshot& snapshot);
    double unit() const { return CleaningOverlayLayout::unit(width, height); }
    CleaningKeycap leftKey() const;
    CleaningKeycap rightKey() const;
    ui::View body() const;
};

// One click-through panel over each screen while cleaning mode runs, keyed by the screen's
// display number. The panels draw their content into their surfaces whenever the state changes,
// and while a hold runs, at the display's frame rate, the keys alone. Main thread only.
class CleaningOverlayWindows {
public:
    struct Environment {
        std::shared_ptr<Application> application;
        DispatchEnvironment* dispatch = nullptr;
        DispatchQueuePtr mainQueue;
        double holdRedrawInterval = 1.0 / 60;
    };
    struct Panel {
        int window = 0;
        double width = 0, height = 0;
        double scale = 2;  // its screen's backing scale
        std::shared_ptr<WindowSurface> surface = std::make_shared<WindowSurface>();
        std::vector<ui::Rect> keys;  // where the command keys stand, from the last whole drawing
    };

    explicit CleaningOverlayWindows(Environment environment) : environment_(std::move(environment)) {}
    ~CleaningOverlayWindows();
    CleaningOverlayWindows(const CleaningOverlayWindows&) = delete;
    CleaningOverlayWindows& operator=(const CleaningOverlayWindows&) = delete;

    // Covers every screen with a panel showing `state`, reusing the panels of screens still
    // present; the panels of screens that are gone leave.
    void show(CleaningOverlayState& state);
    void removeAll();

    const std::map<std::uint32_t, Panel>& panels() const { return panels_; }

private:
    void redraw();
    // `keysOnly`: a hold's tick, which fills the keys and changes nothing else.
    void redraw(Panel& panel, bool keysOnly = false);
    void followHold();

    Environment environment_;
    std::map<std::uint32_t, Panel> panels_;
    CleaningOverlayState* state_ = nullptr;
    Subscription observation_;
    std::shared_ptr<TimerSource> holdTimer_;
};

}  // namespace kelvory
