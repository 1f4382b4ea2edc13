/*
 * Carries an app's calls to the machine as JSON requests and turns the replies into plain values.
 * Connecting comes first: its reply gives the pid and launch record that the object is built with.
 * Most later calls go through one helper that reduces a failure to an empty optional, so callers
 * see false, an empty list or nothing in place of an error. State such as the active app or the
 * window list is asked for anew on each call and not stored here. The workspace is the exception:
 * it is made once and shared.
 */
#include "platform/appkit/Application.hpp"
#include "platform/appkit/WindowInfoJSON.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/appkit/ReplyField.hpp"
#include "simmac/MachineJSON.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

std::optional<WindowFrame> frameFrom(const json& value) {
    auto rect = simmac::rectInReply(value);
    if (!rect) return std::nullopt;
    return WindowFrame{rect->x, rect->y, rect->width, rect->height};
}

// Reads one window tolerantly: a field that is missing leaves a default, so a partial record still
// gives a usable window.
WindowInfo windowFrom(const json& value) {
    WindowInfo info;
    info.number = replyField(value, "number", 0);
    info.title = replyText(value, "title");
    info.className = replyText(value, "className");
    if (auto style = value.find("style"); style != value.end() && style->is_array())
        for (const auto& entry : *style)
            if (entry.is_string()) info.style.push_back(entry.get<std::string>());
    info.isVisible = replyField(value, "visible", false);
    info.isMiniaturized = replyField(value, "miniaturized", false);
    info.isKey = replyField(value, "isKey", false);
    info.isMain = replyField(value, "isMain", false);
    info.isSheet = replyField(value, "sheet", false);
    // Unlike the other flags this one defaults to true, so a record that doesn't mention zooming
    // describes a zoomable window.
    info.zoomable = replyField(value, "zoomable", true);
    // Set only when the record holds a whole number. The optional then tells "no parent" apart
    // from a parent numbered 0, which a plain default would blur.
    if (auto parent = value.find("parent"); parent != value.end() && parent->is_number_integer())
        info.parent = replyField(value, "parent", 0);
    // A frame that can't be read as a rectangle becomes the default frame, and the window stays in
    // the list.
    if (auto frame = value.find("frame"); frame != value.end()) info.frame = frameFrom(*frame).value_or(WindowFrame{});
    // As with the parent, an empty value is kept apart from 0, because having a status item at all
    // marks a different kind of window.
    if (auto item = value.find("statusItem"); item != value.end() && item->is_number_integer())
        info.statusItem = replyField(value, "statusItem", 0);
    info.level = replyField<std::int32_t>(value, "level", 0);
    info.alpha = replyField(value, "alpha", 1.0);
    info.collectionBehavior = replyField<std::uint32_t>(value, "collectionBehavior", 0);
    info.ignoresMouseEvents = replyField(value, "ignoresMouseEvents", false);
    info.hidesOnDeactivate = replyField(value, "hidesOnDeactivate", false);
    info.becomesKeyOnlyIfNeeded = replyField(value, "becomesKeyOnlyIfNeeded", false);
    return info;
}

}  // namespace

const char* Application::policyName(ActivationPolicy policy) {
    switch (policy) {
        case ActivationPolicy::regular: return "regular";
        case ActivationPolicy::accessory: return "accessory";
        case ActivationPolicy::prohibited: return "prohibited";
    }
    // Reached just for a value outside the three enumerators, such as one cast from a number.
    return "regular";
}

// The inverse of policyName. The match is exact, and an unknown name gives nothing, so the caller
// chooses the fallback.
std::optional<ActivationPolicy> Application::policyNamed(const std::string& name) {
    if (name == "regular") return ActivationPolicy::regular;
    if (name == "accessory") return ActivationPolicy::accessory;
    if (name == "prohibited") return ActivationPolicy::prohibited;
    return std::nullopt;
}

Application::Application(std::shared_ptr<simmac::MachineAccess> machine, std::int32_t pid, LaunchInfo launch)
    : machine_(std::move(machine)), pid_(pid), launch_(std::move(launch)) {}

