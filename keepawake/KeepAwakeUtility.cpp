/*
 * Builds Keep Awake's objects from the app's environment and connects them. The constructor
 * assembles the controller's system services and the cup; wire() then links the callbacks, so that
 * a controller update refreshes the cup, and controller or page changes reach the page observers
 * through pageChanged(). start() and stop() switch the controller on and off and add or remove the
 * entry in the house buttons' menu. The utility owns the controller, the cup and the page, so the
 * callbacks it stores in them hold it weakly.
 */
#include "keepawake/KeepAwakeUtility.hpp"

#include <unistd.h>


#include "app/StatusItems.hpp"
#include "app/settings/StylePalette.hpp"
#include "fan-helper/records/FanHelperIdentity.hpp"
#include "houses/HouseManager.hpp"
#include "keepawake/KeepAwakeAppPicker.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/carbon/CarbonEvents.hpp"
#include "platform/cg/NSEvent.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/iokit/IOPMAssertions.hpp"
#include "platform/iokit/IOPowerSources.hpp"
#include "platform/private/DynamicLoader.hpp"
#include "platform/private/PowerManagementCalls.hpp"
#include "platform/servicemanagement/AppService.hpp"
#include "platform/ui/SymbolArt.hpp"
#include "platform/usernotifications/UserNotificationCenter.hpp"
#include "platform/xpc/XPCConnection.hpp"
#include "simmac/MachineAccess.hpp"

#include <nlohmann/json.hpp>

