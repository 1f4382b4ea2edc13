#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/JSONCoding.hpp"
#include "platform/foundation/JSONEncoder.hpp"

namespace kelvory {

// The second round of a request from a checked client. A process can connect, write a
// request and only then exec our executable, so the check sees Kelvory while the request's
// bytes were written by something else. After reading the request the server sends a fresh
// nonce that the client sends back; only what runs after the check can have read it.
//
// The challenge is shaped as a reply (ok and refused false, with a sentence), so a client of
// an older build that reads it as the reply shows that sentence.
struct ControlChallenge {
    std::string nonce;

    static ControlChallenge fresh();  // a random nonce of 32 hex digits

    Encoded<std::string> encoded() const;
    // Needs "challenge": a text of at most 64 bytes.
    static Decoded<ControlChallenge> decoding(std::string_view body);

    friend bool operator==(const ControlChallenge&, const ControlChallenge&) = default;
};

// The client's answer: {"answer": nonce}, never the challenge's own bytes echoed.
struct ControlChallengeAnswer {
    std::string nonce;

    Encoded<std::string> encoded() const;
    static Decoded<ControlChallengeAnswer> decoding(std::string_view body);

    friend bool operator==(const ControlChallengeAnswer&, const ControlChallengeAnswer&) = default;
};

// The longest nonce either side reads, and the largest answer frame the server reads.
inline constexpr std::size_t kControlNonceLimit = 64;
inline constexpr std::uint32_t kControlAnswerLimit = 1024;

}  // namespace kelvory