// Introduces the app to the machine and builds the object from the reply. It uses the machine
// directly and not ask(), as there is no object yet and the caller should get the real error.
std::expected<std::shared_ptr<Application>, simmac::SimmacError> Application::connect(
    std::shared_ptr<simmac::MachineAccess> machine, Identity identity) {
    const json hello = {{"op", "hello"},
                        {"bundleIdentifier", identity.bundleIdentifier},
                        {"name", identity.name},
                        {"bundlePath", identity.bundlePath},
                        {"executablePath", identity.executablePath},
                        {"activationPolicy", policyName(identity.activationPolicy)},
                        {"arguments", identity.arguments}};
    auto reply = machine->request(hello);
    if (!reply) return std::unexpected(reply.error());
    LaunchInfo launch;
    // The launch record is optional: without it the app counts as started with the default launch
    // information. Arguments that aren't text are left out, so the later ones move up.
    if (auto record = reply->find("launch"); record != reply->end() && record->is_object()) {
        launch.loginLaunch = record->value("loginLaunch", false);
        if (auto arguments = record->find("arguments"); arguments != record->end() && arguments->is_array())
            for (const auto& argument : *arguments)
                if (argument.is_string()) launch.arguments.push_back(argument.get<std::string>());
    }
    const std::int32_t pid = reply->value("pid", 0);
    // The machine is moved only now, after its last use for the request; moving it earlier would
    // leave nothing to ask.
    return std::make_shared<Application>(std::move(machine), pid, std::move(launch));
}

