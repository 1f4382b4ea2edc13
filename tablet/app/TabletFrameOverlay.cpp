#include "tablet/app/TabletFrameOverlay.hpp"

#include <algorithm>
#include <span>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/appkit/Screen.hpp"
#include "platform/appkit/WindowLevel.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/ui/Canvas.hpp"
#include "platform/ui/Renderer.hpp"
#include "platform/ui/TextMetrics.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {
namespace {

// Can join all Spaces, stationary, ignores cycling, full-screen auxiliary.
constexpr std::uint32_t overlayCollectionBehavior = 1 | 16 | 64 | 256;
// The panel's backing scale: pixels per point, as on a Retina screen.
constexpr double backingScale = 2;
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
    : application_(std::move(application)), mainQueue_(std::move(mainQueue)) {}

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

void TabletFrameOverlay::show(const Rect2& frame) {
    if (!application_) return;
    const Rect2 placed = panelFrame(frame, firstScreenHeight());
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
    placed_ = placed;
    view_.frameRect = frame;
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
    const double height = firstScreenHeight();
    const View view = view_;
    const Rect2 placed = placed_;
    ui::RenderOptions options;
    options.size = {placed.width(), placed.height()};
    options.scale = backingScale;
    options.opaque = false;
    auto png = ui::renderPNG(ui::CustomCanvas("Drawing frame",
                                              [&](ui::Canvas& canvas) { draw(canvas, view, placed, height); })
                                 .frame(placed.width(), placed.height()),
                             options);
    if (!png) return;  // a panel too large to draw keeps its last picture
    ++displays_;
    // A failing window server only costs the picture.
    const nlohmann::json request = {
        {"op", "window.content"}, {"window", *panel_}, {"png", base64Encoded(std::span<const std::uint8_t>(*png))}};
    (void)application_->machine().request(request);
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
