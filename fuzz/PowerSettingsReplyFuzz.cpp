// The reading of simmac's answers to the power-settings copy: any bytes in, settings or
// nothing out, never a crash; settings read back from their own wire form are equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/private/PowerManagementCalls.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto reply = nlohmann::json::parse(data, data + size, nullptr, false);
    if (reply.is_discarded()) return 0;
    const auto settings = decodePowerSettingsReply(reply);
    if (!settings) return 0;
    const auto again = powerSettingFromJSON(powerSettingJSON(*settings));
    if (!again || !(*again == *settings)) std::abort();
    return 0;
}
