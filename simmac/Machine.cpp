/*
 * Simulates the state of a Mac that clients see: screens, status bar, applications, windows, power
 * and preferences. The constructor builds the subsystems and registers request handlers, each of
 * which answers its own operations and passes on the rest. A profile then sets the screens and
 * settings and launches fixture applications, which stay when connections close, whereas a real
 * process ends with its last connection. Changes are reported through emit() to a sink, and the
 * JSON views at the end are computed from the current state at each call. Nothing here takes a
 * lock, so the caller must serialize the calls.
 */
#include "simmac/Machine.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "simmac/EventPipeline.hpp"
#include "simmac/MachineJSON.hpp"
#include "simmac/HotKeys.hpp"
#include "simmac/PowerSettings.hpp"
#include "simmac/PowerAssertions.hpp"
#include "simmac/Trackpad.hpp"
#include "simmac/UserNotifications.hpp"
#include "simmac/SystemPower.hpp"

#ifndef SIMMAC_PROFILE_DIR
// Used when the build sets no folder; being relative, it is resolved against the working
// directory.
#define SIMMAC_PROFILE_DIR "simmac/profiles"
#endif

namespace kelvory::simmac {

using nlohmann::json;

// The handlers and callbacks made here capture this, so the machine must stay at one address for
// its whole life.
Machine::Machine(const Clock& clock)
    : clock_(clock), screenSpecs_(std::make_unique<json>(json::array())), processDomains_(std::make_shared<InMemoryPreferenceDomains>()), profile_(std::make_unique<json>(json::object())),
      menus_(std::make_unique<json>(json::object())), openMenu_(std::make_unique<json>(nullptr)), mainMenus_(std::make_unique<json>(json::object())),
      images_(std::make_unique<json>(json{{"windows", json::object()}, {"statusItems", json::object()}})), alerts_(std::make_unique<json>(json::array())),
      openPanels_(std::make_unique<json>(json::array())), activities_(std::make_unique<json>(json::array())) {
    // Never without a screen: a plain display until a profile says otherwise.
    setScreens(json::array({{{"name", "Display"}, {"frame", {0, 0, 1440, 900}}}}));
    installFocusCalls();
    powerSettings_ = std::make_unique<PowerSettings>();
    powerSettings_->install(privateSymbols_);
    addRequestHandler([this](const ClientInfo&, const std::string& op, const json& request) -> std::optional<json> {
        // The flag tells an operation the subsystem doesn't know from one whose reply is JSON
        // null. Returning nullopt means the request was not for this handler.
        bool handled = false;
        auto result = powerSettings_->handle(op, request, handled);
        return handled ? std::optional<json>(std::move(result)) : std::nullopt;
    });
#ifdef SIMMAC_HAS_FOUNDATION
    // uptime() reads power_, which is created further down, so the trackpad must not call that
    // function while it is being constructed.
    trackpad_ = std::make_unique<Trackpad>([this](const json& event) { emit(event); }, [this] { return uptime(); });
    trackpad_->install(privateSymbols_);
    addRequestHandler([this](const ClientInfo& caller, const std::string& op, const json& request) -> std::optional<json> {
        bool handled = false;
        auto result = trackpad_->handle(caller, op, request, handled);
        return handled ? std::optional<json>(std::move(result)) : std::nullopt;
    });
#endif
    // CGDisplayCreateUUIDFromDisplayID: a display's UUID, stable for its name and number.
    addRequestHandler([this](const ClientInfo&, const std::string& op, const json& request) -> std::optional<json> {
        if (op != "display.uuid") return std::nullopt;
        const auto id = wholeValue(request, "displayID", std::int64_t{-1});
        for (const auto& screen : screens_) {
            if (screen.displayID != id) continue;
            // The name's hash fills every group but the first, which is the display number; the
            // fixed 4 and 8 give the text the form of a random UUID. With display 1 and hash
            // 0x0123456789ABCDEF the result is 00000001-CDEF-49AB-8678-0123456789AB, 36
            // characters, which fits the buffer with its terminator.
            const auto hash = std::hash<std::string>{}(screen.name);
            char text[40];
            std::snprintf(text, sizeof text, "%08X-%04X-4%03X-8%03X-%012llX", screen.displayID,
                          static_cast<unsigned>(hash & 0xFFFF), static_cast<unsigned>((hash >> 16) & 0xFFF),
                          static_cast<unsigned>((hash >> 28) & 0xFFF),
                          static_cast<unsigned long long>((hash >> 16) & 0xFFFFFFFFFFFFull));
            return json{{"uuid", text}};
        }
        // An unknown display is not an error: the reply carries a null uuid.
        return json{{"uuid", nullptr}};
    });
    hotKeys_ = std::make_unique<HotKeys>();
    addRequestHandler([this](const ClientInfo& caller, const std::string& op, const json& request) { return handleHotKeys(caller, op, request); });
    installInput();
    power_ = std::make_unique<SystemPower>(clock_, [this](const json& event) { emit(event); });
    powerAssertions_ = std::make_unique<PowerAssertions>(clock_, [this](const json& event) { emit(event); });
    addRequestHandler([this](const ClientInfo& caller, const std::string& op, const json& request) { return handlePowerAssertions(caller, op, request); });
    notifications_ = std::make_unique<UserNotifications>();
    addRequestHandler([this](const ClientInfo& caller, const std::string& op, const json& request) -> std::optional<json> {
        if (!op.starts_with("notifications.")) return std::nullopt;
        // An application is known to the centre by its bundle identifier.
        const auto* app = windows_.application(caller.pid);
        // A process without an application record or a bundle identifier is known by its
        // executable path instead.
        const auto name = app && !app->bundleIdentifier.empty() ? app->bundleIdentifier : caller.executablePath;
        bool handled = false;
        auto reply = notifications_->handle(name, op, request, handled);
        return handled ? std::optional<json>(std::move(reply)) : std::nullopt;
    });
}

std::optional<json> Machine::handlePowerAssertions(const ClientInfo& caller, const std::string& op, const json& request) {
    if (op == "power.overview") {
        // Both parts go into one flat object, so where they share a key, the value from the
        // assertions replaces the one from the settings.
        json overview = powerSettings_->toJSON();
        const json assertions = powerAssertions_->toJSON();
        for (const auto& [key, value] : assertions.items()) overview[key] = value;
        return overview;
    }
    if (op == "power.lid") {
        // A closed lid sleeps the Mac unless sleep is disabled; opening it wakes the Mac.
        auto state = request.find("state");
        if (state == request.end() || !state->is_string() || (*state != "open" && *state != "closed"))
            throw RequestError("“state” is open or closed");
        const bool closed = *state == "closed";
        // Only a change of the lid acts. A second “closed” in a row leaves the power state alone,
        // and so does closing the lid of a Mac that already sleeps; in both cases “slept” is
        // false.
        const bool changed = closed != powerAssertions_->lidClosed();
        powerAssertions_->setLidClosed(closed);
        bool slept = false;
        if (changed && closed && !powerSettings_->sleepDisabled() && !asleep()) {
            power_->sleep(false);
            slept = true;
        } else if (changed && !closed && asleep()) {
            power_->wake(false);
        }
        return json{{"lid", closed ? "closed" : "open"}, {"slept", slept}, {"sleepDisabled", powerSettings_->sleepDisabled()}};
    }
    bool handled = false;
    auto reply = powerAssertions_->handle(caller.pid, op, request, handled);
    return handled ? std::optional<json>(std::move(reply)) : std::nullopt;
}

Machine::~Machine() = default;

// This reading drives the status bar's settling and the menu bar owner's lag; uptime() comes from
// SystemPower and is a separate value.
double Machine::time() const { return toSeconds(clock_.continuous()); }

double Machine::uptime() const { return power_->uptime(); }

bool Machine::asleep() const { return power_->asleep(); }

// A forced sleep (the lid, the Apple menu): it goes ahead once every power registration allowed it.
void Machine::sleep() { power_->sleep(false); }

void Machine::wakeDark() { power_->wake(true); }

void Machine::wake() { power_->wake(false); }

bool Machine::inDarkWake() const { return power_->phase() == SystemPower::Phase::darkWake; }

void Machine::setScreensAsleep(bool asleep) { power_->setScreensAsleep(asleep); }

// An absent object is sent as JSON null, so listeners find the key in either case.
void Machine::postDistributed(const std::string& name, const std::optional<std::string>& object) {
    emit({{"event", "distributed.notification"}, {"name", name}, {"object", object ? json(*object) : json(nullptr)}});
}

void Machine::setEventSink(std::function<void(const json&)> sink) { sink_ = std::move(sink); }

void Machine::setConnectionSink(std::function<void(int, const json&)> sink) { connectionSink_ = std::move(sink); }

// The sink runs inside the call that emits, possibly halfway through a change, so it should queue
// the event and not call back into the machine. Without a sink the event is dropped.
void Machine::emit(const json& event) {
    if (sink_) sink_(event);
}

void Machine::setProcessDomains(std::shared_ptr<PreferenceDomains> domains) {
    // A null argument brings a fresh in-memory store, so processDomains_ can be dereferenced
    // without a check.
    processDomains_ = domains ? std::move(domains) : std::make_shared<InMemoryPreferenceDomains>();
}

// Fixtures read and write a store of their own, which keeps the preferences of a profile apart
// from those of real processes. A pid without an application record, say 512, gets the domain
// “pid.512”. The result is built from a raw pointer, so it must not be used after
// setProcessDomains() has replaced the store.
DomainRef Machine::domainOf(int pid) {
    const auto* app = windows_.application(pid);
    const std::string domain = app ? app->preferencesDomain() : "pid." + std::to_string(pid);
    if (app && app->fixture) return {&fixtureDomains_, domain};
    return {processDomains_.get(), domain};
}

// ---- profiles

std::string Machine::profileFolder() {
    // The environment wins over the folder chosen at build time; a variable that is set but empty
    // counts as unset.
    const char* folder = std::getenv("SIMMAC_PROFILES");
    return folder && *folder ? folder : SIMMAC_PROFILE_DIR;
}

json Machine::readProfile(const std::string& nameOrPath) {
    // A slash or a .json ending marks a path: “studio” is looked up as studio.json in the profile
    // folder, while “./studio.json” is opened as it stands.
    const bool isPath = nameOrPath.find('/') != std::string::npos || nameOrPath.ends_with(".json");
    const std::string path = isPath ? nameOrPath : profileFolder() + "/" + nameOrPath + ".json";
    std::ifstream in(path);
    if (!in) throw RequestError("no profile “" + nameOrPath + "” (looked for " + path + ")");
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, malformed text parses to a discarded value, which is not an object and
    // so fails the next check.
    auto profile = json::parse(text.str(), nullptr, false);
    if (!profile.is_object()) throw RequestError("profile " + path + " is not a JSON object");
    // A profile may start from another one and change some of it.
    if (auto base = profile.find("basedOn"); base != profile.end() && base->is_string()) {
        if (*base == nameOrPath) throw RequestError("profile " + path + " is based on itself");
        auto merged = readProfile(base->get<std::string>());
        auto changes = profile;
        // Without this the patch would overwrite the root's name that the recursive call left in
        // place. If A is based on B and B on C, reading B records C, and A must keep C rather than
        // put B there.
        changes.erase("basedOn");
        // Merge patch rules apply: objects merge key by key, a null removes the key from the base,
        // and an array such as “screens” replaces the base's array whole.
        merged.merge_patch(changes);
        // Devices pick their model by the profile at the root of the chain.
        if (!merged.contains("basedOn")) merged["basedOn"] = *base;
        return merged;
    }
    return profile;
}

// The order matters: the bar is laid out from the screens, fixtures launch into a configured bar,
// and the last two steps need those fixtures running. Of the top-level keys only “screens” is
// required. A missing key or a wrong type throws a JSON exception, which becomes a RequestError
// for the client.
void Machine::loadProfile(const json& profile) {
    try {
        *profile_ = profile;
        profileName_ = profile.value("name", "unnamed");
        modelIdentifier_ = profile.value("modelIdentifier", "Mac14,9");
        chip_ = profile.value("chip", "Apple M4 Pro");
        appleSilicon_ = profile.value("appleSilicon", true);
        separateSpaces_ = profile.value("screensHaveSeparateSpaces", true);

        setScreens(profile.at("screens"));

        StatusBarConfig config;
        const auto bar = profile.value("statusBar", json::object());
        // The explicit test lets null mean “no default position”; value() would throw on a null
        // where a number is expected.
        if (bar.contains("defaultPosition") && bar["defaultPosition"].is_number())
            config.defaultPosition = bar["defaultPosition"].get<double>();
        config.settleDelay = bar.value("settleDelay", 0.0);
        config.neverSettles = bar.value("neverSettles", false);
        // These two fall back to the defaults of StatusBarConfig, so the numbers are kept in one
        // place.
        config.padding = bar.value("padding", config.padding);
        config.characterWidth = bar.value("characterWidth", config.characterWidth);
        config.keepPositionOnRemoval = bar.value("keepPositionOnRemoval", false);
        config.rewritePositionOnHide = bar.value("rewritePositionOnHide", false);
        statusBar_.setConfig(config);
        windows_.setMenuBarOwnerLag(bar.value("menuBarOwnerLag", 0.0));
        layoutBar();

        const auto services = profile.value("services", json::object());
        services_.loginItem().needsApproval = services.value("loginItemNeedsApproval", false);
        services_.daemonsNeedApproval = services.value("daemonsNeedApproval", true);
        // A section that the profile leaves out is passed on as JSON null, so each of these
        // subsystems is configured on every load.
        privateSymbols_.configure(profile.value("privateSymbols", json()));
        powerSettings_->configure(profile.value("powerSettings", json()));
        // The trackpad exists only in builds with SIMMAC_HAS_FOUNDATION.
        if (trackpad_) trackpad_->configure(profile.value("trackpad", json()));
        hotKeys_->configure(profile.value("hotKeys", json()));
        const auto input = profile.value("input", json::object());
        // The fallback is the current value, so a profile that says nothing keeps the timeout of
        // an earlier one.
        input_->switches().tapTimeout = input.value("tapTimeout", input_->switches().tapTimeout);
        power_->configure(profile.value("power", json()));
        // Unlike the sections above, missing power sources leave the present ones as they are.
        if (profile.contains("powerSources")) powerAssertions_->configure(profile["powerSources"]);

        for (const auto& fixture : profile.value("applications", json::array()))
            if (fixture.value("running", true)) launchFixture(fixture, true);
        // This works on the positions of items, so it has to follow the launches that create them.
        if (bar.value("valuesFollowPositions", false))
            statusBar_.valuesFromPositions([this](int owner) { return domainOf(owner); }, time());
        if (auto front = profile.find("frontmost"); front != profile.end() && front->is_string())
            if (const auto* app = windows_.applicationWithBundle(*front)) windows_.activate(app->pid, time());
    } catch (const json::exception& e) {
        throw RequestError(std::string("bad profile: ") + e.what());
    }
}

void Machine::layoutBar() {
    // Coordinates count up from the bottom, so on a screen 900 high at the origin with a menu bar
    // of 24 the bar starts at y 876. The first screen is the primary one and the list must not be
    // empty.
    const auto& main = screens_.front();
    statusBar_.setGeometry(main.frame.maxX(), main.frame.maxY() - main.menuBarHeight, main.menuBarHeight, time());
}

// Starts an application described by a profile. Policy and pid are checked before the launch, so a
// fixture refused for either leaves no application behind. The status items and windows come next
// and app.launched last, so whoever hears of the application can already find them; creating an
// item sends its own statusbar.changed earlier.
void Machine::launchFixture(const json& fixture, bool withItems) {
    RunningApplication app;
    app.pid = fixture.at("pid").get<int>();
    app.bundleIdentifier = fixture.value("bundleIdentifier", "");
    app.localizedName = fixture.value("name", app.bundleIdentifier);
    app.bundlePath = fixture.value("bundlePath", "/Applications/" + app.localizedName + ".app");
    app.executablePath = fixture.value("executablePath", app.bundlePath + "/Contents/MacOS/" + app.localizedName);
    auto policy = policyNamed(fixture.value("activationPolicy", "regular"));
    if (!policy) throw RequestError("unknown activation policy of " + app.localizedName);
    app.activationPolicy = *policy;
    app.launchDate = clock_.now() - std::chrono::seconds(wholeValue(fixture, "launchedSecondsAgo", 0));
    app.fixture = true;
    // Empty text stands for a signature that can't be read, and codeSignatureJSON() then reports
    // null. A fixture that merely lists no entitlements gets “{}” and keeps a readable signature.
    if (fixture.value("unreadableSignature", false)) app.entitlements.clear();
    else app.entitlements = fixture.value("entitlements", json::object()).dump();
    // A terminated application may still have a record, and its pid can be launched again.
    if (windows_.application(app.pid) && !windows_.application(app.pid)->terminated)
        throw RequestError("pid " + std::to_string(app.pid) + " is already running");
    const auto& launched = windows_.launch(app);
    if (auto behaviour = fixture.find("behaviour"); behaviour != fixture.end()) setBehaviour(launched.pid, *behaviour, true);
    const int pid = launched.pid;
    const std::string domain = launched.preferencesDomain();
    const json preferences = fixture.value("preferences", json::object());
    // Profile values fill in only missing keys, so what was changed in an earlier run of the
    // fixture survives a relaunch.
    for (const auto& [key, value] : preferences.items())
        if (!fixtureDomains_.read(domain, key)) fixtureDomains_.write(domain, key, value);
    const auto hostDomain = currentHostDomain(domain);
    const json hostPreferences = fixture.value("currentHostPreferences", json::object());
    for (const auto& [key, value] : hostPreferences.items())
        if (!fixtureDomains_.read(hostDomain, key)) fixtureDomains_.write(hostDomain, key, value);
    if (withItems)
        for (const auto& spec : fixture.value("statusItems", json::array())) addStatusItem(pid, spec, spec.value("system", false));
    for (const auto& spec : fixture.value("windows", json::array())) {
        Window window = windowFromJSON(spec);
        window.number = newWindowNumber();
        window.owner = pid;
        windows_.open(window);
    }
    emit({{"event", "app.launched"}, {"pid", pid}, {"bundleIdentifier", launched.bundleIdentifier},
          {"application", applicationJSON(*windows_.application(pid))}});
}

const StatusItem& Machine::addStatusItem(int owner, const json& spec, bool system) {
    StatusItemSpec item;
    item.owner = owner;
    item.autosaveName = spec.value("autosaveName", "");
    item.length = spec.value("length", kVariableLength);
    item.title = spec.value("title", "");
    item.imageWidth = spec.value("imageWidth", 0.0);
    // A missing or non-numeric width leaves the field at its default, so null is accepted here
    // too.
    if (spec.contains("contentWidth") && spec["contentWidth"].is_number()) item.contentWidth = spec["contentWidth"].get<double>();
    item.accessibilityLabel = spec.value("accessibilityLabel", "");
    item.symbol = spec.value("symbol", "");
    item.visible = spec.value("visible", true);
    item.system = system;
    item.look = buttonLookFrom(spec, {});
    item.windowNumber = newWindowNumber();
    const auto facts = extraFactsFrom(spec);  // a bad spec makes no item
    const auto& created = statusBar_.create(item, domainOf(owner), time());
    // The facts are stored under the new item's id before the event, so a listener that asks at
    // once gets them.
    ax_.extras[created.id] = facts;
    emit({{"event", "statusbar.changed"}});
    return created;
}

// ---- connections

int Machine::connect(const ClientInfo& client) {
    // Connecting only records the client. The process gets an application record when
    // ensureApplication() is called for it.
    const int id = nextConnection_++;
    connections_[id] = Connection{client, false};
    return id;
}

void Machine::disconnect(int connection) {
    auto at = connections_.find(connection);
    if (at == connections_.end()) return;
    // The pid is copied because erasing the connection invalidates the iterator. The erase must
    // also come before the loop below, which would otherwise find this very connection and never
    // end the process.
    const int pid = at->second.client.pid;
    connections_.erase(at);
    input_->removeConnection(connection);
    power_->connectionClosed(connection);
    for (const auto& [id, other] : connections_)
        if (other.client.pid == pid) return;  // the process still has a connection
    // Reached when no connection of that pid is left. A process with two connections keeps its
    // items and windows when the first closes and loses them with the second.
    requestsByProcess_.erase(pid);
    endProcess(pid);
}

// Removes what a process leaves behind in every subsystem. Fixtures return early, since they don't
// live by a connection. The application record may be missing, as a client can connect and leave
// without becoming an application, so the clean-up goes by pid.
void Machine::endProcess(int pid) {
    const auto* app = windows_.application(pid);
    if (app && app->fixture) return;
    launches_.erase(pid);
    hotKeys_->processEnded(pid);
    powerAssertions_->processEnded(pid);
    input_->processEnded(pid);
    forgetInputOf(pid);
    // A later process with the same pid starts with no behaviours or added elements.
    ax_.behaviours.erase(pid);
    std::erase_if(ax_.nodes, [&](const auto& entry) { return entry.second.pid == pid; });
    const auto removed = statusBar_.removeOwnedBy(pid, time());
    const bool hadItems = !removed.empty();
    // Menus and their delegates are keyed by item, not by process, so the removed ids are needed
    // to find them; the JSON object takes the id as text.
    for (int id : removed) {
        menus_->erase(std::to_string(id));
        menuDelegates_.erase(id);
    }
    mainMenus_->erase(std::to_string(pid));
    if (openMenu_->is_object() && (*openMenu_)["owner"] == pid) *openMenu_ = nullptr;
    alerts_->erase(std::remove_if(alerts_->begin(), alerts_->end(), [&](const json& a) { return a["owner"] == pid; }), alerts_->end());
    // The system ends a process's activities with the process.
    activities_->erase(std::remove_if(activities_->begin(), activities_->end(), [&](const json& a) { return a["pid"] == pid; }),
                       activities_->end());
    // The event is built after terminate(), so that it shows the application as terminated, and
    // relies on the record still being there. A process with no live application sends no event
    // but may still own windows, which the other branch closes.
    if (app && !app->terminated) {
        windows_.terminate(pid);
        emit({{"event", "app.terminated"}, {"pid", pid}, {"application", applicationJSON(*windows_.application(pid))}});
    } else {
        for (int number : windows_.windowsOf(pid)) windows_.close(number);
    }
    // Comes after the items and windows are gone, so that their images no longer count as in use.
    pruneImages();
    // One event covers all the removed items.
    if (hadItems) emit({{"event", "statusbar.changed"}});
}

// Returns the live record of the connection's process, or launches a new one if there is none or
// it has terminated. The launch sends no event here. The connection must exist, since at() throws
// otherwise.
RunningApplication& Machine::ensureApplication(int connection) {
    auto& conn = connections_.at(connection);
    if (auto* app = windows_.application(conn.client.pid); app && !app->terminated) return *app;
    RunningApplication app;
    app.pid = conn.client.pid;
    app.localizedName = conn.client.name;
    app.executablePath = conn.client.executablePath;
    app.launchDate = clock_.now();
    return windows_.launch(app);
}

// Executables without an entry share the one under “*”, which is created with defaults on first
// use. The result is a reference, so changing it through such an executable changes it for all the
// others that fall back to it.
Permissions& Machine::permissionsFor(const std::string& executable) {
    if (auto at = permissions_.find(executable); at != permissions_.end()) return at->second;
    return permissions_["*"];
}

// ---- views

json Machine::screensJSON() const {
    json list = json::array();
    for (const auto& s : screens_) list.push_back(toJSON(s));
    return {{"screens", list}, {"screensHaveSeparateSpaces", separateSpaces_}};
}

json Machine::statusItemJSON(const StatusItem& item) const {
    const auto* app = windows_.application(item.owner);
    // Empty while the bar gives the item no place; the reply then has null for the frame, both in
    // the item and in its button.
    const auto frame = statusBar_.frame(item.id, time());
    return {{"item", item.id},
            {"owner", item.owner},
            {"bundleIdentifier", app ? app->bundleIdentifier : ""},
            {"ownerName", app ? app->localizedName : ""},
            {"autosaveName", item.autosaveName},
            {"length", item.length},
            {"width", statusBar_.widthOf(item)},
            {"title", item.title},
            {"imageWidth", item.imageWidth},
            {"accessibilityLabel", item.accessibilityLabel},
            {"symbol", item.symbol},
            {"visible", item.visible},
            {"system", item.system},
            {"value", item.value},
            {"windowNumber", item.windowNumber},
            {"className", item.className},
            {"frame", frame ? toJSON(*frame) : json(nullptr)},
            {"button", [&] {
                 json button = toJSON(item.look);
                 button["frame"] = frame ? toJSON(*frame) : json(nullptr);
                 button["accessibilityLabel"] = item.accessibilityLabel;
                 return button;
             }()}};
}

json Machine::statusBarJSON() const {
    std::vector<json> items;
    for (const auto* item : statusBar_.items()) items.push_back(statusItemJSON(*item));
    // Left to right as the bar shows them; items without a frame last, in creation order.
    std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
        const bool af = !a["frame"].is_null(), bf = !b["frame"].is_null();
        if (af != bf) return af;
        return af && a["frame"]["x"].get<double>() < b["frame"]["x"].get<double>();
    });
    const auto& main = screens_.front();
    // On a screen with an area to the right of the camera housing, the visible part of the bar
    // starts at that area's left edge; otherwise it starts at the screen's.
    return {{"thickness", statusBar_.thickness()},
            {"screenMaxX", main.frame.maxX()},
            {"visibleMinX", main.auxiliaryTopRightArea ? main.auxiliaryTopRightArea->minX() : main.frame.minX()},
            {"settleDelay", statusBar_.config().settleDelay},
            {"neverSettles", statusBar_.config().neverSettles},
            {"items", items}};
}

