#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvory {

// IOKit's return code: 0 on success.
using IOReturn = std::int32_t;

// The byte pipe a DDC/CI session talks through: the display's I2C bus behind its AV service
// (IOAVTransport), or anything else that moves bytes the same way.
class DDCTransport {
public:
    struct ReadResult {
        IOReturn status = 0;
        std::vector<std::uint8_t> bytes;  // all `count` bytes, whatever was filled
    };

    virtual ~DDCTransport() = default;
    virtual IOReturn write(std::span<const std::uint8_t> bytes) = 0;
    virtual ReadResult read(std::size_t count) = 0;
    // The last failing status of a transfer; 0 while none failed.
    virtual IOReturn lastIOStatus() const = 0;
};

}  // namespace kelvory
