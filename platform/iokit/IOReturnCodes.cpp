#include "platform/iokit/IOReturnCodes.hpp"

#include <cstdint>

namespace kelvory {

std::optional<std::string> ioReturnMessage(IOReturn code) {
    if (code == kIOReturnSuccess) return "(os/kern) successful";
    // The messages of the common IOKit codes, by their low bits.
    static const char* const common[] = {
        "general error",                         // 0x2bc
        "memory allocation error",               // 0x2bd
        "resource shortage",                     // 0x2be
        "Mach IPC failure",                      // 0x2bf
        "no such device",                        // 0x2c0
        "not privileged",                        // 0x2c1
        "invalid argument",                      // 0x2c2
        "device read locked",                    // 0x2c3
        "device write locked",                   // 0x2c4
        "exclusive access and device already open",  // 0x2c5
        "sent/received messages had different msg_id",  // 0x2c6
        "unsupported function",                  // 0x2c7
        "misc. VM failure",                      // 0x2c8
        "internal error",                        // 0x2c9
        "General I/O error",                     // 0x2ca
        nullptr,                                 // 0x2cb
        "can't acquire lock",                    // 0x2cc
        "device not open",                       // 0x2cd
        "read not supported",                    // 0x2ce
        "write not supported",                   // 0x2cf
        "alignment error",                       // 0x2d0
        "Media Error",                           // 0x2d1
        "device(s) still open",                  // 0x2d2
        "rld failure",                           // 0x2d3
        "DMA failure",                           // 0x2d4
        "Device Busy",                           // 0x2d5
        "I/O Timeout",                           // 0x2d6
        "device offline",                        // 0x2d7
        "not ready",                             // 0x2d8
        "device not attached",                   // 0x2d9
        "no DMA channels left",                  // 0x2da
        "no space for data",                     // 0x2db
        nullptr,                                 // 0x2dc
        "port already exists",                   // 0x2dd
        "can't wire down physical memory",       // 0x2de
        "no interrupt attached",                 // 0x2df
        "no DMA frames enqueued",                // 0x2e0
        "oversized msg received on interrupt port",  // 0x2e1
        "not permitted",                         // 0x2e2
        "no power to device",                    // 0x2e3
        "media not present",                     // 0x2e4
        "media not formatted",                   // 0x2e5
        "no such mode",                          // 0x2e6
        "data underrun",                         // 0x2e7
        "data overrun",                          // 0x2e8
        "the device is not working properly",    // 0x2e9
        "a completion routine is required",      // 0x2ea
        "operation aborted",                     // 0x2eb
        "bus bandwidth would be exceeded",       // 0x2ec
        "device not responding",                 // 0x2ed
        "I/O request too old",                   // 0x2ee
        "I/O request too new",                   // 0x2ef
        "data was not found",                    // 0x2f0
    };
    auto raw = static_cast<std::uint32_t>(code);
    if ((raw & 0xFFFFC000u) != 0xE0000000u) return std::nullopt;  // not sys_iokit / sub_iokit_common
    std::uint32_t low = raw & 0x3FFFu;
    if (low < 0x2bc || low > 0x2f0) return std::nullopt;
    const char* text = common[low - 0x2bc];
    if (!text) return std::nullopt;
    return std::string("(iokit/common) ") + text;
}

}  // namespace kelvory
