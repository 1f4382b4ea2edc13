// What the viewer page posts to simmac: JSON from a browser, which the token lets in but which
// is never trusted to be what the page would send.

#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "simmac/ViewerInput.hpp"

using namespace kelvory;
using kelvory::fuzz::require;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto requests = simmac::ViewerInput::requests(text);
    if (!requests) {
        require(!requests.error().empty(), "a refusal says why");
        return 0;
    }
    require(requests->size() <= simmac::ViewerInput::maxMessages, "at most the allowed inputs");
    for (const auto& request : *requests) {
        require(request.is_object() && request.contains("op") && request["op"].is_string(), "each request names its op");
        const auto op = request["op"].get<std::string>();
        // Only the tool's input and tester requests, never anything else the machine serves.
        require(op.starts_with("input.") || op == "permission.set" || op == "power.lid" || op == "power.sleep" || op == "power.wake" ||
                    op == "screen.add" || op == "screen.remove" || op == "trackpad.frame",
                "a known request", op);
        for (const char* key : {"x", "y", "dx", "dy", "scriptTime"})
            if (request.contains(key)) require(std::isfinite(request[key].get<double>()), "numbers are finite", key);
        if (op == "trackpad.frame") require(request["contacts"].size() <= 40, "at most 40 contacts");
    }
    return 0;
}
