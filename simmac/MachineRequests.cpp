// The request table of the machine: one JSON request in, one JSON result out.
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "simmac/Machine.hpp"
#include "simmac/MachineBatch.hpp"
#include "simmac/MachineJSON.hpp"
#include "simmac/PowerAssertions.hpp"
#include "simmac/SystemPower.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// Refuses an absent field and one of another JSON type alike, so 5 passes while 5.0 and "5" do
// not. Callers can use the result without a check, since every failure leaves as a RequestError
// that names the field.
int intField(const json& request, const char* name) {
    auto at = request.find(name);
    if (at == request.end() || !at->is_number_integer()) throw RequestError(std::string("missing integer “") + name + "”");
    return at->get<int>();
}

// The same contract as intField for text. An empty string counts as present and is returned as it
// is; a number is refused rather than turned into text.
std::string stringField(const json& request, const char* name) {
    auto at = request.find(name);
    if (at == request.end() || !at->is_string()) throw RequestError(std::string("missing text “") + name + "”");
    return at->get<std::string>();
}

json serviceJSON(const Service& service) {
    json result = {{"status", static_cast<int>(service.status)}, {"needsApproval", service.needsApproval}, {"running", service.running}};
    // A pid of 0 stands for no process, the value stopDaemon and daemonRunning put back, so the
    // key is left out of the reply instead of being sent as 0. The definition's three keys
    // likewise appear only once a definition is attached.
    if (service.pid != 0) result["pid"] = service.pid;
    if (service.definition) {
        result["label"] = service.definition->label;
        result["program"] = service.definition->program;
        result["machServices"] = service.definition->machServices;
    }
    return result;
}

// Starts from the defaults of ServiceFailure and replaces what the request names, so a request
// with neither “code” nor “message” still yields a usable failure.
ServiceFailure failureFrom(const json& request) {
    ServiceFailure failure;
    failure.code = request.value("code", failure.code);
    failure.message = request.value("message", failure.message);
    return failure;
}

}  // namespace

// Resolves the application a request acts for, in a fixed order: an integer “owner”, then a text
// “bundleIdentifier”, then the caller's own application. A field of another type is passed over
// and the next way is tried, but a well-formed field that matches nothing throws rather than
// falling back to the caller.
int Machine::ownerFor(int connection, const json& request) {
    if (auto owner = request.find("owner"); owner != request.end() && owner->is_number_integer()) {
        const auto* app = windows_.application(owner->get<int>());
        // The window model can still hold a record for an ended application, so finding one is not
        // enough: a terminated owner is refused just like an unknown pid.
        if (!app || app->terminated) throw RequestError("no running application with pid " + std::to_string(owner->get<int>()));
        return app->pid;
    }
    if (auto bundle = request.find("bundleIdentifier"); bundle != request.end() && bundle->is_string()) {
        const auto* app = windows_.applicationWithBundle(*bundle);
        if (!app) throw RequestError("no running application “" + bundle->get<std::string>() + "”");
        return app->pid;
    }
    return ensureApplication(connection).pid;
}

// Finds an item by number or by autosave name. A number wins and is final: when it is unknown the
// call throws and doesn't try the name. The returned reference points into the status bar's own
// storage, so callers that change the bar keep the id and look the item up again.
const StatusItem& Machine::itemFor(const json& request) const {
    if (auto id = request.find("item"); id != request.end() && id->is_number_integer()) {
        if (const auto* item = statusBar_.find(id->get<int>())) return *item;
        throw RequestError("no status item " + std::to_string(id->get<int>()));
    }
    const auto name = stringField(request, "autosaveName");
    // Autosave names may repeat between applications, so the owner narrows the search. With items
    // named “main” owned by pids 40 and 50, owner 50 picks the second, while no owner picks
    // whichever comes first in items().
    std::optional<int> owner;
    if (auto o = request.find("owner"); o != request.end() && o->is_number_integer()) owner = o->get<int>();
    if (auto b = request.find("bundleIdentifier"); b != request.end() && b->is_string()) {
        const auto* app = windows_.applicationWithBundle(*b);
        if (!app) throw RequestError("no running application “" + b->get<std::string>() + "”");
        // Replaces an “owner” number given in the same request; the bundle identifier has the last
        // word here, unlike in ownerFor, where the number comes first.
        owner = app->pid;
    }
    for (const auto* item : statusBar_.items())
        if (item->autosaveName == name && (!owner || item->owner == *owner)) return *item;
    throw RequestError("no status item named “" + name + "”");
}

// Brings work that was waiting up to date before a request is answered, so the reply reflects the
// state as of now. Each of the three parts is touched only when it has something pending, which
// keeps the call cheap enough to run ahead of every ordinary request.
void Machine::settleDue() {
    if (!ax_.pendingRaises.empty()) settleAccessibility();
    if (nextInputDeadline()) settleInput();
    if (power_->settling()) power_->settle();
}

// The binary counterpart of handle: one handler per kind byte, looked up in a table. An
// unregistered kind gives nullopt before the connection is checked, so it is neither counted nor
// treated as an error here; an unknown connection throws.
std::optional<std::vector<std::uint8_t>> Machine::handleBinary(int connection, std::uint8_t kind, std::span<const std::uint8_t> payload) {
    auto handler = binaryHandlers_.find(kind);
    if (handler == binaryHandlers_.end()) return std::nullopt;
    auto at = connections_.find(connection);
    if (at == connections_.end()) throw RequestError("unknown connection");
    ++requestsByProcess_[at->second.client.pid];
    // The handler must see settled state, as the JSON operations do, so this comes before the
    // call.
    settleDue();
    return handler->second(at->second.client, payload);
}

