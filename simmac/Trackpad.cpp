/*
 * Simulates a trackpad from settable state: which processes started the device, which actuators
 * are open, and the statuses the calls give back. `install` hooks the framework calls up to that
 * state, and `handle` serves the tool's requests against the same fields, so a status set through
 * `configure` shows in the next call. A frame request is checked, numbered, stamped and packed by
 * `records`, then emitted once for each started process. Actuations, haptics and beeps are logged
 * with the uptime for later reading.
 */
#include "simmac/MachineJSON.hpp"
#include "simmac/Trackpad.hpp"

#include <cmath>
#include <cstring>

#include "platform/foundation/Base64.hpp"
#include "simmac/Machine.hpp"
#include "simmac/PrivateSymbols.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// The caller must leave room for `offset + sizeof(T)`, as nothing is checked here. T is spelled
// out at the calls because it sets how many bytes are written.
template <class T>
void put(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Only an absent key gives the fallback; a key that is there with null or a string throws.
// `configure` passes the current value as fallback, so a partial section leaves the other settings
// alone.
double number(const json& object, const char* key, double fallback) {
    auto at = object.find(key);
    if (at == object.end()) return fallback;
    if (!at->is_number()) throw RequestError(std::string("“") + key + "” is a number");
    return at->get<double>();
}

std::int32_t status(const json& object, const char* key, std::int32_t fallback) {
    auto at = object.find(key);
    if (at == object.end()) return fallback;
    if (!at->is_number_integer() || at->get<std::int64_t>() < INT32_MIN || at->get<std::int64_t>() > INT32_MAX)
        throw RequestError(std::string("“") + key + "” is a 32-bit whole number");
    return at->get<std::int32_t>();
}

}  // namespace

Trackpad::Trackpad(Emit emit, Uptime uptime) : emit_(std::move(emit)), uptime_(std::move(uptime)) {}

// May be called again at any time: keys left out keep their present values, and a null section
// changes nothing. The processes and actuators already in use are not reset.
void Trackpad::configure(const json& section) {
    if (section.is_null()) return;
    if (!section.is_object()) throw RequestError("trackpad: a dictionary");
    // Anything but a JSON true counts as absent hardware here, without an error, unlike the
    // numbers below.
    if (auto at = section.find("present"); at != section.end()) present_ = at->is_boolean() && at->get<bool>();
    if (auto at = section.find("surface"); at != section.end()) {
        if (!at->is_array() || at->size() != 2 || !(*at)[0].is_number_integer() || !(*at)[1].is_number_integer())
            throw RequestError("trackpad: “surface” is two whole numbers (hundredths of a millimetre)");
        surfaceWidth_ = (*at)[0].get<std::int32_t>();
        surfaceHeight_ = (*at)[1].get<std::int32_t>();
    }
    if (auto at = section.find("deviceID"); at != section.end()) {
        if (!at->is_number_unsigned() && !at->is_number_integer()) throw RequestError("trackpad: “deviceID” is a whole number");
        deviceID_ = at->get<std::uint64_t>();
    }
    clockOffset_ = number(section, "clockOffset", clockOffset_);
    startStatus_ = status(section, "startStatus", startStatus_);
    dimensionsStatus_ = status(section, "dimensionsStatus", dimensionsStatus_);
    if (auto at = section.find("actuator"); at != section.end()) {
        if (!at->is_object()) throw RequestError("trackpad: “actuator” is a dictionary");
        if (auto p = at->find("present"); p != at->end()) actuatorPresent_ = p->is_boolean() && p->get<bool>();
        openStatus_ = status(*at, "openStatus", openStatus_);
        actuateStatus_ = status(*at, "actuateStatus", actuateStatus_);
        callDuration_ = number(*at, "callDuration", callDuration_);
        // The negated range also turns away NaN, which would pass a test for below 0 or above 1.
        if (!(callDuration_ >= 0 && callDuration_ <= 1)) throw RequestError("trackpad: “callDuration” is 0 to 1 s");
    }
}

