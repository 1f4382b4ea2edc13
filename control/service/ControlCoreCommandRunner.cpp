/*
 * Answers the commands the application provides itself, from help and status to screenshot and
 * quit. run picks the command by name; those that may have to wait are coroutines, the others
 * answer at once, and both end in a reply or a ControlError. What they report comes from the host,
 * whose application, login item, queues and log reader are tested before use, while the registry
 * is taken as present. Arguments arrive as text, so ids, pages and numbers are checked here before
 * they are acted on. Commands that open Settings wait a moment before they look at the result.
 */
#include "control/service/ControlCoreCommandRunner.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/LaunchAtLogin.hpp"
#include "app/UtilityRegistry.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/ProcessInfo.hpp"

namespace kelvory {

namespace {

constexpr auto kLogSubsystem = "com.pomerind.kelvory";

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : ", ") + word;
    return text;
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& map, const std::string& key) {
    auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

// A missing key and a value that isn't a string both give "?", so the caller has some text to show
// in either case.
std::string infoText(const Bundle& bundle, std::string_view key) {
    const auto* value = bundle.objectForInfoDictionaryKey(key);
    const auto* text = value ? value->string() : nullptr;
    return text ? *text : "?";
}

// What log reads from when the host supplies no reader of its own.
std::expected<std::vector<LogRecord>, LogStoreError> readDefaultStore(const LogQuery& query) {
    return LogStore(LogStore::defaultFolder()).entries(query);
}

// `now` minus that many seconds, clamped to the earliest time a time point can hold, so
// a look-back longer than the clock's range reaches every stored line.
WallTime secondsBefore(WallTime now, std::int64_t seconds) {
    // Rounding now down and the earliest time up makes the span between them at most as long as
    // the real one, so taking it off now can't pass the earliest time.
    const auto newest = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto earliest = std::chrono::ceil<std::chrono::seconds>(WallTime::min().time_since_epoch()).count();
    seconds = std::min(seconds, newest - earliest);  // both ends lie within 2^34 s of 1970: no overflow
    // In two halves: the whole span in nanoseconds may not fit even when the result does.
    const std::int64_t half = seconds / 2;
    // The second part takes whatever the division dropped, so an odd count loses nothing: 5 s goes
    // as 2 s and then 3 s.
    return now - std::chrono::seconds(half) - std::chrono::seconds(seconds - half);
}

}  // namespace

// The read-ahead is kept for status, which hands it to the application's finishStateRead; the
// other commands here don't touch it.
ControlCoreCommandRunner::ControlCoreCommandRunner(ControlHost host, ControlCatalog catalog, std::string socketPath,
                                                   std::shared_ptr<ControlStateRead> readAhead)
    : host_(std::move(host)),
      catalog_(std::move(catalog)),
      socketPath_(std::move(socketPath)),
      readAhead_(std::move(readAhead)) {}

// The table is built on the first call and lives as long as the process, so callers may keep the
// reference.
const std::vector<ControlCommandSpec>& ControlCoreCommandRunner::coreCommands() {
    using Argument = ControlCommandSpec::Argument;
    using Option = ControlCommandSpec::Option;
    // The names must match those that run compares and the argument and option names passed to
    // lookup: a command added here without a branch in run is answered as unknown. The defaults in
    // the texts (120 seconds, 200 lines, status) are applied elsewhere, in log and run, so change
    // them together.
    static const std::vector<ControlCommandSpec> commands{
        {"help",
         "List every command, or describe one",
         {Argument{"command", "a command or a utility id", true, {}},
          Argument{"subcommand", "a utility's command", true, {}}},
         {},
         false},
        {"status", "Version, pid, location, utilities, permissions, launch at login, Dock presence and windows", {}, {},
         false},
        {"windows", "Kelvory's own windows, menu bar items included, with the numbers screenshot uses", {}, {},
         false},
        {"utility",
         "Show a utility, or switch it on or off as its Settings switch does",
         {Argument{"id", "the utility's id (see status)", false, {}},
          Argument{"action", "on, off, or status (the default)", true, {"on", "off", "status"}}},
         {},
         true},
        {"settings",
         "Open Settings (on a page) or close it",
         {Argument{"action", "open or close", false, {"open", "close"}},
          Argument{"page", "general or a utility id (open only)", true, {}}},
         {},
         true},
        {"screenshot",
         "Save a PNG of Settings (on a page) or of one of Kelvory's own windows",
         {Argument{"what", "settings, or window", false, {"settings", "window"}},
          Argument{"target", "settings: a page id; window: its number from 'windows'", true, {}}},
         {Option{"appearance", "light or dark (Settings only; the window flips while it's captured)", true,
                 {"light", "dark"}}},
         false},
        {"log",
         "Kelvory's recent log lines",
         {},
         {Option{"last", "how many seconds back (default 120)", true, {}},
          Option{"limit", "at most this many lines, the newest (default 200)", true, {}}},
         false},
        {"quit", "Quit Kelvory the normal way: every utility stops first", {}, {}, true},
    };
    return commands;
}