// Checks the request, then offers it in turn to the operations written out here, to the handle…
// groups, and last to the registered handlers. The first one that takes it supplies the reply. An
// operation nobody takes ends in the RequestError at the bottom.
json Machine::handle(int connection, const json& request, int descriptor) {
    // Whoever takes the descriptor sets it to -1; what is left is closed after the request.
    passedDescriptor_ = descriptor;
    // Holds a reference to the member, not a copy, so a handler that takes the descriptor and
    // stores -1 is seen here. Being a destructor it also runs when a check or handler throws,
    // which keeps a refused request from leaking its descriptor.
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(std::exchange(fd, -1));
        }
    } closer{passedDescriptor_};
    if (!request.is_object()) throw RequestError("a request is a JSON object");
    auto caller = connections_.find(connection);
    if (caller == connections_.end()) throw RequestError("unknown connection");
    // Counted per client process rather than per connection, so two connections from one pid add
    // to the same number. Malformed operations count too, since this runs before “op” is read.
    ++requestsByProcess_[caller->second.client.pid];
    const auto op = stringField(request, "op");
    // Leaves before settleDue and before the try block, so neither the settling nor the
    // translation of JSON errors below applies to the batch request itself.
    if (op == "batch") return handleBatch(*this, connection, request);
    // The handler groups share a protocol: the flag goes in as true, and a group sets it to false
    // to say the operation isn't its own. A null result is therefore no sign of refusal; only the
    // flag is.
    bool handled = true;
    json result;
    settleDue();
    try {
        if (op == "ping") return {{"pong", true}};
        if (op == "machine") {
            json requestsJSON = json::object();
            // JSON object keys are text, so the pid is written as a string, for example {"412": 7}
            // for seven requests from pid 412.
            for (const auto& [pid, count] : requestsByProcess_) requestsJSON[std::to_string(pid)] = count;
            return {{"profile", profileName_}, {"modelIdentifier", modelIdentifier_}, {"chip", chip_},
                    {"appleSilicon", appleSilicon_}, {"uptime", uptime()}, {"time", time()}, {"asleep", asleep()},
                    {"pictureRequests", pictureRequests_}, {"requestsByProcess", requestsJSON}};
        }
        if (op == "screens") return screensJSON();
        if (op == "power.reboot") {
            // Every process ends with the old boot; launchd starts daemons again on demand.
            for (auto& [name, daemon] : services_.daemonsByName()) stopDaemon(daemon);
            power_->reboot();
            return power_->stateJSON();
        }
        // Applies to idle sleep alone. Without “idle”: true, or with no assertion in the way, the
        // operation goes on to the general power branch below and is carried out there. A blocked
        // sleep isn't an error: the reply is the unchanged state plus one extra key.
        if (op == "power.sleep" && request.value("idle", false) && powerAssertions_->preventsIdleSleep()) {
            // An assertion of some process keeps the Mac from idle sleep.
            auto state = power_->stateJSON();
            state["preventedByAssertion"] = true;
            return state;
        }
        if (op.starts_with("power.")) {
            // This flag runs the other way round from the one used by the groups: it starts as
            // false and must be set to true by the power model. An operation it doesn't take falls
            // through to the rest of the chain.
            bool powerHandled = false;
            auto reply = power_->handle(connection, op, request, powerHandled);
            if (powerHandled) return reply;
        }
        if (op == "defaults.synchronize") {
            // CFPreferencesAppSynchronize: every read here is fresh, so there is nothing to flush.
            ++synchronizations_[stringField(request, "domain")];
            return {{"synchronized", true}, {"count", synchronizations_[stringField(request, "domain")]}};
        }
        if (op == "defaults.read" || op == "defaults.write" || op == "defaults.remove") {
            const auto named = stringField(request, "domain");
            // Decides which store holds the domain. It belongs to the fixtures if the fixture
            // store already has values for it, or if a running fixture application uses it as its
            // preferences domain, which covers a fixture that hasn't saved anything yet. All other
            // domains go to the process store.
            bool fixture = !fixtureDomains_.all(named).empty();
            for (const auto* app : windows_.runningApplications())
                if (app->fixture && app->preferencesDomain() == named) fixture = true;
            PreferenceDomains& store = fixture ? static_cast<PreferenceDomains&>(fixtureDomains_) : *processDomains_;
            // "host": "current" is the domain's current-host part (kCFPreferencesCurrentHost), kept
            // beside it; any other host is the domain itself (kCFPreferencesAnyHost).
            const auto host = request.value("host", std::string("any"));
            // Checked before any access, so a misspelt host can't read or write the shared part of
            // the domain by accident.
            if (host != "any" && host != "current") throw RequestError("host is any or current");
            // The store was chosen from the plain name above and only the key within it changes
            // here. Both host parts of a domain thus live in the same store, even while the
            // current-host part is still empty.
            const auto domain = host == "current" ? currentHostDomain(named) : named;
            if (op == "defaults.read") {
                // Without a key the whole domain is returned as one object. With a key, a value
                // that isn't there is answered with JSON null instead of an error.
                if (!request.contains("key")) return store.all(domain);
                auto value = store.read(domain, stringField(request, "key"));
                return value ? *value : json(nullptr);
            }
            if (op == "defaults.write")
                store.write(domain, stringField(request, "key"), request.at("value"));
            else
                store.remove(domain, stringField(request, "key"));
            return json::object();
        }
        if (op == "pasteboard.write") {
            pasteboard_ = stringField(request, "string");
            return json::object();
        }
        if (op == "pasteboard.read") return {{"string", pasteboard_}};
        if (op == "url.open") {
            openedURLs_.push_back(stringField(request, "url"));
            emit({{"event", "url.opened"}, {"url", openedURLs_.back()}});
            return json::object();
        }
        if (op == "urls.opened") return {{"urls", openedURLs_}};
        // The workspace's file viewer opened at a folder (activateFileViewerSelectingURLs or
        // selectFile:inFileViewerRootedAtPath:).
        if (op == "folder.reveal") {
            revealedFolders_.push_back(stringField(request, "path"));
            emit({{"event", "folder.revealed"}, {"path", revealedFolders_.back()}});
            return json::object();
        }
        if (op == "folders.revealed") return {{"paths", revealedFolders_}};

        result = handleStatusItems(connection, op, request, handled);
        if (handled) return result;
        // Must be set back before each group. The one before left it at false, and a group that
        // takes an operation doesn't set it to true itself, so without the reset its good result
        // would be thrown away and the search would go on.
        handled = true;
        result = handleApplications(connection, op, request, handled);
        if (handled) return result;
        handled = true;
        result = handleServices(connection, op, request, handled);
        if (handled) return result;
        handled = true;
        result = handleAppKit(connection, op, request, handled);
        if (handled) return result;
        handled = true;
        result = handlePopovers(connection, op, request, handled);
        if (handled) return result;
        handled = true;
        result = handleScreens(op, request, handled);
        if (handled) return result;
        handled = true;
        result = handleOpenPanels(connection, op, request, handled);
        if (handled) return result;
        handled = true;
        result = handleWorkspace(connection, op, request, handled);
        if (handled) return result;
        handled = true;
        result = handleInput(connection, op, request, handled);
        if (handled) return result;
        handled = true;
        result = handleAccessibility(connection, op, request, handled);
        if (handled) return result;
        for (const auto& handler : handlers_)
            if (auto answer = handler(connections_.at(connection).client, op, request)) return *answer;
    } catch (const json::exception& e) {
        // Handlers can read fields with at() and get() without checking types first: a missing
        // “value” in defaults.write, say, raises a JSON exception that becomes an ordinary
        // RequestError naming the operation. Changes made before the exception are not undone.
        throw RequestError("bad request “" + op + "”: " + e.what());
    }
    throw RequestError("unknown operation “" + op + "”");
}