namespace kelvory {

namespace {

// A menu-bar template image of a symbol, drawn at twice its size.
std::optional<StatusItemImage> symbolImage(const std::string& symbol) {
    constexpr double size = 18;
    auto png = ui::symbols::templatePNG(symbol, size);
    // No image data means the symbol couldn't be drawn, and the cup's button then goes without an
    // image.
    if (png.empty()) return std::nullopt;
    return StatusItemImage{std::move(png), size};
}

// The system's "SleepDisabled", read through the power-settings copy looked up at run time.
std::function<std::optional<bool>()> sleepDisabledReader(std::shared_ptr<simmac::MachineAccess> machine) {
    // The framework is looked up again on each read. nullopt means the setting couldn't be read,
    // which has to be kept apart from false, the answer when it was read and is not on.
    return [machine]() -> std::optional<bool> {
        if (!machine) return std::nullopt;
        DynamicLoader loader(machine);
        auto library = loader.open("/System/Library/Frameworks/IOKit.framework/IOKit", RTLD_NOW | RTLD_LOCAL);
        if (!library) return std::nullopt;
        auto function = library->symbol("IOPMCopySystemPowerSettings");
        if (!function) return std::nullopt;
        auto settings = copySystemPowerSettingsEntry(*function)();
        // The dictionary is reached through settings, which has to stay in scope until the value
        // has been read.
        const auto* dictionary = settings ? settings->dictionary() : nullptr;
        if (!dictionary) return std::nullopt;
        const auto* value = dictionary->find("SleepDisabled");
        // A missing entry is an answer, not a failure: the dictionary was read and holds no such
        // setting.
        if (!value) return false;
        if (const auto* flag = value->boolean()) return *flag;
        // The flag may also be stored as a number: 1 is true, 0 is false, and another number such
        // as 2 falls through to false.
        if (const auto* whole = value->integer(); whole && (*whole == 0 || *whole == 1)) return *whole == 1;
        return false;
    };
}

}  // namespace

std::shared_ptr<KeepAwakeUtility> KeepAwakeUtility::make(const UtilityEnvironment& environment) {
    auto utility = std::shared_ptr<KeepAwakeUtility>(new KeepAwakeUtility(environment));
    // wire() takes weak_from_this(), which is empty until a shared_ptr owns the object, so this
    // call can't move into the constructor.
    utility->wire();
    return utility;
}

KeepAwakeUtility::KeepAwakeUtility(const UtilityEnvironment& environment) : environment_(environment) {
    auto machine = environment_.machine;
    auto main = environment_.mainQueue;
    workspace_ = environment_.application ? environment_.application->workspace() : nullptr;
    monitors_ = std::make_shared<NSEventMonitors>(machine, main);
    // One reader for the helper's registration status, asked afresh on each call. The controller,
    // the settings page and the control context are given the same one, so they judge the helper
    // alike.
    daemonStatus_ = [machine]() -> std::int64_t {
        if (!machine) return 0;
        return AppService::daemon(machine, FanHelperIdentity::plistName).status();
    };

    KeepAwakeController::Parts parts;
    parts.defaults = environment_.defaults;
    parts.mainQueue = main;
    parts.clock = environment_.dispatch ? &environment_.dispatch->clock() : nullptr;
    parts.power = std::make_shared<IOPMAssertions>(machine);
    parts.pid = ::getpid();
    parts.monitor = {.machine = machine,
                     .mainQueue = main,
                     .workspace = workspace_,
                     .distributed = &DistributedNotificationCenter::defaultCenter(),
                     .local = &NotificationCenter::defaultCenter(),
                     .powerSources = std::make_shared<IOPowerSources>(machine)};
    parts.notifications = std::make_shared<UserNotificationCenter>(machine, main);
    parts.carbon = std::make_shared<CarbonEventManager>(machine, main);
    auto* dispatch = environment_.dispatch;
    parts.lid = {.mainQueue = main,
                 .daemonStatus = daemonStatus_,
                 .makeConnection = [machine, dispatch]() -> std::shared_ptr<XPCConnection> {
                     // Without a dispatch there is nothing to run a connection on, so the caller
                     // has to accept null.
                     if (!dispatch) return nullptr;
                     XPCConnection::ClientOptions options;
                     // The requirement, the service name and the plist name come from
                     // FanHelperIdentity, so a change there has to keep the three describing one
                     // helper.
                     options.requirement = FanHelperIdentity::helperRequirement();
                     options.serviceUser = 0;
                     options.connectWait = 2;
                     // The optional carries an error, not a result: nullopt means the name was
                     // found, and a string says why it wasn't.
                     options.lookUp = [machine](const std::string& name) -> std::optional<std::string> {
                         if (!machine) return std::string("no simulated Mac");
                         auto found = machine->request({{"op", "daemon.lookup"}, {"name", name}});
                         if (!found) return "launchd: " + found.error().message;
                         return std::nullopt;
                     };
                     return XPCConnection::toMachService(FanHelperIdentity::machServiceName, std::move(options), *dispatch);
                 },
                 .systemSleepDisabled = sleepDisabledReader(machine),
                 .activities = std::make_shared<ProcessActivities>(machine)};
    controller_ = KeepAwakeController::make(std::move(parts));

    // The cup's closures don't keep the workspace alive; once it is gone they answer with no apps
    // and no icons.
    std::weak_ptr<Workspace> weakWorkspace = workspace_;
    statusItem_ = std::make_shared<KeepAwakeStatusItem>(
        controller_, KeepAwakeStatusItem::Parts{.statusItems = environment_.statusItems,
                                                .defaults = environment_.defaults,
                                                .runningApps = [weakWorkspace] {
                                                    auto workspace = weakWorkspace.lock();
                                                    if (!workspace) return std::vector<KeepAwake::App>{};
                                                    return KeepAwakeAppPicker::runningApps(
                                                        *workspace, Bundle::mainBundle().bundleIdentifier());
                                                },
                                                .symbolImage = symbolImage,
                                                .appIcon = [weakWorkspace](const KeepAwake::App& app) -> std::optional<StatusItemImage> {
                                                    auto workspace = weakWorkspace.lock();
                                                    if (!workspace) return std::nullopt;
                                                    return KeepAwakeAppPicker::menuIcon(*workspace, app);
                                                }});
}

void KeepAwakeUtility::wire() {
    std::weak_ptr<KeepAwakeUtility> weak = weak_from_this();
    statusItem_->onOpenSettings = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto presenter = self->environment_.settings.lock()) presenter->show("keepawake", std::nullopt);
    };
    controller_->onUpdate = [weak] {
        if (auto self = weak.lock()) self->statusItem_->refresh();
    };
    // Keeping awake with the lid closed uses the fan helper, which is installed from the fans
    // page, so the user is sent there with a message that says why.
    controller_->onOpenFansSettings = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto presenter = self->environment_.settings.lock())
            presenter->show("fans", "Install the helper here (Fan Control Helper) to keep the Mac awake with the lid closed.");
    };
    controllerObservation_ = controller_->observe([weak] {
        if (auto self = weak.lock()) self->pageChanged();
    });
}

ui::Color KeepAwakeUtility::tint() const { return StylePalette::orange(); }