// The arguments are taken by value because a coroutine keeps its own copies across a wait, while a
// reference might by then refer to something gone.
Task<ControlCoreCommandRunner::Result> ControlCoreCommandRunner::run(std::string name, ControlArguments values,
                                                                     bool acceptsAttachment) const {
    if (name == "screenshot") co_return co_await screenshot(std::move(values), acceptsAttachment);
    if (name == "settings") co_return co_await settings(std::move(values));
    if (name == "log") co_return co_await log(std::move(values));
    if (name == "help") {
        std::vector<std::string> words;
        if (auto command = lookup(values.arguments, "command")) words.push_back(*command);
        if (auto subcommand = lookup(values.arguments, "subcommand")) words.push_back(*subcommand);
        auto help = catalog_.help(words);
        if (!help) co_return std::unexpected(help.error());
        co_return ControlReply::success(std::move(*help));
    }
    if (name == "status") co_return ControlReply::success(status());
    if (name == "windows") co_return ControlReply::success(windows());
    if (name == "utility") {
        // A missing id is looked up as an empty one and takes the same path as an unknown id; a
        // missing action means status, which changes nothing.
        auto value = utility(lookup(values.arguments, "id").value_or(""),
                             lookup(values.arguments, "action").value_or("status"));
        if (!value) co_return std::unexpected(value.error());
        co_return ControlReply::success(std::move(*value));
    }
    if (name == "quit") {
        // Later, so the reply reaches the client before the quit begins.
        if (host_.mainQueue) {
            // The closure gets its own copy of the pointer, so when it runs 0.3 s later it doesn't
            // reach back into this runner, which may be gone.
            auto application = host_.application;
            (void)host_.mainQueue->asyncAfter(0.3, [application] {
                if (application) application->quit();
            });
        }
        co_return ControlReply::success(ControlValue::object({{"quitting", true}}));
    }
    co_return std::unexpected(ControlError::usage(fmt::format("Unknown command '{}'.", name)));
}

// Describes one utility for both the utility command and the list in status, so the two have the
// same members.
ControlValue ControlCoreCommandRunner::utilityInfo(const std::string& id) const {
    const auto& registry = *host_.registry;
    auto utility = registry.utility(id);
    auto enabled = registry.enabled().find(id);
    auto state = registry.state(id);
    // A failure carries its problem along, as in "failed: no device"; a state that is neither
    // failed nor running reads as "off".
    std::string statusText = state.kind == UtilityRegistry::State::Kind::failed    ? "failed: " + state.problem
                             : state.kind == UtilityRegistry::State::Kind::running ? "running"
                                                                                   : "off";
    ControlValue summary = nullptr;
    // The summary stays null for a utility that doesn't describe itself, just as the command list
    // stays empty for one that can't be controlled. Casting a null pointer gives null again, so an
    // id without a utility passes through both casts.
    if (auto described = std::dynamic_pointer_cast<DescribedUtility>(utility)) summary = described->summary();
    ControlValue::Array commands;
    if (auto controllable = std::dynamic_pointer_cast<ControllableUtility>(utility)) {
        for (const auto& command : controllable->controlCommands()) commands.emplace_back(command.name);
    }
    return ControlValue::object({
        {"id", id},
        {"title", utility ? utility->title() : id},
        {"enabled", enabled != registry.enabled().end() && enabled->second},
        {"running", registry.running().contains(id)},
        {"status", statusText},
        {"summary", std::move(summary)},
        {"commands", ControlValue(std::move(commands))},
    });
}

