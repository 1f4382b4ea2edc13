/*
 * Answers the control commands' questions about the running application by joining two sources:
 * the simulated Mac, asked through the Application object, and the lifecycle singleton, which owns
 * the Settings window and the Dock presence. A full state can be gathered in two steps, with the
 * machine's facts read on a separate serial queue and the lifecycle's part added when the caller
 * finishes the read. If the early read is missing, failed or late, the same facts are read again
 * in place. The lifecycle may not exist yet, so each use of it is guarded and has a plain
 * fallback. The service that uses these answers is built once, on the first start that finds a
 * lifecycle.
 */
#include "app/main/ControlBridges.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/lifecycle/AppKitBridges.hpp"
#include "app/lifecycle/AppLifecycle.hpp"
#include "control/service/ControlService.hpp"
#include "platform/appkit/WindowInfoJSON.hpp"
#include "platform/ax/ProcessTrust.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/ui/Renderer.hpp"
#include "simmac/BatchRequest.hpp"

namespace kelvory {

namespace {

// The number of the Settings window in the window server, once it has been opened.
std::optional<int> settingsWindowNumber() {
    if (!AppLifecycle::shared) return std::nullopt;
    // The cast gives null both when the settings have no window and when the window is of another
    // kind, so either case ends as no number.
    auto* window = dynamic_cast<AppKitSettingsWindow*>(AppLifecycle::shared->settings().window());
    if (!window) return std::nullopt;
    return window->number();
}

std::optional<ControlPNG> controlPNG(std::vector<std::uint8_t> png) {
    // Decoding serves only to learn the size and to refuse bytes that aren't a readable PNG. It
    // has to come before the bytes are moved into the result, which carries the original encoding.
    auto bitmap = ui::decodePNG(png);
    if (!bitmap) return std::nullopt;
    return ControlPNG{.data = std::move(png), .width = bitmap->width, .height = bitmap->height};
}

std::vector<ControlWindow> controlWindows(const std::vector<WindowInfo>& windows) {
    std::vector<ControlWindow> list;
    // Asked once for the whole list. While it is empty it equals no window number, so no entry is
    // marked as Settings.
    const auto settings = settingsWindowNumber();
    for (const auto& window : windows) {
        list.push_back({.number = window.number,
                        .className = window.className,
                        .isSettings = settings == window.number,
                        .isPanel = window.className.find("Panel") != std::string::npos,
                        .title = window.title,
                        .visible = window.isVisible,
                        .key = window.isKey,
                        .minimized = window.isMiniaturized,
                        .countsForDock = countsForDock(windowTraits(window)),
                        .x = window.frame.x,
                        .y = window.frame.y,
                        .width = window.frame.width,
                        .height = window.frame.height});
    }
    return list;
}

bool flagIn(const std::expected<nlohmann::json, simmac::SimmacError>& reply, const char* key) {
    // A failed request, a reply that isn't an object, a missing key and a value that isn't a
    // boolean all count as false. With {"trusted": 1}, for example, the flag is false, and get is
    // never called on the wrong type.
    if (!reply || !reply->is_object()) return false;
    auto at = reply->find(key);
    return at != reply->end() && at->is_boolean() && at->get<bool>();
}

}  // namespace

// The Dock presence's own mode, not the window server's policy: they differ when switching to
// regular failed.
bool LifecycleControlApplication::isRegularDockMode() const {
    return AppLifecycle::shared && AppLifecycle::shared->presence().policy().mode == AppPresencePolicy::Mode::regular;
}

std::optional<std::string> LifecycleControlApplication::menuBarOwnerName() const {
    auto pid = app_->menuBarOwnerPid();
    if (!pid) return std::nullopt;
    auto owner = app_->application(*pid);
    if (!owner) return std::nullopt;
    return owner->localizedName;
}

bool LifecycleControlApplication::isActive() const { return app_->isActive(); }

// Each asked afresh, none of them prompting.
ControlPermissions LifecycleControlApplication::permissions() const {
    auto& machine = app_->machine();
    return {.accessibility = ProcessTrust::isProcessTrusted(machine),
            .inputMonitoring = ProcessTrust::preflightListenEventAccess(machine),
            .postEvents = ProcessTrust::preflightPostEventAccess(machine),
            .screenRecording = ProcessTrust::preflightScreenCaptureAccess(machine)};
}

std::vector<ControlWindow> LifecycleControlApplication::windows() const { return controlWindows(app_->windows()); }

// What `status` shows of the simulated Mac. Trust and permissions are answers the connection
// keeps until simmac says they changed; the applications and this process's windows come in one
// exchange. Touches nothing of the main thread's, so it may run anywhere.
LifecycleControlApplication::MachineFacts LifecycleControlApplication::readMachineFacts(Application& app) {
    auto& machine = app.machine();
    const auto trusted = machine.request({{"op", "ax.trusted"}});
    const auto permissions = machine.request({{"op", "permission.get"}});
    // The replies are taken by position, so the order of the requests here must match the indexes
    // below.
    auto replies = simmac::requestAll(machine, {{{"op", "apps"}}, {{"op", "windows.mine"}}});
    const auto& applications = replies[0];
    const auto& windows = replies[1];

    // A failed reply leaves its flags false or its window list empty, so one failure doesn't lose
    // the other facts.
    MachineFacts facts{.permissions = {.accessibility = flagIn(trusted, "trusted"),
                                       .inputMonitoring = flagIn(permissions, "listenEvent"),
                                       .postEvents = flagIn(permissions, "postEvent"),
                                       .screenRecording = flagIn(permissions, "screenCapture")},
                       .windows = windows ? windowsFromJSON(*windows) : std::vector<WindowInfo>{}};
    if (applications && applications->is_object()) {
        std::optional<std::int32_t> owner;
        if (auto at = applications->find("menuBarOwner"); at != applications->end() && at->is_number_integer())
            owner = at->get<std::int32_t>();
        // With no owner there is nothing to look up, so the name counts as settled. With owner 412
        // this starts false and turns true only if the list holds pid 412; otherwise stateFrom
        // asks for the name separately. A failed applications reply never gets here and keeps the
        // default of true, so no second question follows.
        facts.ownerListed = !owner;
        if (auto list = applications->find("applications"); list != applications->end() && list->is_array()) {
            for (const auto& entry : *list) {
                if (!entry.is_object()) continue;
                const auto info = RunningApplicationInfo::fromJSON(entry);
                // Stays false when this process isn't in the list.
                if (info.pid == app.pid()) facts.active = info.isActive;
                if (owner && info.pid == *owner) {
                    facts.menuBarOwnerName = info.localizedName;
                    facts.ownerListed = true;
                }
            }
        }
    }
    return facts;
}

// Adds what the lifecycle knows to the machine's facts. It reads the lifecycle and its settings
// model, which is why the reading queue's block stops at the facts and leaves this step to
// finishStateRead.
ControlApplicationState LifecycleControlApplication::stateFrom(MachineFacts facts) const {
    ControlApplicationState state{
        .regularDockMode = isRegularDockMode(),
        .menuBarOwnerName = std::move(facts.menuBarOwnerName),
        .active = facts.active,
        .permissions = facts.permissions,
        .windows = controlWindows(facts.windows),
        .settingsSelection = settingsSelection(),
    };
    // An owner the list leaves out (one that has just ended) is asked for on its own.
    if (!facts.ownerListed) state.menuBarOwnerName = menuBarOwnerName();
    return state;
}

ControlApplicationState LifecycleControlApplication::state() const { return stateFrom(readMachineFacts(*app_)); }

// The facts of one read ahead, handed from the reading queue to the main one.
class LifecycleControlApplication::FactsRead final : public ControlStateRead {
public:
    void finish(std::optional<MachineFacts> facts) {
        std::lock_guard lock(mutex_);
        // A failed read also passes through here, with no facts, so a waiter wakes at once and
        // doesn't sit out its full time limit.
        facts_ = std::move(facts);
        done_ = true;
        finished_.notify_all();
    }
    // None when the read failed or didn't end in time.
    std::optional<MachineFacts> wait(std::chrono::steady_clock::duration longest) {
        std::unique_lock lock(mutex_);
        // The predicate covers a read that finished before the wait began, as well as spurious
        // wakeups.
        if (!finished_.wait_for(lock, longest, [&] { return done_; })) return std::nullopt;
        // The facts are moved out, so one read serves one wait.
        return std::move(facts_);
    }

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::optional<MachineFacts> facts_;
};

std::shared_ptr<ControlStateRead> LifecycleControlApplication::beginStateRead(
    std::function<void(std::shared_ptr<ControlStateRead>)> whenRead) {
    // Without a queue there is no early read; finishStateRead takes the null and reads everything
    // itself.
    if (!readQueue_) return nullptr;
    auto read = std::make_shared<FactsRead>();
    // The block holds the application and the read by shared pointer and doesn't capture this
    // object, so it can outlive it.
    readQueue_->async([app = app_, read, whenRead = std::move(whenRead)] {
        std::optional<MachineFacts> facts;
        try {
            facts = readMachineFacts(*app);
        } catch (...) {
            // Read again on the main queue.
        }
        // Finished before the callback runs, so a callback that goes on to finishStateRead finds
        // the facts ready. The callback itself runs on the reading queue.
        read->finish(std::move(facts));
        if (!whenRead) return;
        try {
            whenRead(read);
        } catch (...) {
            // Whoever waits on the read still finds it finished.
        }
    });
    return read;
}

ControlApplicationState LifecycleControlApplication::finishStateRead(const std::shared_ptr<ControlStateRead>& begun) const {
    // Each of the read's requests is bounded by simmac's own timeout; this only guards a queue
    // that never ran it.
    constexpr auto longest = std::chrono::seconds(30);
    // A null read, or one of another kind, fails the cast and falls through to the direct read.
    if (auto read = std::dynamic_pointer_cast<FactsRead>(begun)) {
        if (auto facts = read->wait(longest)) return stateFrom(std::move(*facts));
    }
    return state();
}

std::string LifecycleControlApplication::settingsSelection() const {
    if (!AppLifecycle::shared) return "general";
    return AppLifecycle::shared->settings().model().selection();
}

void LifecycleControlApplication::showSettings(std::optional<std::string> page) {
    if (AppLifecycle::shared) AppLifecycle::shared->showSettingsForControl(std::move(page));
}

void LifecycleControlApplication::closeSettings() {
    // Closed as the user closes it, so the Dock presence hears it go.
    if (auto number = settingsWindowNumber()) app_->closeWindow(*number);
}

std::optional<ControlPNG> LifecycleControlApplication::renderSettings(std::optional<ui::Appearance> appearance) {
    if (!AppLifecycle::shared) return std::nullopt;
    auto png = AppLifecycle::shared->settings().screenshotPNG(appearance.value_or(ui::Appearance::light));
    if (!png) return std::nullopt;
    return controlPNG(std::move(*png));
}

std::optional<ControlPNG> LifecycleControlApplication::renderWindow(std::int64_t number) {
    // Settings is drawn by its own screenshot path, in the light appearance, and not captured like
    // the other windows. An unopened Settings window matches no number.
    if (settingsWindowNumber() == number) return renderSettings(std::nullopt);
    for (const auto& window : app_->windows()) {
        if (window.number != number) continue;
        auto png = capturedWindowPNG(*app_, window);
        if (!png) return std::nullopt;
        return controlPNG(std::move(*png));
    }
    return std::nullopt;
}

void LifecycleControlApplication::quit() {
    if (AppLifecycle::shared) AppLifecycle::shared->quit();
}

void DeferredControlService::start() {
    // A stop is final, and a second start changes nothing. A start without a lifecycle leaves no
    // trace, so a later one can still succeed.
    if (stopped_ || service_ || !AppLifecycle::shared) return;
    auto& lifecycle = *AppLifecycle::shared;
    auto& dispatch = SystemDispatch::shared();
    // The host gets plain addresses of the lifecycle's registry and login setting, so the
    // lifecycle must outlive the service's use of them. Giving the application a queue here is
    // what turns on reading the state ahead.
    ControlHost host{.registry = &lifecycle.registry(),
                     .launchAtLogin = &lifecycle.launchAtLogin(),
                     .application = std::make_shared<LifecycleControlApplication>(
                         app_, dispatch.makeSerialQueue("com.pomerind.kelvory.control.state")),
                     .mainQueue = dispatch.mainQueue(),
                     .logQueue = dispatch.makeSerialQueue("com.pomerind.kelvory.control.log"),
                     .readLog = nullptr};
    // Stored before it is started, so pageControl and requestUnderWay already reach it during the
    // start.
    service_ = ControlService::make(std::move(host), UserDefaults::standard(), dispatch);
    service_->start();
}

// Null until a start has made the service. The pointer is not owning, and stop keeps the service,
// so it stays valid afterwards while this object lives.
GeneralPageControl* DeferredControlService::pageControl() { return service_.get(); }

bool DeferredControlService::requestUnderWay() const { return service_ && service_->requestUnderWay(); }

void DeferredControlService::stop() {
    // Set even when there is no service yet, so a stop that comes before the start keeps the
    // service from being made.
    stopped_ = true;
    if (service_) service_->stop();
}

}  // namespace kelvory
