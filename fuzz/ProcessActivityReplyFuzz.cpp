// simmac's reply to beginning a process activity: any bytes in, an activity id or nothing out,
// never a crash; an id read is one simmac can give (positive, an int) and reads back the same.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/appkit/ProcessActivity.hpp"

using namespace kelvory;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto document = json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;
    const auto id = ProcessActivities::activityFromReply(document);
    if (!id) return 0;
    fuzz::require(*id > 0, "an activity id is positive", document.dump());
    fuzz::require(document.at("activity") == *id, "an activity id is the number the reply gave", document.dump());
    const json again = {{"activity", *id}};
    fuzz::require(ProcessActivities::activityFromReply(again) == id, "an activity id reads back", again.dump());
    return 0;
}
