#include "displays/utility/DisplaysIndicatorWindow.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "displays/control/DisplaysReplies.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/ui/Renderer.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

namespace {

// All spaces, stationary, ignored by window cycling, beside full-screen windows.
constexpr std::uint32_t indicatorCollectionBehavior = 0x151;

}  // namespace

DisplaysIndicatorWindow::DisplaysIndicatorWindow(std::shared_ptr<Application> application, DispatchQueuePtr mainQueue, std::int32_t level)
    : application_(std::move(application)), mainQueue_(std::move(mainQueue)) {
    if (!application_) return;
    window_ = application_->openWindow({.title = title,
                                        .className = "NSPanel",
                                        .frame = {},
                                        .style = {"nonactivatingPanel"},
                                        .level = level,
                                        .collectionBehavior = indicatorCollectionBehavior,
                                        .becomesKeyOnlyIfNeeded = true,
                                        .ignoresMouseEvents = true,
                                        .opaque = false,
                                        .hasShadow = true,
                                        .backgroundColor = "clear"});
}

DisplaysIndicatorWindow::~DisplaysIndicatorWindow() {
    if (application_ && window_) application_->closeWindow(*window_);
}

ui::View DisplaysIndicatorWindow::view(const DisplayIndicatorContent& content) {
    using namespace ui;
    std::vector<View> lines{HStack(8, {Image(content.symbol), Text(content.title).bold()}).align(VAlignment::center)};
    if (content.message)
        lines.push_back(Text(*content.message).secondary());
    else
        lines.push_back(HStack(8, {ProgressView(std::clamp(content.level, 0.0, 1.0)),
                                   Text(std::to_string(DisplaysReplies::percentOf(content.level)) + " %").monospacedDigits()})
                            .align(VAlignment::center));
    return VStack(HAlignment::leading, 6, std::move(lines))
        .padding(12)
        .backgroundColor(Color::black().opacity(0.72), 12)
        .accessibilityCombine()
        .accessibilityLabel(content.accessibilityLabel());
}

void DisplaysIndicatorWindow::draw() {
    if (!application_ || !window_ || !(frame_.size.width > 0) || !(frame_.size.height > 0)) return;
    ui::RenderOptions options;
    options.size = {frame_.size.width, frame_.size.height};
    options.scale = 1;
    options.appearance = ui::Appearance::dark;
    options.opaque = false;
    // Only what changed (the level's bar and figure, as a rule) reaches the window server.
    (void)surface_.draw(application_->machine(), *window_, view(content_), options);
}

void DisplaysIndicatorWindow::setFrame(const CGRect& frame) {
    const bool resized = frame.size.width != frame_.size.width || frame.size.height != frame_.size.height;
    frame_ = frame;
    if (application_ && window_)
        application_->setWindowFrame(*window_, {frame.origin.x, frame.origin.y, frame.size.width, frame.size.height});
    if (resized) draw();
}

void DisplaysIndicatorWindow::setContent(const DisplayIndicatorContent& content) {
    if (content == content_) return;
    content_ = content;
    draw();
}

void DisplaysIndicatorWindow::setAlpha(double alpha) {
    alpha_ = alpha;
    if (application_ && window_) application_->setWindowAlpha(*window_, alpha);
}

void DisplaysIndicatorWindow::orderFrontRegardless() {
    if (!application_ || !window_) return;
    application_->setWindowVisible(*window_, true);
    application_->orderFrontRegardless(*window_);
}

void DisplaysIndicatorWindow::orderOut() {
    if (application_ && window_) application_->orderOut(*window_);
}

// The window server has no animation: the panel goes clear at once and the completion follows
// when the fade would have ended.
void DisplaysIndicatorWindow::animateAlphaToZero(double duration, std::function<void()> completion) {
    setAlpha(0);
    if (!mainQueue_) {
        if (completion) completion();
        return;
    }
    (void)mainQueue_->asyncAfter(duration, [completion = std::move(completion)] {
        if (completion) completion();
    });
}

}  // namespace kelvory
