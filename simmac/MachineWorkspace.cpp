// The workspace's side of the machine: the login session, its screens and locks, installed
// applications, polite quits, files shown in the file viewer and the privacy prompts.
#include <algorithm>
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "simmac/Machine.hpp"
#include "simmac/SystemPower.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// Bundle identifiers are ASCII; Launch Services compares them without regard to case.
bool sameIdentifier(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The characters are taken as unsigned char since std::tolower is undefined for negative
    // values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Missing, not a text and empty all end in the same error. The result refers into `request` and is
// valid only as long as that lives unchanged.
const std::string& textField(const json& request, const char* name) {
    auto at = request.find(name);
    if (at == request.end() || !at->is_string() || at->get_ref<const std::string&>().empty())
        throw RequestError(std::string("missing text “") + name + "”");
    return at->get_ref<const std::string&>();
}

bool isPermissionName(const std::string& name) {
    return name == "accessibility" || name == "listenEvent" || name == "postEvent" || name == "screenCapture";
}

// Any name not tested here reads as screenCapture, so callers check it with isPermissionName
// first.
bool granted(const Permissions& p, const std::string& name) {
    if (name == "accessibility") return p.accessibility;
    if (name == "listenEvent") return p.listenEvent;
    if (name == "postEvent") return p.postEvent;
    return p.screenCapture;
}

}  // namespace

void Machine::setPermission(const std::string& executable, const std::string& name, bool value) {
    if (!isPermissionName(name))
        throw RequestError("unknown permission “" + name + "” (accessibility, listenEvent, postEvent, screenCapture)");
    // An executable without an entry of its own starts from what permissionsFor gives, so setting
    // one permission leaves the other three as they were. An existing entry is kept.
    auto& p = permissions_.try_emplace(executable, permissionsFor(executable)).first->second;
    // Compared before the assignment below, which overwrites the old value.
    const bool changed = granted(p, name) != value;
    if (name == "accessibility") p.accessibility = value;
    else if (name == "listenEvent") p.listenEvent = value;
    else if (name == "postEvent") p.postEvent = value;
    else p.screenCapture = value;
    // Sent even when the value stays the same, unlike the distributed notification below, which
    // needs a real change.
    emit({{"event", "permission.changed"}, {"executable", executable}, {"name", name}});
    // The system tells every process when the Accessibility list changes.
    if (changed && name == "accessibility") postDistributed("com.apple.accessibility.api");
}

