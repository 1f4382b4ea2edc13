// The window server's session reply as CGSessionCopyCurrentDictionary reads it: any bytes in,
// a dictionary of its two keys or nothing out, never a crash; the dictionary written back as a
// reply reads back the same.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/cg/CGSession.hpp"

using namespace kelvory;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto document = json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;
    const auto session = CGSessionDictionaryFromReply(document);
    if (!session) return 0;
    const auto* dictionary = session->dictionary();
    fuzz::require(dictionary && dictionary->size() <= 2, "a session dictionary holds at most its two keys", document.dump());
    json again = json::object();
    if (auto locked = dictionary->boolean("CGSSessionScreenIsLocked")) again["screenLocked"] = *locked;
    if (auto active = dictionary->boolean("kCGSSessionOnConsoleKey")) again["sessionActive"] = *active;
    fuzz::require(CGSessionDictionaryFromReply(again) == session, "a session dictionary reads back", again.dump());
    return 0;
}
