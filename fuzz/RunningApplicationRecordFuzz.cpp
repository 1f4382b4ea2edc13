// The workspace's reading of simmac's application records (lists, lookups and the records
// application events carry): any bytes in, a record with what could be read out, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/appkit/RunningApplicationInfo.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto record = nlohmann::json::parse(data, data + size, nullptr, false);
    if (record.is_discarded()) return 0;
    const auto info = RunningApplicationInfo::fromJSON(record);
    // Unreadable fields stay empty; an icon names a path the record gave.
    if (auto icon = info.icon(); icon && icon->path != info.bundlePath && icon->path != info.executablePath) std::abort();
    if (record.is_array())
        for (const auto& entry : record) (void)RunningApplicationInfo::fromJSON(entry);
    return 0;
}
