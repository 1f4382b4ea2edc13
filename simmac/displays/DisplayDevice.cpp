/*
 * Simulates a Mac's displays: a registry of entries, the DDC monitors behind some of them, and
 * calls that reach a monitor through an AV service handle. A handle leads to a registry ID, the ID
 * to an entry, and the entry to a monitor by name; each step is looked up anew on every transfer,
 * so replacing or removing an entry takes effect on handles already given out. Requests inspect or
 * disturb this state through handle(), while the private symbols call the other methods directly.
 * installDisplayDevice connects both to the machine, along with the gamma and audio handlers.
 */
#include "simmac/MachineJSON.hpp"
#include "simmac/displays/DisplayDevice.hpp"

#include <stdexcept>

#include "platform/foundation/Base64.hpp"
#include "simmac/Machine.hpp"
#include "simmac/displays/AudioDevices.hpp"
#include "simmac/displays/GammaTables.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

constexpr std::uint64_t kRootID = 0x100000100;
constexpr std::int32_t kIOReturnNoMemoryCode = static_cast<std::int32_t>(0xE00002BDu);
constexpr std::int32_t kIOReturnUnsupportedCode = static_cast<std::int32_t>(0xE00002C7u);
constexpr const char* kProxyClass = "DCPAVServiceProxy";

// A number that is not negative may be stored in the JSON as signed or unsigned, depending on how
// it was made, so both kinds are accepted. A missing field, a float or a negative number throws;
// `high` itself is allowed.
std::uint64_t unsignedField(const json& request, const char* name, std::uint64_t high = UINT64_MAX) {
    auto at = request.find(name);
    if (at == request.end() || !(at->is_number_unsigned() || (at->is_number_integer() && at->get<std::int64_t>() >= 0)))
        throw RequestError(std::string("“") + name + "” is a whole number from 0");
    const auto value = at->get<std::uint64_t>();
    if (value > high) throw RequestError(std::string("“") + name + "” is at most " + std::to_string(high));
    return value;
}

std::string textField(const json& request, const char* name) {
    auto at = request.find(name);
    if (at == request.end() || !at->is_string()) throw RequestError(std::string("missing text “") + name + "”");
    return at->get<std::string>();
}

}  // namespace

DisplayDevice::DisplayDevice(Machine& machine, const json& section, const Clock& clock) : machine_(machine), clock_(clock) {
    if (!section.is_null() && !section.is_object()) throw RequestError("“displays” is an object");
    // The root must stay first: ioreg.walk takes the front entry as the root and lists from index
    // 1. With no section it is the only entry.
    entries_.push_back({kRootID, "IORegistryEntry", "Root", "IOService:/", std::nullopt, json::object(), ""});
    if (section.is_null()) return;
    if (auto online = section.find("online"); online != section.end()) {
        if (!online->is_object()) throw RequestError("displays.online is an object of display IDs");
        displays_ = *online;
    }
    // Monitors come before the registry because addEntries refuses an entry that names a monitor
    // not yet in monitors_.
    if (auto monitors = section.find("monitors"); monitors != section.end()) {
        if (!monitors->is_object()) throw RequestError("displays.monitors is an object of monitors");
        for (const auto& [name, spec] : monitors->items()) {
            try {
                monitors_[name] = std::make_unique<DDCMonitor>(spec, clock_);
            } catch (const std::invalid_argument& e) {
                throw RequestError("monitor “" + name + "”: " + e.what());
            }
        }
    }
    // The parent path has no trailing slash, since addEntries puts one before each name: a top
    // entry “A” with a child “B” gives “IOService:/A” and “IOService:/A/B”.
    if (auto registry = section.find("registry"); registry != section.end()) addEntries(*registry, kRootID, "IOService:");
}