std::expected<ControlValue, ControlError> ControlCoreCommandRunner::utility(const std::string& id,
                                                                           const std::string& action) const {
    auto& registry = *host_.registry;
    if (!registry.utility(id)) {
        std::vector<std::string> ids;
        for (const auto& each : registry.utilities()) ids.push_back(each->id());
        // The known ids go into the message, so the user can correct a mistyped one without a
        // second command.
        return std::unexpected(ControlError::usage(fmt::format("No utility '{}'. One of: {}.", id, joined(ids))));
    }
    // The state is read after the switch, so the answer shows its outcome. An action other than on
    // or off changes nothing and goes straight to the report.
    if (action == "on") registry.setEnabled(true, id);
    if (action == "off") registry.setEnabled(false, id);
    // A start that didn't take is a failure, not a status to read. A stop that left a problem
    // behind has still stopped the utility: its problem is in the status it answers.
    if (const auto state = registry.state(id);
        action == "on" && state.kind == UtilityRegistry::State::Kind::failed)
        return std::unexpected(ControlError::failed(state.problem));
    return utilityInfo(id);
}

// The first Settings window decides, even if it is hidden and a later one isn't. status picks its
// window the same way, so the two agree on whether Settings is open.
bool ControlCoreCommandRunner::settingsVisible() const {
    if (!host_.application) return false;
    for (const auto& window : host_.application->windows()) {
        if (window.isSettings) return window.visible;
    }
    return false;
}

ControlValue ControlCoreCommandRunner::status() const {
    // The main bundle is read once per process, and so are its facts: copying it and resolving
    // its path again took a tenth of a status.
    struct BundleFacts {
        std::string version, build, path;
    };
    static const BundleFacts ownBundle = [] {
        const auto bundle = Bundle::mainBundle();
        std::error_code error;
        // This overload reports failure through the error code instead of throwing, so a path that
        // can't be resolved is shown as the bundle gives it.
        auto path = std::filesystem::canonical(bundle.bundlePath(), error);
        if (error) path = bundle.bundlePath();
        return BundleFacts{infoText(bundle, "CFBundleShortVersionString"), infoText(bundle, "CFBundleVersion"),
                           path.string()};
    }();
    const auto pid = static_cast<std::int32_t>(::getpid());
    // Taken from the main queue's clock where there is one, so the uptime follows whichever clock
    // that queue runs on.
    const auto now = host_.mainQueue ? host_.mainQueue->clock().now() : std::chrono::system_clock::now();
    // The process started once: its start is read on the first status, not on each.
    static const auto processStart = processStartTime(pid);
    // An unknown start counts as now and gives an uptime of 0. If the clock was set back past the
    // start, the difference is negative, and the reply raises it to 0.
    const auto started = processStart.value_or(now);
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();

    const auto& app = host_.application;
    // Without an application the state holds its defaults, with "general" as the page, so the
    // reply has the same members either way.
    const auto state = app ? app->finishStateRead(readAhead_) : ControlApplicationState{.settingsSelection = "general"};
    // Stands when the host has no login item; it has the same four members as the filled one, so a
    // client needn't handle their absence.
    ControlValue launch = ControlValue::object(
        {{"available", false}, {"on", false}, {"needsApproval", false}, {"note", nullptr}});
    if (host_.launchAtLogin) {
        const auto& login = *host_.launchAtLogin;
        // needsApproval depends on this as well as on the login item's status, so an application
        // that can't be launched at login doesn't ask for an approval that wouldn't help.
        const bool eligible = login.eligibility().kind == LaunchAtLoginEligibility::Kind::eligible;
        auto note = login.note();
        launch = ControlValue::object({
            {"available", eligible},
            {"on", login.isOn()},
            {"needsApproval", eligible && login.status() == LoginItemStatus::requiresApproval},
            {"note", note ? ControlValue(*note) : ControlValue(nullptr)},
        });
    }
    const auto& permissions = state.permissions;
    const auto& owner = state.menuBarOwnerName;

    ControlValue::Array utilities;
    for (const auto& utility : host_.registry->utilities()) utilities.push_back(utilityInfo(utility->id()));
    ControlValue::Array visible;
    // Left empty until a Settings window is met, which tells "none seen yet" from "seen, but
    // hidden"; a plain bool would let a later window override a hidden first one.
    std::optional<bool> settingsOpen;  // the first Settings window's
    for (const auto& window : state.windows) {
        // Status lists visible windows as one line of text each; the windows command gives hidden
        // ones too, as objects.
        if (window.visible) visible.emplace_back(windowSummary(window));
        if (window.isSettings && !settingsOpen) settingsOpen = window.visible;
    }
    // An object holds its members in key order, not in the order written here: within "app", build
    // is printed first and version last.
    return ControlValue::object({
        {"app", ControlValue::object({
                    {"version", ownBundle.version},
                    {"build", ownBundle.build},
                    {"pid", pid},
                    {"path", ownBundle.path},
                    {"developmentBuild", false},
                    {"uptimeSeconds", std::max<std::int64_t>(0, uptime)},
                })},
        {"control", ControlValue::object({{"allowed", true}, {"socket", socketPath_}})},
        {"dock", ControlValue::object({
                     {"mode", state.regularDockMode ? "regular (Dock icon, menu bar)" : "accessory (no Dock icon)"},
                     {"menuBarOwner", owner && !owner->empty() ? *owner : "nobody"},
                     {"active", state.active},
                 })},
        {"launchAtLogin", std::move(launch)},
        {"permissions", ControlValue::object({
                            {"accessibility", permissions.accessibility},
                            {"inputMonitoring", permissions.inputMonitoring},
                            {"postEvents", permissions.postEvents},
                            {"screenRecording", permissions.screenRecording},
                        })},
        {"settings", ControlValue::object({{"open", settingsOpen.value_or(false)}, {"page", state.settingsSelection}})},
        {"utilities", ControlValue(std::move(utilities))},
        {"windows", ControlValue(std::move(visible))},
    });
}

