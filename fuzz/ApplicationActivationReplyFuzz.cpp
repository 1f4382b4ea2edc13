// The window server's replies about the frontmost application and an activation: any bytes in,
// a process id or an answer out, never a crash; a pid read is a process id (positive, 32 bits),
// and both read back the same from their own replies.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/appkit/ApplicationActivation.hpp"

using namespace kelvory;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto document = json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;
    if (const auto pid = ApplicationActivation::frontmostPidFromReply(document)) {
        fuzz::require(*pid > 0 && document.at("frontmost") == *pid, "the frontmost pid is the reply's, and a pid",
                      document.dump());
        const json again = {{"frontmost", *pid}};
        fuzz::require(ApplicationActivation::frontmostPidFromReply(again) == pid, "a frontmost pid reads back", again.dump());
    }
    const bool activated = ApplicationActivation::activatedFromReply(document);
    const json again = {{"activated", activated}};
    fuzz::require(ApplicationActivation::activatedFromReply(again) == activated, "an activation reads back", again.dump());
    return 0;
}