// Stores each entry before its children and the children before the next sibling, so entries_ is
// itself the depth-first walk that ioreg.walk returns. Other code that inserts or removes entries
// must keep that order.
void DisplayDevice::addEntries(const json& list, std::optional<std::uint64_t> parent, const std::string& parentPath) {
    if (!list.is_array()) throw RequestError("registry entries are a list");
    for (const auto& spec : list) {
        if (!spec.is_object()) throw RequestError("a registry entry is an object");
        Entry entry;
        entry.id = spec.contains("id") ? unsignedField(spec, "id") : nextID_++;
        entry.className = textField(spec, "class");
        entry.name = spec.contains("name") ? textField(spec, "name") : entry.className;
        entry.path = parentPath + "/" + entry.name;
        entry.parent = parent;
        if (spec.contains("properties")) {
            if (!spec["properties"].is_object()) throw RequestError("an entry's properties are an object");
            entry.properties = spec["properties"];
        }
        if (spec.contains("monitor")) {
            entry.monitor = textField(spec, "monitor");
            if (!monitors_.contains(entry.monitor)) throw RequestError("no monitor “" + entry.monitor + "”");
        }
        // IDs must be unique because entry() returns the first match and AV services store nothing
        // but the ID. The check covers given and generated IDs alike, against all entries added so
        // far.
        for (const auto& other : entries_)
            if (other.id == entry.id) throw RequestError("two registry entries have the ID " + std::to_string(entry.id));
        // Copied out first because the move below leaves `entry` unusable, and the children still
        // need its ID and path.
        const auto id = entry.id;
        const auto path = entry.path;
        entries_.push_back(std::move(entry));
        if (spec.contains("children")) addEntries(spec["children"], id, path);
    }
}

// Searches in walk order and gives null for an unknown ID. The pointer leads into entries_, so it
// must not be kept across an insertion or removal there.
const DisplayDevice::Entry* DisplayDevice::entry(std::uint64_t id) const {
    for (const auto& e : entries_)
        if (e.id == id) return &e;
    return nullptr;
}

json DisplayDevice::entryJSON(const Entry& e) const {
    return {{"id", e.id}, {"class", e.className}, {"name", e.name}, {"path", e.path},
            {"parent", e.parent ? json(*e.parent) : json(nullptr)}, {"properties", e.properties}};
}

// The profile's facts are keyed by the ID in decimal, so display 2 is found under “2”. This does
// not ask whether a screen shows the display; facts() does that itself.
const json* DisplayDevice::displayFacts(std::uint32_t displayID) const {
    auto at = displays_.find(std::to_string(displayID));
    return at == displays_.end() ? nullptr : &*at;
}

json DisplayDevice::facts(std::uint32_t displayID) const {
    const auto& screens = machine_.screens();
    const Screen* screen = nullptr;
    for (const auto& s : screens)
        if (s.displayID == displayID) screen = &s;
    // A display without a screen is an error even if the profile describes it. The reverse is
    // fine: a screen the profile says nothing of gets zeros and builtin false.
    if (!screen) throw RequestError("no display " + std::to_string(displayID));
    const auto* known = displayFacts(displayID);
    const json f = known ? *known : json::object();
    // Global display coordinates: the main screen's top left is the origin, y grows downwards.
    const auto& main = screens.front().frame;
    const auto& frame = screen->frame;
    // x is the distance from the main screen's left edge, and y is measured down from its top.
    // With maxY at 900 for the main screen and 1080 for another, the other's y is -180, so it
    // begins above the main one.
    return {{"displayID", displayID},
            {"vendor", wholeValue(f, "vendor", 0)},
            {"model", wholeValue(f, "model", 0)},
            {"serial", wholeValue(f, "serial", 0)},
            {"builtin", f.value("builtin", false)},
            {"bounds", {frame.x - main.x, main.maxY() - frame.maxY(), frame.width, frame.height}}};
}

DDCMonitor& DisplayDevice::monitor(const std::string& name) {
    auto at = monitors_.find(name);
    if (at == monitors_.end()) throw RequestError("no monitor “" + name + "”");
    return *at->second;
}

