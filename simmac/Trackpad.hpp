#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

class PrivateSymbols;
struct ClientInfo;

// The built-in trackpad as MultitouchSupport shows it: the default device, its surface and
// identifier, contact frames for the processes that started it, and its haptic actuator.
// Frames come from the tool's scripts (`trackpad.frame`), one request per frame, laid out in
// the framework's 96-byte records. The system's fallback haptics and beeps are recorded here.
class Trackpad {
public:
    using Emit = std::function<void(const nlohmann::json&)>;
    using Uptime = std::function<double()>;

    Trackpad(Emit emit, Uptime uptime);

    // A profile's "trackpad" section: {"present", "surface": [w, h] (hundredths of a mm),
    // "deviceID", "clockOffset", "startStatus", "dimensionsStatus", "actuator": {"present",
    // "openStatus", "actuateStatus", "callDuration"}}. Throws RequestError on a bad section.
    void configure(const nlohmann::json& section);
    void install(PrivateSymbols& symbols);
    // trackpad, trackpad.configure, trackpad.frame, trackpad.actuations, haptic.perform,
    // sound.beep, feedback; handled is false for other ops. A frame with `script` and
    // `scriptTime` is stamped at the script's start plus that time.
    nlohmann::json handle(const ClientInfo& caller, const std::string& op, const nlohmann::json& request, bool& handled);
    nlohmann::json toJSON() const;

    // One frame's records: contacts {id, state, x, y, size, pressure, density} at a frame
    // number and timestamp. `corrupt` breaks the layout: "frame" (a record of another frame),
    // "timestamp" (records of different times) or "count" (33 records).
    static std::vector<std::uint8_t> records(const nlohmann::json& contacts, std::int32_t frame, double timestamp,
                                             const std::string& corrupt);

private:
    Emit emit_;
    Uptime uptime_;
    bool present_ = true;
    std::int32_t surfaceWidth_ = 12480, surfaceHeight_ = 7680;  // hundredths of a millimetre
    std::uint64_t deviceID_ = 0x200000001000000;
    double clockOffset_ = 4200.0;  // the device's clock runs apart from the host's
    std::int32_t startStatus_ = 0;
    std::int32_t dimensionsStatus_ = 0;
    bool actuatorPresent_ = true;
    std::int32_t openStatus_ = 0;
    std::int32_t actuateStatus_ = 0;
    double callDuration_ = 0.002;
    std::set<int> started_;  // pids reading frames
    std::int32_t frameNumber_ = 0;
    std::string scriptID_;
    double scriptBase_ = 0;
    int nextActuator_ = 1;
    std::set<int> openActuators_;
    nlohmann::json actuations_ = nlohmann::json::array();
    nlohmann::json feedback_ = nlohmann::json::array();
};

}  // namespace kelvory::simmac
