/*
 * Shows one reused panel in the corner of a screen and takes it away after a delay. show fills and
 * places the panel and restarts the timer; the timer calls fadeOut, whose completion orders the
 * panel out unless something newer happened. Delayed callbacks hold only a weak handle to the
 * indicator, so they do nothing once it is destroyed.
 */
#include "displays/DisplayValueIndicator.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kelvory {

std::string DisplayIndicatorContent::accessibilityLabel() const {
    if (message) return title + ". " + *message;
    // Rounded half away from zero, so a level of 0.125 is spoken as 13 percent.
    return fmt::format("{} {} percent", title, static_cast<long long>(std::round(level * 100)));
}

DisplayValueIndicator::DisplayValueIndicator(DispatchQueuePtr mainQueue, PanelFactory makePanel)
    : mainQueue_(std::move(mainQueue)), makePanel_(std::move(makePanel)), self_(std::make_shared<DisplayValueIndicator*>(this)) {}

DisplayValueIndicator::~DisplayValueIndicator() { hideWork_.cancel(); }

void DisplayValueIndicator::show(DisplayIndicatorKind kind, const std::string& title, const std::string& message,
                                 const CGRect& visibleFrame, double level) {
    const bool hasMessage = kind == DisplayIndicatorKind::message;
    switch (kind) {
        case DisplayIndicatorKind::brightness: content_.symbol = "sun.max.fill"; break;
        case DisplayIndicatorKind::volume: content_.symbol = "speaker.wave.2.fill"; break;
        case DisplayIndicatorKind::muted: content_.symbol = "speaker.slash.fill"; break;
        case DisplayIndicatorKind::message: content_.symbol = "speaker.slash"; break;
    }
    content_.level = kind == DisplayIndicatorKind::muted ? 0 : level;
    content_.title = title;
    content_.message = hasMessage ? std::optional(message) : std::nullopt;
    // One above the dimming overlays, so a dimmed screen still shows it.
    if (!panel_) panel_ = makePanel_(DisplaySoftwareDimmer::overlayWindowLevel() + 1);
    panel_->setContent(content_);
    // On a 1440 by 900 area at the origin, a level panel lands at x 1168 and y 828: 12 in from the
    // right and 8 down from the top.
    const double width = hasMessage ? 340 : 260, height = hasMessage ? 120 : 64;
    panel_->setFrame({{visibleFrame.origin.x + visibleFrame.size.width - width - 12,
                       visibleFrame.origin.y + visibleFrame.size.height - height - 8},
                      {width, height}});
    panel_->setAlpha(1);
    panel_->orderFrontRegardless();
    // Each show restarts the delay, so repeated key presses keep the panel up.
    hideWork_.cancel();
    hideWork_ = mainQueue_->asyncAfter(hasMessage ? messageDelay : shortDelay, [weak = std::weak_ptr(self_)] {
        if (auto self = weak.lock()) (*self)->fadeOut();
    });
}

void DisplayValueIndicator::fadeOut() {
    hideWork_ = ScheduledWork{};
    if (!panel_) return;
    // Held weakly, so a running animation does not keep a panel alive that hide has dropped.
    std::weak_ptr<DisplayIndicatorPanel> faded = panel_;
    panel_->animateAlphaToZero(fadeDuration, [weak = std::weak_ptr(self_), faded] {
        auto self = weak.lock();
        auto panel = faded.lock();
        // A show during the fade brought the alpha back, and a hide dropped the panel: leave it.
        if (!self || !panel || panel->alpha() != 0 || (*self)->panel_ != panel) return;
        panel->orderOut();
    });
}

void DisplayValueIndicator::hide() {
    hideWork_.cancel();
    hideWork_ = ScheduledWork{};
    if (panel_) panel_->orderOut();
    panel_.reset();
}

}  // namespace kelvory
