// A line on simmac's socket as the client's reader skims it: an id read off its front is the id
// the whole line holds when it is a JSON object, and nothing else is ever taken for a reply.

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "simmac/ReplyLine.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (fuzz::beyondBound(size)) return 0;
    const std::string_view line = fuzz::text(data, size);
    const auto id = simmac::leadingReplyID(line);
    if (!id) return 0;
    require(line.starts_with("{\"id\":"), "only a line that starts with an id gives one");
    const auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_object()) {
        const auto at = message.find("id");
        require(at != message.end() && at->is_number_integer() && at->get<std::int64_t>() == *id,
                "the id read off the front is the object's own");
    }
    return 0;
}
