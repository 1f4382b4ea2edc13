/*
 * Draws the lock screen picture and keeps one panel per numbered screen in step with a shared
 * snapshot. show() matches panels to screens and subscribes to the state; each change then redraws
 * all panels in full and lets followHold() start or end the tick timer. Ticks redraw only the key
 * rectangles that the last full drawing measured. The view types are built afresh for each drawing
 * from the snapshot, the time and the panel size, and every length in them scales with one unit.
 * removeAll() undoes it all, and the destructor calls it.
 */
#include "cleaning/CleaningOverlay.hpp"

#include <algorithm>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "cleaning/CleaningEventTap.hpp"
#include "platform/appkit/Screen.hpp"
#include "platform/appkit/WindowLevel.hpp"
#include "platform/ui/Canvas.hpp"
#include "platform/ui/Layout.hpp"
#include "platform/ui/Renderer.hpp"
#include "platform/ui/TextMetrics.hpp"

namespace kelvory {

namespace {

constexpr std::uint32_t overlayCollectionBehavior = 0x151;  // all spaces, stationary, no cycling, full-screen auxiliary

ui::Color white(double opacity) { return ui::Color::white().opacity(opacity); }

}  // namespace

// The border thickens with the unit but never goes below 1.5 points: a unit of 40 gives 1.0,
// raised to 1.5, and a unit of 140 gives 3.5.
double CleaningKeycap::borderWidth() const { return std::max(0.025 * unit, 1.5); }

// Progress outside 0 to 1 is clamped, so the fill never leaves the key. At unit 60 the key is 66
// points tall, and a progress of 0.5 fills 33.
double CleaningKeycap::progressHeight() const { return std::clamp(progress, 0.0, 1.0) * height(); }

ui::View CleaningKeycap::body() const {
    const CleaningKeycap key = *this;
    // CleaningOverlayWindows::redraw() finds the keys in the layout by this exact title. If the
    // two strings differ, no key rectangles are collected and each tick of a hold draws the whole
    // panel.
    return ui::CustomCanvas("command key",
                            [key](ui::Canvas& canvas) {
                                const double u = key.unit, w = key.width(), h = key.height();
                                canvas.save();
                                if (key.isDown) {
                                    // Pressed: a little smaller about the centre, a little lower.
                                    canvas.translate(w * 0.02, h * 0.02 + 0.03 * u);
                                }
                                const double scale = key.isDown ? 0.96 : 1;
                                const ui::Rect shape{0, 0, w * scale, h * scale};
                                const double radius = 0.16 * u;
                                canvas.fill(ui::Path().addRoundedRect(shape, radius), white(key.fillOpacity()));
                                if (const double fill = key.progressHeight() * scale; fill > 0) {
                                    canvas.save();
                                    // The clip keeps the bottom part and the whole rounded shape
                                    // is filled through it, so the lower corners stay round and
                                    // the top edge of the fill is straight. A pressed key at unit
                                    // 60 and half progress is 63.36 tall, and the clip starts at
                                    // 31.68.
                                    canvas.clip({0, shape.height - fill, shape.width, fill});
                                    canvas.fill(ui::Path().addRoundedRect(shape, radius), ui::Color::accent().opacity(0.9));
                                    canvas.restore();
                                }
                                const double border = key.borderWidth();
                                // A stroke is centred on its path, so insetting the path by half
                                // the border keeps the whole line inside the key's shape.
                                canvas.stroke(ui::Path().addRoundedRect({border / 2, border / 2, shape.width - border,
                                                                         shape.height - border},
                                                                        radius),
                                              white(key.borderOpacity()), border);
                                const double symbol = 0.42 * u;
                                canvas.drawSymbol("command", {(shape.width - symbol) / 2, shape.height * 0.18, symbol, symbol},
                                                  ui::Color::white());
                                const auto font = ui::Font::system(0.14 * u, ui::FontWeight::medium);
                                // The label is measured because its width depends on the font;
                                // half the remaining width on each side centres it.
                                const auto size = canvas.measureText("command", font);
                                canvas.drawText("command", {(shape.width - size.width) / 2, shape.height * 0.18 + symbol + 0.04 * u},
                                                font, ui::Color::white());
                                canvas.restore();
                            })
        .frame(width(), height())
        .accessibilityHidden();
}

ui::View CleaningSpaceBar::body() const {
    const double u = unit;
    // The title differs from the keycaps' so that a hold's ticks leave the space bar out.
    return ui::CustomCanvas("space bar",
                            [u](ui::Canvas& canvas) {
                                const ui::Rect shape{0, 0, 3.6 * u, 1.1 * u};
                                const double border = std::max(0.015 * u, 1.0);
                                canvas.fill(ui::Path().addRoundedRect(shape, 0.16 * u), white(0.04));
                                canvas.stroke(ui::Path().addRoundedRect({border / 2, border / 2, shape.width - border,
                                                                         shape.height - border},
                                                                        0.16 * u),
                                              white(0.15), border);
                            })
        .frame(3.6 * u, 1.1 * u)
        .accessibilityHidden();
}

std::string CleaningOverlayView::hint(const CleaningUnlock::Snapshot& snapshot) {
    // A running hold comes first. After that, equal key states, neither down or both down without
    // a hold start, get the neutral sentence, and what remains is exactly one key down.
    if (snapshot.holdStart) return "Keep holding…";
    if (snapshot.leftDown == snapshot.rightDown) return "One ⌘ key is on each side of the space bar.";
    if (snapshot.rightDown) return "Now hold the left ⌘ key too.";
    return "Now hold the right ⌘ key too.";
}

CleaningKeycap CleaningOverlayView::leftKey() const {
    // Both keys take the same progress from the shared hold start, so they fill in step.
    return {.isDown = snapshot.leftDown, .progress = snapshot.progress(now), .unit = unit()};
}

CleaningKeycap CleaningOverlayView::rightKey() const {
    return {.isDown = snapshot.rightDown, .progress = snapshot.progress(now), .unit = unit()};
}

ui::View CleaningOverlayView::body() const {
    const double u = unit();
    // The row is 3.6 + 2 × 1.3 + 2 × 0.12 = 6.44 units wide, about 386 points at unit 60.
    auto keyboard = ui::HStack(0.12 * u, {leftKey().body(), CleaningSpaceBar{u}.body(), rightKey().body()})
                        .align(ui::VAlignment::center)
                        .padding(ui::EdgeInsets{0.24 * u, 0, 0.24 * u, 0});
    auto column =
        ui::VStack(ui::HAlignment::center, 0.32 * u,
                   {ui::Image("bubbles.and.sparkles").fontStyle(ui::Font::system(0.6 * u)).color(white(0.6)),
                    ui::VStack(ui::HAlignment::center, 0.1 * u,
                               {ui::Text("Cleaning Mode").fontStyle(ui::Font::system(0.42 * u, ui::FontWeight::semibold)).color(ui::Color::white()),
                                ui::Text("The keyboard, trackpad and mouse are blocked.").fontStyle(ui::Font::system(0.2 * u)).color(white(0.6))}),
                    std::move(keyboard),
                    ui::Text("Hold both ⌘ keys for 3 seconds to unlock").fontStyle(ui::Font::system(0.26 * u, ui::FontWeight::medium)).color(ui::Color::white()),
                    ui::Text(hint(snapshot)).fontStyle(ui::Font::system(0.18 * u)).monospacedDigits().color(white(0.6))})
            .padding(0.5 * u)
            .accessibilityCombine();
    ui::FrameSpec fill;
    // A size that isn't positive leaves that side of the frame unset instead of forcing it to
    // zero.
    if (width > 0) fill.width = width;
    if (height > 0) fill.height = height;
    // The spacers above and below centre the column vertically, and the translucent black covers
    // the whole frame.
    return ui::VStack({ui::Spacer(), std::move(column), ui::Spacer()}).frame(fill).backgroundColor(ui::Color::black().opacity(0.82));
}

CleaningOverlayWindows::~CleaningOverlayWindows() { removeAll(); }

// Can be called again when the screens change. Only a pointer to the state is kept, so the state
// must outlive its use here, until removeAll() or a call with another state.
void CleaningOverlayWindows::show(CleaningOverlayState& state) {
    auto& app = environment_.application;
    if (!app) return;
    // A repeated call with the same state keeps the existing subscription.
    if (state_ != &state) {
        state_ = &state;
        observation_ = state.snapshot.observe([this](const CleaningUnlock::Snapshot&) {
            redraw();
            followHold();
        });
    }
    std::set<std::uint32_t> seen;
    for (const Screen& screen : Screen::screens(*app)) {
        const auto number = screen.screenNumber();
        if (!number) continue;  // a screen without a number stays uncovered
        seen.insert(*number);
        auto found = panels_.find(*number);
        if (found == panels_.end()) {
            WindowRequest request{.title = "Cleaning mode",
                                  .className = "NSPanel",
                                  .frame = {},
                                  .style = {"nonactivatingPanel"},
                                  .level = WindowLevel::screenSaver,
                                  .collectionBehavior = overlayCollectionBehavior,
                                  .hidesOnDeactivate = false,
                                  .becomesKeyOnlyIfNeeded = true,
                                  .ignoresMouseEvents = true,
                                  .opaque = false,
                                  .hasShadow = false,
                                  .backgroundColor = "clear"};
            auto window = app->openWindow(request);
            // The screen stays without a panel for now; the next show() finds none for its number
            // and tries again.
            if (!window) continue;
            found = panels_.emplace(*number, Panel{.window = *window}).first;
        }
        Panel& panel = found->second;
        // The whole frame: the panel covers the menu bar and the Dock too.
        app->setWindowFrame(panel.window, screen.frame);
        // A new panel has width and height 0, so a real screen size counts as a change and brings
        // its first drawing. A reused panel is drawn here only if its size or scale changed.
        const bool resized = panel.width != screen.frame.width || panel.height != screen.frame.height ||
                             panel.scale != screen.backingScaleFactor;
        panel.width = screen.frame.width;
        panel.height = screen.frame.height;
        panel.scale = screen.backingScaleFactor;
        app->setWindowVisible(panel.window, true);
        app->orderFrontRegardless(panel.window);
        if (resized) redraw(panel);
    }
    for (auto it = panels_.begin(); it != panels_.end();) {
        if (seen.contains(it->first)) {
            ++it;
            continue;
        }
        app->orderOut(it->second.window);
        app->releaseWindow(it->second.window);
        it = panels_.erase(it);
    }
    // The set of panels may have changed during a hold: a first panel needs the timer, and with
    // none left it must end.
    followHold();
}

void CleaningOverlayWindows::removeAll() {
    // The timer's block uses this object and its panels, so it is cancelled before they go.
    if (holdTimer_) holdTimer_->cancel();
    holdTimer_.reset();
    observation_ = Subscription();
    state_ = nullptr;
    // Ordered out, not closed; letting go of them releases them.
    if (auto& app = environment_.application)
        for (const auto& [number, panel] : panels_) {
            app->orderOut(panel.window);
            app->releaseWindow(panel.window);
        }
    panels_.clear();
}

void CleaningOverlayWindows::redraw() {
    for (auto& [number, panel] : panels_) redraw(panel);
}

void CleaningOverlayWindows::redraw(Panel& panel, bool keysOnly) {
    auto& app = environment_.application;
    if (!app || !state_) return;
    // The time is read at each drawing, which is what moves the fill forward while the snapshot
    // stays the same.
    const double now = environment_.dispatch ? CleaningClock::now(environment_.dispatch->clock()) : 0;
    const CleaningOverlayView view{.snapshot = state_->snapshot.value(), .now = now, .width = panel.width, .height = panel.height};
    ui::RenderOptions options;
    options.size = {panel.width, panel.height};
    options.scale = panel.scale;
    options.appearance = ui::Appearance::dark;
    options.windowTitle.reset();
    // A clear panel: the desktop shows through the view's translucent black.
    options.opaque = false;
    const ui::View body = view.body();
    // A tick with no known key rectangles becomes a full drawing, which measures them for the
    // ticks after it.
    if (!keysOnly || panel.keys.empty()) {
        // Where the keys stand, for the hold's ticks that draw them alone.
        auto metrics = ui::makePangoTextMetrics();
        // The layout uses the same body and size as the drawing below, so the rectangles match
        // what is on the surface.
        const ui::LayoutNode layout = ui::layoutTree(body, options.size, *metrics);
        panel.keys.clear();
        for (const ui::LayoutNode* node : layout.all(ui::LayoutPart::view))
            if (node->view && node->view->kind == ui::ViewKind::canvas && node->view->title == "command key")
                panel.keys.push_back(node->frame);
        keysOnly = false;
    }
    (void)panel.surface->draw(app->machine(), panel.window, body, options,
                              keysOnly ? panel.keys : std::vector<ui::Rect>{});
}

// While a hold runs, the keys fill with the clock; otherwise only changes redraw.
void CleaningOverlayWindows::followHold() {
    // A hold is followed only with a state, a hold start and at least one panel; if one of them is
    // lacking, the timer ends.
    const bool holding = state_ && state_->snapshot->holdStart && !panels_.empty();
    if (!holding) {
        if (holdTimer_) holdTimer_->cancel();
        holdTimer_.reset();
        return;
    }
    // A running timer is kept when the snapshot changes, so a restarted hold doesn't stack a
    // second one; the next tick reads the new hold start.
    if (holdTimer_ || !environment_.mainQueue) return;
    holdTimer_ = TimerSource::repeating(environment_.mainQueue, environment_.holdRedrawInterval, 0, [this] {
        for (auto& [number, panel] : panels_) redraw(panel, true);
    });
}

}  // namespace kelvory
