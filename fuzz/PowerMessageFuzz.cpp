// The reading of simmac's power messages and the numbers of its power replies: any bytes in, a
// message or nothing out, never a crash; a message read reads back the same from its own wire form.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/iokit/IOPowerManagement.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;
    for (const char* key : {"registration", "interest"}) {
        const auto message = readPowerMessage(document, key);
        if (!message) continue;
        const nlohmann::json again = {{key, message->id}, {"type", message->type}, {"argument", message->argument}};
        fuzz::require(readPowerMessage(again, key) == message, "a power message reads back", again.dump());
    }
    for (const char* name : {"registration", "rootPort", "interest"}) (void)replyWholeNumber(document, name);
    return 0;
}
