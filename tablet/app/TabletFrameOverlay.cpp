#include "tablet/app/TabletFrameOverlay.hpp"

#include <algorithm>
#include <span>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/appkit/Screen.hpp"
#include "platform/appkit/WindowSurface.hpp"
#include "platform/appkit/WindowLevel.hpp"
#include "platform/ui/Canvas.hpp"
#include "platform/ui/Renderer.hpp"
#include "platform/ui/TextMetrics.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {
namespace {

// Can join all Spaces, stationary, ignores cycling, full-screen auxiliary.
constexpr std::uint32_t overlayCollectionBehavior = 1 | 16 | 64 | 256;
// Room around the ring for its strokes, in points.
constexpr double ringRoom = 3;
// The badge's padding around its text, and the clear space kept beside its ends.
constexpr double badgePadding = 10;
constexpr double badgeClearance = 8;

ui::Font badgeFont() { return ui::Font::system(11, ui::FontWeight::semibold); }

// The narrowest panel that shows the whole badge: a small frame's panel is widened past the
// frame rather than cutting the badge's ends off.
double badgePanelWidth() {
    static const double width = [] {
        const auto metrics = ui::makePangoTextMetrics();
        return metrics->measure(TabletFrameOverlay::badgeText, badgeFont()).width + 2 * (badgePadding + badgeClearance);
    }();
    return width;
}

}  // namespace

TabletFrameOverlay::TabletFrameOverlay(std::shared_ptr<Application> application, DispatchQueuePtr mainQueue)
    : application_(std::move(application)), mainQueue_(std::move(mainQueue)), surface_(std::make_unique<WindowSurface>()) {}

TabletFrameOverlay::~TabletFrameOverlay() { pendingDisplay_.cancel(); }

Rect2 TabletFrameOverlay::panelFrame(const Rect2& frame, double height) {
    const Rect2 cocoa{{frame.origin.x, height - (frame.origin.y + frame.size.height)}, frame.size};
    const double width = std::max(cocoa.size.width + 2 * margin, badgePanelWidth());
    return {{cocoa.center().x - width / 2, cocoa.origin.y - margin}, {width, cocoa.size.height + 2 * margin}};
}

double TabletFrameOverlay::firstScreenHeight() const {
    if (!application_) return 0;
    auto screens = Screen::screens(*application_);
    return screens.empty() ? 0 : screens.front().frame.height;
}

double TabletFrameOverlay::backingScale(const Rect2& placed) const {
    // The backing scale of the screen that holds the panel's middle.
    const auto screens = application_ ? Screen::screens(*application_) : std::vector<Screen>{};
    const Vec2 middle = placed.center();
    const double x = middle.x, y = middle.y;
    for (const auto& screen : screens)
        if (x >= screen.frame.x && x < screen.frame.x + screen.frame.width && y >= screen.frame.y &&
            y < screen.frame.y + screen.frame.height)
            return screen.backingScaleFactor;
    return screens.empty() ? 2 : screens.front().backingScaleFactor;
}

std::optional<ui::Rect> TabletFrameOverlay::markerRect(const View& view, const Rect2& panel, double height) {
    if (!view.pen) return std::nullopt;
    const Vec2 origin(panel.minX(), height - panel.maxY());
    const Vec2 pen = *view.pen - origin;
    const double r = (view.pressing ? 3 : 7) + ringRoom;
    return ui::Rect{pen.x - r, pen.y - r, 2 * r, 2 * r};
}

void TabletFrameOverlay::show(const Rect2& frame) {
    if (!application_) return;
    // The screens are read when the frame is placed, not for each picture.
    screenHeight_ = firstScreenHeight();
    const Rect2 placed = panelFrame(frame, screenHeight_);
    const WindowFrame windowFrame{placed.origin.x, placed.origin.y, placed.size.width, placed.size.height};
    if (!panel_) {
        WindowRequest request;
        request.className = "NSPanel";
        request.style = {"nonactivatingPanel"};
        request.frame = windowFrame;
        request.level = WindowLevel::statusBar;
        request.collectionBehavior = overlayCollectionBehavior;
        request.hidesOnDeactivate = false;
        request.becomesKeyOnlyIfNeeded = true;
        request.ignoresMouseEvents = true;
        request.opaque = false;
        request.hasShadow = false;
        request.backgroundColor = "clear";
        panel_ = application_->openWindow(request);
        if (!panel_) return;
    } else {
        application_->setWindowFrame(*panel_, windowFrame);
    }
    if (!(placed == placed_)) scale_ = backingScale(placed);
    placed_ = placed;
    view_.frameRect = frame;
    drawn_.reset();  // the whole panel is drawn again
    setNeedsDisplay();
    if (!visible_) visible_ = application_->orderFrontRegardless(*panel_);
}