// Answers the status bar operations. Those that need no existing item come first; set, remove and
// move then share one lookup of item, id and preferences. An unknown operation sets handled to
// false and returns null, which the caller must ignore.
json Machine::handleStatusItems(int connection, const std::string& op, const json& request, bool& handled) {
    if (op == "statusbar") return statusBarJSON();
    if (op == "statusbar.thickness") return {{"thickness", statusBar_.thickness()}};
    if (op == "statusbar.settling") {
        // A switch for the settle waits: positions that never hold still, or that settle again.
        auto config = statusBar_.config();
        if (auto never = request.find("neverSettles"); never != request.end()) {
            if (!never->is_boolean()) throw RequestError("neverSettles is true or false");
            config.neverSettles = never->get<bool>();
        }
        statusBar_.setConfig(config);
        emit({{"event", "statusbar.changed"}});
        return {{"neverSettles", config.neverSettles}};
    }
    if (op == "statusitem.create") {
        const int owner = ownerFor(connection, request);
        return statusItemJSON(addStatusItem(owner, request, false));
    }
    if (op == "statusitems.mine") {
        // Ownership here follows the connection's process, not an “owner” field, so a client can't
        // list another application's items through this operation.
        const int pid = connections_.at(connection).client.pid;
        json list = json::array();
        for (const auto* item : statusBar_.items())
            if (item->owner == pid) list.push_back(statusItemJSON(*item));
        return list;
    }
    if (op == "statusitem.get") return statusItemJSON(itemFor(request));
    // Has to come before itemFor, which throws when the request names no item. Otherwise an
    // operation meant for a later group, such as “apps”, would fail here for want of an autosave
    // name instead of being passed on.
    if (op != "statusitem.set" && op != "statusitem.remove" && op != "statusitem.move") {
        handled = false;
        return nullptr;
    }

    const auto& item = itemFor(request);
    // Id and preferences are taken now because the steps below change or remove the item.
    // Afterwards replies look it up again by id, and remove still needs the owner's preferences
    // when the item itself is going away.
    const int id = item.id;
    const auto prefs = domainOf(item.owner);
    if (op == "statusitem.set") {
        const auto look = buttonLookFrom(request, item.look);  // refused before anything changes
        if (auto length = request.find("length"); length != request.end()) statusBar_.setLength(id, length->get<double>(), time());
        std::optional<std::string> title;
        std::optional<double> image;
        // Two levels tell three cases apart: no “contentWidth” leaves the outer value empty and
        // the width alone, a number sets it, and anything else, such as null, gives an outer value
        // with an empty inner one, which clears it. A null therefore still triggers setContent.
        std::optional<std::optional<double>> content;
        if (request.contains("title")) title = request["title"].get<std::string>();
        if (request.contains("imageWidth")) image = request["imageWidth"].get<double>();
        if (request.contains("contentWidth"))
            content = request["contentWidth"].is_number() ? std::optional<double>(request["contentWidth"].get<double>()) : std::nullopt;
        if (title || image || content) statusBar_.setContent(id, title, image, content, time());
        if (request.contains("accessibilityLabel")) statusBar_.setAccessibilityLabel(id, request["accessibilityLabel"].get<std::string>());
        statusBar_.setLook(id, look, time());
        if (request.contains("autosaveName")) statusBar_.setAutosaveName(id, request["autosaveName"].get<std::string>(), prefs, time());
        if (request.contains("visible")) statusBar_.setVisible(id, request["visible"].get<bool>(), prefs, time());
        emit({{"event", "statusbar.changed"}});
        return statusItemJSON(*statusBar_.find(id));
    }
    if (op == "statusitem.remove") {
        statusBar_.remove(id, prefs, time());
        prunePopovers();
        emit({{"event", "statusbar.changed"}});
        return json::object();
    }
    if (op == "statusitem.move") {
        // What a user's drag amounts to: a new saved value, taken up when the item shows again.
        if (!request.contains("value") || !request["value"].is_number()) throw RequestError("missing number “value”");
        // Written before the item is cycled, because showing it again is what takes the saved
        // value up. An owner without a preference store has nowhere to keep it, and the write is
        // skipped.
        if (prefs.store) prefs.store->write(prefs.domain, StatusBar::positionKey(item.autosaveName), request["value"].get<double>());
        // Hiding and showing at once makes a visible item pick up its new place. A hidden item is
        // left hidden; the saved value waits until something shows it.
        if (item.visible) {
            statusBar_.setVisible(id, false, prefs, time());
            statusBar_.setVisible(id, true, prefs, time());
        }
        emit({{"event", "statusbar.changed"}});
        return statusItemJSON(*statusBar_.find(id));
    }
    handled = false;
    return nullptr;
}

