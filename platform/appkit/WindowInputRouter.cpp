#include "platform/appkit/WindowInputRouter.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/appkit/ReplyField.hpp"
#include "platform/ui/ViewHost.hpp"
#include "simmac/ControlElements.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

const char* const kEvents[] = {"window.mouse", "window.scroll", "window.key", "window.axPress"};

// Farther than any screen reaches, in points: what lies beyond is held here, so scaling stays finite.
constexpr double kFarthest = 1e9;

// A finite number field, held within ±kFarthest; none for anything else.
std::optional<double> finiteField(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto at = object.find(key);
    if (at == object.end() || !at->is_number() || !std::isfinite(at->get<double>())) return std::nullopt;
    return std::clamp(at->get<double>(), -kFarthest, kFarthest);
}

std::optional<ui::Point> pointField(const json& event, const char* key) {
    auto at = event.find(key);
    if (at == event.end()) return std::nullopt;
    auto x = finiteField(*at, "x"), y = finiteField(*at, "y");
    if (!x || !y) return std::nullopt;
    return ui::Point{*x, *y};
}

ui::Size sizeField(const json& event, const char* key) {
    auto at = event.find(key);
    if (at == event.end()) return {};
    return {std::max(0.0, finiteField(*at, "width").value_or(0)), std::max(0.0, finiteField(*at, "height").value_or(0))};
}

}  // namespace

std::optional<RoutedWindowInput> RoutedWindowInput::fromEvent(const json& event, std::int32_t owner) {
    if (!event.is_object()) return std::nullopt;
    // The fallback is one past the owner, so an unreadable owner never passes for it.
    if (replyField<std::int64_t>(event, "owner", std::int64_t{owner} + 1) != owner) return std::nullopt;
    RoutedWindowInput input;
    input.window = replyField(event, "window", 0);
    if (input.window == 0) return std::nullopt;
    const auto name = replyField<std::string>(event, "event", "");
    const unsigned modifiers = replyField<unsigned>(event, "modifiers", 0) &
                               (ui::modifier::shift | ui::modifier::control | ui::modifier::option | ui::modifier::command);
    if (name == "window.mouse") {
        input.kind = Kind::mouse;
        const auto type = replyField<std::string>(event, "type", "");
        using Type = ui::MouseEvent::Type;
        if (type == "down") input.mouse.type = Type::down;
        else if (type == "dragged") input.mouse.type = Type::dragged;
        else if (type == "up") input.mouse.type = Type::up;
        else if (type == "moved") input.mouse.type = Type::moved;
        else return std::nullopt;
        const auto location = pointField(event, "location");
        if (!location) return std::nullopt;
        input.mouse.location = *location;
        input.mouse.clickCount = std::clamp(replyField(event, "clickCount", 1), 0, 3);
        input.mouse.modifiers = modifiers;
        input.mouse.button = std::clamp(replyField(event, "button", 0), 0, 2);
        input.shown = sizeField(event, "contentSize");
        return input;
    }
    if (name == "window.scroll") {
        input.kind = Kind::scroll;
        const auto location = pointField(event, "location");
        const auto dx = finiteField(event, "deltaX"), dy = finiteField(event, "deltaY");
        if (!location || !dx || !dy) return std::nullopt;
        input.scroll = {.location = *location, .deltaX = *dx, .deltaY = *dy, .continuous = replyField(event, "continuous", false)};
        input.shown = sizeField(event, "contentSize");
        return input;
    }
    if (name == "window.key") {
        input.kind = Kind::key;
        input.key.key = replyField<std::string>(event, "key", "");
        if (input.key.key.empty()) return std::nullopt;
        input.key.characters = replyField<std::string>(event, "characters", "");
        input.key.modifiers = modifiers;
        return input;
    }
    if (name == "window.axPress") {
        input.kind = Kind::accessibilityPress;
        input.element = replyField<std::string>(event, "id", "");
        if (input.element.empty()) return std::nullopt;
        return input;
    }
    return std::nullopt;
}

ui::Point RoutedWindowInput::scaled(ui::Point location, ui::Size shown, ui::Size content) {
    // The screen may show the content at another size than it was laid out in.
    const double sx = shown.width >= 1 && content.width > 0 ? content.width / shown.width : 1;
    const double sy = shown.height >= 1 && content.height > 0 ? content.height / shown.height : 1;
    return {location.x * sx, location.y * sy};
}