// Each contact becomes one 96-byte record, so no contacts and no `corrupt` give an empty vector.
// Being static, it uses nothing of the trackpad's state; the caller supplies the frame number and
// time.
std::vector<std::uint8_t> Trackpad::records(const json& contacts, std::int32_t frame, double timestamp,
                                            const std::string& corrupt) {
    std::vector<json> list(contacts.begin(), contacts.end());
    // Pads to 33 records; a longer list stays as it is. Filler ids come from the list's size: one
    // contact is followed by ids 101 to 132. The other two kinds need at least two records, as one
    // alone has nothing to disagree with.
    if (corrupt == "count") {
        while (list.size() < 33) list.push_back(json{{"id", static_cast<int>(list.size()) + 100}});
    } else if ((corrupt == "frame" || corrupt == "timestamp") && list.size() < 2) {
        while (list.size() < 2) list.push_back(json{{"id", static_cast<int>(list.size()) + 100}});
    }
    // Zero-filled, so the bytes no field covers (4 to 7, 24 to 31, 40 to 47 and 56 to 91 of a
    // record) go out as zeros.
    std::vector<std::uint8_t> bytes(list.size() * 96, 0);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& c = list[i];
        const std::size_t at = i * 96;
        const bool last = i + 1 == list.size();
        // Only the last record is altered: frame 12 with two contacts yields records numbered 12
        // and 13. The timestamp is shifted in the same way, by a millisecond.
        put<std::int32_t>(bytes, at + 0, corrupt == "frame" && last ? frame + 1 : frame);
        put<double>(bytes, at + 8, corrupt == "timestamp" && last ? timestamp + 0.001 : timestamp);
        put<std::int32_t>(bytes, at + 16, wholeValue(c, "id", 1));
        put<std::int32_t>(bytes, at + 20, wholeValue(c, "state", 4));
        put<float>(bytes, at + 32, static_cast<float>(c.value("x", 0.5)));
        put<float>(bytes, at + 36, static_cast<float>(c.value("y", 0.5)));
        put<float>(bytes, at + 48, static_cast<float>(c.value("size", 0.3)));
        put<float>(bytes, at + 52, static_cast<float>(c.value("pressure", 0.0)));
        put<float>(bytes, at + 92, static_cast<float>(c.value("density", 0.9)));
    }
    return bytes;
}

// The handlers hold `this`, so the trackpad must stay where it is for as long as `symbols` can
// call them. They read the settings at call time, so `configure` works before or after this.
void Trackpad::install(PrivateSymbols& symbols) {
    symbols.implement("MTDeviceCreateDefault", [this](const ClientInfo&, const json&) -> json {
        return {{"device", present_ ? json(1) : json(nullptr)}};
    });
    // Only a start that reports 0 makes the process a reader. Readers are a set of pids, not a
    // count: two starts are undone by one stop.
    symbols.implement("MTDeviceStart", [this](const ClientInfo& caller, const json&) -> json {
        if (!present_) return {{"status", -1}};
        if (startStatus_ == 0) started_.insert(caller.pid);
        return {{"status", startStatus_}};
    });
    symbols.implement("MTDeviceStop", [this](const ClientInfo& caller, const json&) -> json {
        started_.erase(caller.pid);
        return json::object();
    });
    // The callback lives in the calling process; the frames of a started device reach it.
    for (const char* name : {"MTRegisterContactFrameCallback", "MTUnregisterContactFrameCallback"})
        symbols.implement(name, [](const ClientInfo&, const json&) -> json { return json::object(); });
    symbols.implement("MTDeviceGetSensorSurfaceDimensions", [this](const ClientInfo&, const json&) -> json {
        return {{"status", dimensionsStatus_}, {"width", surfaceWidth_}, {"height", surfaceHeight_}};
    });
    symbols.implement("MTDeviceGetDeviceID", [this](const ClientInfo&, const json&) -> json {
        return {{"status", 0}, {"id", present_ ? deviceID_ : 0}};
    });
    // Every successful call hands out a new number, so two actuators made for the same device are
    // opened and closed separately.
    symbols.implement("MTActuatorCreateFromDeviceID", [this](const ClientInfo&, const json& arguments) -> json {
        const bool matches = wholeValue(arguments, "deviceID", std::uint64_t{0}) == deviceID_;
        if (!actuatorPresent_ || !present_ || !matches) return {{"actuator", nullptr}};
        return {{"actuator", nextActuator_++}};
    });
    symbols.implement("MTActuatorOpen", [this](const ClientInfo&, const json& arguments) -> json {
        if (openStatus_ == 0) openActuators_.insert(wholeValue(arguments, "actuator", 0));
        return {{"status", openStatus_}};
    });
    symbols.implement("MTActuatorClose", [this](const ClientInfo&, const json& arguments) -> json {
        openActuators_.erase(wholeValue(arguments, "actuator", 0));
        return json::object();
    });
    // An actuator that isn't open gives -1 whatever `actuateStatus_` says. Refused attempts are
    // logged too, with the status they got, and past 1000 entries the oldest goes first.
    symbols.implement("MTActuatorActuate", [this](const ClientInfo& caller, const json& arguments) -> json {
        const int actuator = wholeValue(arguments, "actuator", 0);
        std::int32_t result = openActuators_.contains(actuator) ? actuateStatus_ : -1;
        actuations_.push_back({{"pid", caller.pid},
                               {"actuation", wholeValue(arguments, "actuation", 0)},
                               {"strength", arguments.value("strength", 0.0)},
                               {"status", result},
                               {"uptime", uptime_()}});
        while (actuations_.size() > 1000) actuations_.erase(actuations_.begin());
        return {{"status", result}, {"duration", callDuration_}};
    });
}