json Machine::handleWorkspace(int connection, const std::string& op, const json& request, bool& handled) {
    const auto& caller = connections_.at(connection).client;
    // Reads the state when called, so each operation below answers with the state after its own
    // change.
    auto sessionState = [&] {
        return json{{"asleep", asleep()},         {"darkWake", inDarkWake()},      {"screensAsleep", power_->screensAsleep()},
                    {"sessionActive", sessionActive_}, {"screenLocked", screenLocked_}, {"screensaverRunning", screensaverRunning_}};
    };
    if (op == "workspace.session") return sessionState();
    if (op == "screens.sleep" || op == "screens.wake") {
        setScreensAsleep(op == "screens.sleep");
        return sessionState();
    }
    if (op == "session.resign" || op == "session.activate") {
        // Another user's session takes the console (fast user switching), or this one gets it back.
        const bool active = op == "session.activate";
        // Asking for the state already in force announces nothing but still gets the full state as
        // its answer. The lock and the screen saver follow the same rule.
        if (active != sessionActive_) {
            sessionActive_ = active;
            emit({{"event", active ? "session.didBecomeActive" : "session.didResignActive"}});
        }
        return sessionState();
    }
    if (op == "screen.lock" || op == "screen.unlock") {
        const bool locked = op == "screen.lock";
        if (locked != screenLocked_) {
            screenLocked_ = locked;
            // The lock and the screen saver are announced as distributed notifications, whereas
            // the session change above is a machine event.
            postDistributed(locked ? "com.apple.screenIsLocked" : "com.apple.screenIsUnlocked");
        }
        return sessionState();
    }
    if (op == "screensaver.start" || op == "screensaver.stop") {
        const bool running = op == "screensaver.start";
        if (running != screensaverRunning_) {
            screensaverRunning_ = running;
            postDistributed(running ? "com.apple.screensaver.didstart" : "com.apple.screensaver.didstop");
        }
        return sessionState();
    }
    auto clockState = [&] {
        return json{{"adjustment", clockAdjustment_}, {"timeZone", timeZone_ ? json(*timeZone_) : json(nullptr)}};
    };
    if (op == "clock.state") return clockState();
    if (op == "clock.set") {
        // The user set the clock (or network time moved it): every process hears of it, even
        // when the setting moved nothing.
        auto by = request.find("by");
        // The sum is tested as well, because two finite numbers can add up to infinity: 1e308 on
        // top of 1e308 is too large for a double.
        if (by == request.end() || !by->is_number() || !std::isfinite(by->get<double>()) ||
            !std::isfinite(clockAdjustment_ + by->get<double>()))
            throw RequestError("“by” is a finite number of seconds");
        // The step is relative and adds up: 60 followed by -20 leaves an adjustment of 40 seconds.
        clockAdjustment_ += by->get<double>();
        emit({{"event", "system.clockDidChange"}, {"adjustment", clockAdjustment_}});
        return clockState();
    }
    if (op == "clock.timeZone") {
        const auto& zone = textField(request, "timeZone");
        // An optional without a value differs from every text, so the first zone set is always
        // announced.
        if (zone != timeZone_) {
            timeZone_ = zone;
            emit({{"event", "system.timeZoneDidChange"}, {"timeZone", zone}});
        }
        return clockState();
    }
    if (op == "distributed.post") {
        // A missing object and a null one mean the same, a notification without an object. Both
        // fields are checked before posting, so a bad request posts nothing.
        std::optional<std::string> object;
        if (auto at = request.find("object"); at != request.end() && !at->is_null()) {
            if (!at->is_string()) throw RequestError("“object” is text or null");
            object = at->get<std::string>();
        }
        const auto& name = textField(request, "name");
        postDistributed(name, object);
        return {{"name", name}, {"object", object ? json(*object) : json(nullptr)}};
    }
    if (op == "app.locate") {
        // Installed applications: the profile's (running or not) and every running one.
        const auto& bundle = textField(request, "bundleIdentifier");
        // Running applications are searched first, so the path of one that runs wins over the
        // profile's entry for the same identifier.
        for (const auto* app : windows_.runningApplications())
            if (!app->bundlePath.empty() && sameIdentifier(app->bundleIdentifier, bundle)) return {{"bundlePath", app->bundlePath}};
        for (const auto& fixture : profile_->value("applications", json::array())) {
            if (!fixture.is_object() || !sameIdentifier(fixture.value("bundleIdentifier", ""), bundle)) continue;
            // Without a path of its own, an entry is placed in /Applications under its name, or
            // under its identifier if it has no name: "Notes" gives "/Applications/Notes.app".
            const auto name = fixture.value("name", fixture.value("bundleIdentifier", ""));
            return {{"bundlePath", fixture.value("bundlePath", "/Applications/" + name + ".app")}};
        }
        // An application that is not found is a normal answer with a null path, not an error.
        return {{"bundlePath", nullptr}};
    }
    if (op == "app.terminate") {
        // The polite request: an application may refuse it; one that accepts quits in its own time.
        auto pid = request.find("pid");
        if (pid == request.end() || !pid->is_number_integer()) throw RequestError("missing integer “pid”");
        const auto* app = windows_.application(pid->get<int>());
        if (!app || app->terminated) return {{"accepted", false}};
        if (ax_.behaviour(app->pid).refusesTermination) return {{"accepted", false}};
        // The pid is copied and the record looked up again after terminate, so the event describes
        // the application as it then stands and the earlier pointer is not used after the change.
        const int target = app->pid;
        // A fixture is ended here at once, along with its status items. Any other application is
        // only sent the request and has to quit by itself, so "accepted" does not mean that it has
        // gone.
        if (app->fixture) {
            statusBar_.removeOwnedBy(target, time());
            windows_.terminate(target);
            emit({{"event", "app.terminated"}, {"pid", target}, {"application", applicationJSON(*windows_.application(target))}});
            emit({{"event", "statusbar.changed"}});
        } else {
            emit({{"event", "app.terminateRequested"}, {"pid", target}, {"from", caller.pid}});
        }
        return {{"accepted", true}};
    }
    if (op == "file.reveal") {
        // activateFileViewerSelectingURLs: the file viewer shows these files selected.
        auto paths = request.find("paths");
        if (paths == request.end() || !paths->is_array() || paths->empty()) throw RequestError("missing “paths”");
        // All paths are checked before the first is recorded, so a bad one leaves the list of
        // revealed files untouched.
        for (const auto& path : *paths)
            if (!path.is_string() || path.get_ref<const std::string&>().empty()) throw RequestError("a path is text");
        for (const auto& path : *paths) revealedFiles_.push_back(path.get<std::string>());
        emit({{"event", "files.revealed"}, {"paths", *paths}});
        return json::object();
    }
    if (op == "files.revealed") return {{"paths", revealedFiles_}};
    if (op == "permission.request") {
        // The first ask of a process without the permission shows the system's prompt.
        const auto& name = textField(request, "name");
        if (!isPermissionName(name)) throw RequestError("unknown permission “" + name + "”");
        // Permissions belong to the executable's path, so processes running the same executable
        // share them.
        const bool isGranted = granted(permissionsFor(caller.executablePath), name);
        if (!isGranted) {
            // Asking does not grant anything: the prompt is recorded with its time and the answer
            // is still false. setPermission is what changes the value.
            prompts_.push_back({caller.executablePath, name, time()});
            emit({{"event", "permission.prompted"}, {"executable", caller.executablePath}, {"name", name}, {"pid", caller.pid}});
        }
        return {{"granted", isGranted}};
    }
    if (op == "permission.prompts") {
        json list = json::array();
        for (const auto& prompt : prompts_) list.push_back({{"executable", prompt.executable}, {"name", prompt.name}, {"time", prompt.at}});
        return {{"prompts", list}};
    }
    handled = false;
    return nullptr;
}

}  // namespace kelvory::simmac
