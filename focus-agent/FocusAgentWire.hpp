#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvory {

// One request line, application to agent.
struct FocusAgentRequest {
    std::uint64_t id = 0;
    std::int32_t pid = 0;
    std::uint32_t windowID = 0;
    std::optional<std::uint32_t> sameAppFocusedWindow;
    bool operator==(const FocusAgentRequest&) const = default;
};

// One line from the agent: its hello or a reply.
struct FocusAgentMessage {
    enum class Kind { hello, reply };
    enum class ErrorCode { invalidRequest, tooLong, refusedTarget, noProcess, unavailable, callFailed };

    Kind kind = Kind::reply;
    std::optional<std::uint64_t> id;
    std::optional<bool> ok;
    std::optional<ErrorCode> error;
    std::optional<std::string> detail;
    std::optional<std::int64_t> version;
    std::optional<std::int32_t> pid;
    std::optional<std::vector<std::string>> missingSymbols;
    std::optional<bool> accessibilityTrusted;

    // The memberwise form; the detail is clipped to FocusAgentWire::detailLimit characters.
    static FocusAgentMessage make(Kind kind, std::optional<std::uint64_t> id, std::optional<bool> ok,
                                  std::optional<ErrorCode> error, std::optional<std::string> detail,
                                  std::optional<std::int64_t> version, std::optional<std::int32_t> pid,
                                  std::optional<std::vector<std::string>> missingSymbols,
                                  std::optional<bool> accessibilityTrusted);
    static FocusAgentMessage hello(std::int32_t pid, std::vector<std::string> missingSymbols, bool trusted);
    // A successful reply (named okReply: a field and a function can't share a name here).
    static FocusAgentMessage okReply(std::uint64_t id);
    static FocusAgentMessage failure(std::optional<std::uint64_t> id, ErrorCode error,
                                     std::optional<std::string> detail = std::nullopt);

    bool operator==(const FocusAgentMessage&) const = default;
};

std::string_view rawValue(FocusAgentMessage::Kind kind);
std::string_view rawValue(FocusAgentMessage::ErrorCode code);
std::optional<FocusAgentMessage::ErrorCode> focusAgentErrorNamed(std::string_view raw);

// What both ends of the agent's pipes share: encoding, decoding and the limits.
namespace FocusAgentWire {

inline constexpr std::int64_t version = 1;
inline constexpr std::size_t lineLimit = 1024;
inline constexpr std::size_t detailLimit = 160;

// One complete line: JSON with sorted keys, "/" unescaped, then a line feed.
std::string encode(const FocusAgentRequest& request);
std::string encode(const FocusAgentMessage& message);

// A request line (without its line feed); none when it isn't one.
std::optional<FocusAgentRequest> decodeRequest(std::string_view line);
// An acceptable message line (without its line feed); none otherwise.
std::optional<FocusAgentMessage> decodeMessage(std::string_view line);

// The first `detailLimit` user-perceived characters.
std::string clipDetail(std::string_view detail);

}  // namespace FocusAgentWire

// Cuts one incoming byte stream into lines, dropping lines that reach the limit.
struct LineFramer {
    struct TooLong {
        bool operator==(const TooLong&) const = default;
    };
    // A complete line without its line feed, or the mark of an over-long one.
    using Item = std::variant<std::string, TooLong>;

    std::size_t limit = FocusAgentWire::lineLimit;
    std::string buffer;
    bool discarding = false;

    explicit LineFramer(std::size_t limit = FocusAgentWire::lineLimit) : limit(limit) {}

    std::vector<Item> feed(std::string_view bytes);
};

}  // namespace kelvory