// Returns nothing for an op it does not know, while a known op with bad arguments throws
// RequestError.
std::optional<json> DisplayDevice::handle(const std::string& op, const json& request) {
    if (op == "display.online") {
        json ids = json::array();
        for (const auto& screen : machine_.screens()) ids.push_back(screen.displayID);
        return json{{"displays", ids}};
    }
    if (op == "display.facts") return facts(static_cast<std::uint32_t>(unsignedField(request, "displayID", UINT32_MAX)));
    if (op == "ioreg.walk") {
        // The recursive iterator over the IOService plane: every entry below the root, in walk order.
        if (iteratorFails_) throw RequestError("the registry iterator cannot be created", kIOReturnNoMemoryCode);
        json list = json::array();
        for (std::size_t i = 1; i < entries_.size(); ++i) list.push_back(entryJSON(entries_[i]));
        return json{{"root", entryJSON(entries_.front())}, {"entries", list}};
    }
    if (op == "ioreg.entry") {
        // "registryID": the wire's own "id" numbers requests.
        const auto* e = entry(unsignedField(request, "registryID"));
        if (!e) throw RequestError("no registry entry " + request["registryID"].dump());
        return entryJSON(*e);
    }
    // Releasing a handle a second time, or one never given out, answers false and is no error. The
    // registry entry and the monitor stay as they are.
    if (op == "display.avService.release") {
        // CFRelease of an AV service object: the handle is gone for good.
        return json{{"released", services_.erase(unsignedField(request, "avService")) == 1}};
    }
    if (op == "ddc.show") {
        json monitors = json::object();
        for (const auto& [name, m] : monitors_) monitors[name] = m->toJSON();
        json proxies = json::object();
        // An unplugged monitor is missing from “proxies” but still listed under “monitors”. Should
        // several entries name one monitor, the last in walk order is shown.
        for (const auto& e : entries_)
            if (!e.monitor.empty()) proxies[e.monitor] = e.id;
        return json{{"monitors", monitors}, {"proxies", proxies}, {"avServices", services_.size()}};
    }
    if (op == "ddc.log") {
        auto& m = monitor(textField(request, "monitor"));
        // `since` is in the seconds of the monitor's clock and includes its own moment; without it
        // the whole kept log is returned.
        const double since = request.value("since", 0.0);
        json list = json::array();
        for (const auto& t : m.log())
            if (t.time >= since) list.push_back(DDCMonitor::toJSON(t));
        return json{{"transfers", list}};
    }
    if (op == "ddc.fault") {
        auto& m = monitor(textField(request, "monitor"));
        const auto name = textField(request, "fault");
        try {
            // Leaving out the value means true, which suits the on/off faults only. The numeric
            // ones, such as “busy”, need a value, because true is not a whole number and is
            // refused.
            if (name == "clear") m.clearFaults();
            else m.setFault(name, request.contains("value") ? request["value"] : json(true));
        } catch (const std::invalid_argument& e) {
            throw RequestError(e.what());
        }
        return m.toJSON();
    }
    if (op == "ddc.control") {
        auto& m = monitor(textField(request, "monitor"));
        const auto code = static_cast<std::uint8_t>(unsignedField(request, "code", 255));
        // Fields not given keep their present value, and a new code starts at 0 of 100. The
        // current value is stored as sent; clamping to the maximum happens only for a Set that
        // arrives over the bus.
        DDCMonitor::Control control = m.controls().contains(code) ? m.controls().at(code) : DDCMonitor::Control{};
        if (request.contains("maximum")) control.maximum = static_cast<std::uint16_t>(unsignedField(request, "maximum", 65535));
        if (request.contains("current")) control.current = static_cast<std::uint16_t>(unsignedField(request, "current", 65535));
        m.setControl(code, control);
        return m.toJSON();
    }
    if (op == "display.unplug") {
        // The monitor's cable comes out: its AV service proxy leaves the registry and its screen goes.
        const auto name = textField(request, "monitor");
        (void)monitor(name);
        // All checks come before the first change, so a refused unplug leaves the registry,
        // services and screens untouched. A second unplug has to be refused, or it would overwrite
        // the saved proxies and screen with ones that no longer fit.
        if (unplugged_.contains(name)) throw RequestError("monitor “" + name + "” is already unplugged");
        const auto displayID = static_cast<std::uint32_t>(unsignedField(request, "displayID", UINT32_MAX));
        const Screen* shown = nullptr;
        for (const auto& s : machine_.screens())
            if (s.displayID == displayID) shown = &s;
        if (!shown) throw RequestError("no screen shows display " + std::to_string(displayID));
        Unplugged gone;
        // Copied now because `shown` points into the machine's screens, and this one is about to
        // be removed. The object is later passed unchanged to screen.add.
        gone.screen = {{"name", shown->name},
                       {"displayID", displayID},
                       {"frame", {shown->frame.x, shown->frame.y, shown->frame.width, shown->frame.height}},
                       {"menuBarHeight", shown->menuBarHeight},
                       {"backingScaleFactor", shown->backingScaleFactor}};
        // The index moves on only when nothing was erased, since erasing brings the next entry to
        // the same index. The place saved is the index at the moment of removal.
        for (std::size_t i = 0; i < entries_.size();) {
            if (entries_[i].monitor == name) {
                gone.proxies.emplace_back(i, entries_[i]);
                entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        // Handles to the removed proxies are forgotten altogether, so using one later ends in the
        // “no such AV service” error. That differs from proxyReplaced, where the handle stays
        // known and the transfer reports a missing device.
        std::erase_if(services_, [&](const auto& service) {
            for (const auto& p : gone.proxies)
                if (p.second.id == service.second) return true;
            return false;
        });
        unplugged_[name] = std::move(gone);
        // Called last, when the registry, the services and unplugged_ already show the monitor as
        // gone.
        machine_.changeScreens("screen.remove", {{"displayID", displayID}});
        return json{{"unplugged", name}, {"displayID", displayID}};
    }
    if (op == "display.plug") {
        // Back in: the system makes a new proxy (a new registry ID) and the screen returns where it was.
        const auto name = textField(request, "monitor");
        const auto at = unplugged_.find(name);
        if (at == unplugged_.end()) throw RequestError("monitor “" + name + "” is not unplugged");
        // Moved into a local so that the record can be erased at once; the proxies and the screen
        // are still needed below.
        auto gone = std::move(at->second);
        unplugged_.erase(at);
        // Back under the same parent, in the same place of the walk.
        for (auto& [place, proxy] : gone.proxies) {
            proxy.id = nextID_++;
            // The saved place can lie past the end if other monitors were unplugged meanwhile.
            // With four entries, removing the one at 3 and then the one at 2 leaves two; plugging
            // the first back in uses min(3, 2) and appends it, and the second then goes in before
            // it at 2.
            entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(std::min(place, entries_.size())), proxy);
        }
        machine_.changeScreens("screen.add", gone.screen);
        return json{{"plugged", name}, {"displayID", gone.screen["displayID"]}};
    }
    if (op == "display.fault") {
        const auto name = textField(request, "fault");
        if (name == "iteratorFails") {
            // Stays in force until the same fault is sent with “on” false.
            iteratorFails_ = request.value("on", true);
            return json{{"iteratorFails", iteratorFails_}};
        }
        if (name == "proxyReplaced") {
            // The system made a new proxy for the monitor: a new registry ID; services of the old one fail.
            const auto monitorName = textField(request, "monitor");
            // Changes the first matching entry in place, so its position and properties stay.
            // services_ still holds the old ID, which no longer finds an entry, and that is how
            // older handles come to fail. An unplugged monitor has no entry here and ends in the
            // error below.
            for (auto& e : entries_)
                if (e.monitor == monitorName) {
                    e.id = nextID_++;
                    return json{{"proxy", e.id}};
                }
            throw RequestError("no proxy for monitor “" + monitorName + "”");
        }
        throw RequestError("no display fault “" + name + "”");
    }
    return std::nullopt;
}

// A null handle stands for failure: an unknown entry, one of another class, or a monitor that has
// vanished. A proxy with no monitor does get a handle, and its transfers then report that nothing
// responds.
json DisplayDevice::createAVService(const json& arguments) {
    const auto* e = entry(unsignedField(arguments, "service"));
    if (!e || e->className != kProxyClass) return {{"avService", nullptr}};
    if (!e->monitor.empty() && monitors_.at(e->monitor)->faults().vanished) return {{"avService", nullptr}};
    const auto handle = nextService_++;
    // The registry ID is stored, not the entry's address, so a handle survives changes to entries_
    // and notices when its proxy is gone. Each call makes a new handle, even for the same proxy.
    services_[handle] = e->id;
    return {{"avService", handle}};
}

// Fails in two ways: a handle that is not in services_ throws, while a known one with nothing
// behind it sets `status` and returns null for the caller to report. On success `status` is left
// alone, and the monitor's own read or write supplies it.
DDCMonitor* DisplayDevice::monitorBehind(const json& arguments, std::int32_t& status) {
    auto at = services_.find(unsignedField(arguments, "avService"));
    if (at == services_.end()) throw RequestError("no such AV service");
    const auto* e = entry(at->second);
    if (!e) {
        status = kIOReturnNoDeviceCode;  // the proxy went away
        return nullptr;
    }
    if (e->monitor.empty()) {
        status = kIOReturnNotRespondingCode;  // nothing answers on this bus
        return nullptr;
    }
    // at() finds the name because addEntries accepted only names present in monitors_, and
    // unplugging keeps the monitor there.
    return monitors_.at(e->monitor).get();
}

json DisplayDevice::readI2C(const json& arguments) {
    std::int32_t status = 0;
    const auto count = unsignedField(arguments, "count", 4096);
    // Filled with zeros because the buffer is sent back whatever the status, so a failed or
    // unanswered read shows zeros of the requested length. The limit on `count` bounds this
    // allocation.
    std::vector<std::uint8_t> buffer(count, 0);
    if (auto* m = monitorBehind(arguments, status))
        status = m->read(static_cast<std::uint32_t>(unsignedField(arguments, "chipAddress", UINT32_MAX)),
                         static_cast<std::uint32_t>(unsignedField(arguments, "dataAddress", UINT32_MAX)), buffer);
    return {{"status", status}, {"bytes", base64Encoded(buffer)}};
}

json DisplayDevice::writeI2C(const json& arguments) {
    std::int32_t status = 0;
    const auto bytes = base64Decoded(textField(arguments, "bytes"));
    // Text that is not base64 is an error of the request, raised before the handle is looked up,
    // and not a bus status.
    if (!bytes) throw RequestError("“bytes” is base64");
    if (auto* m = monitorBehind(arguments, status))
        status = m->write(static_cast<std::uint32_t>(unsignedField(arguments, "chipAddress", UINT32_MAX)),
                          static_cast<std::uint32_t>(unsignedField(arguments, "dataAddress", UINT32_MAX)), *bytes);
    return {{"status", status}};
}

// Answers from the profile alone, so it also works for a display that no screen shows. A display
// without “info” gives null.
json DisplayDevice::infoDictionary(const json& arguments) {
    const auto* f = displayFacts(static_cast<std::uint32_t>(unsignedField(arguments, "displayID", UINT32_MAX)));
    if (!f || !f->contains("info")) return {{"info", nullptr}};
    return {{"info", (*f)["info"]}};
}

// Without a “brightness” entry the display counts as unsupported. Otherwise the status defaults to
// 0, and the value is added whenever the profile has one, even beside a failing status.
json DisplayDevice::brightness(const json& arguments) {
    const auto* f = displayFacts(static_cast<std::uint32_t>(unsignedField(arguments, "displayID", UINT32_MAX)));
    if (!f || !f->contains("brightness")) return {{"status", kIOReturnUnsupportedCode}};
    const auto& b = (*f)["brightness"];
    json reply = {{"status", wholeValue(b, "status", 0)}};
    if (b.contains("value")) reply["value"] = b["value"];
    return reply;
}

// `which` is the key to read, “supported” or “enabled”. An unknown display, or one without the
// key, answers false.
json DisplayDevice::hdr(const json& arguments, const char* which) {
    const auto* f = displayFacts(static_cast<std::uint32_t>(unsignedField(arguments, "displayID", UINT32_MAX)));
    bool result = false;
    if (f && f->contains("hdr") && (*f)["hdr"].is_object()) result = (*f)["hdr"].value(which, false);
    return {{"result", result}};
}

// The handlers and symbols share ownership of the device, so it lives as long as any of them even
// if the caller drops the result. The clock is held by reference in each monitor and must outlive
// them.
std::shared_ptr<DisplayDevice> installDisplayDevice(Machine& machine, const Clock& clock) {
    const auto& profile = machine.profile();
    auto device = std::make_shared<DisplayDevice>(machine, profile.contains("displays") ? profile["displays"] : json(nullptr), clock);
    machine.addRequestHandler([device](const ClientInfo&, const std::string& op, const json& request) -> std::optional<json> {
        // The prefix test returns nothing for other ops, which marks them as not handled here.
        if (!op.starts_with("display.") && !op.starts_with("ioreg.") && !op.starts_with("ddc.")) return std::nullopt;
        return device->handle(op, request);
    });
    auto gamma = std::make_shared<GammaTables>();
    machine.addRequestHandler([gamma, &machine](const ClientInfo&, const std::string& op, const json& request) -> std::optional<json> {
        if (!op.starts_with("gamma.")) return std::nullopt;
        // Built anew for each request, so a display plugged in or out since the last one is taken
        // into account.
        std::set<std::uint32_t> online;
        for (const auto& screen : machine.screens()) online.insert(screen.displayID);
        return gamma->handle(op, request, online);
    });
    auto audio = std::make_shared<AudioDevices>(profile.contains("audio") ? profile["audio"] : json(nullptr));
    machine.addRequestHandler([audio, &machine](const ClientInfo&, const std::string& op, const json& request) -> std::optional<json> {
        if (!op.starts_with("audio.")) return std::nullopt;
        // Lets the audio code send its change events through the machine without knowing about it;
        // `machine` is captured by reference and must outlive the handler.
        return audio->handle(op, request, [&machine](const json& event) { machine.publish(event); });
    });
    auto& symbols = machine.privateSymbols();
    // These calls skip handle(), yet work on the same device, so a fault or unplug sent as a
    // request shows in the next symbol call.
    symbols.implement("IOAVServiceCreateWithService", [device](const ClientInfo&, const json& a) { return device->createAVService(a); });
    symbols.implement("IOAVServiceReadI2C", [device](const ClientInfo&, const json& a) { return device->readI2C(a); });
    symbols.implement("IOAVServiceWriteI2C", [device](const ClientInfo&, const json& a) { return device->writeI2C(a); });
    symbols.implement("CoreDisplay_DisplayCreateInfoDictionary", [device](const ClientInfo&, const json& a) { return device->infoDictionary(a); });
    symbols.implement("DisplayServicesGetBrightness", [device](const ClientInfo&, const json& a) { return device->brightness(a); });
    symbols.implement("CGSIsHDRSupported", [device](const ClientInfo&, const json& a) { return device->hdr(a, "supported"); });
    symbols.implement("CGSIsHDREnabled", [device](const ClientInfo&, const json& a) { return device->hdr(a, "enabled"); });
    return device;
}

}  // namespace kelvory::simmac
