#include "tablet/app/TabletFrameOverlay.hpp"

#include "platform/appkit/Application.hpp"
#include "platform/appkit/Screen.hpp"
#include "platform/appkit/WindowLevel.hpp"

namespace kelvory {
namespace {

// Can join all Spaces, stationary, ignores cycling, full-screen auxiliary.
constexpr std::uint32_t overlayCollectionBehavior = 1 | 16 | 64 | 256;

}  // namespace

TabletFrameOverlay::TabletFrameOverlay(std::shared_ptr<Application> application)
    : application_(std::move(application)) {}

Rect2 TabletFrameOverlay::panelFrame(const Rect2& frame, double height) {
    const Rect2 cocoa{{frame.origin.x, height - (frame.origin.y + frame.size.height)}, frame.size};
    return {{cocoa.origin.x - margin, cocoa.origin.y - margin},
            {cocoa.size.width + 2 * margin, cocoa.size.height + 2 * margin}};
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
    view_.frameRect = frame;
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
}

}  // namespace kelvory
