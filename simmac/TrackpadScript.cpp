/*
 * Turns a trackpad script into a list of timed frames. Text is parsed to JSON, and the JSON is
 * checked and sampled at the script's rate, one segment after another on a running clock.
 * `shortForm` makes such a JSON script from a few command words and leaves its limits to `parse`.
 * Bad input comes back as an error message in the `std::expected`, and no partial script is
 * returned with it.
 */
#include "simmac/TrackpadScript.hpp"

#include <cmath>
#include <cstdlib>

namespace kelvory::simmac {

using nlohmann::json;

namespace {

using Error = std::unexpected<std::string>;

// The type test must come first, since `get<double>` throws on a value that isn't a number.
bool finite(const json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

// A reading: one number, or [from, to] interpolated over the segment.
std::expected<std::pair<double, double>, std::string> range(const json& contact, const char* key, double fallback) {
    auto at = contact.find(key);
    if (at == contact.end()) return std::pair{fallback, fallback};
    // A single number becomes a pair of equal ends, so interpolating it gives the same value in
    // each frame.
    if (finite(*at)) return std::pair{at->get<double>(), at->get<double>()};
    if (at->is_array() && at->size() == 2 && finite((*at)[0]) && finite((*at)[1]))
        return std::pair{(*at)[0].get<double>(), (*at)[1].get<double>()};
    return Error(std::string("a contact's “") + key + "” is a number or a pair of numbers");
}

std::expected<std::pair<double, double>, std::string> point(const json& value, const char* what) {
    if (!value.is_array() || value.size() != 2 || !finite(value[0]) || !finite(value[1]))
        return Error(std::string("a contact's “") + what + "” is a pair of numbers");
    return std::pair{value[0].get<double>(), value[1].get<double>()};
}

// The whole word must be a number: "12x" stops at the x and is refused. An empty word needs its
// own test because `end` then already points at the terminator. The finite test drops "inf", "nan"
// and overflows such as "1e999".
std::optional<double> numberWord(const std::string& word) {
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    if (word.empty() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::expected<TrackpadScript, std::string> TrackpadScript::parse(std::string_view text) {
    // With exceptions off, bad JSON yields a discarded value, which becomes an ordinary error
    // here.
    auto document = json::parse(text, nullptr, false);
    if (document.is_discarded()) return Error("the script is not JSON");
    return parse(document);
}

std::expected<TrackpadScript, std::string> TrackpadScript::parse(const json& script) {
    if (!script.is_object()) return Error("a script is a JSON object");
    TrackpadScript result;
    if (auto at = script.find("rate"); at != script.end()) {
        if (!finite(*at) || at->get<double>() < 90 || at->get<double>() > 125) return Error("“rate” is 90 to 125 frames a second");
        result.rate = at->get<double>();
    }
    auto segments = script.find("segments");
    if (segments == script.end() || !segments->is_array() || segments->empty()) return Error("“segments” is a list of segments");
    double clock = 0;
    for (const auto& segment : *segments) {
        if (!segment.is_object()) return Error("a segment is a JSON object");
        double duration = 0;
        if (auto at = segment.find("duration"); at != segment.end()) {
            if (!finite(*at) || at->get<double>() < 0) return Error("a segment's “duration” is 0 or more seconds");
            duration = at->get<double>();
        }
        // Segments of no duration count towards the limit too, since each one moves the clock on
        // by at least a frame.
        if (clock + duration > maximumDuration) return Error("a script lasts at most 60 seconds");
        const json contacts = segment.value("contacts", json::array());
        if (!contacts.is_array() || contacts.size() > maximumContacts) return Error("“contacts” is a list of at most 40 contacts");
        // The pairs mean two things: `from` and `to` are (x, y) points, while `size`, `pressure`
        // and `density` are (start, end) values.
        struct Track {
            int id, state;
            std::pair<double, double> from, to, size, pressure, density;
        };
        std::vector<Track> tracks;
        for (const auto& c : contacts) {
            if (!c.is_object()) return Error("a contact is a JSON object");
            Track t{};
            auto id = c.find("id");
            if (id == c.end() || !id->is_number_integer() || id->get<std::int64_t>() < INT32_MIN || id->get<std::int64_t>() > INT32_MAX)
                return Error("a contact's “id” is a 32-bit whole number");
            t.id = id->get<int>();
            t.state = 4;
            if (auto s = c.find("state"); s != c.end()) {
                if (!s->is_number_integer() || s->get<std::int64_t>() < 0 || s->get<std::int64_t>() > 7) return Error("a contact's “state” is 0 to 7");
                t.state = s->get<int>();
            }
            auto from = c.find("from");
            if (from == c.end()) return Error("a contact needs “from”");
            auto start = point(*from, "from");
            if (!start) return Error(start.error());
            t.from = *start;
            // A contact without "to" stays where it is.
            t.to = t.from;
            if (auto to = c.find("to"); to != c.end()) {
                auto end = point(*to, "to");
                if (!end) return Error(end.error());
                t.to = *end;
            }
            auto size = range(c, "size", 0.3);
            auto pressure = range(c, "pressure", 0.0);
            auto density = range(c, "density", 0.9);
            if (!size) return Error(size.error());
            if (!pressure) return Error(pressure.error());
            if (!density) return Error(density.error());
            t.size = *size, t.pressure = *pressure, t.density = *density;
            tracks.push_back(t);
        }
        // At 100 frames a second 0.08 s gives 8 frames. A duration that rounds to none still gives
        // one, so each segment shows up and `frames` can't be empty below.
        const auto count = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(duration * result.rate)));
        for (std::size_t i = 0; i < count; ++i) {
            // Runs from 0 to 1 inclusive, so the last frame reaches the end values exactly. A lone
            // frame takes the end values, which also avoids dividing by zero.
            const double f = count == 1 ? 1.0 : static_cast<double>(i) / static_cast<double>(count - 1);
            auto mix = [f](std::pair<double, double> p) { return p.first + (p.second - p.first) * f; };
            Frame frame;
            frame.at = clock + static_cast<double>(i) / result.rate;
            // x and y are worked out by hand because `mix` goes from a pair's first to its second,
            // which for a point would blend x into y.
            for (const auto& t : tracks) {
                frame.contacts.push_back({{"id", t.id},
                                          {"state", t.state},
                                          {"x", t.from.first + (t.to.first - t.from.first) * f},
                                          {"y", t.from.second + (t.to.second - t.from.second) * f},
                                          {"size", mix(t.size)},
                                          {"pressure", mix(t.pressure)},
                                          {"density", mix(t.density)}});
            }
            result.frames.push_back(std::move(frame));
        }
        // Advances by the frames made, not by the duration asked for, to keep the spacing even
        // across segments: 0.004 s at 100 a second makes one frame and moves the clock by 0.01.
        clock += static_cast<double>(count) / result.rate;
    }
    // Ends the touch with an empty frame one interval after the last, unless the script already
    // ends without contacts.
    if (!result.frames.back().contacts.empty()) result.frames.push_back(Frame{clock, json::array(), "", false});
    // A value that isn't a string becomes "?", which the next test refuses. A "null" that isn't a
    // boolean just counts as false.
    const std::string corrupt = script.value("corrupt", json("")).is_string() ? script.value("corrupt", std::string()) : "?";
    if (!corrupt.empty() && corrupt != "frame" && corrupt != "timestamp" && corrupt != "count")
        return Error("“corrupt” is frame, timestamp or count");
    const bool null = script.value("null", json(false)).is_boolean() && script.value("null", false);
    // Walks back to the last frame with contacts, past the empty one added above, so the fault
    // falls in a touch. If no frame has contacts, the first frame takes the marks.
    for (auto it = result.frames.rbegin(); it != result.frames.rend(); ++it) {
        if (it->contacts.empty() && std::next(it) != result.frames.rend()) continue;
        it->corrupt = corrupt;
        it->null = null;
        break;
    }
    return result;
}

// The numbers are read before the verb is looked at, so "swipe fast" complains about "fast".
// Ranges are left to `parse`: "hold 0.5 0.5 90" makes a script here that is refused there as too
// long.
std::expected<json, std::string> TrackpadScript::shortForm(const std::vector<std::string>& words) {
    if (words.empty()) return Error("say what to do on the trackpad: tap, hold, stroke, swipe, corrupt or a JSON script");
    const std::string& verb = words[0];
    std::vector<double> n;
    for (std::size_t i = 1; i < words.size(); ++i) {
        auto value = numberWord(words[i]);
        if (!value) return Error("“" + words[i] + "” is not a number");
        n.push_back(*value);
    }
    // The id is the same in each segment, which makes a stroke one continuing contact.
    auto contact = [](double x, double y) { return json{{"id", 1}, {"from", {x, y}}}; };
    if (verb == "tap" && n.size() == 2) {
        auto c = contact(n[0], n[1]);
        c["size"] = 0.5;
        return json{{"segments", {{{"duration", 0.08}, {"contacts", {c}}}}}};
    }
    if (verb == "hold" && n.size() == 3) {
        auto c = contact(n[0], n[1]);
        c["size"] = 0.5;
        return json{{"segments", {{{"duration", n[2]}, {"contacts", {c}}}}}};
    }
    // Four segments, 0.8 s in all: rest lightly, press up to `size`, move at that size, then ease
    // off at the end point. Each begins with the position and size the one before ended with, so
    // nothing jumps at the joins; change them together.
    if (verb == "stroke" && (n.size() == 4 || n.size() == 5)) {
        const double size = n.size() == 5 ? n[4] : 0.9;
        auto aim = contact(n[0], n[1]);
        aim["size"] = json::array({0.15, 0.15});
        auto press = contact(n[0], n[1]);
        press["size"] = json::array({0.15, size});
        auto move = contact(n[0], n[1]);
        move["to"] = {n[2], n[3]};
        move["size"] = size;
        auto ease = contact(n[2], n[3]);
        ease["size"] = json::array({size, 0.1});
        return json{{"segments",
                     {{{"duration", 0.1}, {"contacts", {aim}}},
                      {{"duration", 0.15}, {"contacts", {press}}},
                      {{"duration", 0.4}, {"contacts", {move}}},
                      {{"duration", 0.15}, {"contacts", {ease}}}}}};
    }
    if (verb == "swipe" && n.empty()) {
        json c{{"id", 1}, {"from", {0.1, 0.05}}, {"to", {0.85, 0.05}}, {"size", 0.4}};
        return json{{"segments", {{{"duration", 0.4}, {"contacts", {c}}}}}};
    }
    // No duration still makes one touch frame. `parse` adds the empty frame after it and puts the
    // mark on the touch.
    if (verb == "corrupt" && n.empty()) {
        auto c = contact(0.5, 0.5);
        return json{{"segments", {{{"duration", 0.0}, {"contacts", {c}}}}}, {"corrupt", "frame"}};
    }
    // Reached by an unknown verb and by a known one with the wrong number of values alike.
    return Error("tap X Y, hold X Y SECONDS, stroke X1 Y1 X2 Y2 [SIZE], swipe or corrupt");
}

}  // namespace kelvory::simmac