// Drops the error and keeps just the fact of failure. A caller that must know why a request was
// refused has to go to the machine itself.
std::optional<json> Application::ask(const json& request) const {
    auto reply = machine_->request(request);
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

bool Application::setActivationPolicy(ActivationPolicy policy) {
    auto reply = ask({{"op", "app.setActivationPolicy"}, {"activationPolicy", policyName(policy)}});
    // Two things must hold: the request got a reply, and the reply says it succeeded. A reply
    // without that field counts as false.
    return reply && replyField(*reply, "succeeded", false);
}

ActivationPolicy Application::activationPolicy() const {
    if (auto own = application(pid_)) return own->activationPolicy;
    // The answer when the app's own record can't be read. It is a fallback, so it doesn't prove
    // that the policy is accessory.
    return ActivationPolicy::accessory;
}

bool Application::activate() {
    auto reply = ask({{"op", "app.activate"}});
    return reply && replyField(*reply, "activated", false);
}

void Application::deactivate() { ask({{"op", "app.deactivate"}}); }
void Application::hide() { ask({{"op", "app.hide"}}); }
void Application::unhide() { ask({{"op", "app.unhide"}}); }

bool Application::isActive() const {
    auto own = application(pid_);
    // A failed lookup also gives false, so false means "not known to be active".
    return own && own->isActive;
}

bool Application::isHidden() const {
    auto own = application(pid_);
    return own && own->isHidden;
}

std::vector<RunningApplicationInfo> Application::runningApplications() const {
    // An empty list can mean a failed request as well as no apps.
    return Workspace::runningApplications(*machine_).value_or(std::vector<RunningApplicationInfo>{});
}

std::shared_ptr<Workspace> Application::workspace() const {
    // The lock covers both the check and the making, so two threads that ask first at the same
    // moment get the same workspace and not one each.
    std::lock_guard lock(workspaceMutex_);
    if (!workspace_) workspace_ = Workspace::make(machine_);
    return workspace_;
}

std::optional<std::int32_t> Application::menuBarOwnerPid() const {
    auto reply = ask({{"op", "apps"}});
    if (!reply) return std::nullopt;
    auto owner = reply->find("menuBarOwner");
    // The owner may be absent or something other than a number; both give nothing, where
    // converting blindly would throw.
    if (owner == reply->end() || !owner->is_number_integer()) return std::nullopt;
    return owner->get<std::int32_t>();
}

std::optional<RunningApplicationInfo> Application::application(std::int32_t pid) const {
    auto reply = ask({{"op", "app.get"}, {"pid", pid}});
    if (!reply || !reply->is_object()) return std::nullopt;
    return RunningApplicationInfo::fromJSON(*reply);
}

// Opens the window hidden, whatever the request holds, so the caller can finish setting it up
// before it shows. It appears through setWindowVisible or makeKeyAndOrderFront. The result is
// empty when the request fails, and 0 when the reply carries no number.
std::optional<int> Application::openWindow(const WindowRequest& request) {
    auto reply = ask({{"op", "window.open"},
                      {"title", request.title},
                      {"className", request.className},
                      {"frame", {request.frame.x, request.frame.y, request.frame.width, request.frame.height}},
                      {"style", request.style},
                      {"minSize", {{"width", request.minWidth}, {"height", request.minHeight}}},
                      {"maxSize", {{"width", request.maxWidth}, {"height", request.maxHeight}}},
                      {"zoomable", request.zoomable},
                      {"level", request.level},
                      {"collectionBehavior", request.collectionBehavior},
                      {"hidesOnDeactivate", request.hidesOnDeactivate},
                      {"becomesKeyOnlyIfNeeded", request.becomesKeyOnlyIfNeeded},
                      {"ignoresMouseEvents", request.ignoresMouseEvents},
                      {"opaque", request.opaque},
                      {"hasShadow", request.hasShadow},
                      {"backgroundColor", request.backgroundColor},
                      {"sharingType", request.sharedInScreenCaptures ? "readOnly" : "none"},
                      {"alpha", request.alpha},
                      {"visible", false}});
    if (!reply) return std::nullopt;
    return replyField(*reply, "number", 0);
}

// True means that the machine accepted the request; the contents of the reply are not looked at.
// The other calls that end in has_value() work the same way.
bool Application::closeWindow(int number) { return ask({{"op", "window.close"}, {"number", number}}).has_value(); }

bool Application::releaseWindow(int number) { return ask({{"op", "window.release"}, {"number", number}}).has_value(); }

bool Application::setWindowTitle(int number, const std::string& title) {
    // Sends the title alone. The setters share one operation, and each names just the property it
    // changes.
    return ask({{"op", "window.set"}, {"number", number}, {"title", title}}).has_value();
}

bool Application::setWindowVisible(int number, bool visible) {
    return ask({{"op", "window.set"}, {"number", number}, {"visible", visible}}).has_value();
}

bool Application::makeKeyAndOrderFront(int number) {
    // The window is made visible first, and if that fails the front and key steps are not tried.
    // The reply to ordering front is ignored, so the result speaks for showing and for becoming
    // key.
    if (!setWindowVisible(number, true)) return false;
    ask({{"op", "window.orderFront"}, {"number", number}});
    return ask({{"op", "window.makeKey"}, {"number", number}}).has_value();
}

bool Application::setWindowFrame(int number, const WindowFrame& frame) {
    // The frame travels as four numbers in the order x, y, width, height, the same order as when a
    // window is opened.
    return ask({{"op", "window.set"}, {"number", number}, {"frame", {frame.x, frame.y, frame.width, frame.height}}})
        .has_value();
}

// Brings the window forward without making it key, so by itself it asks for no change of keyboard
// focus.
bool Application::orderFrontRegardless(int number) {
    return ask({{"op", "window.orderFront"}, {"number", number}}).has_value();
}

bool Application::setWindowAlpha(int number, double alpha) {
    return ask({{"op", "window.set"}, {"number", number}, {"alpha", alpha}}).has_value();
}

bool Application::setWindowLevel(int number, std::int32_t level) {
    return ask({{"op", "window.set"}, {"number", number}, {"level", level}}).has_value();
}

// Takes the first key window in the machine's order and passes over windows of status items, which
// may be key too but aren't windows the caller would act on.
std::optional<WindowInfo> Application::keyWindow() const {
    for (auto& window : windows())
        if (window.isKey && !window.isStatusItemWindow()) return window;
    return std::nullopt;
}

bool WindowInfo::hasStyle(const std::string& name) const {
    // Compares whole names, with case.
    return std::find(style.begin(), style.end(), name) != style.end();
}

std::optional<WindowFrame> Application::mainScreenVisibleFrame() const {
    auto reply = ask({{"op", "screens"}});
    // Checked step by step because the reply is indexed below: reading element 0 of an empty or
    // wrongly typed list would not be valid.
    if (!reply || !reply->contains("screens") || !(*reply)["screens"].is_array() || (*reply)["screens"].empty())
        return std::nullopt;
    // The first screen in the reply is taken as the main one.
    const auto& main = (*reply)["screens"][0];
    return main.is_object() && main.contains("visibleFrame") ? frameFrom(main["visibleFrame"]) : std::nullopt;
}

std::vector<WindowInfo> Application::windows() const {
    auto reply = ask({{"op", "windows.mine"}});
    return reply ? windowsFromJSON(*reply) : std::vector<WindowInfo>{};
}

// Stands apart from the class so that a reply obtained elsewhere can be read by the same rules. A
// reply that isn't a list gives no windows, and entries that aren't objects are skipped.
std::vector<WindowInfo> windowsFromJSON(const json& reply) {
    std::vector<WindowInfo> list;
    if (!reply.is_array()) return list;
    for (const auto& window : reply)
        if (window.is_object()) list.push_back(windowFrom(window));
    return list;
}

// Searches this app's own windows, so a number that belongs to another app isn't found. Each call
// fetches the whole list; a caller that needs several windows does better to call windows() once.
std::optional<WindowInfo> Application::window(int number) const {
    for (auto& window : windows())
        if (window.number == number) return window;
    return std::nullopt;
}

}  // namespace kelvory
