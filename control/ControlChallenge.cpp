/*
 * Builds and parses the two small JSON messages of the confirmation round, the server's challenge
 * and the client's answer. Both decoders go through one helper that takes a nonce from a named key
 * and checks its length, so the two directions accept the same range. A nonce made by fresh() goes
 * out under "challenge" and has to come back under "answer".
 */
#include "control/ControlChallenge.hpp"

#include "platform/foundation/RandomNonce.hpp"


#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace kelvory {

namespace {

constexpr std::string_view olderClientSentence =
    "This Kelvory asks its client to confirm each request. Use the same build.";

// A body that isn't an object, or a key that can't be read as a string, comes back as the
// decoder's own error, never as an empty nonce.
Decoded<std::string> nonceIn(std::string_view body, const char* key) {
    return decodeJSON(body, [key](const JSONReader& reader) -> Decoded<std::string> {
        auto object = reader.objectValue();
        if (!object) return std::unexpected(std::move(object.error()));
        auto nonce = object->required<std::string>(key);
        if (!nonce) return std::unexpected(std::move(nonce.error()));
        // Sizes of 1 to 64 bytes pass, so the 32 digits from fresh() fit with room to spare, while
        // 65 bytes fail to decode.
        if (nonce->empty() || nonce->size() > kControlNonceLimit) {
            return std::unexpected(reader.dataCorrupted("the nonce is empty or too long"));
        }
        return std::move(*nonce);
    });
}

}  // namespace

ControlChallenge ControlChallenge::fresh() {
    ControlChallenge challenge;
    challenge.nonce = randomHexNonce();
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
