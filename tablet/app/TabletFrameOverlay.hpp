#pragma once

#include <memory>
#include <optional>

#include "tablet/pipeline/Rect2.hpp"
#include "tablet/pipeline/Vec2.hpp"

namespace kelvory {

class Application;

// Where the trackpad maps to, on screen while drawing mode is on: a click-through panel
// floating above normal windows on every Space, around the drawing frame, with a ring at the
// pen. Rectangles are in the tablet's screen space (top-left origin, y down). Main thread.
class TabletFrameOverlay {
public:
    static constexpr double margin = 32;
    static constexpr const char* badgeText = "Drawing mode — swipe the bottom edge or press Esc to exit";

    // What the panel's view draws.
    struct View {
        Rect2 frameRect;
        std::optional<Vec2> pen;
        bool pressing = false;
    };

    explicit TabletFrameOverlay(std::shared_ptr<Application> application);

    const View& view() const { return view_; }
    std::optional<int> panel() const { return panel_; }
    bool isVisible() const { return visible_; }

    void show(const Rect2& frame);
    void hide();
    void setMarker(std::optional<Vec2> pen, bool pressing);

    // The panel's frame in AppKit coordinates for a drawing frame, given the height of the
    // first screen.
    static Rect2 panelFrame(const Rect2& frame, double firstScreenHeight);

private:
    double firstScreenHeight() const;

    std::shared_ptr<Application> application_;
    std::optional<int> panel_;
    bool visible_ = false;
    View view_;
};

}  // namespace kelvory
