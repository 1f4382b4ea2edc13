/*
 * Reads an event's numbered fields as either kind of number, and turns events into JSON and back.
 * fromJSON takes arbitrary JSON, stops at the first bad part and returns the reason as text, so a
 * caller gets either a complete event or an explanation. A field keeps its kind in both
 * directions, integer or double, which matters because comparing two events tells the kinds apart.
 */
#include "simmac/InputEvent.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

using nlohmann::json;

std::int64_t InputEvent::integerField(int field) const {
    auto at = fields.find(field);
    if (at == fields.end()) return 0;
    if (const auto* i = std::get_if<std::int64_t>(&at->second)) return *i;
    const double d = std::get<double>(at->second);
    // NaN and the infinities have no integer value to truncate to, so they read as 0 and are not
    // limited to the range.
    if (!std::isfinite(d)) return 0;
    // The limit lies just under 2^63 (about 9.223e18), because casting a double outside the
    // integer's range is undefined. A field of 1e19 thus reads as the largest integer, while -2.7
    // reaches the cast and reads as -2.
    constexpr double limit = 9.2e18;
    if (d >= limit) return std::numeric_limits<std::int64_t>::max();
    if (d <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

double InputEvent::doubleField(int field) const {
    auto at = fields.find(field);
    if (at == fields.end()) return 0;
    if (const auto* d = std::get_if<double>(&at->second)) return *d;
    return static_cast<double>(std::get<std::int64_t>(at->second));
}

json InputEvent::toJSON() const {
    json f = json::object();
    // JSON object keys are text, so field 41 is written under "41"; fromJSON turns it back into a
    // number.
    for (const auto& [field, value] : fields) {
        if (const auto* i = std::get_if<std::int64_t>(&value)) f[std::to_string(field)] = *i;
        else f[std::to_string(field)] = std::get<double>(value);
    }
    json out = {{"type", type}, {"location", {x, y}}, {"flags", flags}, {"timestamp", timestamp}, {"fields", std::move(f)}};
    // What only AppKit reads travels with the types that have it, and whenever it is set.
    if (type == cgtype::systemDefined || subtype != 0 || data1 != 0) {
        // The two are written as a pair: a key event with only data1 set also carries subtype 0.
        out["subtype"] = subtype;
        out["data1"] = data1;
    }
    if (type == cgtype::pressure || stage != 0 || pressure != 0) {
        out["stage"] = stage;
        out["pressure"] = pressure;
    }
    return out;
}

namespace {

// Takes integers too, widened to double.
std::expected<double, std::string> finite(const json& value, const char* what) {
    if (!value.is_number()) return std::unexpected(std::string(what) + " is not a number");
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::unexpected(std::string(what) + " is not finite");
    return d;
}

// The bounds are inclusive, and a number written as 1.0 is refused because JSON holds it as a
// floating-point value. The cast of high below needs it to be 0 or more.
std::expected<std::int64_t, std::string> whole(const json& value, const char* what, std::int64_t low, std::int64_t high) {
    if (!value.is_number_integer()) return std::unexpected(std::string(what) + " is not a whole number");
    // Large unsigned values are caught before the signed read, which would wrap them:
    // 18446744073709551615 would become -1 and pass wherever negative numbers are allowed.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(high))
        return std::unexpected(std::string(what) + " is out of range");
    const auto i = value.get<std::int64_t>();
    if (i < low || i > high) return std::unexpected(std::string(what) + " is out of range");
    return i;
}

}  // namespace

std::expected<InputEvent, std::string> InputEvent::fromJSON(const json& value) {
    if (!value.is_object()) return std::unexpected("an event is a JSON object");
    InputEvent e;
    constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
    // The type is the one required member; the others keep the struct's defaults when absent, and
    // unknown members are ignored.
    auto type = value.find("type");
    if (type == value.end()) return std::unexpected("an event needs a type");
    auto t = whole(*type, "the event type", 0, 0xFFFFFFFF);
    if (!t) return std::unexpected(t.error());
    e.type = static_cast<std::uint32_t>(*t);
    if (auto at = value.find("location"); at != value.end()) {
        if (!at->is_array() || at->size() != 2) return std::unexpected("the location is a pair of numbers");
        auto x = finite((*at)[0], "the location's x");
        auto y = finite((*at)[1], "the location's y");
        if (!x) return std::unexpected(x.error());
        if (!y) return std::unexpected(y.error());
        e.x = *x;
        e.y = *y;
    }
    if (auto at = value.find("flags"); at != value.end()) {
        // Flags may use all 64 bits, so they do not go through whole, which stops at the signed
        // maximum. Both tests are needed because a JSON value built in code from a signed integer
        // is not marked unsigned even when it is positive.
        if (!at->is_number_unsigned() && !(at->is_number_integer() && at->get<std::int64_t>() >= 0))
            return std::unexpected("the flags are not a whole number of 0 or more");
        e.flags = at->get<std::uint64_t>();
    }
    if (auto at = value.find("timestamp"); at != value.end()) {
        auto ts = whole(*at, "the timestamp", 0, int64Max);
        if (!ts) return std::unexpected(ts.error());
        e.timestamp = static_cast<std::uint64_t>(*ts);
    }
    if (auto at = value.find("fields"); at != value.end()) {
        if (!at->is_object()) return std::unexpected("the fields are a JSON object");
        for (const auto& [key, field] : at->items()) {
            // Three digits at most keeps std::stoi from overflowing; "300" gets past this test and
            // fails the range check below. Leading zeros are accepted, so "007" names field 7.
            if (key.empty() || key.size() > 3 || key.find_first_not_of("0123456789") != std::string::npos)
                return std::unexpected("field “" + key + "” is not a field number");
            const int number = std::stoi(key);
            if (number > cgfield::highest) return std::unexpected("field " + key + " is out of range");
            // The way the number is held picks the kind: 3 is stored as an integer and 3.0 as a
            // double. Text, null and other non-numbers end up in finite, which refuses them.
            if (field.is_number_integer()) {
                auto i = whole(field, "a field's value", std::numeric_limits<std::int64_t>::min(), int64Max);
                if (!i) return std::unexpected(i.error());
                e.fields[number] = *i;
            } else {
                auto d = finite(field, "a field's value");
                if (!d) return std::unexpected(d.error());
                e.fields[number] = *d;
            }
        }
    }
    // This and the members below are accepted with any event type, matching toJSON, which writes
    // them whenever they are set.
    if (auto at = value.find("subtype"); at != value.end()) {
        auto s = whole(*at, "the subtype", -32768, 32767);
        if (!s) return std::unexpected(s.error());
        e.subtype = static_cast<int>(*s);
    }
    if (auto at = value.find("data1"); at != value.end()) {
        auto d = whole(*at, "data1", std::numeric_limits<std::int64_t>::min(), int64Max);
        if (!d) return std::unexpected(d.error());
        e.data1 = *d;
    }
    if (auto at = value.find("stage"); at != value.end()) {
        auto s = whole(*at, "the stage", 0, 2);
        if (!s) return std::unexpected(s.error());
        e.stage = static_cast<int>(*s);
    }
    if (auto at = value.find("pressure"); at != value.end()) {
        auto p = finite(*at, "the pressure");
        if (!p) return std::unexpected(p.error());
        e.pressure = *p;
    }
    return e;
}

}  // namespace kelvory::simmac
