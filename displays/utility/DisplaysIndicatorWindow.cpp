/*
 * Shows a symbol and title with a level bar or message in one panel that is opened in the
 * constructor and closed in the destructor. setFrame() and setContent() store their value and call
 * draw() when it matters, and draw() renders view() at the stored size. Hiding leaves the window
 * open, so it can be shown again. Without an application or window the setters still keep their
 * state but nothing reaches the screen.
 */
#include "displays/utility/DisplaysIndicatorWindow.hpp"

#include <algorithm>

#include "platform/appkit/Application.hpp"
#include "platform/appkit/WindowContent.hpp"
#include "platform/ui/Renderer.hpp"

namespace kelvory {

namespace {

// All spaces, transient, stationary, ignored by window cycling, beside full-screen windows.
constexpr std::uint32_t indicatorCollectionBehavior = 345;

// The regular glass behind the content, as the window server can draw it.
const ui::Color glass = ui::Color::black().opacity(0.62);

}  // namespace

// The window opens with an empty frame, so nothing is drawn until setFrame() gives it a size.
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
                                        .hasShadow = false,
                                        .backgroundColor = "clear"});
}

DisplaysIndicatorWindow::~DisplaysIndicatorWindow() {
    if (application_ && window_) application_->closeWindow(*window_);
}

ui::View DisplaysIndicatorWindow::view(const DisplayIndicatorContent& content) {
    using namespace ui;
    std::vector<View> lines{Text(content.title).fontStyle(Font::caption()).secondary()};
    // A message takes the place of the bar. The level is clamped, so 1.2 draws a full bar and -0.1
    // an empty one.
    if (content.message)
        lines.push_back(Text(*content.message).fontStyle(Font::caption()));
    else
        lines.push_back(ProgressView(std::clamp(content.level, 0.0, 1.0)));
    // The fixed width of 28 for the symbol keeps the text at the same left edge whichever symbol
    // is shown.
    auto card = HStack(12, {Image(content.symbol).fontStyle(Font::title2()).frame(FrameSpec{.width = 28}),
                            VStack(HAlignment::leading, 6, std::move(lines)).maxWidthInfinity()})
                    .align(VAlignment::center);
    card.padding(0, 16).frame(FrameSpec{.maxWidth = infinity, .maxHeight = infinity}).backgroundColor(glass, 18);
    // Accessibility reads the card as one element with one label, not as separate symbol, title
    // and bar.
    return ZStack({std::move(card)})
        .padding(4)
        .accessibilityCombine()
        .accessibilityLabel(content.accessibilityLabel());
}

void DisplaysIndicatorWindow::draw() {
    // Written as !(x > 0) so that a NaN size is turned away along with zero and negative ones.
    if (!application_ || !window_ || !(frame_.size.width > 0) || !(frame_.size.height > 0)) return;
    ui::RenderOptions options;
    options.size = {frame_.size.width, frame_.size.height};
    options.scale = 1;
    // The glass is dark whatever the system's appearance, so the text needs its dark-mode colours.
    options.appearance = ui::Appearance::dark;
    options.opaque = false;
    // Only what changed (the level's bar and figure, as a rule) reaches the window server.
    (void)drawWindowContent(*application_, surface_, *window_, view(content_), options);
}

void DisplaysIndicatorWindow::setFrame(const CGRect& frame) {
    const bool resized = frame.size.width != frame_.size.width || frame.size.height != frame_.size.height;
    frame_ = frame;
    if (application_ && window_)
        application_->setWindowFrame(*window_, {frame.origin.x, frame.origin.y, frame.size.width, frame.size.height});
    // A move alone keeps the drawn picture: going from (0, 0) to (10, 0) at 200 × 50 only moves
    // the window. A new size needs a new picture.
    if (resized) draw();
}

void DisplaysIndicatorWindow::setContent(const DisplayIndicatorContent& content) {
    // Equal content costs no rendering.
    if (content == content_) return;
    content_ = content;
    draw();
}

void DisplaysIndicatorWindow::setAlpha(double alpha) {
    // Stored even without a window, so alpha() returns the last value set.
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
    // Without a queue the completion runs before this call returns. With one it captures neither
    // the panel nor its window, so it still runs if the panel is shown again or destroyed during
    // the delay.
    if (!mainQueue_) {
        if (completion) completion();
        return;
    }
    (void)mainQueue_->asyncAfter(duration, [completion = std::move(completion)] {
        if (completion) completion();
    });
}

}  // namespace kelvory
