/*
 * Turns the viewer page's JSON batch into requests for the machine, without sending them.
 * ViewerInput::requests checks size and shape, then requestFor picks a request by each message's
 * “kind”, and small readers check the fields. A reader that can't accept a field throws Refusal,
 * which passes straight up to requests and becomes the error text. Requests are built afresh from
 * checked fields, so the page can't name an op itself and unknown fields are lost.
 */
#include "simmac/ViewerInput.hpp"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "simmac/KeyNames.hpp"
#include "simmac/TrackpadScript.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// Carries the reason from a reader out to ViewerInput::requests, which catches it; it has no
// std::exception base, so a handler for that type would miss it.
struct Refusal {
    std::string reason;
};

// Global points stay within what any arrangement of screens spans.
constexpr double maxCoordinate = 1e6;
constexpr double maxScroll = 1e4;
constexpr std::size_t maxTextLength = 64;

// The limit holds both ways: 1 lets through -1 to 1, so a caller that wants no negatives checks
// for them itself.
double number(const json& message, const char* key, double limit) {
    const auto at = message.find(key);
    if (at == message.end() || !at->is_number()) throw Refusal{std::string("“") + key + "” is a number"};
    const double value = at->get<double>();
    if (!std::isfinite(value) || std::fabs(value) > limit) throw Refusal{std::string("“") + key + "” is out of range"};
    return value;
}

double optionalNumber(const json& message, const char* key, double limit, double otherwise) {
    // Only an absent key gets the default; one present as null goes to number and is refused.
    return message.contains(key) ? number(message, key, limit) : otherwise;
}

bool flag(const json& message, const char* key, bool otherwise) {
    const auto at = message.find(key);
    if (at == message.end()) return otherwise;
    if (!at->is_boolean()) throw Refusal{std::string("“") + key + "” is true or false"};
    return at->get<bool>();
}

std::int64_t whole(const json& message, const char* key, std::int64_t low, std::int64_t high) {
    const auto at = message.find(key);
    // 3.0 is refused too, as JSON parsing makes it a floating-point number.
    if (at == message.end() || !at->is_number_integer()) throw Refusal{std::string("“") + key + "” is a whole number"};
    // An unsigned value above INT64_MAX would turn negative in the conversion,
    // 18446744073709551615 becoming -1, and could pass a range that starts below zero, such as a
    // contact's id. Held at INT64_MAX it fails the range check, as the callers' upper bounds are
    // far lower.
    const auto value = at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                           ? INT64_MAX
                           : at->get<std::int64_t>();
    if (value < low || value > high) throw Refusal{std::string("“") + key + "” is out of range"};
    return value;
}

// Absent, non-string and unlisted values all end in the same refusal, which names the choices, as
// in “left, right, other”.
std::string word(const json& message, const char* key, std::initializer_list<const char*> allowed) {
    const auto at = message.find(key);
    if (at != message.end() && at->is_string())
        for (const char* one : allowed)
            if (at->get_ref<const std::string&>() == one) return one;
    std::string list;
    for (const char* one : allowed) list += (list.empty() ? "" : ", ") + std::string(one);
    throw Refusal{std::string("“") + key + "” is one of " + list};
}

// The length is in bytes, so a UTF-8 text with accents reaches the limit with fewer than 64
// characters.
std::string messageText(const json& message, const char* key) {
    const auto at = message.find(key);
    if (at == message.end() || !at->is_string() || at->get_ref<const std::string&>().empty() ||
        at->get_ref<const std::string&>().size() > maxTextLength)
        throw Refusal{std::string("“") + key + "” is a short text"};
    return at->get<std::string>();
}

// One contact of a touch frame, in the fields `trackpad.frame` takes.
json contact(const json& c) {
    if (!c.is_object()) throw Refusal{"a contact is an object"};
    json out = {{"id", whole(c, "id", INT32_MIN, INT32_MAX)}, {"x", number(c, "x", 1)}, {"y", number(c, "y", 1)}};
    // The upper side is already bounded at 1 by number; -0.2 gets past it and is stopped here.
    if (out["x"].get<double>() < 0 || out["y"].get<double>() < 0) throw Refusal{"a contact lies within the trackpad (0 to 1)"};
    out["size"] = optionalNumber(c, "size", 100, 0.3);
    out["pressure"] = optionalNumber(c, "pressure", 1e4, 0);
    out["density"] = optionalNumber(c, "density", 100, 0.9);
    out["state"] = c.contains("state") ? whole(c, "state", 0, 7) : 4;
    return out;
}