// Uses the keys `configure` reads, plus "reading" and the actuator's "open" count, which
// `configure` ignores, so the result can be edited and passed back.
json Trackpad::toJSON() const {
    return {{"present", present_},
            {"surface", {surfaceWidth_, surfaceHeight_}},
            {"deviceID", deviceID_},
            {"clockOffset", clockOffset_},
            {"startStatus", startStatus_},
            {"dimensionsStatus", dimensionsStatus_},
            {"reading", json(std::vector<int>(started_.begin(), started_.end()))},
            {"actuator",
             {{"present", actuatorPresent_},
              {"openStatus", openStatus_},
              {"actuateStatus", actuateStatus_},
              {"callDuration", callDuration_},
              {"open", openActuators_.size()}}}};
}

// `handled` is set first and cleared only when no op matched, so it stays true when a request
// throws.
json Trackpad::handle(const ClientInfo& caller, const std::string& op, const json& request, bool& handled) {
    handled = true;
    if (op == "trackpad") return toJSON();
    if (op == "trackpad.configure") {
        configure(request.value("trackpad", json::object()));
        return toJSON();
    }
    if (op == "trackpad.frame") {
        auto contacts = request.value("contacts", json::array());
        if (!contacts.is_array()) throw RequestError("“contacts” is a list");
        // Types are checked before the frame number is taken, so a refused contact uses none up.
        // It also keeps `value()` in `records` from meeting a string where it wants a number.
        // `contains` must come first, as a const object can't be indexed by a missing key.
        for (const auto& c : contacts) {
            if (!c.is_object()) throw RequestError("a contact is a dictionary");
            for (const char* key : {"x", "y", "size", "pressure", "density"})
                if (c.contains(key) && !c[key].is_number()) throw RequestError(std::string("a contact's “") + key + "” is a number");
            for (const char* key : {"id", "state"})
                if (c.contains(key) && !c[key].is_number_integer()) throw RequestError(std::string("a contact's “") + key + "” is a whole number");
        }
        const std::string corrupt = request.value("corrupt", std::string());
        const std::int32_t frame = ++frameNumber_;
        // A script's frames carry the script's own times, however late they are delivered.
        double timestamp = uptime_() + clockOffset_;
        // The base is fixed when the script's name changes. With uptime 100 and offset 4200, a
        // first frame at script time 0 sets it to 4300; the frame for 0.5 is then stamped 4300.5,
        // even if it arrives at uptime 101. Sending the same name again goes on from the old base.
        if (auto at = request.find("scriptTime"); at != request.end() && at->is_number() && std::isfinite(at->get<double>())) {
            const std::string script = request.value("script", std::string());
            if (script != scriptID_) {
                scriptID_ = script;
                scriptBase_ = timestamp - at->get<double>();
            }
            timestamp = scriptBase_ + at->get<double>();
        }
        const bool null = request.value("null", false);
        const auto bytes = null ? std::vector<std::uint8_t>() : records(contacts, frame, timestamp, corrupt);
        // Counted from the packed bytes because `records` may have padded the list: 3168 bytes are
        // 33 records. A null frame still claims at least one, so the reader gets a count with no
        // data behind it.
        const std::size_t count = null ? std::max<std::size_t>(contacts.size(), 1) : bytes.size() / 96;
        // With no readers nothing is emitted, yet the frame number has moved on and the reply says
        // 0 readers.
        for (int pid : started_) {
            emit_({{"event", "multitouch.frame"},
                   {"owner", pid},
                   {"frame", frame},
                   {"timestamp", timestamp},
                   {"count", count},
                   {"records", null ? json(nullptr) : json(base64Encoded(bytes))}});
        }
        return {{"frame", frame}, {"readers", started_.size()}};
    }
    if (op == "trackpad.actuations") return actuations_;
    // Haptics and beeps share one list, so "feedback" returns them in the order they came, told
    // apart by "kind".
    if (op == "haptic.perform") {
        feedback_.push_back({{"pid", caller.pid}, {"kind", "haptic"}, {"pattern", wholeValue(request, "pattern", 0)}, {"uptime", uptime_()}});
        return json::object();
    }
    if (op == "sound.beep") {
        feedback_.push_back({{"pid", caller.pid}, {"kind", "beep"}, {"uptime", uptime_()}});
        return json::object();
    }
    if (op == "feedback") return feedback_;
    handled = false;
    return nullptr;
}

}  // namespace kelvory::simmac
