#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvory::simmac {

class SMCDevice;

// The machine's "smc.*" requests against its SMC device. `handled` is false (and the
// result empty) for any other op; a bad request gives the sentence that says why.
//   smc.service                                   → {"present": bool}
//   smc.open   {"type": 0}                        → {"status": IOReturn, "connection": n}
//   smc.call   {"connection", "selector": 2, "block": base64 of 80 bytes}
//                                                 → {"status": IOReturn, "block": base64}
//   smc.calls  {"connection", "selector": 2, "blocks": [base64, ...]}
//                                                 → {"answers": [{"status", "block"}, ...]} in order
//   smc.close  {"connection"}                     → {}
//   smc.show                                      → the device's state (smcStateJSON)
//   smc.log    {"since": seconds}                 → {"operations": [...]}
//   smc.load   {"load": 0...1}                    → {"load": x}
//   smc.set    {"key", "value"} or {"key", "type", "bytes": base64}
//   smc.fault  {"fault": name, ...}               see SMCDeviceRequests.cpp
std::expected<nlohmann::json, std::string> handleSMCRequest(SMCDevice& device, const std::string& op,
                                                            const nlohmann::json& request, bool& handled);

// smc.call in its binary form (simmac/BinaryFrame.hpp, binary::smcCall): the answer's payload;
// throws RequestError for a payload too short to hold the connection and selector.
std::vector<std::uint8_t> smcCallBinary(SMCDevice& device, std::span<const std::uint8_t> payload);

// Fans, unlock flag, load and temperatures, as `simmac show smc` prints them.
nlohmann::json smcStateJSON(SMCDevice& device);
std::string smcStateText(SMCDevice& device);

}  // namespace kelvory::simmac
