#pragma once

#include <memory>
#include <optional>

#include "platform/dispatch/DispatchQueue.hpp"
#include "tablet/pipeline/Rect2.hpp"
#include "tablet/pipeline/Vec2.hpp"

namespace kelvory {

class Application;
class WindowSurface;
namespace ui {
class Canvas;
struct Rect;
}

// Where the trackpad maps to, on screen while drawing mode is on: a click-through panel
// floating above normal windows on every Space, around the drawing frame, with a ring at the
// pen. Rectangles are in the tablet's screen space (top-left origin, y down). Main thread.
class TabletFrameOverlay {
public:
    static constexpr double margin = 32;
    static constexpr const char* badgeText = "Drawing mode — swipe the bottom edge or press Esc to exit";
    // The window server shows the panel's picture at most this often, as a display refreshes;
    // markers set in between are drawn together.
    static constexpr double displayInterval = 1.0 / 60;

    // What the panel's view draws.
    struct View {
        Rect2 frameRect;
        std::optional<Vec2> pen;
        bool pressing = false;
    };

    // Without a queue the view is drawn at once whenever it needs display.
    TabletFrameOverlay(std::shared_ptr<Application> application, DispatchQueuePtr mainQueue = nullptr);
    ~TabletFrameOverlay();
    TabletFrameOverlay(const TabletFrameOverlay&) = delete;
    TabletFrameOverlay& operator=(const TabletFrameOverlay&) = delete;

    const View& view() const { return view_; }
    std::optional<int> panel() const { return panel_; }
    bool isVisible() const { return visible_; }
    // How often the view was drawn and handed to the window server.
    int displayCount() const { return displays_; }
    // The panel's pixels as the window server holds them.
    const WindowSurface& surface() const { return *surface_; }
    // The part of the panel (points, y down) that the pen's ring covers, with room for its strokes.
    static std::optional<ui::Rect> markerRect(const View& view, const Rect2& panel, double firstScreenHeight);

    void show(const Rect2& frame);
    void hide();
    void setMarker(std::optional<Vec2> pen, bool pressing);

    // The panel's frame in AppKit coordinates for a drawing frame, given the height of the
    // first screen: the frame grown by `margin`, and wide enough for the whole badge.
    static Rect2 panelFrame(const Rect2& frame, double firstScreenHeight);
    // Draws the view into a canvas the size of a panel placed at `panel` (AppKit coordinates).
    static void draw(ui::Canvas& canvas, const View& view, const Rect2& panel, double firstScreenHeight);

private:
    double firstScreenHeight() const;
    double backingScale(const Rect2& placed) const;
    void setNeedsDisplay();
    void display();

    std::shared_ptr<Application> application_;
    DispatchQueuePtr mainQueue_;
    std::optional<int> panel_;
    Rect2 placed_;
    bool visible_ = false;
    View view_;
    std::optional<View> drawn_;  // what the panel shows, when it was drawn for the current frame
    double screenHeight_ = 0;
    double scale_ = 2;
    std::unique_ptr<WindowSurface> surface_;
    bool displayPending_ = false;
    std::optional<double> lastDisplay_;
    ScheduledWork pendingDisplay_;
    int displays_ = 0;
    // Queued display work checks that the overlay still exists.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kelvory
