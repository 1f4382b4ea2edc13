// The window server's private calls that focus a window without raising it:
// GetProcessForPID, _SLPSSetFrontProcessWithOptions and SLPSPostEventRecordTo, and the window
// number of an Accessibility window (_AXUIElementGetWindow). Every call
// is recorded with its arguments and status, the 248-byte event records are checked byte
// by byte, and tests can make the next calls of a function return other statuses.
#include <deque>
#include <map>

#include <nlohmann/json.hpp>

#include "simmac/MachineJSON.hpp"
#include "simmac/Machine.hpp"

namespace kelvory::simmac {

using nlohmann::json;

struct FocusCallLog {
    json calls = json::array();
    std::map<std::string, std::deque<int>> statuses;  // by function: what its next calls return
};

namespace {

constexpr int kNoProcess = -600;   // procNotFound
constexpr int kBadParameter = -50; // paramErr
constexpr std::size_t kRecordSize = 248;

// What a record says, or why it is malformed (the first byte that is wrong).
json readRecord(const json& bytesJSON) {
    std::vector<int> bytes;
    if (bytesJSON.is_array())
        for (const auto& b : bytesJSON) bytes.push_back(b.is_number_integer() ? b.get<int>() : -1);
    if (bytes.size() != kRecordSize) return {{"valid", false}, {"problem", "the record is " + std::to_string(bytes.size()) + " bytes, not 248"}};
    const int type = bytes[8];
    std::vector<int> expected(kRecordSize, 0);
    expected[0x04] = 0xF8;
    expected[0x08] = type;
    for (int i = 0; i < 4; ++i) expected[0x3C + i] = bytes[0x3C + i];
    json record = {{"type", type}};
    if (type == 0x0D) {
        expected[0x8A] = bytes[0x8A] == 1 || bytes[0x8A] == 2 ? bytes[0x8A] : 1;
        record["flag"] = bytes[0x8A];
    } else if (type == 1 || type == 2) {
        for (int i = 0x20; i <= 0x2F; ++i) expected[static_cast<std::size_t>(i)] = 0xFF;
        expected[0x3A] = 0x10;
    } else {
        return {{"valid", false}, {"problem", "unknown record type " + std::to_string(type)}};
    }
    for (std::size_t i = 0; i < kRecordSize; ++i) {
        if (bytes[i] < 0 || bytes[i] > 255 || bytes[i] != expected[i]) {
            char offset[8];
            std::snprintf(offset, sizeof offset, "0x%02zX", i);
            return {{"valid", false}, {"problem", std::string("byte ") + offset + " is " + std::to_string(bytes[i])}};
        }
    }
    std::uint32_t window = 0;
    for (int i = 3; i >= 0; --i) window = (window << 8) | static_cast<std::uint32_t>(bytes[static_cast<std::size_t>(0x3C + i)]);
    record["window"] = window;
    record["valid"] = true;
    return record;
}

int pidOf(const json& arguments) {
    const auto psn = arguments.value("psn", json::object());
    return psn.is_object() ? wholeValue(psn, "low", 0) : 0;
}

}  // namespace

void Machine::installFocusCalls() {
    focusCalls_ = std::make_shared<FocusCallLog>();
    auto log = focusCalls_;

    // The status a call returns: the next one a test asked for, else what the call found.
    auto finish = [log](const std::string& name, json entry, int natural) {
        int status = natural;
        if (auto& queued = log->statuses[name]; !queued.empty()) {
            status = queued.front();
            queued.pop_front();
        }
        entry["name"] = name;
        entry["status"] = status;
        log->calls.push_back(entry);
        return status;
    };
    auto running = [this](int pid) {
        const auto* app = windows_.application(pid);
        return app && !app->terminated;
    };

    privateSymbols_.implement("GetProcessForPID", [=](const ClientInfo& caller, const json& arguments) {
        const int pid = wholeValue(arguments, "pid", 0);
        const int status = finish("GetProcessForPID", {{"caller", caller.pid}, {"pid", pid}},
                                  pid > 0 && running(pid) ? 0 : kNoProcess);
        json result = {{"status", status}};
        if (status == 0) result["psn"] = {{"high", 0}, {"low", pid}};
        return result;
    });

    // The window number of an Accessibility window element; other elements have none.
    privateSymbols_.implement("_AXUIElementGetWindow", [=, this](const ClientInfo& caller, const json& arguments) {
        const auto element = arguments.value("element", json::object());
        const auto field = [&](const char* key) { return element.is_object() && element.contains(key) ? element[key] : json(); };
        const bool isWindow = field("kind") == "window" && field("id").is_number_integer();
        const int number = isWindow ? field("id").get<int>() : 0;
        const auto* window = windows_.window(number);
        const int natural = !isWindow ? -25201 : (window && running(window->owner) ? 0 : -25202);
        const int status = finish("_AXUIElementGetWindow", {{"caller", caller.pid}, {"element", element}}, natural);
        json result = {{"status", status}};
        if (status == 0) result["window"] = number;
        return result;
    });

    privateSymbols_.implement("_SLPSSetFrontProcessWithOptions", [=, this](const ClientInfo& caller, const json& arguments) {
        const int pid = pidOf(arguments);
        const auto window = wholeValue(arguments, "window", 0u);
        const auto options = wholeValue(arguments, "options", 0u);
        const int status = finish("_SLPSSetFrontProcessWithOptions",
                                  {{"caller", caller.pid}, {"pid", pid}, {"window", window}, {"options", options}},
                                  running(pid) ? 0 : kNoProcess);
        if (status == 0) {
            const auto previous = windows_.frontmost();
            if (windows_.makeFrontmostInPlace(pid, time()) && previous != pid) {
                if (previous) emit({{"event", "app.deactivated"}, {"pid", *previous}});
                emit({{"event", "app.activated"}, {"pid", pid}});
            }
        }
        return json{{"status", status}};
    });

    privateSymbols_.implement("SLPSPostEventRecordTo", [=, this](const ClientInfo& caller, const json& arguments) {
        const int pid = pidOf(arguments);
        const auto record = readRecord(arguments.value("record", json()));
        int natural = running(pid) ? 0 : kNoProcess;
        if (!record.value("valid", false)) natural = kBadParameter;
        const int status = finish("SLPSPostEventRecordTo", {{"caller", caller.pid}, {"pid", pid}, {"record", record}}, natural);
        // The second key record makes the window key where it stands.
        if (status == 0 && wholeValue(record, "type", 0) == 2) {
            const int number = wholeValue(record, "window", 0);
            const auto* target = windows_.window(number);
            // The application's own behaviour: one that misses the focus stays as it is, one
            // that raises itself comes forward a moment later.
            const auto& behaviour = ax_.behaviour(pid);
            if (target && target->owner == pid && behaviour.raisesItselfAfter)
                ax_.pendingRaises.push_back({number, time() + *behaviour.raisesItselfAfter});
            if (target && target->owner == pid && !behaviour.missesFocus) {
                const bool wasKey = target->isKey, wasMain = target->isMain;
                windows_.makeKeyInPlace(number);
                target = windows_.window(number);
                if (!wasKey && target->isKey) emit({{"event", "window.becameKey"}, {"number", number}, {"owner", pid}});
                if (!wasMain && target->isMain) emit({{"event", "window.becameMain"}, {"number", number}, {"owner", pid}});
            }
        }
        return json{{"status", status}};
    });

    // focuscalls.list: every call so far; focuscalls.clear forgets them;
    // focuscalls.statuses {"name", "statuses": [...]}: what the function's next calls return.
    addRequestHandler([log](const ClientInfo&, const std::string& op, const json& request) -> std::optional<json> {
        if (op == "focuscalls.list") return json{{"calls", log->calls}};
        if (op == "focuscalls.clear") {
            log->calls = json::array();
            log->statuses.clear();
            return json::object();
        }
        if (op == "focuscalls.statuses") {
            const auto name = request.value("name", std::string());
            auto& queued = log->statuses[name];
            queued.clear();
            for (const auto& status : request.value("statuses", json::array())) queued.push_back(wholeInt(status, "statuses"));
            return json::object();
        }
        return std::nullopt;
    });
}

}  // namespace kelvory::simmac
