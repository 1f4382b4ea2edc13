#include "app/lifecycle/AppKitBridges.hpp"

#include <malloc.h>

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/settings/SettingsWindowFrame.hpp"
#include "platform/appkit/Screen.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/LoadedCodePages.hpp"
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
    presenceObservations_.clear();
    if (memory_) {
        std::lock_guard lock(memory_->mutex);
        memory_->onResize = nullptr;
        memory_->onPresence = nullptr;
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

void AppKitSettingsWindow::setPresenceHandler(std::function<void(WindowPresence)> handler) {
    if (!memory_ || !memory_->mainQueue) return;
    {
        std::lock_guard lock(memory_->mutex);
        memory_->onPresence = std::move(handler);
    }
    if (!presenceObservations_.empty()) return;
    // Events arrive on the window server's thread and go to the main queue. One about a window
    // this object has since opened again under a new number is stale by then and dropped.
    const std::pair<const char*, std::optional<WindowPresence>> events[] = {
        {"window.willClose", WindowPresence::closed},
        {"window.miniaturized", WindowPresence::hidden},
        {"window.deminiaturized", WindowPresence::onScreen},
        {"window.occlusionChanged", std::nullopt},  // as its "visible" says
    };
    for (const auto& [name, fixed] : events)
        presenceObservations_.push_back(application_->machine().subscribe(
            name, [memory = memory_, pid = application_->pid(), fixed](const nlohmann::json& event) {
                const int number = event.value("number", -1);
                if (event.value("owner", -1) != pid || number != memory->number.load()) return;
                const WindowPresence presence =
                    fixed.value_or(event.value("visible", true) ? WindowPresence::onScreen : WindowPresence::hidden);
                memory->mainQueue->async([memory, number, presence] {
                    if (number != memory->number.load()) return;
                    memory->onScreen = presence == WindowPresence::onScreen;
                    std::function<void(WindowPresence)> handler;
                    {
                        std::lock_guard lock(memory->mutex);
                        handler = memory->onPresence;
                    }
                    if (handler) handler(presence);
                });
            }));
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
                          // No larger than the screen shows, as AppKit keeps a resized window.
                          .maxWidth = screen.width > 0 ? std::max(screen.width, spec.minimumContentSize.width) : 0,
                          .maxHeight = screen.height > 0 ? std::max(screen.height, spec.minimumContentSize.height) : 0,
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
    // A window that isn't on screen takes no input: its pages aren't built then, and the
    // events still queued for a window closed meanwhile are dropped.
    input_ = std::make_unique<WindowInputRouter>(
        application_, memory_->mainQueue, host,
        [memory = memory_] { return memory->onScreen.load() ? memory->number.load() : 0; },
        [this] { return contentSize(); });
}

void AppKitSettingsWindow::setTitle(const std::string& title) {
    if (title == request_.title) return;
    request_.title = title;
    application_->setWindowTitle(number_, title);
}

void AppKitSettingsWindow::makeKeyAndOrderFront() {
    // Drawing the window is the most the application does at once: it paints without the code
    // that built and laid out its page, and a window shown again first lets go of all that ran
    // while it was closed, as its last frame comes back at once, so the process's peak is the
    // window's. (A window's first frame is touched only as it is painted.)
    if (memory_ && !memory_->onScreen) {
        if (surface_.restingBytes() > 0) (void)releaseLoadedCodePages();
        surface_.letGoOfCodeBeforePainting();
    }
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
            (void)surface_.showAgain(application_->machine(), number_);
        }
    }
    application_->makeKeyAndOrderFront(number_);
    if (memory_) memory_->onScreen = true;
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

double AppKitSettingsWindow::backingScale() const {
    // The scale of the screen that holds the window's middle, as the window's backing store has.
    auto window = application_->window(number_);
    const auto screens = Screen::screens(*application_);
    if (window && !screens.empty()) {
        const double x = window->frame.x + window->frame.width / 2, y = window->frame.y + window->frame.height / 2;
        for (const auto& screen : screens)
            if (x >= screen.frame.x && x < screen.frame.x + screen.frame.width && y >= screen.frame.y &&
                y < screen.frame.y + screen.frame.height)
                return screen.backingScaleFactor;
        return screens.front().backingScaleFactor;
    }
    return 2;
}

void AppKitSettingsWindow::contentDidChange(const ui::View& root) {
    ui::RenderOptions options;
    options.size = contentSize();
    // The screen is looked up again only for a new window; a page that can't be drawn keeps the last picture.
    options.scale = surface_.window() == number_ ? scale_ : (scale_ = backingScale());
    options.windowTitle.reset();  // the window server draws the title bar
    (void)surface_.draw(application_->machine(), number_, root, options);
    if (input_) input_->publishAccessibility();
}

void AppKitSettingsWindow::didClose() {
    // The code that laid out and drew the pages (text shaping, fonts, the pages' own) goes first,
    // before the last frame is packed, which would add to it.
    (void)releaseLoadedCodePages();
    surface_.rest();
#ifdef __GLIBC__
    // The pages' trees and the shared surface are gone: the allocator gives what it kept back.
    ::malloc_trim(0);
#endif
    // And what packing and trimming ran.
    (void)releaseLoadedCodePages();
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
