// Batches both ways: any JSON as the reply simmac gives a batch of three requests, which the
// client reads as exactly three answers (each the reply's own result, or an error, never a
// crash); and any JSON as the requests of a batch simmac answers, which it answers one reply per
// request or refuses whole.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "fuzz/ReplayingMachine.hpp"
#include "fuzz/ShippedProfile.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/BatchRequest.hpp"
#include "simmac/Machine.hpp"

using namespace kelvory;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto input = json::parse(data, data + size, nullptr, false);
    if (input.is_discarded()) return 0;

    fuzz::ReplayingMachine replaying(input);
    const std::vector<json> requests{{{"op", "ping"}}, {{"op", "apps"}}, {{"op", "windows.mine"}}};
    const auto answers = simmac::requestAll(replaying, requests);
    fuzz::require(answers.size() == requests.size(), "one answer per request", input.dump());
    for (std::size_t index = 0; index < answers.size(); ++index) {
        if (!answers[index]) continue;
        const json* results = input.is_object() && input.contains("results") ? &input.at("results") : nullptr;
        fuzz::require(results && results->is_array() && results->size() == requests.size() &&
                          results->at(index).is_object() && results->at(index).contains("result") &&
                          results->at(index).at("result") == *answers[index],
                      "an answer is the reply's own result", input.dump());
    }

    // Only requests that change nothing outside the machine: no processes, files or devices.
    if (!input.is_array()) return 0;
    for (const auto& request : input) {
        const auto op = request.is_object() && request.contains("op") && request["op"].is_string() ? request["op"].get<std::string>() : "";
        if (!(op.empty() || op == "ping" || op == "batch" || op == "apps" || op == "app.get" || op == "windows.mine" ||
              op == "ax.trusted" || op == "permission.get" || op == "machine" || op == "screens"))
            return 0;
    }
    VirtualClock clock;
    simmac::Machine machine(clock);
    machine.loadProfile(fuzz::shippedProfile("laptop-14"));
    const int app = machine.connect({.pid = 4242, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    try {
        const auto reply = machine.handle(app, {{"op", "batch"}, {"requests", input}});
        fuzz::require(reply.contains("results") && reply.at("results").is_array() && reply.at("results").size() == input.size(),
                      "one reply per request", input.dump());
        for (const auto& each : reply.at("results"))
            fuzz::require(each.is_object() && each.contains("ok") && each.at("ok").is_boolean(),
                          "each reply says whether it worked", input.dump());
    } catch (const simmac::RequestError&) {
        fuzz::require(input.size() > 64, "only an oversized batch is refused whole", input.dump());
    }
    return 0;
}
