/*
 * Ties the servers monitor to a menu bar item, a settings page and the control commands `list` and
 * `stop`. A settings change, or a monitor update that alters what the page shows, runs changed(),
 * which refreshes the status item, trims the page's rows and calls the page observers; any other
 * monitor update touches the status item alone. The commands are coroutines that take a fresh scan
 * through freshEntries() before they read the monitor's entries. Callbacks stored in other objects
 * hold weak pointers, so they don't keep the utility alive.
 */
#include "servers/ServersUtility.hpp"

#include "houses/HouseManager.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "servers/ServersSystem.hpp"

namespace kelvory {

namespace {

// `action` completes "it can't": "list servers" gives "Servers is off, so it can't list servers."
std::string offText(const std::string& action) {
    return "Servers is off, so it can't " + action + ". Turn it on with: Kelvory --ctl utility servers on";
}

}  // namespace

// The callbacks are set here and not in the constructor because they need a weak pointer, which
// exists only once a shared_ptr owns the object. The constructor is private, hence `new` in place
// of std::make_shared.
std::shared_ptr<ServersUtility> ServersUtility::make(ServersUtilityEnvironment environment) {
    auto utility = std::shared_ptr<ServersUtility>(new ServersUtility(std::move(environment)));
    std::weak_ptr<ServersUtility> weak = utility;
    auto refresh = [weak] {
        if (auto self = weak.lock()) self->changed();
    };
    utility->monitor_->onUpdate = [weak] {
        if (auto self = weak.lock()) self->monitorUpdated();
    };
    // A settings change skips the comparison in monitorUpdated(): PageState holds nothing of the
    // settings, so the change would look like none.
    utility->settings_->onChange = refresh;
    utility->statusItem_->onOpenSettings = [weak] {
        if (auto self = weak.lock(); self && self->environment_.openSettings) self->environment_.openSettings();
    };
    // Made last, since it takes the monitor, the actions, the settings and `refresh`. Until then
    // page_ is null, which is why changed() tests it.
    utility->page_ = std::make_shared<ServersSettingsView>(utility->monitor_, utility->actions_, *utility->settings_,
                                                           utility->environment_.statusBar, refresh);
    return utility;
}

// Members are built in the header's order, and later ones use earlier ones: all read environment_,
// as the parameter has been moved from, and the status item needs the monitor, the actions and the
// settings. Reordering the declarations would pass on members not built yet.
ServersUtility::ServersUtility(ServersUtilityEnvironment environment)
    : environment_(std::move(environment)),
      settings_(std::make_unique<ServersSettings>(environment_.defaults ? *environment_.defaults : UserDefaults::standard())),
      monitor_(ServersMonitor::make(environment_.monitor)),
      actions_(std::make_shared<ServersActions>(monitor_, environment_.presentAlert, environment_.activate)),
      statusItem_(std::make_shared<ServersStatusItem>(monitor_, actions_, *settings_, environment_.statusBar)) {}

void ServersUtility::changed() {
    statusItem_->refresh();
    if (page_) page_->forgetRowsNotListed();
    // Stored before the observers run, so the next monitor update is compared with the state they
    // were told about.
    shownPage_ = pageState();
    // Iterates over a copy, because an observer may subscribe or end a subscription while it runs,
    // which would change the map under the loop. One removed during the round is still called in
    // that round.
    auto observers = pageObservers_;
    for (auto& [id, observer] : observers) observer();
}

// Takes the state by value, so that a snapshot stays as it was when the monitor moves on. Ages are
// kept as text and not as seconds: an entry 3600 s old reads "1h" and still does at 3659 s, so
// scans in between compare equal, and at 3660 s "1h 1m" counts as a change.
ServersUtility::PageState ServersUtility::pageState() const {
    PageState state{.running = monitor_->isRunning(),
                    .scanned = monitor_->lastScan().has_value(),
                    .entries = monitor_->entries(),
                    .ages = {},
                    .stopping = monitor_->stopping(),
                    .stillRunning = monitor_->stillRunning()};
    // Read once, so all ages are measured against the same moment.
    const double now = monitor_->now();
    state.ages.reserve(state.entries.size());
    for (const auto& entry : state.entries) state.ages.push_back(ServersSystem::uptimeText(entry.process().startTime, now));
    return state;
}

void ServersUtility::monitorUpdated() {
    if (pageState() == shownPage_) {
        statusItem_->refresh();
        return;
    }
    changed();
}

// Ids count up and aren't reused, so ending an old subscription can't remove a newer observer. The
// weak pointer lets a subscription outlive the utility; ending it then does nothing.
Subscription ServersUtility::observePageChanges(std::function<void()> handler) {
    const int id = nextObserver_++;
    pageObservers_.emplace(id, std::move(handler));
    std::weak_ptr<ServersUtility> weak = weak_from_this();
    return Subscription([weak, id] {
        if (auto self = weak.lock()) self->pageObservers_.erase(id);
    });
}

void ServersUtility::start() {
    monitor_->start();
    statusItem_->install();
    std::weak_ptr<ServersUtility> weak = weak_from_this();
    // The menu items are built anew at each call, from the status item's state at that time. If
    // the utility is gone, the list is empty.
    HouseManager::utilityMenus()[id()] = [weak]() -> std::vector<StatusMenuItem> {
        auto self = weak.lock();
        return self ? ServersStatusItem::statusMenuItems(self->statusItem_->menuItems(), true) : std::vector<StatusMenuItem>{};
    };
}

// Undoes start() in reverse order, so the shared menu map no longer refers to the status item when
// that is removed.
void ServersUtility::stop() {
    HouseManager::utilityMenus().erase(id());
    statusItem_->remove();
    monitor_->stop();
}

ui::View ServersUtility::settingsView() { return page_->body(); }

// The names here must match the strings that handleControl() and stopReply() look up. An option
// without `takesValue` is read from `flags`, one with it from `options`.
std::vector<ControlCommandSpec> ServersUtility::commandSpecs() {
    return {
        {.name = "list",
         .summary = "Your servers (as the menu lists them), from a fresh scan",
         .arguments = {},
         .options = {{.name = "all", .summary = "also list what the filter hides, with the reason"}},
         .changesState = false},
        {.name = "stop",
         .summary = "Stop a listed server, as its Stop button does but without asking (SIGTERM; --force sends SIGKILL)",
         .arguments = {{.name = "pid", .summary = "a pid from 'servers list'"}},
         .options = {{.name = "force", .summary = "SIGKILL instead of SIGTERM"},
                     {.name = "container", .summary = "for container ports: the container to stop", .takesValue = true}},
         .changesState = true},
    };
}

// Describes one entry, shown or hidden. Facts that don't apply are left out instead of sent empty,
// and an entry carries either `origin` or `hiddenBecause`, never both.
ControlValue ServersUtility::entryReport(const ServersEntry& entry) const {
    const auto& p = entry.process();
    const auto& home = monitor_->context().home;
    ControlValue::Array ports;
    for (const auto& listener : entry.listeners) ports.emplace_back(ServersSystem::listenerReport(listener));
    const bool canStop = entry.verdict.shown || entry.verdict.isHidden(ServersHiddenReason::Kind::internalPort) ||
                         entry.verdict.isHidden(ServersHiddenReason::Kind::notStartedByYou);
    ControlValue::Object report{
        {"pid", p.pid},
        {"name", entry.displayName},
        {"executable", ServersSystem::printableName(p.commandName())},
        {"ports", ControlValue(std::move(ports))},
        {"reach", ServersSystem::reachText(entry.listeners)},
        {"uptime", ServersSystem::uptimeText(p.startTime, monitor_->now())},
        {"canStop", canStop},
        {"processGroupLeader", p.pid == p.pgid},
    };
    if (entry.verdict.shown)
        report.emplace("origin", entry.verdict.origin.text());
    else
        report.emplace("hiddenBecause", entry.verdict.reason.text());
    if (p.workingDirectory) report.emplace("folder", ServersSystem::homeRelativePath(*p.workingDirectory, home));
    // A TCP port can lack a local URL, for instance when its address has a zone such as
    // "fe80::1%en0". Such ports are skipped, and `urls` is left out if none remain.
    ControlValue::Array urls;
    for (auto port : ServersSystem::tcpPorts(entry.listeners))
        if (auto url = ServersSystem::localURL(port, entry.listeners)) urls.emplace_back(*url);
    if (!urls.empty()) report.emplace("urls", ControlValue(std::move(urls)));
    if (!entry.containers.empty()) {
        ControlValue::Object containers;
        for (const auto& [port, name] : entry.containers) containers.emplace(std::to_string(port), name);
        report.emplace("containers", ControlValue(std::move(containers)));
    }
    if (entry.candidate.launchdLabel) report.emplace("launchdLabel", ServersSystem::printableName(*entry.candidate.launchdLabel));
    if (monitor_->stillRunning().contains(entry.id())) report.emplace("stillRunningAfterStop", true);
    return ControlValue(std::move(report));
}

// The first wait lets a scan already under way end, as it may have begun before the command came.
// The second waits for the scan asked for here. `self` keeps the utility alive while the coroutine
// is suspended.
Task<void> ServersUtility::freshEntries() {
    auto self = shared_from_this();
    if (!self->monitor_->isRunning()) co_return;
    co_await self->monitor_->scanFinished();
    self->monitor_->rescan();
    co_await self->monitor_->scanFinished();
}

Task<std::expected<ControlValue, ControlError>> ServersUtility::handleControl(std::string command, ControlArguments values) {
    auto self = shared_from_this();
    if (command == "list") {
        // Without this check freshEntries() would return at once and the reply would pass off old
        // entries as a fresh list.
        if (!self->monitor_->isRunning()) co_return std::unexpected(ControlError::failed(offText("list servers")));
        co_await self->freshEntries();
        ControlValue::Array shown, hidden;
        for (const auto& entry : self->monitor_->entries())
            (entry.verdict.shown ? shown : hidden).push_back(self->entryReport(entry));
        // Braced initializers are evaluated from left to right, so `count` is taken before `shown`
        // is moved from. `hidden` is moved only below, after its size was read.
        ControlValue::Object reply{
            {"running", true},
            {"count", shown.size()},
            {"hiddenCount", hidden.size()},
            {"servers", ControlValue(std::move(shown))},
            {"menuBarItem", ControlValue::object({{"shown", self->statusItem_->isInstalled()},
                                                  {"showsCount", self->settings_->showCountInMenuBar()},
                                                  {"autosaveName", ServersStatusItem::autosaveName}})},
        };
        if (values.flags.contains("all")) reply.emplace("hidden", ControlValue(std::move(hidden)));
        co_return ControlValue(std::move(reply));
    }
    if (command == "stop") {
        if (!self->monitor_->isRunning()) co_return std::unexpected(ControlError::failed(offText("stop servers")));
        std::optional<std::string> text;
        if (auto found = values.arguments.find("pid"); found != values.arguments.end()) text = found->second;
        // Parsed before the scan, so an unusable pid is refused without waiting for one.
        auto pid = ServersMonitor::parsePID(text);
        if (!pid) co_return std::unexpected(ControlError::usage("<pid> must be a process number from 'servers list'."));
        co_await self->freshEntries();
        co_return co_await self->stopReply(*pid, std::move(values));
    }
    co_return std::unexpected(ControlError::usage("Servers has no command '" + command + "'."));
}

// Expects a scan to have just finished. Only shown entries match, so the pid of a hidden process
// is refused.
Task<std::expected<ControlValue, ControlError>> ServersUtility::stopReply(std::int32_t pid, ControlArguments values) {
    auto self = shared_from_this();
    const auto& entries = self->monitor_->entries();
    auto found = std::ranges::find_if(entries, [&](const ServersEntry& e) { return e.process().pid == pid && e.verdict.shown; });
    if (found == entries.end())
        co_return std::unexpected(ControlError::failed("pid " + std::to_string(pid) +
                                                       " isn't one of your servers in 'servers list', so it wasn't stopped."));
    // A copy, because `found` points into the monitor's own list, which a scan may replace while
    // stopServer() is awaited.
    const ServersEntry entry = *found;
    std::optional<std::string> container;
    if (auto given = values.options.find("container"); given != values.options.end()) container = given->second;
    // Without --container, a name is chosen only if there is no doubt. Ports published by "web"
    // and "db" give a usage error that lists both, no known name gives another, and a single name
    // is used.
    if (!container && entry.verdict.isShown(ServersOrigin::Kind::container)) {
        const auto names = entry.containerNames();
        if (names.size() > 1) {
            std::string list;
            for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
            co_return std::unexpected(ControlError::usage("Which container? Add --container with one of: " + list + "."));
        }
        if (names.empty())
            co_return std::unexpected(ControlError::usage("Kelvory doesn't know which container publishes these ports."));
        container = *names.begin();
    }
    const bool force = values.flags.contains("force");
    auto outcome = co_await self->monitor_->stopServer(entry, force, container);
    if (!outcome.sent) co_return std::unexpected(ControlError::failed(outcome.text));
    ControlValue::Object reply{{"pid", pid}, {"result", outcome.text}};
    // The hint to use --force fits only a stop by signal that wasn't forced already. The method is
    // worked out again from the copied entry and the same container.
    if (!force) {
        const auto method = ServersSystem::stopMethod(entry.verdict.shownOrigin(), ServersSystem::brewPath().has_value(),
                                                      container, entry.containerNames());
        if (method.kind == ServersStopMethod::Kind::signal)
            reply.emplace("next", "Run 'servers list' in 5 s. If it's still listed, 'servers stop " +
                                           std::to_string(pid) + " --force' sends SIGKILL.");
    }
    co_return ControlValue(std::move(reply));
}

}  // namespace kelvory