json Machine::handleApplications(int connection, const std::string& op, const json& request, bool& handled) {
    const auto& caller = connections_.at(connection).client;
    // Picks the target of the app operations: “pid” before “bundleIdentifier”, and the caller's
    // own application when neither is given. It throws instead of returning a pid with no record,
    // which is why the code below dereferences windows_.application(pid) without a null check.
    auto targetPid = [&]() -> int {
        if (request.contains("pid") || request.contains("bundleIdentifier")) {
            if (auto pid = request.find("pid"); pid != request.end()) {
                const int number = wholeInt(*pid, "pid");
                const auto* app = windows_.application(number);
                if (!app) throw RequestError("no application with pid " + std::to_string(number));
                return app->pid;
            }
            const auto* app = windows_.applicationWithBundle(request["bundleIdentifier"].get<std::string>());
            if (!app) throw RequestError("no running application “" + request["bundleIdentifier"].get<std::string>() + "”");
            return app->pid;
        }
        return ensureApplication(connection).pid;
    };

    if (op == "hello") {
        auto& conn = connections_.at(connection);
        // Registers the caller on first use and otherwise returns its existing record. Each field
        // below takes its present value as the default, so a repeated hello changes just what it
        // names.
        auto& app = ensureApplication(connection);
        app.bundleIdentifier = request.value("bundleIdentifier", app.bundleIdentifier);
        app.localizedName = request.value("name", app.localizedName);
        app.bundlePath = request.value("bundlePath", app.bundlePath);
        app.executablePath = request.value("executablePath", app.executablePath);
        app.arguments = request.value("arguments", app.arguments);
        if (request.contains("activationPolicy")) {
            auto policy = policyNamed(request["activationPolicy"].get<std::string>());
            if (!policy) throw RequestError("unknown activation policy");
            app.activationPolicy = *policy;
        }
        // The flag belongs to the connection, so later hellos on it update the record without
        // announcing the launch again. The event comes after the fields are filled in, because it
        // carries the whole application record.
        const bool first = !conn.registered;
        conn.registered = true;
        if (first)
            emit({{"event", "app.launched"}, {"pid", app.pid}, {"bundleIdentifier", app.bundleIdentifier}, {"application", applicationJSON(app)}});
        auto reply = applicationJSON(app);
        // How it was started: by simmac's `open` (maybe as a login item) or by someone else.
        if (auto launch = launches_.find(app.pid); launch != launches_.end()) {
            reply["launch"] = {{"loginLaunch", launch->second.loginLaunch}, {"arguments", launch->second.arguments}};
        } else {
            reply["launch"] = {{"loginLaunch", false}, {"arguments", json::array()}};
        }
        return reply;
    }
    if (op == "apps") return applicationsJSON();
    if (op == "app.get") {
        const auto* app = windows_.application(intField(request, "pid"));
        if (!app) throw RequestError("no application with pid " + std::to_string(intField(request, "pid")));
        return applicationJSON(*app);
    }
    if (op == "app.launch") {
        // The `open` of the platform: a running copy gets a reopen event, a fixture starts
        // inside simmac, a real bundle's executable is started.
        const auto bundle = request.value("bundleIdentifier", "");
        const auto path = request.value("bundlePath", "");
        if (bundle.empty() && path.empty()) throw RequestError("launch needs a bundleIdentifier or a bundlePath");
        const auto arguments = request.value("arguments", std::vector<std::string>{});
        const bool login = request.value("loginLaunch", false);
        // Running copies are looked for first, so opening the same application twice gives a
        // reopen event, not a second process. Matching either the identifier or the path is
        // enough; empty values are left out, or a request with no path would match an application
        // that has none.
        for (const auto* running : windows_.runningApplications()) {
            if ((!bundle.empty() && running->bundleIdentifier == bundle) || (!path.empty() && running->bundlePath == path)) {
                emit({{"event", "app.reopen"}, {"pid", running->pid}, {"arguments", arguments}});
                return {{"pid", running->pid}, {"reopened", true}};
            }
        }
        for (const auto& fixture : profile_->value("applications", json::array())) {
            // Fixtures are matched by identifier alone. A request with just a path skips them all
            // and goes to the launcher.
            if (bundle.empty() || fixture.value("bundleIdentifier", "") != bundle) continue;
            launchFixture(fixture, true);
            return {{"pid", fixture.at("pid").get<int>()}, {"reopened", false}};
        }
        if (path.empty() || !launcher_) throw RequestError("no application “" + (bundle.empty() ? path : bundle) + "” in profile " + profileName_);
        LaunchRequest launch{path, request.value("executablePath", ""), arguments, login};
        if (launch.executablePath.empty()) {
            // Bundle.app/Contents/MacOS/Bundle
            auto name = path.substr(path.find_last_of('/') + 1);
            if (name.ends_with(".app")) name.resize(name.size() - 4);
            launch.executablePath = path + "/Contents/MacOS/" + name;
        }
        const int pid = launcher_(launch);
        // Kept under the new pid so that the process, when it connects and says hello, can be told
        // how it was started and with which arguments.
        launches_[pid] = launch;
        emit({{"event", "app.willLaunch"}, {"pid", pid}, {"bundlePath", path}});
        return {{"pid", pid}, {"reopened", false}};
    }
    if (op == "app.quit") {
        const int pid = targetPid();
        const auto* app = windows_.application(pid);
        if (!app->fixture) throw RequestError("only the profile's applications can be quit from simmac");
        // The owner's status items go before the application is terminated. The record itself
        // outlives termination, and the event below relies on that to describe the application
        // that ended.
        statusBar_.removeOwnedBy(pid, time());
        windows_.terminate(pid);
        emit({{"event", "app.terminated"}, {"pid", pid}, {"application", applicationJSON(*windows_.application(pid))}});
        emit({{"event", "statusbar.changed"}});
        return json::object();
    }
    if (op == "app.activate") {
        const int pid = targetPid();
        // Read before activating, since afterwards the frontmost application is already the new
        // one and nobody could be told that it was deactivated.
        const auto previous = windows_.frontmost();
        // Activating another application from one (activateFromApplication) works only while
        // that one is active.
        bool allowed = !ax_.behaviour(pid).refusesActivation;
        if (auto from = request.find("fromApplication"); from != request.end()) {
            if (!from->is_number_integer() || from->get<std::int64_t>() != caller.pid)
                throw RequestError("fromApplication must be the caller's own pid");
            // The caller must be frontmost for its request to count. If pid 40 asks while pid 50
            // is in front, the reply is “activated”: false, not an error; naming a pid other than
            // one's own is an error.
            allowed = allowed && previous == caller.pid;
        }
        const bool activated = allowed && windows_.activate(pid, time());
        // Activating the application already in front succeeds but sends no events, so listeners
        // hear of real changes alone. The old application's deactivation is sent before the new
        // one's activation.
        if (activated && previous != pid) {
            if (previous) emit({{"event", "app.deactivated"}, {"pid", *previous}});
            emit({{"event", "app.activated"}, {"pid", pid}, {"application", applicationJSON(*windows_.application(pid))}});
        }
        return {{"activated", activated}};
    }
    if (op == "app.deactivate" || op == "app.hide" || op == "app.unhide") {
        const int pid = targetPid();
        if (op == "app.deactivate") windows_.deactivate(pid);
        if (op == "app.hide") windows_.hide(pid);
        if (op == "app.unhide") windows_.unhide(pid);
        const char* event = op == "app.deactivate" ? "app.deactivated" : op == "app.hide" ? "app.hidden" : "app.unhidden";
        emit({{"event", event}, {"pid", pid}});
        return applicationJSON(*windows_.application(pid));
    }
    if (op == "app.setActivationPolicy") {
        auto& app = *windows_.application(targetPid());
        auto policy = policyNamed(stringField(request, "activationPolicy"));
        // A refused policy and an unknown policy name both answer “succeeded”: false, whereas
        // app.refuseActivationPolicy throws for an unknown name.
        if (!policy || std::ranges::find(app.refusedPolicies, *policy) != app.refusedPolicies.end())
            return {{"succeeded", false}};
        app.activationPolicy = *policy;
        // A prohibited application can't stay in front, so the change of policy also deactivates
        // it.
        if (*policy == ActivationPolicy::prohibited) windows_.deactivate(app.pid);
        return {{"succeeded", true}};
    }
    if (op == "app.refuseActivationPolicy") {
        auto& app = *windows_.application(targetPid());
        auto policy = policyNamed(stringField(request, "activationPolicy"));
        if (!policy) throw RequestError("activationPolicy must be regular, accessory or prohibited");
        const bool refuse = request.value("refuse", true);
        // Removed first in both cases, so refusing the same policy twice leaves a single entry and
        // one later “refuse”: false is enough to lift it.
        std::erase(app.refusedPolicies, *policy);
        if (refuse) app.refusedPolicies.push_back(*policy);
        return {{"activationPolicy", policyName(*policy)}, {"refused", refuse}};
    }
    if (op == "app.setMenuBarOwnerLag") {
        // How long the menu bar keeps the previous application's menus after activation.
        const auto at = request.find("seconds");
        if (at == request.end() || !at->is_number() || at->get<double>() < 0) throw RequestError("missing seconds (0 or more)");
        windows_.setMenuBarOwnerLag(at->get<double>());
        return {{"seconds", at->get<double>()}};
    }
    if (op == "space.change" || op == "space.active") {
        if (op == "space.change") {
            // Without “space” the number goes up by one, from 2 to 3 for instance. The
            // space.active operation shares the reply below but leaves the number alone and sends
            // no event.
            activeSpace_ = request.contains("space") ? intField(request, "space") : activeSpace_ + 1;
            emit({{"event", "space.activeChanged"}, {"space", activeSpace_}});
        }
        return {{"space", activeSpace_}};
    }
    if (op == "app.frontmost") {
        const auto front = windows_.frontmost();
        const auto owner = windows_.menuBarOwner(time());
        return {{"frontmost", front ? json(*front) : json(nullptr)}, {"menuBarOwner", owner ? json(*owner) : json(nullptr)}};
    }
    if (op == "windows.list") return windowListJSON(request.value("onScreenOnly", false));
    if (op == "window.open") {
        const int owner = ownerFor(connection, request);
        Window window = windowFromJSON(request);
        window.number = newWindowNumber();
        window.owner = owner;
        // Checked before the window is opened, so a bad parent leaves no half-made window behind;
        // at most a window number has been used up.
        if (window.parent && !windows_.window(*window.parent)) throw RequestError("no parent window " + std::to_string(*window.parent));
        const auto& opened = windows_.open(window);
        emit({{"event", "window.opened"}, {"number", opened.number}, {"owner", owner}});
        return toJSON(opened);
    }
    if (op == "windows.mine") {
        json list = json::array();
        for (int number : windows_.windowsOf(caller.pid)) list.push_back(toJSON(*windows_.window(number)));
        // Status items are untitled windows of their owner too.
        const auto frames = statusBar_.frames(time());
        for (const auto* item : statusBar_.items()) {
            if (item->owner != caller.pid) continue;
            // A passing value built just for the reply, never added to the window model. An item
            // with no entry in frames has no place on the bar now: it is reported as not visible,
            // with an empty rectangle. The “statusItem” key tells such entries from real windows.
            Window w;
            w.number = item->windowNumber;
            w.owner = item->owner;
            w.className = item->className;
            w.level = kStatusWindowLevel;
            w.style = {};
            const auto frame = frames.find(item->id);
            w.visible = frame != frames.end();
            w.frame = w.visible ? frame->second : Rect{};
            auto entry = toJSON(w);
            entry["statusItem"] = item->id;
            list.push_back(entry);
        }
        return list;
    }
    // The three excluded operations are left to later handlers. Every other window operation must
    // name an existing window, and this is checked before the verb is known, so the branches below
    // can use the pointer freely.
    if (op.starts_with("window.") && op != "window.content" && op != "window.surface" && op != "window.damage") {
        const int number = intField(request, "number");
        auto* window = windows_.window(number);
        if (!window) throw RequestError("no window " + std::to_string(number));
        if (op == "window.release") {
            // Its owner let go of a window that isn't released when closed (an ordered-out
            // panel): it leaves the window server without the notifications of a close.
            const int owner = window->owner;
            if (window->isKey) emit({{"event", "window.resignedKey"}, {"number", number}, {"owner", owner}});
            if (window->isMain) emit({{"event", "window.resignedMain"}, {"number", number}, {"owner", owner}});
            windows_.close(number);
            surfaces_.detach(number);  // its pixels count against no later window's
            return json::object();
        }
        if (op == "window.close") {
            closeWindow(number);
            return json::object();
        }
        if (op == "window.listPatch") {
            // {"patch": {key: value or null}}: the window's list entry from now on, key by key.
            const auto patch = request.find("patch");
            if (patch == request.end() || !patch->is_object()) throw RequestError("“patch” is an object of window-list keys");
            // Replaces the window's earlier patch as a whole; keys of the two are not merged here.
            listPatches_[number] = std::make_shared<const json>(*patch);
        } else if (op == "window.makeKey") makeWindowKey(number);
        else if (op == "window.orderFront") {
            // Ordered front without activating its application (orderFrontRegardless).
            const bool wasVisible = window->visible;
            windows_.orderFront(number);
            if (!wasVisible) emit({{"event", "window.occlusionChanged"}, {"number", number}, {"owner", window->owner}, {"visible", true}});
        } else if (op == "window.set") {
            setWindowAppearance(*window, request);
            // The smallest and largest sizes the user may resize it to; the frame keeps within them.
            for (const char* limit : {"minSize", "maxSize"})
                if (auto size = request.find(limit); size != request.end()) {
                    if (!size->is_object()) throw RequestError(std::string("“") + limit + "” is {\"width\", \"height\"}");
                    const double width = std::max(0.0, size->value("width", 0.0)), height = std::max(0.0, size->value("height", 0.0));
                    (limit == std::string("minSize") ? window->minWidth : window->maxWidth) = width;
                    (limit == std::string("minSize") ? window->minHeight : window->maxHeight) = height;
                }
            // Runs after the limits are stored, and also without a “frame”, so that new limits act
            // on the present size: a window 200 wide that gets a minimum width of 300 grows to 300
            // and reports a frame change.
            setWindowFrame(*window, request.contains("frame") ? rectFromJSON(request["frame"]) : window->frame);
            if (request.contains("title")) window->title = request["title"].get<std::string>();
            if (request.contains("visible")) {
                const bool visible = request["visible"].get<bool>();
                if (visible != window->visible) {
                    window->visible = visible;
                    emit({{"event", "window.occlusionChanged"}, {"number", number}, {"owner", window->owner}, {"visible", visible}});
                }
            }
            if (request.contains("miniaturized")) {
                const bool mini = request["miniaturized"].get<bool>();
                // The event is tied to a real change, while the state is set in either case.
                if (mini != window->miniaturized)
                    emit({{"event", mini ? "window.miniaturized" : "window.deminiaturized"}, {"number", number}, {"owner", window->owner}});
                windows_.setMiniaturized(number, mini);
            }
        } else {
            handled = false;
            return nullptr;
        }
        return toJSON(*windows_.window(number));
    }
    handled = false;
    return nullptr;
}