std::vector<KeepAwake::App> KeepAwakeUtility::runningApps() const {
    // Without an application there is no workspace, and the list is empty.
    if (!workspace_) return {};
    return KeepAwakeAppPicker::runningApps(*workspace_, Bundle::mainBundle().bundleIdentifier());
}

void KeepAwakeUtility::start() {
    // The guard keeps a second start() from starting the monitor again. setActive() goes first
    // because the cup stays hidden for an inactive controller, so a refresh caused by the later
    // steps would otherwise show nothing.
    if (!controller_->isActive()) {
        controller_->setActive(true);
        controller_->monitor().start();
        controller_->applyShortcut();
        controller_->evaluate();
    }
    std::weak_ptr<KeepAwakeUtility> weak = weak_from_this();
    // A repeated start() replaces the entry under the same id. The table is not part of the
    // utility, so the entry holds it weakly and gives no items once it is gone.
    HouseManager::utilityMenus()[id()] = [weak]() -> std::vector<StatusMenuItem> {
        auto self = weak.lock();
        if (!self) return {};
        return {self->statusItem_->menuItem()};
    };
}

void KeepAwakeUtility::stop() {
    HouseManager::utilityMenus().erase(id());
    controller_->deactivate();
    // Comes last, so a refresh during deactivate() can't leave the cup behind; it does nothing if
    // the cup is already gone.
    statusItem_->removeItem();
}

void KeepAwakeUtility::pageChanged() {
    // A copy, because a handler may drop its own subscription, and erasing the entry being visited
    // would break a loop over the member itself. A handler dropped during a round is still called
    // in that round.
    auto observers = pageObservers_;
    for (auto& [id, handler] : observers) handler();
}

Subscription KeepAwakeUtility::observePageChanges(std::function<void()> handler) {
    // The counter goes up with each call, so an id names one observer and the subscription removes
    // only its own entry. A subscription that outlives the utility does nothing.
    const int id = nextObserver_++;
    pageObservers_.emplace(id, std::move(handler));
    std::weak_ptr<KeepAwakeUtility> weak = weak_from_this();
    return Subscription([weak, id] {
        if (auto self = weak.lock()) self->pageObservers_.erase(id);
    });
}

ui::View KeepAwakeUtility::settingsView() {
    // Made on the first request and then reused, so the page keeps its state while body() is asked
    // for again and again.
    if (!page_) {
        std::weak_ptr<KeepAwakeUtility> weak = weak_from_this();
        auto machine = environment_.machine;
        page_ = KeepAwakeSettingsView::make({.controller = controller_,
                                             .runningApps = [weak] {
                                                 auto self = weak.lock();
                                                 return self ? self->runningApps() : std::vector<KeepAwake::App>{};
                                             },
                                             .chooseApp = [machine]() -> std::optional<KeepAwake::App> {
                                                 if (!machine) return std::nullopt;
                                                 return KeepAwakeAppPicker::chooseApp(*machine);
                                             },
                                             .hasIcon =
                                                 [weak](const std::string& bundleID) {
                                                     auto self = weak.lock();
                                                     return self && self->workspace_ &&
                                                            KeepAwakeAppPicker::icon(*self->workspace_, bundleID).has_value();
                                                 },
                                             .daemonStatus = daemonStatus_,
                                             .monitors = monitors_,
                                             .mainQueue = environment_.mainQueue});
        // Changes inside the page reach the same observers as changes of the controller.
        page_->onChange = [weak] {
            if (auto self = weak.lock()) self->pageChanged();
        };
    }
    return page_->body();
}

KeepAwakeControl::Context KeepAwakeUtility::controlContext() {
    std::weak_ptr<KeepAwakeUtility> weak = weak_from_this();
    // The cup and the status items are passed as raw pointers, so the context must not outlive the
    // utility; runningApps goes through a weak pointer instead.
    return {.controller = *controller_,
            .cup = statusItem_.get(),
            .statusItems = environment_.statusItems.get(),
            .runningApps =
                [weak] {
                    auto self = weak.lock();
                    return self ? self->runningApps() : std::vector<KeepAwake::App>{};
                },
            .daemonStatus = daemonStatus_};
}

// The command and its values are taken by value, which puts them in the coroutine's frame;
// references could dangle if the task ran after the caller's arguments were gone.
Task<std::expected<ControlValue, ControlError>> KeepAwakeUtility::handleControl(std::string command,
                                                                                ControlArguments values) {
    auto context = controlContext();
    co_return KeepAwakeControl::handle(context, command, values);
}

}  // namespace kelvory