void TabletFrameOverlay::hide() {
    if (panel_ && application_) application_->orderOut(*panel_);
    visible_ = false;
    view_.pen = std::nullopt;
}

void TabletFrameOverlay::setMarker(std::optional<Vec2> pen, bool pressing) {
    view_.pen = pen;
    view_.pressing = pressing;
    setNeedsDisplay();
}

void TabletFrameOverlay::setNeedsDisplay() {
    if (!panel_) return;  // without a window there is nothing to draw
    if (!mainQueue_) {
        display();
        return;
    }
    if (displayPending_) return;
    displayPending_ = true;
    const double now = toSeconds(mainQueue_->clock().uptime());
    const double wait = lastDisplay_ ? std::max(0.0, *lastDisplay_ + displayInterval - now) : 0.0;
    auto work = [this, alive = std::weak_ptr<int>(alive_)] {
        if (!alive.lock()) return;
        displayPending_ = false;
        lastDisplay_ = toSeconds(mainQueue_->clock().uptime());
        display();
    };
    if (wait > 0) pendingDisplay_ = mainQueue_->asyncAfter(wait, std::move(work));
    else mainQueue_->async(std::move(work));
}

void TabletFrameOverlay::display() {
    if (!panel_ || !application_ || !(placed_.width() > 0 && placed_.height() > 0)) return;
    const double height = screenHeight_;
    const View view = view_;
    const Rect2 placed = placed_;
    ui::RenderOptions options;
    options.size = {placed.width(), placed.height()};
    options.scale = scale_;
    options.opaque = false;
    // A moved pen changes only its ring: the old ring's and the new one's rectangles are drawn again.
    std::vector<ui::Rect> dirty;
    if (drawn_) {
        if (drawn_->pen == view.pen && drawn_->pressing == view.pressing) return;
        for (const View* v : {static_cast<const View*>(&*drawn_), &view})
            if (auto rect = markerRect(*v, placed, height)) dirty.push_back(*rect);
    }
    const auto canvas = ui::CustomCanvas("Drawing frame", [&](ui::Canvas& c) { draw(c, view, placed, height); })
                            .frame(placed.width(), placed.height());
    // A failing window server only costs the picture; a panel too large to draw keeps its last one.
    if (!surface_->draw(application_->machine(), *panel_, canvas, options, dirty)) return;
    drawn_ = view;
    ++displays_;
}

void TabletFrameOverlay::draw(ui::Canvas& canvas, const View& view, const Rect2& panel, double height) {
    // The view is flipped: its origin is the panel's top left in the tablet's screen space.
    const Vec2 origin(panel.minX(), height - panel.maxY());
    const Rect2& f = view.frameRect;
    const ui::Rect frame{f.minX() - origin.x, f.minY() - origin.y, f.width(), f.height()};
    const ui::Color accent = ui::Color::accent();

    const ui::Path outline = ui::Path().addRoundedRect(frame, 8);
    canvas.stroke(outline, ui::Color::black().opacity(0.25), 4);
    canvas.stroke(outline, accent, 2);

    const ui::Font font = badgeFont();
    const ui::Size text = canvas.measureText(badgeText, font);
    const ui::Rect badge{frame.midX() - text.width * 0.5 - badgePadding, frame.minY() - text.height - 12,
                         text.width + 2 * badgePadding, text.height + 6};
    canvas.fill(ui::Path().addRoundedRect(badge, badge.height / 2), accent.opacity(0.92));
    canvas.drawText(badgeText, {badge.minX() + badgePadding, badge.minY() + 3}, font, ui::Color::white());

    if (!view.pen) return;
    const double r = view.pressing ? 3 : 7;
    const Vec2 pen = *view.pen - origin;
    const ui::Path ring = ui::Path().addEllipse({pen.x - r, pen.y - r, 2 * r, 2 * r});
    canvas.stroke(ring, ui::Color::white().opacity(0.8), 1.5);
    canvas.stroke(ring, accent, 1);
}

}  // namespace kelvory
