// Where the drawing frame lies: chosen at each start on the screen under the pointer, moved
// by the two-finger gesture, remembered per display.

#include "platform/appkit/Screen.hpp"
#include "platform/cg/NSEvent.hpp"
#include "tablet/app/TabletDrawingSession.hpp"
#include "tablet/app/TabletFrameOverlay.hpp"
#include "tablet/app/TabletSettings.hpp"

namespace kelvory {
namespace {

Rect2 topLeft(const WindowFrame& frame, double height) {
    return Rect2(frame.x, height - (frame.y + frame.height), frame.width, frame.height);
}

bool contains(const WindowFrame& frame, CGPoint point) {
    return point.x >= frame.x && point.x < frame.x + frame.width && point.y >= frame.y && point.y < frame.y + frame.height;
}

}  // namespace

std::optional<std::string> TabletDrawingSession::displayUUID(std::optional<std::uint32_t> screenNumber) const {
    if (!screenNumber || !services_.displayUUID) return std::nullopt;
    return services_.displayUUID(*screenNumber);
}

void TabletDrawingSession::placeFrame() {
    if (!services_.application || !services_.machine) return;
    const auto screens = Screen::screens(*services_.application);
    // With no screen at all there is nowhere to draw: the frame of the last start stays.
    if (screens.empty()) return;
    const double height = screens.front().frame.height;
    const CGPoint mouse = NSEvent::mouseLocation(*services_.machine);
    const Screen* chosen = nullptr;
    for (const auto& screen : screens) {
        if (contains(screen.frame, mouse)) {
            chosen = &screen;
            break;
        }
    }
    // The main screen is the first of the list here.
    if (!chosen) chosen = &screens.front();
    bounds_ = topLeft(chosen->visibleFrame, height);
    screenRect_ = topLeft(chosen->frame, height);
    displayID_ = displayUUID(chosen->screenNumber());
    std::optional<TabletFrame> restored;
    if (displayID_) {
        if (auto saved = settings_.savedFrame(*displayID_)) restored = TabletFrame::restored(*saved, screenRect_, bounds_, aspect());
    }
    frame_ = restored ? *restored : TabletFrame::initial(Vec2(mouse.x, height - mouse.y), aspect(), bounds_);
}

void TabletDrawingSession::adjustFrame(Vec2 translation, double scale) {
    if (!frame_) return;
    frame_ = frame_->adjusted(translation.x, translation.y, scale, surfaceSize(), bounds_, aspect());
    frameMoved_ = true;
    overlay_->show(frame_->rect);
}

void TabletDrawingSession::saveMovedFrame() {
    if (!frameMoved_ || !frame_ || !displayID_) return;
    const auto values = frame_->savedValues(screenRect_);
    settings_.saveFrame(std::vector<double>(values.begin(), values.end()), *displayID_);
    frameMoved_ = false;
}

}  // namespace kelvory