// Without an application the answer is an empty array, not an error.
ControlValue ControlCoreCommandRunner::windows() const {
    ControlValue::Array list;
    if (host_.application) {
        for (const auto& window : host_.application->windows()) list.push_back(windowDescription(window));
    }
    return ControlValue(std::move(list));
}

// The frame's numbers go through number(), because a control value can't be made from a
// floating-point number implicitly.
ControlValue ControlCoreCommandRunner::windowDescription(const ControlWindow& window) {
    return ControlValue::object({
        {"number", window.number},
        {"kind", windowKind(window)},
        {"title", window.title},
        {"visible", window.visible},
        {"key", window.key},
        {"minimized", window.minimized},
        {"countsForDock", window.countsForDock},
        {"frame", ControlValue::object({{"x", ControlValue::number(window.x)},
                                        {"y", ControlValue::number(window.y)},
                                        {"width", ControlValue::number(window.width)},
                                        {"height", ControlValue::number(window.height)}})},
    });
}

// The order of the tests matters: a Settings window is named as such whatever its class, and a
// panel whose class name contains "StatusBar" counts as a menu bar item. What matches nothing
// shows its class name.
std::string ControlCoreCommandRunner::windowKind(const ControlWindow& window) {
    if (window.isSettings) return "Settings";
    if (window.className.find("StatusBar") != std::string::npos) return "menu bar item";
    if (window.isPanel) return "panel (" + window.className + ")";
    return window.className;
}

// Window 12 of Settings with the title General gives 12: Settings "General". Without a title the
// space after the kind is left over, and the trimming removes it. Spaces inside a title are kept,
// since the quotes stand between them and the ends.
std::string ControlCoreCommandRunner::windowSummary(const ControlWindow& window) {
    auto text = fmt::format("{}: {} ", window.number, windowKind(window));
    if (!window.title.empty()) text += '"' + window.title + '"';
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isSpace(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && isSpace(text[start])) ++start;
    return text.substr(start);
}

// "general" comes first and the utilities follow in the registry's order; the same list serves the
// check of a page and the message that refuses it.
std::vector<std::string> ControlCoreCommandRunner::settingsPages() const {
    std::vector<std::string> pages{"general"};
    for (const auto& utility : host_.registry->utilities()) pages.push_back(utility->id());
    return pages;
}

// Has three outcomes: an empty optional when no page was asked for, the page itself when it
// exists, and a usage error when it doesn't. Callers therefore test for the error first and then
// look inside for a page.
std::expected<std::optional<std::string>, ControlError> ControlCoreCommandRunner::settingsPage(
    const std::optional<std::string>& page) const {
    if (!page) return std::optional<std::string>{};
    auto pages = settingsPages();
    if (std::find(pages.begin(), pages.end(), *page) != pages.end()) return page;
    return std::unexpected(ControlError::usage(fmt::format("No Settings page '{}'. One of: {}.", *page, joined(pages))));
}

