#include "app/settings/SettingsWindowController.hpp"

#include <utility>

#include "app/UtilityRegistry.hpp"
#include "app/settings/GeneralSettingsView.hpp"
#include "app/settings/SettingsPage.hpp"
#include "app/settings/SettingsRootView.hpp"
#include "platform/ui/Renderer.hpp"

namespace kelvory {

std::vector<std::string> SettingsWindowSpec::styleMask() const {
    std::vector<std::string> style{"titled", "closable", "resizable", "fullSizeContentView"};
    if (miniaturizable) style.push_back("miniaturizable");
    return style;
}

SettingsWindowController::SettingsWindowController(UserDefaults& defaults, Environment environment)
    : model_(defaults), environment_(std::move(environment)) {}

SettingsWindowController::~SettingsWindowController() {
    // The host's observations and actions point into the model and the General page.
    heldRedraw_ = nullptr;
    host_.reset();
}

void SettingsWindowController::setRegistry(UtilityRegistry& registry) {
    if (registry_) return;
    registry_ = &registry;
    ui::ViewHost::Post post;
    if (environment_.post)
        post = [this, alive = std::weak_ptr<bool>(alive_)](std::function<void()> redraw) {
            environment_.post([this, alive, redraw = std::move(redraw)]() mutable {
                if (!alive.lock()) return;
                // While no window shows the pages (before it is made, closed or out of sight)
                // none is built, as its appear actions would start work for nobody, and nothing
                // is drawn: the window's next show does it.
                if (!window_ || !onScreen_) heldRedraw_ = std::move(redraw);
                else redraw();
            });
        };
    host_ = std::make_unique<ui::ViewHost>(
        [this] {
            bool focused = window_ && window_->isKeyWindow();
            GeneralPageBuilder general;
            if (general_) general = [g = general_] { return g->body(); };
            return SettingsRootView{*registry_, model_, general, focused}.body();
        },
        std::move(post));
    host_->setPasteboard(pasteboard_);
    host_->keep(model_.observeChanges([this] { host_->invalidate(); }));
    problemsSeen_ = registry.problems();
    host_->keep(registry.observeChanges([this] {
        clearResolvedMessage();
        host_->invalidate();
    }));
    // A utility's page shows only while it is selected (the sidebar follows the registry), so a
    // change on a page out of sight builds nothing: Servers' scan or Keep Awake's timeline would
    // otherwise rebuild whatever page is open, every few seconds.
    for (const auto& utility : registry.utilities())
        if (auto* observed = dynamic_cast<ObservedUtility*>(utility.get()))
            host_->keep(observed->observePageChanges([this, id = utility->id()] {
                if (resolvedPage(model_.selection(), *registry_).id == id) host_->invalidate();
            }));
    if (general_) general_->watch(*host_);
    host_->setOnUpdate([this](const ui::View& root) {
        if (window_ && onScreen_) {
            window_->setTitle(title());
            window_->contentDidChange(root);
        }
    });
    shownPage_ = resolvedPage(model_.selection(), registry).id;
    // Leaving a page closes what it had open: General comes back with its confirmation closed.
    modelObservation_ = model_.observeChanges([this] {
        std::string page = resolvedPage(model_.selection(), *registry_).id;
        if (page == shownPage_) return;
        shownPage_ = page;
        if (general_) general_->setConfirmingReset(false);
    });
}

// A message that reported a utility's problem goes once that problem is gone (a later start
// succeeded, or the utility was switched off): it would only contradict the page.
void SettingsWindowController::clearResolvedMessage() {
    const auto& problems = registry_->problems();
    const auto& message = model_.message();
    const auto& page = model_.messagePage();
    if (message && page) {
        const auto before = problemsSeen_.find(*page);
        const auto now = problems.find(*page);
        if (before != problemsSeen_.end() && before->second == *message &&
            (now == problems.end() || now->second != *message))
            model_.clearMessage();
    }
    problemsSeen_ = problems;
}

void SettingsWindowController::setGeneralPage(GeneralSettingsView& general) {
    general_ = &general;
    if (host_) {
        general.watch(*host_);
        host_->invalidate();
    }
}

void SettingsWindowController::setPasteboard(std::shared_ptr<ui::Pasteboard> pasteboard) {
    pasteboard_ = std::move(pasteboard);
    if (host_) host_->setPasteboard(pasteboard_);
}

bool SettingsWindowController::perform(std::string_view action) {
    if (!host_ || !window_ || !window_->isKeyWindow()) return false;
    return host_->perform(action);
}

std::string SettingsWindowController::title() const {
    if (!registry_) return SettingsPage::general().title;
    return resolvedPage(model_.selection(), *registry_).title;
}

void SettingsWindowController::show(std::optional<std::string> page, std::optional<std::string> message) {
    if (page) model_.setSelection(*page);
    if (message) model_.setMessage(*message, model_.selection());
    if (!window_) {
        if (!registry_ || !environment_.makeWindow) return;
        window_ = environment_.makeWindow(SettingsWindowSpec{});
        if (!window_) return;
        // A resized window lays its page out again at the new size.
        window_->setResizeHandler([this] { refreshWindow(); });
        window_->setPresenceHandler([this](WindowPresence presence) { presenceChanged(presence); });
        window_->setContentHost(*host_);
    }
    if (environment_.activate) environment_.activate();
    window_->makeKeyAndOrderFront();
    onScreen_ = true;
    refreshWindow();
    runHeldRedraw();
}

void SettingsWindowController::refreshWindow() {
    if (!host_ || !onScreen_) return;
    host_->invalidate();  // key state may have changed: the sidebar's selected row follows it
    host_->update();
}

void SettingsWindowController::runHeldRedraw() {
    // The host posts one redraw at a time: the held one must run for it to post again.
    if (auto held = std::exchange(heldRedraw_, nullptr)) held();
}

void SettingsWindowController::presenceChanged(WindowPresence presence) {
    if (!host_) return;
    switch (presence) {
    case WindowPresence::onScreen:
        if (onScreen_) return;
        onScreen_ = true;
        refreshWindow();
        runHeldRedraw();
        return;
    case WindowPresence::hidden:
        onScreen_ = false;
        return;
    case WindowPresence::closed:
        // The pages leave the screen: their disappear actions end what their appearance started.
        onScreen_ = false;
        host_->disappear();
        if (registry_)
            for (const auto& utility : registry_->utilities()) utility->settingsWindowDidClose();
        if (window_) window_->didClose();
        return;
    }
}

ui::RenderOptions SettingsWindowController::renderOptions(ui::Appearance appearance, double scale) const {
    ui::RenderOptions options;
    options.size = window_ ? window_->contentSize() : SettingsWindowSpec{}.contentSize;
    options.scale = scale;
    options.appearance = appearance;
    options.windowTitle = title();
    options.closable = true;
    options.miniaturizable = false;
    options.zoomable = false;
    return options;
}

std::expected<std::vector<std::uint8_t>, std::string> SettingsWindowController::screenshotPNG(
    ui::Appearance appearance, double scale) {
    if (!host_) return std::unexpected(std::string("Settings isn't ready yet."));
    auto png = ui::renderPNG(host_->root(), renderOptions(appearance, scale));
    // Built only for the picture: what its appearance started ends with it.
    if (!onScreen_) host_->disappear();
    return png;
}

std::expected<void, std::string> SettingsWindowController::writeScreenshot(const std::string& path,
                                                                          ui::Appearance appearance, double scale) {
    if (!host_) return std::unexpected(std::string("Settings isn't ready yet."));
    auto written = ui::writePNG(host_->root(), renderOptions(appearance, scale), path);
    if (!onScreen_) host_->disappear();
    return written;
}

}  // namespace kelvory
