#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

// A scripted touch on the trackpad, as `simmac touch` takes it: segments of fingers moving
// from one point to another over a duration, sampled at the trackpad's rate (90 to 125 Hz):
//   {"rate": 100, "segments": [{"duration": 0.3, "contacts": [{"id": 1, "from": [0.1, 0.05],
//    "to": [0.8, 0.05], "size": [0.2, 0.9], "pressure": 0, "density": 0.9, "state": 4}]}, ...],
//    "corrupt": "frame"|"timestamp"|"count", "null": false}
// A number or a [from, to] pair for size, pressure and density. A lift (a frame without
// contacts) ends the script unless the last segment has none. "corrupt" and "null" apply to
// the last frame with contacts.
struct TrackpadScript {
    struct Frame {
        double at = 0;  // seconds from the start
        nlohmann::json contacts = nlohmann::json::array();
        std::string corrupt;
        bool null = false;
    };

    static constexpr double maximumDuration = 60;
    static constexpr std::size_t maximumContacts = 40;

    double rate = 100;
    std::vector<Frame> frames;

    static std::expected<TrackpadScript, std::string> parse(const nlohmann::json& script);
    static std::expected<TrackpadScript, std::string> parse(std::string_view text);
    // The tool's short forms: "tap X Y", "hold X Y SECONDS", "stroke X1 Y1 X2 Y2 [SIZE]",
    // "swipe" (the bottom edge, left to right), "corrupt" (a frame whose records disagree).
    static std::expected<nlohmann::json, std::string> shortForm(const std::vector<std::string>& words);
};

}  // namespace kelvory::simmac