Task<ControlCoreCommandRunner::Result> ControlCoreCommandRunner::settings(ControlArguments values) const {
    // This refers to the runner's own member and is used again after the wait, so the runner must
    // live until the task has ended.
    const auto& app = host_.application;
    // Only "close" closes; another action, or none, opens. A page given with close is not looked
    // at.
    if (lookup(values.arguments, "action") == "close") {
        if (app) app->closeSettings();
        co_return ControlReply::success(ControlValue::object({{"open", false}}));
    }
    auto page = settingsPage(lookup(values.arguments, "page"));
    if (!page) co_return std::unexpected(page.error());
    if (app) app->showSettings(*page);
    // Lets the window appear and lay out before it is reported.
    co_await sleep(0.3, TimeBase::continuous);
    // Visibility is read afresh after the wait, so a window that didn't appear is reported as
    // "open": false and not as an error, unlike in screenshot.
    co_return ControlReply::success(ControlValue::object({
        {"open", settingsVisible()},
        {"page", app ? app->settingsSelection() : std::string("general")},
    }));
}

Task<ControlCoreCommandRunner::Result> ControlCoreCommandRunner::screenshot(ControlArguments values,
                                                                            bool acceptsAttachment) const {
    // Refused before anything is opened or drawn, since a client that takes no attachment couldn't
    // receive the picture.
    if (!acceptsAttachment) co_return std::unexpected(ControlError::usage("screenshot needs --out <path.png>."));
    const auto& app = host_.application;
    const auto what = lookup(values.arguments, "what").value_or("");
    const auto target = lookup(values.arguments, "target");
    const auto appearance = lookup(values.options, "appearance");
    ControlValue::Object result;
    std::optional<ControlPNG> image;

    if (what == "settings") {
        auto page = settingsPage(target);
        if (!page) co_return std::unexpected(page.error());
        // A page that was asked for is shown even when Settings is already open, as it may be on
        // another page. Without one, an open window is captured as it stands, with no wait.
        if (*page || !settingsVisible()) {
            if (app) app->showSettings(*page);
            co_await sleep(0.6, TimeBase::continuous);
            if (!settingsVisible()) co_return std::unexpected(ControlError::failed("Settings didn't open."));
        }
        // settingsVisible gives false without an application, so reaching this line means there is
        // one and it needs no test. The page is read back from it, which also names the page when
        // none was asked for.
        result["page"] = app->settingsSelection();
        if (appearance) {
            result["appearance"] = *appearance;
            // Any appearance other than "dark" is drawn as light; the command table offers just
            // these two.
            image = app->renderSettings(*appearance == "dark" ? ui::Appearance::dark : ui::Appearance::light);
        } else {
            image = app->renderSettings(std::nullopt);
        }
    } else {
        // A missing target and one that isn't a whole number end in the same usage error.
        auto number = target ? wholeNumber(*target) : std::nullopt;
        if (!number) {
            co_return std::unexpected(
                ControlError::usage("screenshot window needs a window's number from 'windows'."));
        }
        std::optional<ControlWindow> found;
        if (app) {
            for (const auto& window : app->windows()) {
                if (window.number == *number) {
                    // Kept as a copy, so it can be used after the loop without relying on the
                    // list.
                    found = window;
                    break;
                }
            }
        }
        // Without an application nothing is found, so past this test there is one, and
        // renderWindow can be called without a check.
        if (!found) {
            co_return std::unexpected(
                ControlError::usage(fmt::format("No Kelvory window {}. Run 'windows' for the list.", *number)));
        }
        result["window"] = windowKind(*found);
        // Comes after the lookup, so a wrong window number is reported before an appearance that
        // doesn't apply.
        if (appearance) {
            co_return std::unexpected(ControlError::usage("--appearance is only for screenshot settings."));
        }
        image = app->renderWindow(*number);
    }
    // Catches both a render that gave nothing and one that gave no bytes, so a reply isn't sent
    // with an empty picture.
    if (!image || image->data.empty()) co_return std::unexpected(ControlError::failed("Couldn't render the window."));
    result["width"] = image->width;
    result["height"] = image->height;
    ControlReply reply = ControlReply::success(ControlValue(std::move(result)));
    // The picture travels beside the reply's value, which holds just the page or window and the
    // size.
    reply.attachment = std::move(image->data);
    co_return reply;
}

