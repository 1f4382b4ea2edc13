// simmac's power-sources reply as IOKit's calls and Keep Awake's monitor read it: any bytes in,
// a power state or nothing out, never a crash; a battery percentage stays a percentage's size,
// and the state written back as a power-sources blob reads back the same.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "keepawake/KeepAwakeMonitor.hpp"
#include "platform/iokit/IOPowerSources.hpp"

using namespace kelvory;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto document = json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;
    const auto info = IOPowerSources::powerSourcesInfoFromReply(document);
    fuzz::require(info.has_value() == document.is_object(), "only a dictionary is a power-sources blob", document.dump());
    if (info) {
        (void)IOPowerSources::providingPowerSourceType(*info);
        if (auto list = IOPowerSources::powerSourcesList(*info); list && list->array())
            for (const auto& source : *list->array()) (void)IOPowerSources::powerSourceDescription(source);
    }
    const auto state = KeepAwakeMonitor::powerStateFrom(info);
    if (state.batteryPercent)
        fuzz::require(*state.batteryPercent >= -1'000'000 && *state.batteryPercent <= 1'000'000,
                      "a battery percentage is held to a percentage's size", document.dump());

    json again = {{"providingType", state.onPowerAdapter ? "AC Power" : "Battery Power"}, {"sources", json::array()}};
    if (state.batteryPercent)
        again["sources"].push_back({{"Type", "InternalBattery"},
                                    {"Is Present", true},
                                    {"Current Capacity", *state.batteryPercent},
                                    {"Max Capacity", 100}});
    fuzz::require(KeepAwakeMonitor::powerStateFrom(IOPowerSources::powerSourcesInfoFromReply(again)) == state,
                  "a power state reads back from its own blob", again.dump());
    return 0;
}
