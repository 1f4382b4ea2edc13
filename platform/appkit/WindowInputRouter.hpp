#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/Geometry.hpp"
#include "platform/ui/WindowInput.hpp"

namespace kelvory {

class Application;

namespace ui {
class ViewHost;
}

// One event the window server routed to a window of this application: a mouse or scroll
// event in the content as the screen shows it (points from its top left, in `shown` points),
// a key for the key window, or Accessibility's press on one of the window's controls.
struct RoutedWindowInput {
    enum class Kind { mouse, scroll, key, accessibilityPress };
    Kind kind = Kind::mouse;
    int window = 0;
    ui::Size shown;
    ui::MouseEvent mouse;
    ui::ScrollEvent scroll;
    ui::KeyEvent key;
    std::string element;  // the pressed control's id

    // `window.mouse`, `window.scroll`, `window.key` and `window.axPress` events for `owner`;
    // none for another process's, another kind, or one that can't be read.
    static std::optional<RoutedWindowInput> fromEvent(const nlohmann::json& event, std::int32_t owner);
    // The same point in content laid out `content` points big.
    static ui::Point scaled(ui::Point location, ui::Size shown, ui::Size content);
};

// What NSWindow does with the events the window server sends it: hands them to the view tree
// that fills the window (a view host laid out in `contentSize()` points), on the main queue,
// and publishes the tree's controls to Accessibility after each change. `window()` is the
// window's current number (a window closed and shown again gets a new one; 0: none).
class WindowInputRouter {
public:
    WindowInputRouter(std::shared_ptr<Application> application, DispatchQueuePtr mainQueue, ui::ViewHost& host,
                      std::function<int()> window, std::function<ui::Size()> contentSize);
    ~WindowInputRouter();
    WindowInputRouter(const WindowInputRouter&) = delete;
    WindowInputRouter& operator=(const WindowInputRouter&) = delete;

    // Hands one routed event to the host (main queue); false when nothing took it.
    bool deliver(const RoutedWindowInput& input);
    // Tells Accessibility the window's controls when they changed since last told (main queue).
    void publishAccessibility();
    // Where a key goes that no view took: the window's own keys, as Escape closes a popover.
    void setUnhandledKey(std::function<void(const ui::KeyEvent&)> handler);

private:
    struct State;
    static bool deliverTo(State& state, const RoutedWindowInput& input);
    static void publishTo(State& state);
    std::shared_ptr<State> state_;
};

}  // namespace kelvory