// Covers the login item and the daemons with one set of verbs, since both are Service records. The
// login item has no plist, so that text is empty for it; start, stop and lookup exist for daemons
// alone.
json Machine::handleServices(int connection, const std::string& op, const json& request, bool& handled) {
    const auto& caller = connections_.at(connection).client;
    if (op.starts_with("login.") || op.starts_with("daemon.")) {
        const bool login = op.starts_with("login.");
        const auto verb = op.substr(op.find('.') + 1);
        if (login && verb == "openSettings") {
            services_.recordLoginItemsSettingsOpened();
            return {{"opened", services_.loginItemsSettingsOpened()}};
        }
        // Taken before “plist” is read, because a lookup names a service instead of a plist and
        // would otherwise be refused for the missing field.
        if (!login && verb == "lookup") return lookUpDaemon(stringField(request, "name"));
        const auto plist = login ? std::string() : stringField(request, "plist");
        Service& service = login ? services_.loginItem() : services_.daemon(plist);
        // Called for its effect, not its result: it clears the pid of a process that has since
        // ended, so the verbs below and the reply don't work from an old running state.
        if (!login) daemonRunning(service);
        // A daemon comes from the plist in the calling application's bundle (or the one named).
        std::string bundlePath = request.value("bundlePath", "");
        if (const auto* app = windows_.application(caller.pid); bundlePath.empty() && app) bundlePath = app->bundlePath;
        if (verb == "status") {
            // An unregistered daemon whose plist can't be read from the bundle is reported as
            // notFound. The answer is a temporary record; the stored one keeps its notRegistered
            // status, so a plist that turns up later changes the next reply.
            if (!login && service.status == ServiceStatus::notRegistered && !bundlePath.empty() &&
                !readDaemonDefinition(bundlePath, plist))
                return serviceJSON(Service{.status = ServiceStatus::notFound});
            return serviceJSON(service);
        }
        if (verb == "register" || verb == "unregister") {
            std::optional<DaemonDefinition> definition;
            if (!login && verb == "register" && !bundlePath.empty()) {
                // Read before registering, so an unreadable plist refuses the request while the
                // service is still untouched. The definition is attached further down, after
                // registration has succeeded, and a failed attempt leaves the old one in place.
                auto read = readDaemonDefinition(bundlePath, plist);
                if (!read) throw RequestError(read.error(), static_cast<int>(ServiceStatus::notFound));
                definition = std::move(*read);
            }
            auto failure = verb == "register" ? services_.registerService(service) : services_.unregisterService(service);
            if (failure) throw RequestError(failure->message, failure->code);
            if (definition) service.definition = std::move(definition);
            // The process is stopped after unregistering has succeeded; when it fails, the throw
            // above leaves the daemon running.
            if (verb == "unregister") stopDaemon(service);
            emit({{"event", login ? "login.changed" : "daemon.changed"}, {"plist", plist}});
            return serviceJSON(service);
        }
        if (verb == "approve") ServiceManagement::approve(service);
        else if (verb == "disapprove") {
            ServiceManagement::disapprove(service);
            // Withdrawing approval may leave the service in a state other than enabled, and a
            // daemon in such a state must not keep its process.
            if (!login && service.status != ServiceStatus::enabled) stopDaemon(service);
        } else if (verb == "fail") {
            const auto operation = request.value("operation", "register");
            // Stores the failure in the service and raises nothing now. The verb itself succeeds
            // and replies with the service as usual.
            if (operation == "register") service.failRegister = failureFrom(request);
            else if (operation == "unregister") service.failUnregister = failureFrom(request);
            else throw RequestError("fail “register” or “unregister”");
        } else if (!login && verb == "start") {
            if (service.status != ServiceStatus::enabled) throw RequestError("daemon is not enabled", 1);
            startDaemon(plist, service);
        } else if (!login && verb == "stop") {
            stopDaemon(service);
        } else {
            handled = false;
            return nullptr;
        }
        emit({{"event", login ? "login.changed" : "daemon.changed"}, {"plist", plist}});
        return serviceJSON(service);
    }
    if (op == "daemons") {
        json list = json::object();
        for (auto& [name, service] : services_.daemonsByName()) {
            daemonRunning(service);
            list[name] = serviceJSON(service);
        }
        return list;
    }
    if (op == "permission.get" || op == "permission.set") {
        const auto executable = request.value("executable", caller.executablePath);
        // A set goes on into the read below, so its reply shows the resulting permissions. Without
        // “executable” both operations concern the caller's own executable.
        if (op == "permission.set") setPermission(executable, stringField(request, "name"), request.at("value").get<bool>());
        const auto& p = permissionsFor(executable);
        return {{"executable", executable}, {"accessibility", p.accessibility}, {"listenEvent", p.listenEvent},
                {"postEvent", p.postEvent}, {"screenCapture", p.screenCapture}};
    }
    handled = false;
    return nullptr;
}

