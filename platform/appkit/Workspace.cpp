/*
 * Turns the simulated Mac's JSON events and replies into typed values and notifications. make()
 * builds the object and then calls relay(), which subscribes to machine events and posts a
 * matching notification on the shared centre for the life of the Workspace. The lookups and
 * commands go the other way: they send a request with an "op" through machine_, check the shape of
 * the reply and fall back to an empty result or false when it doesn't fit. Application records
 * from both directions go through RunningApplicationInfo::fromJSON, so the tolerance for bad
 * fields is decided there.
 */
#include "platform/appkit/Workspace.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"

namespace kelvory {

using nlohmann::json;

// The bundle path wins over the executable path; with neither there is no icon.
std::optional<FileIcon> RunningApplicationInfo::icon() const {
    if (!bundlePath.empty()) return FileIcon{.path = bundlePath};
    if (!executablePath.empty()) return FileIcon{.path = executablePath};
    return std::nullopt;
}

// Reads leniently: a field that is missing or of the wrong type becomes empty or false, or keeps
// its default, so one bad field doesn't cost the rest of the record. A value that isn't an object
// gives a default-constructed info.
RunningApplicationInfo RunningApplicationInfo::fromJSON(const json& value) {
    RunningApplicationInfo info;
    if (!value.is_object()) return info;
    auto text = [&](const char* key) {
        // The type is checked before get, which throws on a mismatch; events are parsed on the
        // event thread, where a throw would have no caller to handle it.
        auto at = value.find(key);
        return at != value.end() && at->is_string() ? at->get<std::string>() : std::string();
    };
    auto flag = [&](const char* key) {
        auto at = value.find(key);
        return at != value.end() && at->is_boolean() && at->get<bool>();
    };
    if (auto pid = value.find("pid"); pid != value.end() && pid->is_number_integer()) {
        const auto number = pid->get<std::int64_t>();
        // The range is checked on 64 bits before narrowing: 2147483648 leaves pid at its default
        // instead of turning negative, and so do 0 and negative numbers.
        if (number > 0 && number <= std::numeric_limits<std::int32_t>::max()) info.pid = static_cast<std::int32_t>(number);
    }
    info.bundleIdentifier = text("bundleIdentifier");
    info.localizedName = text("localizedName");
    info.bundlePath = text("bundlePath");
    info.executablePath = text("executablePath");
    // A policy that policyNamed doesn't recognise counts as regular.
    info.activationPolicy = Application::policyNamed(text("activationPolicy")).value_or(ActivationPolicy::regular);
    if (auto date = value.find("launchDate"); date != value.end() && date->is_number() && std::isfinite(date->get<double>())) {
        // Seconds since 1970, kept to what a nanosecond time point can hold (about 292 years
        // either side of 1970).
        const double seconds = date->get<double>();
        // 9e9 seconds are 9e18 nanoseconds, just under the 64-bit limit of about 9.22e18; 1e10
        // would overflow the cast, so such a date is left unset.
        if (std::fabs(seconds) < 9e9)
            info.launchDate = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
    }
    info.isTerminated = flag("terminated");
    info.isActive = flag("active");
    info.isHidden = flag("hidden");
    info.isFixture = flag("fixture");
    return info;
}

// Only stores the connection and creates the centre. Nothing is relayed until relay() runs, so a
// Workspace made without make() posts no machine events.
Workspace::Workspace(std::shared_ptr<simmac::MachineAccess> machine)
    : machine_(std::move(machine)), center_(std::make_shared<NotificationCenter>()) {}

// Lets go of the subscriptions first, while the connection and the centre are still held.
Workspace::~Workspace() { events_.clear(); }

std::shared_ptr<Workspace> Workspace::make(std::shared_ptr<simmac::MachineAccess> machine) {
    auto workspace = std::make_shared<Workspace>(std::move(machine));
    workspace->relay();
    return workspace;
}

// The simulated Mac's events become the workspace's notifications, posted on the event
// thread; observers name the queue they run on.
void Workspace::relay() {
    // carriesApplication decides whether the notification gets user info with the application's
    // record.
    struct Route {
        const char* event;
        const char* notification;
        bool carriesApplication;
    };
    static constexpr Route routes[] = {
        {"power.willSleep", willSleepNotification, false},
        {"power.didWake", didWakeNotification, false},
        {"screens.didSleep", screensDidSleepNotification, false},
        {"screens.didWake", screensDidWakeNotification, false},
        {"session.didResignActive", sessionDidResignActiveNotification, false},
        {"session.didBecomeActive", sessionDidBecomeActiveNotification, false},
        {"space.activeChanged", activeSpaceDidChangeNotification, false},
        {"app.launched", didLaunchApplicationNotification, true},
        {"app.terminated", didTerminateApplicationNotification, true},
        {"app.activated", didActivateApplicationNotification, true},
        {"app.deactivated", didDeactivateApplicationNotification, true},
    };
    // The handlers capture the centre and the connection rather than this, so they don't depend on
    // the Workspace's lifetime. The connection is held weakly because a strong reference would let
    // a subscription keep alive the very connection it listens on.
    auto center = center_;
    std::weak_ptr<simmac::MachineAccess> machine = machine_;
    for (const auto& route : routes) {
        events_.push_back(machine_->subscribe(route.event, [center, machine, route](const json& event) {
            std::optional<UserInfo> userInfo;
            if (route.carriesApplication) {
                // Events name the application; an older record without it is asked for.
                json record = event.value("application", json());
                // The lookup by pid needs a live connection and an integer pid; if either is
                // lacking or the request fails, record stays as it was.
                if (!record.is_object()) {
                    auto access = machine.lock();
                    auto pid = event.find("pid");
                    if (access && pid != event.end() && pid->is_number_integer()) {
                        auto reply = access->request({{"op", "app.get"}, {"pid", *pid}});
                        if (reply) record = std::move(*reply);
                    }
                }
                // Application notifications get user info even when no record was found, but then
                // without applicationUserInfoKey, so observers must check for the key. The other
                // routes post no user info at all.
                userInfo = UserInfo{};
                if (record.is_object()) (*userInfo)[applicationUserInfoKey] = RunningApplicationInfo::fromJSON(record);
            }
            center->post(Notification{route.notification, std::nullopt, std::move(userInfo)});
        }));
    }
}

// Only a failed request is an error: a reply without an "applications" array gives an empty list,
// and entries that aren't objects are skipped.
std::expected<std::vector<RunningApplicationInfo>, simmac::SimmacError> Workspace::runningApplications(
    simmac::MachineAccess& machine, TimeInterval timeout) {
    auto reply = machine.request({{"op", "apps"}}, timeout);
    if (!reply) return std::unexpected(reply.error());
    std::vector<RunningApplicationInfo> list;
    if (auto apps = reply->find("applications"); apps != reply->end() && apps->is_array())
        for (const auto& app : *apps)
            if (app.is_object()) list.push_back(RunningApplicationInfo::fromJSON(app));
    return list;
}

std::vector<RunningApplicationInfo> Workspace::runningApplications() const {
    return runningApplications(*machine_).value_or(std::vector<RunningApplicationInfo>{});
}

// The comparison is case-sensitive and keeps several instances of one application. An empty
// identifier matches records that came without one.
std::vector<RunningApplicationInfo> Workspace::runningApplications(const std::string& bundleIdentifier) const {
    std::vector<RunningApplicationInfo> found;
    for (auto& app : runningApplications())
        if (app.bundleIdentifier == bundleIdentifier) found.push_back(std::move(app));
    return found;
}

std::optional<RunningApplicationInfo> Workspace::runningApplication(std::int32_t pid) const {
    auto reply = machine_->request({{"op", "app.get"}, {"pid", pid}});
    if (!reply || !reply->is_object()) return std::nullopt;
    return RunningApplicationInfo::fromJSON(*reply);
}

// Both subscriptions and the queued calls share one handler through the shared pointer, so a call
// already queued still has a handler to run after the subscription ends. Without a queue the
// handler runs on the thread that delivers the event.
Subscription Workspace::observeRunningApplications(std::function<void()> handler, DispatchQueuePtr queue, bool initial) {
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    auto changed = [shared, queue](const json&) {
        if (queue) queue->async([shared] { (*shared)(); });
        else (*shared)();
    };
    auto subscriptions = std::make_shared<std::vector<simmac::Subscription>>();
    // Subscribing comes before the initial call, so a launch in between is heard rather than
    // missed.
    subscriptions->push_back(machine_->subscribe("app.launched", changed));
    subscriptions->push_back(machine_->subscribe("app.terminated", changed));
    if (initial) (*shared)();
    return Subscription([subscriptions] { subscriptions->clear(); });
}

// A failed request and a reply whose path is missing, empty or not a string all read as not
// installed.
std::optional<std::string> Workspace::urlForApplication(const std::string& bundleIdentifier) const {
    if (bundleIdentifier.empty()) return std::nullopt;
    auto reply = machine_->request({{"op", "app.locate"}, {"bundleIdentifier", bundleIdentifier}});
    if (!reply || !reply->is_object()) return std::nullopt;
    auto path = reply->find("bundlePath");
    if (path == reply->end() || !path->is_string() || path->get_ref<const std::string&>().empty()) return std::nullopt;
    return path->get<std::string>();
}

FileIcon Workspace::icon(const std::string& forFile) const { return FileIcon{.path = forFile}; }

// True means the request succeeded; the content of the reply isn't looked at.
bool Workspace::open(const std::string& url) const {
    if (url.empty()) return false;
    return machine_->request({{"op", "url.open"}, {"url", url}}).has_value();
}

void Workspace::activateFileViewerSelecting(const std::vector<std::string>& paths) const {
    if (paths.empty()) return;
    machine_->request({{"op", "file.reveal"}, {"paths", paths}});
}

// A non-empty path takes precedence and rootFullPath is then not sent: "/a/b.txt" with "/a" sends
// file.reveal for the file alone. The folder is used only without a path, and with neither nothing
// is asked.
bool Workspace::selectFile(const std::optional<std::string>& path, const std::string& rootFullPath) const {
    if (path && !path->empty()) return machine_->request({{"op", "file.reveal"}, {"paths", {*path}}}).has_value();
    if (rootFullPath.empty()) return false;
    return machine_->request({{"op", "folder.reveal"}, {"path", rootFullPath}}).has_value();
}

// Success needs an explicit "accepted": true in the reply, so a request that went through but was
// declined still gives false.
bool Workspace::terminate(const RunningApplicationInfo& application) const {
    auto reply = machine_->request({{"op", "app.terminate"}, {"pid", application.pid}});
    if (!reply || !reply->is_object()) return false;
    auto accepted = reply->find("accepted");
    return accepted != reply->end() && accepted->is_boolean() && accepted->get<bool>();
}

bool Workspace::activate(const RunningApplicationInfo& application) const {
    auto reply = machine_->request({{"op", "app.activate"}, {"pid", application.pid}});
    if (!reply || !reply->is_object()) return false;
    auto activated = reply->find("activated");
    return activated != reply->end() && activated->is_boolean() && activated->get<bool>();
}

}  // namespace kelvory
