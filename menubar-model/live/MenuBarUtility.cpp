/*
 * Switches the menu-bar houses on and off and keeps the settings page in step with that state.
 * start() builds the houses through the factory, or without one launches a single warm-up reading;
 * stop() ends them and brings in the off page. Page changes go through setSettingsPage(), which
 * tells the observers, and settingsView() then gives the current body or a fallback sentence. The
 * on flag decides whether a newly set off-page maker takes effect at once.
 */
#include "menubar-model/live/MenuBarUtility.hpp"

#include <unistd.h>

#include "menubar-model/live/MenuBarIcon.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"

namespace kelvory {

namespace {

constexpr TimeInterval warmUpBudget = 0.15;

// Reads the whole bar once and drops the list: only its effect on the skip marks stays.
Task<void> warmUp(MenuBarSystem system) { co_await MenuBarIcon::readAllInBackground(std::move(system), warmUpBudget); }

}  // namespace

MenuBarUtility::MenuBarUtility(std::weak_ptr<SettingsPresenting> settings, MenuBarSystem system)
    : settings_(std::move(settings)), system_(std::move(system)) {}

std::shared_ptr<MenuBarUtility> MenuBarUtility::make(const UtilityEnvironment& environment) {
    // The label is not empty, so an environment with dispatch yields a reader queue, which start()
    // requires for the warm-up.
    auto system = MenuBarSystem::from(environment, "com.pomerind.kelvory.menubar.reader");
    system.ownBundleID = "com.pomerind.kelvory";
    return std::make_shared<MenuBarUtility>(environment.settings, std::move(system));
}

std::string MenuBarUtility::offNote() const {
    return "While Menu Bar is off, the house buttons are gone from the menu bar. Open Kelvory again from Spotlight or "
           "Finder to come back here.";
}

std::string MenuBarUtility::summary() const { return "Hide menu bar icons in houses."; }

std::string MenuBarUtility::notBuiltText() {
    return "Houses aren't built in this version of Kelvory yet. While Menu Bar is on, it reads the menu bar once and "
           "places nothing.";
}

std::string MenuBarUtility::housesText() {
    return "Click a house button in the menu bar to open the houses up to it, and click it again to close them. "
           "Arranging houses here isn't built in this version of Kelvory yet.";
}

// A second call while on returns at once, so houses are not built twice. The old page is cleared
// before the factory runs, so a page handed in while the houses are being made is kept.
void MenuBarUtility::start() {
    if (isOn_) return;
    isOn_ = true;
    // The off page edits the store behind the houses' back; the running houses bring their own.
    if (page_) setSettingsPage(std::nullopt);
    if (housesFactory_) {
        // The callback holds the settings weakly: the houses don't keep the presenter alive, and a
        // message sent after it is gone is dropped.
        houses_ = housesFactory_(system_, [settings = settings_](std::optional<std::string> message) {
            if (auto presenter = settings.lock()) presenter->show("menubar", std::move(message));
        });
        return;
    }
    // Without a reader (a test's environment), there is nothing to warm up.
    if (!system_.mainQueue || !system_.readerQueue || !system_.clock || !system_.machine) return;
    ++warmUpReadings_;
    spawn(system_.mainQueue, warmUp(system_));
}

void MenuBarUtility::stop() {
    isOn_ = false;
    // Stopping the houses removes their items and writes their positions back.
    if (houses_ && houses_->stop) houses_->stop();
    // Released only after their stop function has run, and before the off page is made, so that
    // page reads what the houses wrote back.
    houses_.reset();
    // The page arranged those houses.
    if (offPageMaker_)
        setSettingsPage(offPageMaker_());
    else if (page_)
        setSettingsPage(std::nullopt);
}

// While on, the maker is only stored and stop() uses it later. An empty maker leaves the present
// page as it is.
void MenuBarUtility::setOffPageMaker(std::function<SettingsPage()> maker) {
    offPageMaker_ = std::move(maker);
    if (!isOn_ && offPageMaker_) setSettingsPage(offPageMaker_());
}

void MenuBarUtility::setSettingsPage(std::optional<SettingsPage> page) {
    // The old page's observation ends first, so a replaced page no longer reports changes here.
    pageObservation_.cancel();
    page_ = std::move(page);
    // The callback captures the shared observer map rather than this utility, so it stays valid if
    // the page outlives the utility.
    if (page_ && page_->observeChanges)
        pageObservation_ = page_->observeChanges([observers = pageObservers_] { notify(*observers); });
    notify(*pageObservers_);
}

// Handlers run in the order they were registered. One removed during the round still runs in it,
// and one added waits for the next.
void MenuBarUtility::notify(const PageObservers& observers) {
    // A copy: a handler may end its own observation.
    for (const auto& [id, handler] : PageObservers(observers)) handler();
}

Subscription MenuBarUtility::observePageChanges(std::function<void()> handler) {
    // Ids only count up, so a late cancellation cannot remove a newer handler.
    const int id = nextObserver_++;
    pageObservers_->emplace(id, std::move(handler));
    return Subscription([weak = std::weak_ptr(pageObservers_), id] {
        if (auto observers = weak.lock()) observers->erase(id);
    });
}

ui::View MenuBarUtility::settingsView() {
    // The fallback depends on the factory, not on running houses, so the houses sentence also
    // shows while Menu Bar is off and no page is set.
    if (page_ && page_->body) return page_->body();
    if (housesFactory_) return ui::Form({ui::Section({ui::Text(housesText()).id("menubar.houses")})});
    return ui::Form({ui::Section({ui::Text(notBuiltText()).id("menubar.notBuilt")})});
}

Task<std::expected<ControlValue, ControlError>> MenuBarUtility::handleControl(std::string command, ControlArguments values) {
    // The local shared pointer keeps the commands alive across the await, even if setCommands()
    // replaces them meanwhile.
    if (auto commands = commands_) co_return co_await commands->handle(std::move(command), std::move(values));
    co_return std::unexpected(ControlError::failed("Menu Bar's commands aren't built in this version of Kelvory yet."));
}

}  // namespace kelvory
