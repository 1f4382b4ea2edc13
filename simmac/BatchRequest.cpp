/*
 * Packs many requests into one "batch" exchange and unpacks the reply into one result or error per
 * request, so entry i of the returned vector belongs to request i.
 */
#include "simmac/BatchRequest.hpp"

namespace kelvory::simmac {

using nlohmann::json;

std::vector<std::expected<json, SimmacError>> requestAll(MachineAccess& machine, const std::vector<json>& requests,
                                                         TimeInterval timeout) {
    std::vector<std::expected<json, SimmacError>> answers;
    answers.reserve(requests.size());
    auto failAll = [&](const SimmacError& error) {
        answers.assign(requests.size(), std::unexpected(error));
        return answers;
    };
    // An empty list costs no exchange.
    if (requests.empty()) return answers;
    auto reply = machine.request({{"op", "batch"}, {"requests", requests}}, timeout);
    if (!reply) return failAll(reply.error());
    const auto results = reply->find("results");
    // Answers are matched to requests by position alone, so a differing count, say 2 results for 3
    // requests, fails all 3 entries.
    if (results == reply->end() || !results->is_array() || results->size() != requests.size())
        return failAll({SimmacError::Kind::protocol, "the batch's reply doesn't answer each request"});
    // The reply is ours: each answer is moved out of it.
    for (auto& result : *results) {
        const auto ok = result.is_object() ? result.find("ok") : result.end();
        const auto answer = result.is_object() ? result.find("result") : result.end();
        // The type check comes first because get<bool>() throws on a non-boolean. An item with
        // "ok" true but no "result" counts as a failure.
        if (ok != result.end() && ok->is_boolean() && ok->get<bool>() && answer != result.end()) {
            answers.emplace_back(std::move(*answer));
            continue;
        }
        const bool refused = result.is_object() && result.contains("error");
        // One failed item leaves its neighbours untouched: {"error": "no", "code": 5} becomes
        // refused with code 5, while an item without "error" becomes a protocol error.
        SimmacError error{refused ? SimmacError::Kind::refused : SimmacError::Kind::protocol,
                          refused && result["error"].is_string() ? result["error"].get<std::string>()
                                                                 : "an unreadable reply in the batch"};
        if (auto code = result.find("code"); refused && code != result.end() && code->is_number_integer())
            error.code = code->get<int>();
        answers.emplace_back(std::unexpected(std::move(error)));
    }
    return answers;
}

}  // namespace kelvory::simmac
