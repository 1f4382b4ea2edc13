#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/Clock.hpp"

namespace kelvory::simmac {

// One external monitor's DDC/CI responder on its I2C bus: it checks each frame, answers the
// last Get VCP on the next read, applies Set VCP clamped to the code's maximum, and can be
// told to misbehave the ways real monitors do. Every transfer is logged with the time.
class DDCMonitor {
public:
    struct Control {
        std::uint16_t current = 0;
        std::uint16_t maximum = 100;
    };
    struct Faults {
        bool silent = false;           // no answer to anything; reads stay zero, sets are ignored
        bool writeOnly = false;        // sets work, reads stay zero
        int busy = 0;                  // this many Get answers are null messages (6E 80 BE)
        bool nullReplies = false;      // answers 6E 80 00
        bool badChecksum = false;
        std::optional<std::uint8_t> wrongCode;  // answers for this code instead
        std::uint8_t resultCode = 0;   // sent in place of 0 for supported codes
        std::int32_t readError = 0;    // reads fail with this IOReturn
        std::int32_t writeError = 0;   // writes fail with this IOReturn
        bool vanished = false;         // every transfer fails with kIOReturnNoDevice
        bool needsRelaxedTiming = false;  // answers only a read at least 0.08 s after the request
    };
    struct Transfer {
        double time = 0;
        std::string op;  // "write" or "read"
        std::uint32_t chipAddress = 0;
        std::vector<std::uint8_t> bytes;
        std::int32_t status = 0;
    };

    // From a profile's monitor: {"chipAddress": 55, "controls": {"0x10": {"current", "maximum"}}, "faults": {...}}.
    // Throws std::invalid_argument with the reason.
    DDCMonitor(const nlohmann::json& spec, const Clock& clock);

    std::int32_t write(std::uint32_t chipAddress, std::uint32_t dataAddress, std::span<const std::uint8_t> bytes);
    std::int32_t read(std::uint32_t chipAddress, std::uint32_t dataAddress, std::vector<std::uint8_t>& buffer);

    std::uint8_t chipAddress() const { return chipAddress_; }
    const std::map<std::uint8_t, Control>& controls() const { return controls_; }
    void setControl(std::uint8_t code, Control control) { controls_[code] = control; }
    Faults& faults() { return faults_; }
    // One named fault from a request or profile ("silent", "busy", ...); throws std::invalid_argument.
    void setFault(const std::string& name, const nlohmann::json& value);
    void clearFaults() { faults_ = {}; }
    const std::vector<Transfer>& log() const { return log_; }

    nlohmann::json toJSON() const;
    static nlohmann::json toJSON(const Transfer& transfer);

private:
    double now() const;
    std::vector<std::uint8_t> answer();

    const Clock& clock_;
    std::uint8_t chipAddress_ = 0x37;
    std::map<std::uint8_t, Control> controls_;
    Faults faults_;
    std::optional<std::uint8_t> asked_;
    double askedAt_ = 0;
    std::vector<Transfer> log_;
};

// IOKit's answers on the bus.
inline constexpr std::int32_t kIOReturnNoDeviceCode = static_cast<std::int32_t>(0xE00002C0u);
inline constexpr std::int32_t kIOReturnNotRespondingCode = static_cast<std::int32_t>(0xE00002EDu);
inline constexpr std::int32_t kIOReturnBadArgumentCode = static_cast<std::int32_t>(0xE00002C2u);

}  // namespace kelvory::simmac