json Machine::applicationJSON(const RunningApplication& app) const {
    // Being active is not stored in the record but derived here by comparing pids with the
    // frontmost application.
    const auto front = windows_.frontmost();
    const auto launched = std::chrono::duration<double>(app.launchDate.time_since_epoch()).count();
    return {{"pid", app.pid},
            {"bundleIdentifier", app.bundleIdentifier},
            {"localizedName", app.localizedName},
            {"bundlePath", app.bundlePath},
            {"executablePath", app.executablePath},
            {"activationPolicy", policyName(app.activationPolicy)},
            {"launchDate", launched},
            {"terminated", app.terminated},
            {"active", front && *front == app.pid},
            {"hidden", app.hidden},
            {"fixture", app.fixture},
            {"codeSignature", codeSignatureJSON(app)}};
}

json Machine::codeSignatureJSON(const RunningApplication& app) {
    // A real process's code is examined where it runs; a fixture's is what its profile declares.
    if (!app.fixture || app.entitlements.empty()) return nullptr;
    // The entitlements are kept as JSON text and parsed again here, without exceptions.
    return {{"identifier", app.bundleIdentifier}, {"entitlements", json::parse(app.entitlements, nullptr, false)}};
}

json Machine::applicationsJSON() const {
    json list = json::array();
    for (const auto* app : windows_.runningApplications()) list.push_back(applicationJSON(*app));
    const auto front = windows_.frontmost();
    // The owner depends on the time because it can trail the frontmost application by the
    // profile's menuBarOwnerLag.
    const auto owner = windows_.menuBarOwner(time());
    return {{"applications", list},
            {"frontmost", front ? json(*front) : json(nullptr)},
            {"menuBarOwner", owner ? json(*owner) : json(nullptr)}};
}