// The window becomes key (and main unless it is a panel or sheet); its owner hears of both.
void Machine::closeWindow(int number) {
    const auto* window = windows_.window(number);
    if (!window) return;
    // Saved first because the last event is sent after the window is gone. The order is what an
    // owner can rely on: willClose while the window still exists, the loss of key and main, then
    // closed once the window and its surface have been dropped.
    const int owner = window->owner;
    emit({{"event", "window.willClose"}, {"number", number}, {"owner", owner}});
    if (window->isKey) emit({{"event", "window.resignedKey"}, {"number", number}, {"owner", owner}});
    if (window->isMain) emit({{"event", "window.resignedMain"}, {"number", number}, {"owner", owner}});
    windows_.close(number);
    surfaces_.detach(number);
    emit({{"event", "window.closed"}, {"number", number}, {"owner", owner}});
}

void Machine::setWindowFrame(Window& window, Rect frame) {
    // A move or resize, kept within the window's minimum and maximum sizes; its owner hears it.
    frame.width = std::max(frame.width, window.minWidth);
    frame.height = std::max(frame.height, window.minHeight);
    // A maximum of 0 means unlimited. When the limits contradict each other the minimum wins: with
    // minimum 400 and maximum 300, the bound becomes max(300, 400) = 400, so the clamp can't undo
    // the line above.
    if (window.maxWidth > 0) frame.width = std::min(frame.width, std::max(window.maxWidth, window.minWidth));
    if (window.maxHeight > 0) frame.height = std::min(frame.height, std::max(window.maxHeight, window.minHeight));
    // Compared after clamping, so asking for a size beyond the limit a second time changes nothing
    // and sends no event.
    if (frame == window.frame) return;
    window.frame = frame;
    emit({{"event", "window.frameChanged"}, {"number", window.number}, {"owner", window.owner}, {"frame", toJSON(frame)}});
}

