// simmac's powerd replies as the assertion calls and Keep Awake's assertion read them: the
// status, a created assertion's id and the by-process copy. Any bytes in, never a crash; a
// status or id read writes back and reads the same, and only Keep Awake's own assertions count.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "keepawake/KeepAwakeAssertion.hpp"
#include "platform/iokit/IOPMAssertions.hpp"
#include "platform/iokit/IOReturnCodes.hpp"

using namespace kelvory;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto document = json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;

    const auto status = IOPMAssertions::statusFromReply(document);
    if (status != kIOReturnIPCError) {
        const json again = {{"status", status}};
        fuzz::require(IOPMAssertions::statusFromReply(again) == status, "a status reads back", again.dump());
        fuzz::require(document.is_object() && document.at("status").is_number_integer() && document.at("status") == status,
                      "a status is the number the reply gave", document.dump());
    }
    if (const auto id = IOPMAssertions::assertionIDFromReply(document)) {
        const json again = {{"status", 0}, {"assertion", *id}};
        fuzz::require(IOPMAssertions::assertionIDFromReply(again) == id, "an assertion id reads back", again.dump());
    }

    const auto byProcess = IOPMAssertions::assertionsFromReply(document);
    // Every process the copy names, and a few that no reply names well.
    std::vector<std::int64_t> pids = {0, -1, 4242, std::numeric_limits<std::int64_t>::max()};
    if (const auto* processes = byProcess ? byProcess->dictionary() : nullptr)
        for (const auto& [key, value] : *processes) {
            std::int64_t pid = 0;
            const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), pid);
            if (error == std::errc() && end == key.data() + key.size()) pids.push_back(pid);
        }
    for (const auto pid : pids)
        for (const auto& reported : KeepAwakeAssertion::reportedFrom(byProcess, pid))
            fuzz::require(reported.name == KeepAwakeAssertion::assertionName, "only Keep Awake's own assertions are read",
                          document.dump());
    return 0;
}
