#include "platform/appkit/Popover.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/appkit/ReplyField.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/foundation/Base64.hpp"
#include "simmac/MachineJSON.hpp"

namespace kelvory {

using nlohmann::json;

namespace appkit_detail {

// What the popover and its event handler share; touched on the main queue only.
struct PopoverState {
    std::shared_ptr<Application> application;
    DispatchQueuePtr mainQueue;
    Popover::Behavior behavior = Popover::Behavior::applicationDefined;
    ui::Size size{320, 200};
    std::optional<std::vector<std::uint8_t>> content;
    json placement;         // the last show request: where a resized popover is shown again
    int shown = 0;          // the window server's id of the popover on screen; 0: closed
    int window = 0;         // its window
    std::set<int> closing;  // ids this popover showed whose close has not been told yet
    std::function<void()> didClose;
    simmac::Subscription closes;

    std::optional<json> ask(const json& request) const {
        auto reply = application->machine().request(request);
        if (!reply || !reply->is_object()) return std::nullopt;
        return std::move(*reply);
    }
    void sendContent() const {
        if (shown == 0 || !content) return;
        (void)ask({{"op", "window.content"},
                   {"window", window},
                   {"png", base64Encoded(std::span<const std::uint8_t>(*content))}});
    }
    // The window server closed one of ours: by a click outside, for the application, or with its item.
    void closed(int id) {
        if (!closing.erase(id)) return;
        if (id == shown) shown = window = 0;
        if (didClose) {
            auto callback = didClose;
            callback();
        }
    }
};

}  // namespace appkit_detail

Popover::Popover(std::shared_ptr<Application> application, DispatchQueuePtr mainQueue)
    : state_(std::make_shared<appkit_detail::PopoverState>()) {
    state_->application = std::move(application);
    state_->mainQueue = std::move(mainQueue);
    if (!state_->mainQueue) return;
    std::weak_ptr<appkit_detail::PopoverState> weak = state_;
    state_->closes = state_->application->machine().subscribe(
        "popover.closed", [weak, mainQueue = state_->mainQueue, pid = state_->application->pid()](const json& event) {
            const auto id = closedFromEvent(event, pid);
            if (!id) return;
            mainQueue->async([weak, id = *id] {
                if (auto state = weak.lock()) state->closed(id);
            });
        });
}

Popover::~Popover() {
    state_->closes = simmac::Subscription();
    state_->didClose = nullptr;
    close();
}

Popover::Behavior Popover::behavior() const { return state_->behavior; }
void Popover::setBehavior(Behavior behavior) { state_->behavior = behavior; }
ui::Size Popover::contentSize() const { return state_->size; }
void Popover::setContentSize(ui::Size size) {
    if (size.width == state_->size.width && size.height == state_->size.height) return;
    state_->size = size;
    if (state_->shown == 0 || !state_->placement.is_object()) return;
    // A shown popover takes its new size at once, still hanging from the same place.
    json request = state_->placement;
    request["size"] = {{"width", size.width}, {"height", size.height}};
    request["popover"] = state_->shown;
    const auto reply = state_->ask(request);
    if (const auto shown = reply ? shownFromReply(*reply) : std::nullopt; shown && shown->popover == state_->shown)
        state_->window = shown->window;
}

void Popover::setContentImage(std::vector<std::uint8_t> png) {
    state_->content = std::move(png);
    state_->sendContent();
}

bool Popover::show(const simmac::Rect& rect, StatusBarButton& button, Edge edge) {
    constexpr const char* edges[] = {"minX", "minY", "maxX", "maxY"};
    const int item = button.item_.identifier();
    if (item == 0 || !button.item_.isInStatusBar()) return false;
    json request = {{"op", "popover.show"},
                    {"item", item},
                    {"rect", simmac::toJSON(rect)},
                    {"edge", edges[static_cast<int>(edge)]},
                    {"behavior", state_->behavior == Behavior::transient ? "transient" : "applicationDefined"},
                    {"size", {{"width", state_->size.width}, {"height", state_->size.height}}}};
    state_->placement = request;
    if (state_->shown != 0) request["popover"] = state_->shown;
    const auto reply = state_->ask(request);
    if (!reply) return false;
    const auto shown = shownFromReply(*reply);
    if (!shown) return false;
    if (shown->popover != state_->shown) state_->closing.insert(shown->popover);
    state_->shown = shown->popover;
    state_->window = shown->window;
    state_->sendContent();
    return true;
}

// A field of the wrong kind or out of range reads as absent: neither may throw on the event thread.
std::optional<Popover::Shown> Popover::shownFromReply(const json& reply) {
    const int id = replyField(reply, "popover", 0);
    if (id == 0) return std::nullopt;
    return Shown{.popover = id, .window = replyField(reply, "window", 0)};
}

std::optional<int> Popover::closedFromEvent(const json& event, std::int32_t owner) {
    // The fallback is one past the owner, so an unreadable owner never passes for it.
    if (replyField<std::int64_t>(event, "owner", std::int64_t{owner} + 1) != owner) return std::nullopt;
    const int id = replyField(event, "popover", 0);
    if (id == 0) return std::nullopt;
    return id;
}

void Popover::close() {
    if (state_->shown == 0) return;
    const int id = state_->shown;
    state_->shown = state_->window = 0;
    // The did-close callback follows with the window server's word that it closed.
    (void)state_->ask({{"op", "popover.close"}, {"popover", id}});
}

bool Popover::isShown() const { return state_->shown != 0; }

int Popover::windowNumber() const { return state_->shown != 0 ? state_->window : 0; }

std::optional<OwnWindow> Popover::window() const {
    if (state_->shown == 0) return std::nullopt;
    const auto info = state_->application->window(state_->window);
    if (!info) return std::nullopt;
    OwnWindow window{.number = info->number, .className = info->className, .isVisible = info->isVisible};
    window.x = info->frame.x;
    window.y = info->frame.y;
    window.width = info->frame.width;
    window.height = info->frame.height;
    return window;
}

void Popover::setDidClose(std::function<void()> didClose) { state_->didClose = std::move(didClose); }

}  // namespace kelvory
