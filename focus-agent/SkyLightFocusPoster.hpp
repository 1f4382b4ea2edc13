#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "focus-agent/FocusPosting.hpp"

namespace kelvory {

class DispatchEnvironment;
class DynamicLoader;

// The system's process serial number: two 32-bit words.
struct ProcessSerialNumber {
    std::uint32_t highLongOfPSN = 0;
    std::uint32_t lowLongOfPSN = 0;
};

// The 248-byte event records posted to the target process (little-endian, zero elsewhere).
namespace FocusRecords {
using Record = std::array<std::uint8_t, 248>;
// Type 0x0D; flag 1 activates the window, 2 deactivates it.
Record activationRecord(bool activate, std::uint32_t windowID);
// Type 1 or 2.
Record keyRecord(std::uint8_t type, std::uint32_t windowID);
}  // namespace FocusRecords

// Focus without raising through the window server's private calls, resolved by name.
class SkyLightFocusPoster final : public FocusPosting {
public:
    using SetFrontProcess = std::function<std::int32_t(const ProcessSerialNumber*, std::uint32_t window, std::uint32_t options)>;
    using PostEventRecord = std::function<std::int32_t(const ProcessSerialNumber*, const std::uint8_t* record)>;
    using GetProcessSerialNumber = std::function<std::int32_t(std::int32_t pid, ProcessSerialNumber*)>;

    static constexpr const char* skyLightPath = "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";

    // Resolves the three calls through the loader; what is missing is recorded. The 10 ms
    // pause of a same-application switch is taken through `dispatch`.
    SkyLightFocusPoster(DynamicLoader& loader, DispatchEnvironment& dispatch, std::int32_t ownPID);
    // With the calls given directly (tests).
    SkyLightFocusPoster(std::optional<SetFrontProcess> setFrontProcess, std::optional<PostEventRecord> postEventRecord,
                        std::optional<GetProcessSerialNumber> getProcessSerialNumber, DispatchEnvironment& dispatch,
                        std::int32_t ownPID);

    const std::vector<std::string>& missingSymbols() const override { return missingSymbols_; }
    FocusPostResult post(std::int32_t pid, std::uint32_t windowID,
                         std::optional<std::uint32_t> sameAppFocusedWindow) override;

private:
    std::optional<SetFrontProcess> setFrontProcess_;
    std::optional<PostEventRecord> postEventRecord_;
    std::optional<GetProcessSerialNumber> getProcessSerialNumber_;
    DispatchEnvironment& dispatch_;
    std::int32_t ownPID_;
    std::vector<std::string> missingSymbols_;
};

}  // namespace kelvory
