#pragma once

// A simulated Mac that answers every request with the fuzzer's input, as a system that says
// anything might. An `answer` may answer some requests otherwise, so a target gets past the
// lookups that come before the reply it reads.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "simmac/MachineAccess.hpp"

namespace kelvory::fuzz {

class ReplayingMachine final : public simmac::MachineAccess {
public:
    // The answer to a request, given the input; none answers with the input.
    using Answer = std::function<std::optional<nlohmann::json>(const nlohmann::json& request, const nlohmann::json& reply)>;

    explicit ReplayingMachine(nlohmann::json reply, Answer answer = {}) : reply_(std::move(reply)), answer_(std::move(answer)) {}

    std::expected<nlohmann::json, simmac::SimmacError> request(const nlohmann::json& request, TimeInterval) override {
        if (answer_)
            if (auto answered = answer_(request, reply_)) return *answered;
        return reply_;
    }
    simmac::Subscription subscribe(const std::string&, EventHandler) override { return {}; }

private:
    nlohmann::json reply_;
    Answer answer_;
};

}  // namespace kelvory::fuzz
