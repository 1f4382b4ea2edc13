// The notification centre's replies as UserNotifications reads them: the authorisation in a
// settings reply and the answer to a request. Any bytes in, never a crash (a field of the wrong
// kind least of all); what was read writes back and reads the same.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/usernotifications/UserNotificationCenter.hpp"

using namespace kelvory;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto document = json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;
    const auto status = UserNotificationCenter::settingsFromReply(document).authorizationStatus;
    const json settings = {{"authorizationStatus", UserNotificationCenter::name(status)}};
    fuzz::require(UserNotificationCenter::settingsFromReply(settings).authorizationStatus == status,
                  "an authorisation reads back", settings.dump());
    const bool granted = UserNotificationCenter::grantedFromReply(document);
    const json answer = {{"granted", granted}};
    fuzz::require(UserNotificationCenter::grantedFromReply(answer) == granted, "an answer reads back", answer.dump());
    return 0;
}