void Machine::activateApplication(int pid) {
    const auto previous = windows_.frontmost();
    // The short circuit matters: windows_.activate changes state, so it runs last, after the cases
    // where nothing should happen. The old front application was read beforehand for the
    // deactivation event.
    if (previous == pid || ax_.behaviour(pid).refusesActivation || !windows_.activate(pid, time())) return;
    if (previous) emit({{"event", "app.deactivated"}, {"pid", *previous}});
    emit({{"event", "app.activated"}, {"pid", pid}, {"application", applicationJSON(*windows_.application(pid))}});
}

void Machine::makeWindowKey(int number) {
    const auto* target = windows_.window(number);
    if (!target) return;
    // Compares key and main before and after instead of predicting the outcome, so whatever rules
    // makeKey applies to panels or sheets, the events match what really changed.
    const auto before = keyAndMainOf(target->owner);
    windows_.makeKey(number);
    emitKeyAndMainChanges(target->owner, before);
}

// Scans the application's windows and returns the key window first and the main window second;
// either is empty when no window holds that role.
std::pair<std::optional<int>, std::optional<int>> Machine::keyAndMainOf(int pid) const {
    std::pair<std::optional<int>, std::optional<int>> found;
    for (int n : windows_.windowsOf(pid)) {
        const auto* w = windows_.window(n);
        if (w->isKey) found.first = n;
        if (w->isMain) found.second = n;
    }
    return found;
}