json requestFor(const json& message) {
    if (!message.is_object()) throw Refusal{"each input is an object"};
    const auto kind = message.find("kind");
    if (kind == message.end() || !kind->is_string()) throw Refusal{"each input has a “kind”"};
    const auto& k = kind->get_ref<const std::string&>();
    if (k == "pointer")
        return {{"op", "input.pointer"}, {"x", number(message, "x", maxCoordinate)}, {"y", number(message, "y", maxCoordinate)},
                {"trackpad", false}};
    if (k == "button")
        return {{"op", "input.click"},
                {"button", word(message, "button", {"left", "right", "other"})},
                {"phase", word(message, "phase", {"down", "up"})},
                {"x", number(message, "x", maxCoordinate)},
                {"y", number(message, "y", maxCoordinate)},
                {"count", message.contains("count") ? whole(message, "count", 1, 3) : 1},
                {"trackpad", false}};
    if (k == "scroll")
        return {{"op", "input.scroll"},
                {"dy", optionalNumber(message, "dy", maxScroll, 0)},
                {"dx", optionalNumber(message, "dx", maxScroll, 0)},
                {"continuous", flag(message, "continuous", false)},
                {"trackpad", false}};
    if (k == "key") {
        const auto chord = messageText(message, "key");
        // Parsed only to refuse a bad chord early; the request carries the text as it came.
        if (auto parsed = KeyChord::parse(chord); !parsed) throw Refusal{parsed.error()};
        return {{"op", "input.key"}, {"key", chord}, {"phase", word(message, "phase", {"press", "down", "up"})}, {"repeat", 0}};
    }
    if (k == "trust")
        return {{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", flag(message, "on", true)}};
    if (k == "lid") return {{"op", "power.lid"}, {"state", flag(message, "closed", false) ? "closed" : "open"}};
    if (k == "sleep") return {{"op", "power.sleep"}, {"idle", false}};
    if (k == "wake") return {{"op", "power.wake"}, {"dark", false}};
    if (k == "screen.add") return {{"op", "screen.add"}};
    if (k == "screen.remove") return {{"op", "screen.remove"}, {"displayID", whole(message, "displayID", 0, UINT32_MAX)}};
    if (k == "touch") {
        const auto contacts = message.find("contacts");
        // Counted before any contact is converted; an empty list passes and makes a frame without
        // contacts.
        if (contacts == message.end() || !contacts->is_array() || contacts->size() > TrackpadScript::maximumContacts)
            throw Refusal{"“contacts” is a list of at most 40 contacts"};
        json frame = {{"op", "trackpad.frame"}, {"contacts", json::array()}, {"script", messageText(message, "script")},
                      {"scriptTime", number(message, "time", 86400)}};
        if (frame["scriptTime"].get<double>() < 0) throw Refusal{"“time” is 0 or more seconds"};
        for (const auto& c : *contacts) frame["contacts"].push_back(contact(c));
        return frame;
    }
    throw Refusal{"no input of kind “" + k + "”"};
}

}  // namespace

std::expected<std::vector<json>, std::string> ViewerInput::requests(std::string_view body) {
    if (body.size() > maxBodyBytes) return std::unexpected("the input is longer than " + std::to_string(maxBodyBytes) + " bytes");
    // With exceptions off, a syntax error comes back as a discarded value.
    const auto messages = json::parse(body, nullptr, false);
    if (messages.is_discarded()) return std::unexpected(std::string("the input is not JSON"));
    if (!messages.is_array() || messages.size() > maxMessages)
        return std::unexpected("the input is a list of at most " + std::to_string(maxMessages) + " inputs");
    std::vector<json> out;
    // One refused message discards the whole batch: if the third of three is bad, the two already
    // built are not returned. An empty list succeeds with no requests; otherwise the page's order
    // is kept.
    try {
        for (const auto& message : messages) out.push_back(requestFor(message));
    } catch (const Refusal& refusal) {
        return std::unexpected(refusal.reason);
    }
    return out;
}

}  // namespace kelvory::simmac
