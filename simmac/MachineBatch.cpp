// Several requests answered in one exchange, so a process that reads many facts at once
// pays one round trip for them.
#include "simmac/MachineBatch.hpp"

#include "simmac/Machine.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

constexpr std::size_t maximumBatch = 64;

}  // namespace

json handleBatch(Machine& machine, int connection, const json& request) {
    const auto requests = request.find("requests");
    if (requests == request.end() || !requests->is_array()) throw RequestError("a batch needs “requests”, an array");
    if (requests->size() > maximumBatch)
        throw RequestError("a batch holds at most " + std::to_string(maximumBatch) + " requests");
    json results = json::array();
    // Each answered as if sent alone, in order; one that fails leaves the others standing.
    for (const auto& each : *requests) {
        json reply;
        try {
            if (each.is_object() && each.value("op", "") == "batch") throw RequestError("a batch can't hold a batch");
            reply = {{"ok", true}, {"result", machine.handle(connection, each)}};
        } catch (const RequestError& e) {
            reply = {{"ok", false}, {"error", e.what()}};
            if (e.code()) reply["code"] = e.code();
        } catch (const std::exception& e) {
            reply = {{"ok", false}, {"error", std::string("simmac failed: ") + e.what()}};
        }
        results.push_back(std::move(reply));
    }
    return {{"results", std::move(results)}};
}

}  // namespace kelvory::simmac