// The owner hears the old key and main windows resign before the new ones become key and main.
void Machine::emitKeyAndMainChanges(int pid, std::pair<std::optional<int>, std::optional<int>> before) {
    const auto after = keyAndMainOf(pid);
    auto window = [&](const char* event, int number) { emit({{"event", event}, {"number", number}, {"owner", pid}}); };
    // With (4, 4) before and (7, 4) after, window 4 resigns key and window 7 becomes key, and
    // nothing is said about main. A former holder that no longer exists gets no resign event from
    // here.
    if (before.first && before.first != after.first && windows_.window(*before.first)) window("window.resignedKey", *before.first);
    if (before.second && before.second != after.second && windows_.window(*before.second)) window("window.resignedMain", *before.second);
    if (after.first && before.first != after.first) window("window.becameKey", *after.first);
    if (after.second && before.second != after.second) window("window.becameMain", *after.second);
}

// More than a getter: when a known process turns out to have ended, it clears pid and running
// first. Without an alive callback, or with pid 0, the stored flag is taken at its word, which is
// how a daemon that runs in name only stays running.
bool Machine::daemonRunning(Service& daemon) {
    if (daemon.pid != 0 && daemonLauncher_.alive && !daemonLauncher_.alive(daemon.pid)) {
        daemon.pid = 0;
        daemon.running = false;
    }
    return daemon.running;
}

void Machine::startDaemon(const std::string& plist, Service& daemon) {
    if (daemonRunning(daemon)) return;
    // With a definition and a start callback a real process is started; otherwise the daemon is
    // just marked as running, with no pid and no started event.
    if (daemon.definition && daemonLauncher_.start) {
        // Set before the launch, so an attempt that throws still leaves a start time. The running
        // flag is set last and stays false in that case.
        daemon.startedAt = time();
        daemon.pid = daemonLauncher_.start(*daemon.definition);
        emit({{"event", "daemon.started"}, {"plist", plist}, {"pid", daemon.pid}});
    }
    daemon.running = true;
}

// Harmless to repeat: with pid 0 there is no process to stop and the fields are simply cleared
// again. The start time is kept, so keepDaemonsAlive still counts its interval from the last
// start.
void Machine::stopDaemon(Service& daemon) {
    if (daemon.pid != 0 && daemonLauncher_.stop) daemonLauncher_.stop(daemon.pid);
    daemon.pid = 0;
    daemon.running = false;
}

// One pass over the daemons that should be kept alive, restarting those that have ended. The
// result says whether any enabled daemon asks for this at all, even if all of them are running now
// or waiting, so a caller can tell when there is nothing to watch.
bool Machine::keepDaemonsAlive() {
    bool watching = false;
    for (auto& [plist, daemon] : services_.daemonsByName()) {
        if (!daemon.definition || daemon.status != ServiceStatus::enabled || !daemon.definition->keptAlive()) continue;
        watching = true;
        if (daemonRunning(daemon)) continue;
        const auto& definition = *daemon.definition;
        // Starts from the unconditional setting; after that a single path condition is enough. A
        // path paired with true wants the daemon while the path exists, one paired with false
        // while it doesn't.
        bool wanted = definition.keepAlive;
        for (const auto& [path, state] : definition.keepAlivePathState)
            if (daemonLauncher_.pathExists && daemonLauncher_.pathExists(path) == state) wanted = true;
        // Holds back quick restarts. With an interval of 10 and a start at 100, a daemon found
        // dead at 105 waits, since 5 < 10, and one found dead at 110 is started. A daemon with no
        // start time isn't held back.
        if (!wanted || (daemon.startedAt && time() - *daemon.startedAt < definition.throttleInterval)) continue;
        try {
            startDaemon(plist, daemon);
        } catch (const RequestError& error) {
            daemon.startedAt = time();  // tried: the next try waits out the interval too
            // The error is reported as an event and the loop goes on, so one daemon that can't be
            // started doesn't keep the others from being looked at.
            emit({{"event", "daemon.failed"}, {"plist", plist}, {"error", error.what()}});
            continue;
        }
        emit({{"event", "daemon.changed"}, {"plist", plist}});
    }
    return watching;
}

// launchd starts a daemon when a client first looks up one of its mach services.
json Machine::lookUpDaemon(const std::string& name) {
    for (auto& [plist, daemon] : services_.daemonsByName()) {
        if (!daemon.definition) continue;
        const auto& services = daemon.definition->machServices;
        if (daemon.definition->label != name && std::find(services.begin(), services.end(), name) == services.end()) continue;
        // A match that waits for approval ends the search with an error that says so. A match in
        // another state that isn't enabled is passed over instead, and if nothing else fits, the
        // name is reported as unknown with code 3.
        if (daemon.status == ServiceStatus::requiresApproval) throw RequestError("“" + name + "” needs approval in Login Items", 1);
        if (daemon.status != ServiceStatus::enabled) continue;
        // Read before the start, so the change event is sent just for a lookup that really brought
        // the daemon up, not for each later one.
        const bool wasRunning = daemonRunning(daemon);
        startDaemon(plist, daemon);
        if (!wasRunning) emit({{"event", "daemon.changed"}, {"plist", plist}});
        auto result = serviceJSON(daemon);
        result["plist"] = plist;
        return result;
    }
    throw RequestError("no launchd service “" + name + "”", 3);
}

}  // namespace kelvory::simmac
