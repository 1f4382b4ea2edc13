#include "app/lifecycle/AppKitBridges.hpp"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/settings/SettingsWindowFrame.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/ui/Renderer.hpp"
#include "simmac/MachineAccess.hpp"
#include "simmac/MachineJSON.hpp"

namespace kelvory {

namespace {
void presenceMayChange() {
    if (auto presence = KelvoryAppPresence::current()) presence->scheduleReevaluation();
}
}  // namespace

bool AppKitPresenceApplication::setActivationPolicyRegular() {
    return application_->setActivationPolicy(ActivationPolicy::regular);
}

void AppKitPresenceApplication::setActivationPolicyAccessory() {
    application_->setActivationPolicy(ActivationPolicy::accessory);
}

bool AppKitPresenceApplication::isActivationPolicyRegular() const {
    return application_->activationPolicy() == ActivationPolicy::regular;
}

WindowTraits windowTraits(const WindowInfo& window) {
    const auto has = [&](std::string_view flag) { return std::ranges::find(window.style, flag) != window.style.end(); };
    return {.isVisible = window.isVisible,
            .isMiniaturized = window.isMiniaturized,
            .isTitled = has("titled"),
            .isSheet = window.isSheet,
            .hasParent = window.parent.has_value(),
            .isNonactivatingPanel = has("nonactivatingPanel"),
            .className = window.className};
}

std::expected<std::vector<std::uint8_t>, std::string> capturedWindowPNG(const Application& application,
                                                                        const WindowInfo& window) {
    constexpr double backingScale = 2;  // as every window's and item's picture is drawn
    const auto has = [&](std::string_view flag) { return std::ranges::find(window.style, flag) != window.style.end(); };
    ui::RenderOptions options;
    options.size = {window.frame.width, window.frame.height};
    options.scale = backingScale;
    if (has("titled")) options.windowTitle = window.title;
    options.closable = has("closable");
    options.miniaturizable = has("miniaturizable");
    options.zoomable = window.zoomable;
    if (auto appearance = application.machine().request({{"op", "appearance"}}))
        options.appearance = appearance->value("dark", false) ? ui::Appearance::dark : ui::Appearance::light;

    auto contents = application.machine().request({{"op", "screen.contents"}});
    if (!contents) return std::unexpected(contents.error().description());
    const auto section = window.statusItem ? "statusItems" : "windows";
    const auto key = std::to_string(window.statusItem.value_or(window.number));
    std::vector<std::uint8_t> picture;
    if (auto pictures = contents->find(section); pictures != contents->end() && pictures->is_object())
        if (auto text = pictures->find(key); text != pictures->end() && text->is_string()) {
            auto bytes = base64Decoded(text->get_ref<const std::string&>());
            if (!bytes) return std::unexpected(std::string("the window's picture isn't base64"));
            picture = std::move(*bytes);
        }

    // A window's picture fills its content area; an item's image stands at its own size in
    // the middle of the item, shrunk when the item is smaller.
    ui::Rect frame{0, 0, options.size.width, options.size.height};
    if (window.statusItem && !picture.empty()) {
        auto bitmap = ui::decodePNG(picture);
        if (!bitmap) return std::unexpected(bitmap.error());
        const double width = bitmap->width / backingScale, height = bitmap->height / backingScale;
        const double fit = std::min({1.0, options.size.width / width, options.size.height / height});
        frame = {(options.size.width - width * fit) / 2, (options.size.height - height * fit) / 2, width * fit,
                 height * fit};
    }
    return ui::renderWindowPicture(options, picture, frame);
}

std::vector<WindowTraits> AppKitPresenceApplication::windows() const {
    std::vector<WindowTraits> traits;
    for (const auto& window : application_->windows()) traits.push_back(windowTraits(window));
    return traits;
}

std::optional<std::string> AppKitPresenceApplication::menuBarOwnerName() const {
    auto pid = application_->menuBarOwnerPid();
    if (!pid) return std::nullopt;
    auto owner = application_->application(*pid);
    if (!owner) return std::nullopt;
    return owner->localizedName;
}

Subscription AppKitPresenceApplication::observeNotifications(std::function<void()> handler) {
    // The window server's notifications about this application's windows and activation;
    // window events name their owner, application events the pid. A window ordered in or out
    // changes its occlusion state.
    auto subscriptions = std::make_shared<std::vector<simmac::Subscription>>();
    const auto pid = application_->pid();
    for (const char* name : {"window.opened", "window.willClose", "window.becameKey", "window.becameMain",
                             "window.occlusionChanged", "window.miniaturized", "window.deminiaturized",
                             "app.activated", "app.deactivated", "app.hidden", "app.unhidden"})
        subscriptions->push_back(application_->machine().subscribe(name, [pid, handler](const nlohmann::json& event) {
            if (event.value("owner", event.value("pid", -1)) == pid) handler();
        }));
    return Subscription([subscriptions] { subscriptions->clear(); });
}

std::vector<RunningApplication> AppKitRunningApplications::withBundleIdentifier(const std::string& bundleIdentifier) {
    std::vector<RunningApplication> found;
    for (const auto& app : application_->runningApplications())
        if (app.bundleIdentifier == bundleIdentifier) found.push_back({.pid = app.pid, .isTerminated = app.isTerminated});
    return found;
}

AppKitSettingsWindow::AppKitSettingsWindow(std::shared_ptr<Application> application, WindowRequest request, int number,
                                           ui::Size contentSize, std::shared_ptr<FrameMemory> memory)
    : application_(std::move(application)),
      request_(std::move(request)),
      number_(number),
      contentSize_(contentSize),
      memory_(std::move(memory)) {
    if (!memory_) return;
    memory_->number = number_;
    memory_->contentSize = contentSize_;
    // The user's moves and resizes arrive on the window server's thread; the defaults are
    // safe there, the number is read atomically, and a new size goes to the main queue.
    frameObservation_ = application_->machine().subscribe(
        "window.frameChanged", [memory = memory_, pid = application_->pid()](const nlohmann::json& event) {
            if (event.value("owner", -1) != pid || event.value("number", -1) != memory->number.load()) return;
            const auto frame = simmac::rectInReply(event.value("frame", nlohmann::json()));
            if (!frame) return;
            const ui::Rect& rect = *frame;
            if (memory->defaults) SettingsWindowFrame::save(*memory->defaults, memory->autosaveName, rect, memory->screen);
            bool resized = false;
            {
                std::lock_guard lock(memory->mutex);
                resized = rect.width != memory->contentSize.width || rect.height != memory->contentSize.height;
                memory->contentSize = {rect.width, rect.height};
            }
            if (resized && memory->mainQueue)
                memory->mainQueue->async([memory] {
                    std::function<void()> handler;
                    {
                        std::lock_guard lock(memory->mutex);
                        handler = memory->onResize;
                    }
                    if (handler) handler();
                });
        });
}

AppKitSettingsWindow::~AppKitSettingsWindow() {
    frameObservation_ = simmac::Subscription();
    closeObservation_ = simmac::Subscription();
    if (memory_) {
        std::lock_guard lock(memory_->mutex);
        memory_->onResize = nullptr;
        memory_->onClose = nullptr;
    }
}

ui::Size AppKitSettingsWindow::contentSize() const {
    if (!memory_) return contentSize_;
    std::lock_guard lock(memory_->mutex);
    return memory_->contentSize;
}

void AppKitSettingsWindow::setResizeHandler(std::function<void()> handler) {
    if (!memory_) return;
    std::lock_guard lock(memory_->mutex);
    memory_->onResize = std::move(handler);
}

void AppKitSettingsWindow::setCloseHandler(std::function<void()> handler) {
    if (!memory_ || !memory_->mainQueue) return;
    {
        std::lock_guard lock(memory_->mutex);
        memory_->onClose = std::move(handler);
    }
    // Heard on the window server's thread; the handler runs on the main queue.
    closeObservation_ = application_->machine().subscribe(
        "window.willClose", [memory = memory_, pid = application_->pid()](const nlohmann::json& event) {
            if (event.value("owner", -1) != pid || event.value("number", -1) != memory->number.load()) return;
            memory->mainQueue->async([memory] {
                std::function<void()> handler;
                {
                    std::lock_guard lock(memory->mutex);
                    handler = memory->onClose;
                }
                if (handler) handler();
            });
        });
}

std::unique_ptr<SettingsWindow> AppKitSettingsWindow::make(const std::shared_ptr<Application>& application,
                                                           const SettingsWindowSpec& spec, UserDefaults* defaults,
                                                           DispatchQueuePtr mainQueue) {
    ui::Rect screen;
    if (auto visible = application->mainScreenVisibleFrame())
        screen = {visible->x, visible->y, visible->width, visible->height};
    const ui::Rect frame = defaults ? SettingsWindowFrame::initial(*defaults, spec, screen)
                                    : SettingsWindowFrame::centred(spec.contentSize, screen);
    WindowRequest request{.title = "Kelvory Settings",
                          .className = "NSWindow",
                          .frame = {frame.x, frame.y, frame.width, frame.height},
                          .style = spec.styleMask(),
                          .minWidth = spec.minimumContentSize.width,
                          .minHeight = spec.minimumContentSize.height,
                          .zoomable = spec.zoomable};
    auto number = application->openWindow(request);
    if (!number) return nullptr;
    auto memory = std::make_shared<FrameMemory>();
    memory->defaults = defaults;
    memory->autosaveName = spec.frameAutosaveName;
    memory->minimumSize = spec.minimumContentSize;
    memory->screen = screen;
    memory->mainQueue = std::move(mainQueue);
    // A saved frame brings its own size.
    return std::make_unique<AppKitSettingsWindow>(application, std::move(request), *number,
                                                  ui::Size{frame.width, frame.height}, std::move(memory));
}

void AppKitSettingsWindow::setContentHost(ui::ViewHost& host) {
    if (!memory_ || !memory_->mainQueue) return;
    input_ = std::make_unique<WindowInputRouter>(
        application_, memory_->mainQueue, host, [memory = memory_] { return memory->number.load(); },
        [this] { return contentSize(); });
}

void AppKitSettingsWindow::setTitle(const std::string& title) {
    request_.title = title;
    application_->setWindowTitle(number_, title);
}

void AppKitSettingsWindow::makeKeyAndOrderFront() {
    // The window server forgets a window the user closed; this one is never released, so it
    // comes back as it was, where it was left.
    if (!application_->window(number_)) {
        if (memory_ && memory_->defaults)
            if (auto frame = SettingsWindowFrame::restored(*memory_->defaults, memory_->autosaveName,
                                                           memory_->minimumSize, memory_->screen))
                request_.frame = {frame->x, frame->y, frame->width, frame->height};
        if (auto number = application_->openWindow(request_)) {
            number_ = *number;
            if (memory_) {
                memory_->number = number_;
                std::lock_guard lock(memory_->mutex);
                memory_->contentSize = {request_.frame.width, request_.frame.height};
            }
            sendContent();
        }
    }
    application_->makeKeyAndOrderFront(number_);
    presenceMayChange();
}

bool AppKitSettingsWindow::isVisible() const {
    auto window = application_->window(number_);
    return window && window->isVisible;
}

bool AppKitSettingsWindow::isKeyWindow() const {
    auto window = application_->window(number_);
    return window && window->isKey;
}

void AppKitSettingsWindow::contentDidChange(const ui::View& root) {
    ui::RenderOptions options;
    options.size = contentSize();
    options.scale = 2;
    options.windowTitle.reset();  // the window server draws the title bar
    auto png = ui::renderPNG(root, options);
    if (!png) return;  // a page that can't be drawn keeps the last image
    content_ = base64Encoded(std::span<const std::uint8_t>(*png));
    sendContent();
    if (input_) input_->publishAccessibility();
}

void AppKitSettingsWindow::sendContent() const {
    if (content_.empty()) return;
    // Failures of the window server only cost the picture.
    (void)application_->machine().request({{"op", "window.content"}, {"window", number_}, {"png", content_}});
}

std::expected<void, LoginItemError> SystemLoginItem::registerItem() {
    auto result = service_.registerService();
    if (!result) return std::unexpected(LoginItemError{result.error().localizedDescription});
    return {};
}

std::expected<void, LoginItemError> SystemLoginItem::unregisterItem() {
    auto result = service_.unregisterService();
    if (!result) return std::unexpected(LoginItemError{result.error().localizedDescription});
    return {};
}

}  // namespace kelvory