// Collects windows, status items and an open menu in the form of the system's window list, then
// sorts them by level. With onScreenOnly set, whatever is not showing is skipped before it is
// added.
json Machine::windowListJSON(bool onScreenOnly) const {
    struct Entry {
        int level;
        json info;
    };
    std::vector<Entry> entries;
    const double top = screens_.front().frame.maxY();
    auto ownerName = [&](int pid) {
        const auto* app = windows_.application(pid);
        return app ? app->localizedName : std::string();
    };
    // On a primary screen 900 high, a window at y 100 with height 200 has its top edge at 300, so
    // its Y becomes 600.
    auto bounds = [&](const Rect& r) {
        // The window list counts y down from the top of the primary screen.
        return json{{"X", r.x}, {"Y", top - r.maxY()}, {"Width", r.width}, {"Height", r.height}};
    };
    // An owner without an application record doesn't count as hidden. With no frontmost
    // application, windows that hide on deactivation are off screen.
    for (const auto* w : windows_.orderedWindows()) {
        // A window that hides on deactivation is off screen while its application is not active.
        const bool onScreen = w->visible && !w->miniaturized && !(windows_.application(w->owner) && windows_.application(w->owner)->hidden) &&
                              !(w->hidesOnDeactivate && windows_.frontmost() != w->owner);
        if (onScreenOnly && !onScreen) continue;
        entries.push_back({w->level,
                           {{"kCGWindowNumber", w->number},
                            {"kCGWindowOwnerPID", w->owner},
                            {"kCGWindowOwnerName", ownerName(w->owner)},
                            {"kCGWindowName", w->title},
                            {"kCGWindowLayer", w->level},
                            {"kCGWindowBounds", bounds(w->frame)},
                            {"kCGWindowIsOnscreen", onScreen},
                            {"kCGWindowAlpha", w->alpha},
                            {"kCGWindowStoreType", 1},
                            {"kCGWindowSharingState", w->shared ? 1 : 0}}});
        // A patch alters the reported keys, and a null takes a key out. It comes after the
        // on-screen test and leaves Entry::level alone, so changing kCGWindowIsOnscreen or
        // kCGWindowLayer affects neither the filter nor the order.
        if (auto patch = listPatches_.find(w->number); patch != listPatches_.end())
            for (const auto& [key, value] : patch->second->items()) {
                if (value.is_null()) entries.back().info.erase(key);
                else entries.back().info[key] = value;
            }
    }
    const auto frames = statusBar_.frames(time());
    for (const auto* item : statusBar_.items()) {
        const auto at = frames.find(item->id);
        const auto frame = at != frames.end() ? std::optional<Rect>(at->second) : std::nullopt;
        // In the full list an item without a frame still appears, with the bounds of a default
        // Rect and marked off screen.
        if (onScreenOnly && !frame) continue;
        entries.push_back({kStatusWindowLevel,
                           {{"kCGWindowNumber", item->windowNumber},
                            {"kCGWindowOwnerPID", item->owner},
                            {"kCGWindowOwnerName", ownerName(item->owner)},
                            {"kCGWindowName", ""},
                            {"kCGWindowLayer", kStatusWindowLevel},
                            {"kCGWindowBounds", bounds(frame.value_or(Rect{}))},
                            {"kCGWindowIsOnscreen", frame.has_value()},
                            {"kCGWindowAlpha", 1.0},
                            {"kCGWindowStoreType", 1},
                            {"kCGWindowSharingState", 1}}});
    }
    // An open menu (a status item's or one popped up by an application) is a window of its
    // owner at the pop-up menu level, under its item or at the point it was popped up at; a
    // menu shown in a window of its own is listed as that window.
    if (openMenu_->is_object() && openMenu_->value("ready", true) && !openMenu_->contains("window")) {
        // A menu marked as not ready is left out; one without that mark counts as ready.
        constexpr int kPopUpMenuLevel = 101;
        constexpr double kMenuWidth = 220, kMenuHeight = 180;
        const auto& open = *openMenu_;
        const int owner = wholeValue(open, "owner", 0);
        // Item 0 means that an application popped the menu up, so its place comes from “location”,
        // where a missing coordinate is 0.
        const int item = wholeValue(open, "item", 0);
        std::optional<Rect> at;
        if (item != 0) {
            // The menu hangs below its item: with the item's frame at y 876 it spans 696 to 876,
            // and on a screen 900 high it is listed with Y 24.
            if (auto frame = statusBar_.frame(item, time())) at = Rect{frame->x, frame->y - kMenuHeight, kMenuWidth, kMenuHeight};
        } else if (const auto location = open.value("location", json::object()); location.is_object()) {
            const double x = location.value("x", 0.0), y = location.value("y", 0.0);
            at = Rect{x, y - kMenuHeight, kMenuWidth, kMenuHeight};
        }
        // The menu of an item that has no frame has no place either and is not listed.
        if (at)
            entries.push_back({kPopUpMenuLevel,
                               {{"kCGWindowNumber", openMenuWindowNumber(open)},
                                {"kCGWindowOwnerPID", owner},
                                {"kCGWindowOwnerName", ownerName(owner)},
                                {"kCGWindowName", ""},
                                {"kCGWindowLayer", kPopUpMenuLevel},
                                {"kCGWindowBounds", bounds(*at)},
                                {"kCGWindowIsOnscreen", true},
                                {"kCGWindowAlpha", 1.0},
                                {"kCGWindowStoreType", 1},
                                {"kCGWindowSharingState", 1}}});
    }
    // Higher levels come first, so a menu at 101 precedes a window at 0. Within one level the
    // order of insertion stays, which keeps the order from orderedWindows() and puts windows
    // before status items.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.level > b.level; });
    json list = json::array();
    // The level was needed for sorting alone, so only the info is moved out and the entries are
    // not read again.
    for (auto& e : entries) list.push_back(std::move(e.info));
    return list;
}

}  // namespace kelvory::simmac
