#include "app/lifecycle/AppKitBridges.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.hpp"
#include "platform/ui/Renderer.hpp"
#include "simmac/MachineAccess.hpp"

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

std::vector<WindowTraits> AppKitPresenceApplication::windows() const {
    std::vector<WindowTraits> traits;
    for (const auto& window : application_->windows()) {
        const bool titled = std::ranges::find(window.style, "titled") != window.style.end();
        const bool nonactivating = std::ranges::find(window.style, "nonactivatingPanel") != window.style.end();
        traits.push_back({.isVisible = window.isVisible,
                          .isMiniaturized = window.isMiniaturized,
                          .isTitled = titled,
                          .isSheet = window.isSheet,
                          .hasParent = window.parent.has_value(),
                          .isNonactivatingPanel = nonactivating,
                          .className = window.className});
    }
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
    // window events name their owner, application events the pid.
    auto subscriptions = std::make_shared<std::vector<simmac::Subscription>>();
    const auto pid = application_->pid();
    for (const char* name : {"window.opened", "window.closed", "window.becameKey", "window.becameMain",
                             "window.miniaturized", "window.deminiaturized", "app.activated", "app.deactivated",
                             "app.hidden", "app.unhidden"})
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

std::unique_ptr<SettingsWindow> AppKitSettingsWindow::make(const std::shared_ptr<Application>& application,
                                                           const SettingsWindowSpec& spec) {
    std::vector<std::string> style{"titled", "closable"};
    if (spec.miniaturizable) style.push_back("miniaturizable");
    auto number = application->openWindow({.title = "Kelvory Settings",
                                            .className = "NSWindow",
                                            .frame = {200, 150, spec.contentSize.width, spec.contentSize.height},
                                            .style = style});
    if (!number) return nullptr;
    return std::make_unique<AppKitSettingsWindow>(application, *number, spec.contentSize);
}

void AppKitSettingsWindow::setTitle(const std::string& title) { application_->setWindowTitle(number_, title); }

void AppKitSettingsWindow::makeKeyAndOrderFront() {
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
    options.size = contentSize_;
    options.scale = 2;
    options.windowTitle.reset();  // the window server draws the title bar
    auto png = ui::renderPNG(root, options);
    if (!png) return;  // a page that can't be drawn keeps the last image
    // Failures of the window server only cost the picture.
    (void)application_->machine().request(
        {{"op", "window.content"}, {"window", number_}, {"png", base64Encoded(std::span<const std::uint8_t>(*png))}});
}

std::expected<void, LoginItemError> AppServiceLoginItems::registerItem() {
    auto result = service_.registerService();
    if (!result) return std::unexpected(LoginItemError{result.error().localizedDescription});
    return {};
}

std::expected<void, LoginItemError> AppServiceLoginItems::unregisterItem() {
    auto result = service_.unregisterService();
    if (!result) return std::unexpected(LoginItemError{result.error().localizedDescription});
    return {};
}

}  // namespace kelvory