// Takes one optional sign and then ASCII digits, nothing else: "+5" gives 5 and "-5" gives -5,
// while "", "+", "+-5", " 5" and "5s" give none.
std::optional<std::int64_t> ControlCoreCommandRunner::wholeNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // std::from_chars accepts a minus but no plus, so the sign was taken off first and just a
    // minus is put back. Parsing it together with the digits lets the lowest 64-bit value through,
    // whose positive counterpart wouldn't fit.
    std::string digits = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Text made of digits can still fail by its size: 9223372036854775808 is one too many and
    // gives none.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The fallback stands in for an absent option, not for a bad one: "0", "-3" and "abc" are refused,
// so a typing mistake doesn't quietly become the default.
std::expected<std::int64_t, ControlError> ControlCoreCommandRunner::positiveOption(
    const std::optional<std::string>& text, std::string_view shownName, std::int64_t fallback) {
    if (!text) return fallback;
    auto value = wholeNumber(*text);
    if (value && *value > 0) return *value;
    return std::unexpected(ControlError::usage(fmt::format("{} needs a positive number.", shownName)));
}

std::string ControlCoreCommandRunner::logLine(const LogRecord& record) {
    const auto since = record.time.time_since_epoch();
    // Rounding down keeps the milliseconds between 0 and 999 even before 1970: -0.25 s becomes
    // second -1 and 750 ms, where cutting towards zero would give -250.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    const std::time_t t = seconds.count();
    std::tm local{};
    // Fills the caller's own struct. This may run on the log queue, where localtime's shared
    // result could be overwritten by another thread.
    localtime_r(&t, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03} [{}] {}", local.tm_hour, local.tm_min, local.tm_sec, millis,
                       record.category, record.message);
}

Task<ControlCoreCommandRunner::Result> ControlCoreCommandRunner::log(ControlArguments values) const {
    // Both options are checked before the store is opened, so a mistyped number costs no read.
    auto last = positiveOption(lookup(values.options, "last"), "--last", 120);
    if (!last) co_return std::unexpected(last.error());
    auto limit = positiveOption(lookup(values.options, "limit"), "--limit", 200);
    if (!limit) co_return std::unexpected(limit.error());

    LogQuery query;
    const auto now = host_.mainQueue ? host_.mainQueue->clock().now() : std::chrono::system_clock::now();
    query.since = secondsBefore(now, *last);
    query.subsystem = kLogSubsystem;
    // Leaves out lines that earlier runs wrote, even when the look-back reaches past this
    // process's start.
    query.currentProcessOnly = true;
    ControlLogReader reader = host_.readLog ? host_.readLog : ControlLogReader(readDefaultStore);

    using Lines = std::expected<std::vector<std::string>, LogStoreError>;
    // Captures copies and touches no member of the runner, since it may run on another queue. The
    // lines are formatted in here too, so that work is done where the reading is.
    auto read = [reader, query]() -> Lines {
        auto entries = reader(query);
        if (!entries) return std::unexpected(entries.error());
        std::vector<std::string> lines;
        lines.reserve(entries->size());
        for (const auto& record : *entries) lines.push_back(logLine(record));
        return lines;
    };
    Lines lines;
    if (host_.logQueue) {
        lines = co_await runOn(host_.logQueue, read);
    } else {
        // Without a log queue the store is read right here, and the caller waits for it.
        lines = read();
    }
    if (!lines) co_return std::unexpected(ControlError::failed(lines.error().description()));

    // A limit above the number of lines would put the start of the loop before the first line. The
    // comparison is made in 64 bits, before the cast, so a huge limit isn't cut short on the way.
    const auto keep = static_cast<std::size_t>(std::min<std::int64_t>(*limit, static_cast<std::int64_t>(lines->size())));
    ControlValue::Array result;
    // Starts that many lines from the end and goes forward: of 500 lines with a limit of 200, it
    // keeps those from index 300 on, in their order. These are the newest as long as the reader
    // gives its entries oldest first.
    for (auto it = lines->end() - static_cast<std::ptrdiff_t>(keep); it != lines->end(); ++it) result.emplace_back(*it);
    co_return ControlReply::success(ControlValue(std::move(result)));
}

}  // namespace kelvory
