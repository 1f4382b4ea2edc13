#include "control/ControlChallenge.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace kelvory {

namespace {

constexpr std::string_view olderClientSentence =
    "This Kelvory asks its client to confirm each request. Use the same build.";

Decoded<std::string> nonceIn(std::string_view body, const char* key) {
    return decodeJSON(body, [key](const JSONReader& reader) -> Decoded<std::string> {
        auto object = reader.objectValue();
        if (!object) return std::unexpected(std::move(object.error()));
        auto nonce = object->required<std::string>(key);
        if (!nonce) return std::unexpected(std::move(nonce.error()));
        if (nonce->empty() || nonce->size() > kControlNonceLimit) {
            return std::unexpected(reader.dataCorrupted("the nonce is empty or too long"));
        }
        return std::move(*nonce);
    });
}

}  // namespace

ControlChallenge ControlChallenge::fresh() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();  // no randomness: nothing could be trusted
        filled += static_cast<std::size_t>(n);
    }
    ControlChallenge challenge;
    for (auto byte : bytes) challenge.nonce += fmt::format("{:02x}", byte);
    return challenge;
}

Encoded<std::string> ControlChallenge::encoded() const {
    nlohmann::json document = nlohmann::json::object();
    document["ok"] = false;
    document["error"] = olderClientSentence;
    document["refused"] = false;
    document["challenge"] = nonce;
    return JSONEncoder().encode(document);
}

Decoded<ControlChallenge> ControlChallenge::decoding(std::string_view body) {
    auto nonce = nonceIn(body, "challenge");
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    return ControlChallenge{std::move(*nonce)};
}

Encoded<std::string> ControlChallengeAnswer::encoded() const {
    nlohmann::json document = nlohmann::json::object();
    document["answer"] = nonce;
    return JSONEncoder().encode(document);
}

Decoded<ControlChallengeAnswer> ControlChallengeAnswer::decoding(std::string_view body) {
    auto nonce = nonceIn(body, "answer");
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    return ControlChallengeAnswer{std::move(*nonce)};
}

}  // namespace kelvory