struct WindowInputRouter::State {
    std::shared_ptr<Application> application;
    ui::ViewHost* host = nullptr;
    std::function<int()> window;
    std::function<ui::Size()> contentSize;
    std::vector<simmac::Subscription> subscriptions;
    std::string published;  // what Accessibility was told last, for the window below
    int publishedWindow = 0;
    std::function<void(const ui::KeyEvent&)> unhandledKey;
};

WindowInputRouter::WindowInputRouter(std::shared_ptr<Application> application, DispatchQueuePtr mainQueue, ui::ViewHost& host,
                                     std::function<int()> window, std::function<ui::Size()> contentSize)
    : state_(std::make_shared<State>()) {
    state_->application = std::move(application);
    state_->host = &host;
    state_->window = std::move(window);
    state_->contentSize = std::move(contentSize);
    if (!mainQueue) return;
    std::weak_ptr<State> weak = state_;
    const auto pid = state_->application->pid();
    for (const char* name : kEvents)
        state_->subscriptions.push_back(state_->application->machine().subscribe(name, [weak, mainQueue, pid](const json& event) {
            auto input = RoutedWindowInput::fromEvent(event, pid);
            if (!input) return;
            mainQueue->async([weak, input = std::move(*input)] {
                auto state = weak.lock();
                if (!state || !state->host || input.window != state->window()) return;
                WindowInputRouter::deliverTo(*state, input);
            });
        }));
}

WindowInputRouter::~WindowInputRouter() {
    state_->subscriptions.clear();
    state_->host = nullptr;
}

bool WindowInputRouter::deliver(const RoutedWindowInput& input) { return deliverTo(*state_, input); }

bool WindowInputRouter::deliverTo(State& state, const RoutedWindowInput& input) {
    if (!state.host) return false;
    auto& host = *state.host;
    const ui::Size content = state.contentSize();
    bool handled = false;
    switch (input.kind) {
    case RoutedWindowInput::Kind::mouse: {
        auto event = input.mouse;
        event.location = RoutedWindowInput::scaled(event.location, input.shown, content);
        handled = host.handleMouse(event, content);
        break;
    }
    case RoutedWindowInput::Kind::scroll: {
        auto event = input.scroll;
        event.location = RoutedWindowInput::scaled(event.location, input.shown, content);
        handled = host.handleScroll(event, content);
        break;
    }
    case RoutedWindowInput::Kind::key:
        handled = host.handleKey(input.key);
        if (!handled && state.unhandledKey) {
            // The handler may close the window; the host is not touched again after it.
            auto handler = state.unhandledKey;
            handler(input.key);
            return false;
        }
        break;
    case RoutedWindowInput::Kind::accessibilityPress:
        handled = host.accessibilityPress(input.element);
        break;
    }
    // The window draws what the event changed before the next event, as AppKit does at the end
    // of each turn of its event loop; what Accessibility shows may change even when nothing is
    // drawn differently (focus, a field's text).
    if (handled) host.update();
    publishTo(state);
    return handled;
}

void WindowInputRouter::publishAccessibility() { publishTo(*state_); }

void WindowInputRouter::setUnhandledKey(std::function<void(const ui::KeyEvent&)> handler) {
    state_->unhandledKey = std::move(handler);
}

void WindowInputRouter::publishTo(State& state) {
    if (!state.host) return;
    const int window = state.window();
    if (window == 0) return;
    simmac::ControlElements controls{.content = state.contentSize(), .elements = state.host->accessibilityElements(state.contentSize())};
    // A control the layout gave no place (a frame that isn't finite) can't be shown or clicked;
    // leaving it out keeps the window server from refusing every other control with it.
    std::erase_if(controls.elements, [](const auto& e) {
        return !std::isfinite(e.frame.x) || !std::isfinite(e.frame.y) || !std::isfinite(e.frame.width) ||
               !std::isfinite(e.frame.height);
    });
    json request = simmac::controlElementsJSON(controls);
    auto text = request.dump();
    if (window == state.publishedWindow && text == state.published) return;
    request["op"] = "ax.controls.set";
    request["window"] = window;
    // A window server that refuses only costs Accessibility this window's controls.
    if (state.application->machine().request(request)) {
        state.published = std::move(text);
        state.publishedWindow = window;
    }
}

}  // namespace kelvory
