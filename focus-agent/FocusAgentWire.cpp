/*
 * Converts requests and messages to and from single JSON lines, and cuts a byte stream back into
 * such lines. Outgoing values pass through encode, which ends each with a line feed; incoming
 * bytes pass through LineFramer::feed, and its complete lines go to decodeRequest or
 * decodeMessage. Decoding refuses the whole line on a member of the wrong type instead of filling
 * in a default. The framer keeps its partial line between calls, so one framer must serve one
 * stream, with the bytes fed in order.
 */
#include "focus-agent/FocusAgentWire.hpp"

#include <nlohmann/json.hpp>

#include "platform/foundation/JSONCoding.hpp"
#include "platform/foundation/JSONEncoder.hpp"
#include "platform/foundation/UnicodeText.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

// Must list every ErrorCode: a code left out here could still be encoded, but focusAgentErrorNamed
// wouldn't find it and readMessage would refuse the message.
constexpr FocusAgentMessage::ErrorCode kAllErrors[] = {
    FocusAgentMessage::ErrorCode::invalidRequest, FocusAgentMessage::ErrorCode::tooLong,
    FocusAgentMessage::ErrorCode::refusedTarget,  FocusAgentMessage::ErrorCode::noProcess,
    FocusAgentMessage::ErrorCode::unavailable,    FocusAgentMessage::ErrorCode::callFailed};

std::string line(const json& document) {
    // Pretty printing has to stay off, because LineFramer ends a line at each line feed.
    const JSONEncoder encoder({.prettyPrinted = false, .sortedKeys = true, .withoutEscapingSlashes = true});
    auto text = encoder.encode(document);
    // If encoding fails, an empty object is sent, so the other end still gets one complete line,
    // which both decoders refuse for its missing required members.
    return (text ? *text : std::string("{}")) + "\n";
}

// Checks the JSON shape and member types only; which members a hello or a reply must have is
// decided in decodeMessage.
std::optional<FocusAgentMessage> readMessage(std::string_view line) {
    const auto document = parseJSON(line);
    if (!document) return std::nullopt;
    const JSONReader root(*document);
    const auto object = root.objectValue();
    if (!object) return std::nullopt;
    FocusAgentMessage message;
    const auto kind = object->required<std::string>("kind");
    if (!kind) return std::nullopt;
    if (*kind == "hello") message.kind = FocusAgentMessage::Kind::hello;
    else if (*kind == "reply") message.kind = FocusAgentMessage::Kind::reply;
    else return std::nullopt;
    // These results are nested optionals: the outer one is empty when the member can't be read as
    // its type, the inner one when it is absent. The check below tests only the outer ones, so
    // absent members pass and stay unset in the message.
    const auto id = object->optional<std::uint64_t>("id");
    const auto ok = object->optional<bool>("ok");
    const auto error = object->optional<std::string>("error");
    const auto detail = object->optional<std::string>("detail");
    const auto version = object->optional<std::int64_t>("version");
    const auto pid = object->optional<std::int32_t>("pid");
    const auto trusted = object->optional<bool>("accessibilityTrusted");
    if (!id || !ok || !error || !detail || !version || !pid || !trusted) return std::nullopt;
    message.id = *id;
    message.ok = *ok;
    message.detail = *detail;
    message.version = *version;
    message.pid = *pid;
    message.accessibilityTrusted = *trusted;
    if (*error) {
        message.error = focusAgentErrorNamed(**error);
        // An unknown error name refuses the message instead of dropping the error, so a failed
        // reply can't lose its cause unnoticed.
        if (!message.error) return std::nullopt;
    }
    // An absent list stays unset, which differs from an empty list; a single element that isn't a
    // string refuses the message.
    if (auto list = object->optionalMember("missingSymbols")) {
        const auto elements = list->arrayValue();
        if (!elements) return std::nullopt;
        std::vector<std::string> names;
        for (const auto& element : *elements) {
            auto name = element.stringValue();
            if (!name) return std::nullopt;
            names.push_back(std::move(*name));
        }
        message.missingSymbols = std::move(names);
    }
    return message;
}

}  // namespace

std::string_view rawValue(FocusAgentMessage::Kind kind) { return kind == FocusAgentMessage::Kind::hello ? "hello" : "reply"; }

// These names travel on the wire and are matched exactly when read back, so renaming one changes
// the protocol for both ends.
std::string_view rawValue(FocusAgentMessage::ErrorCode code) {
    switch (code) {
    case FocusAgentMessage::ErrorCode::invalidRequest: return "invalidRequest";
    case FocusAgentMessage::ErrorCode::tooLong: return "tooLong";
    case FocusAgentMessage::ErrorCode::refusedTarget: return "refusedTarget";
    case FocusAgentMessage::ErrorCode::noProcess: return "noProcess";
    case FocusAgentMessage::ErrorCode::unavailable: return "unavailable";
    case FocusAgentMessage::ErrorCode::callFailed: return "callFailed";
    }
    return {};
}

std::optional<FocusAgentMessage::ErrorCode> focusAgentErrorNamed(std::string_view raw) {
    for (auto code : kAllErrors)
        if (rawValue(code) == raw) return code;
    return std::nullopt;
}

FocusAgentMessage FocusAgentMessage::make(Kind kind, std::optional<std::uint64_t> id, std::optional<bool> ok,
                                          std::optional<ErrorCode> error, std::optional<std::string> detail,
                                          std::optional<std::int64_t> version, std::optional<std::int32_t> pid,
                                          std::optional<std::vector<std::string>> missingSymbols,
                                          std::optional<bool> accessibilityTrusted) {
    FocusAgentMessage message;
    message.kind = kind;
    message.id = id;
    message.ok = ok;
    message.error = error;
    // Clipping happens here, so it covers hello, okReply and failure; readMessage fills its
    // message field by field and keeps a received detail whole.
    if (detail) message.detail = FocusAgentWire::clipDetail(*detail);
    message.version = version;
    message.pid = pid;
    message.missingSymbols = std::move(missingSymbols);
    message.accessibilityTrusted = accessibilityTrusted;
    return message;
}

FocusAgentMessage FocusAgentMessage::hello(std::int32_t pid, std::vector<std::string> missingSymbols, bool trusted) {
    // The hello announces this build's protocol version, so the receiver can tell whether it
    // speaks the same one.
    return make(Kind::hello, std::nullopt, std::nullopt, std::nullopt, std::nullopt, FocusAgentWire::version, pid,
                std::move(missingSymbols), trusted);
}

FocusAgentMessage FocusAgentMessage::okReply(std::uint64_t id) {
    return make(Kind::reply, id, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

FocusAgentMessage FocusAgentMessage::failure(std::optional<std::uint64_t> id, ErrorCode error,
                                             std::optional<std::string> detail) {
    return make(Kind::reply, id, false, error, std::move(detail), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

namespace FocusAgentWire {

std::string encode(const FocusAgentRequest& request) {
    json document = {{"id", request.id}, {"pid", request.pid}, {"windowID", request.windowID}};
    // Absent optional members are left out of the object, not written as null.
    if (request.sameAppFocusedWindow) document["sameAppFocusedWindow"] = *request.sameAppFocusedWindow;
    return line(document);
}

std::string encode(const FocusAgentMessage& message) {
    json document = {{"kind", std::string(rawValue(message.kind))}};
    if (message.id) document["id"] = *message.id;
    if (message.ok) document["ok"] = *message.ok;
    if (message.error) document["error"] = std::string(rawValue(*message.error));
    if (message.detail) document["detail"] = *message.detail;
    if (message.version) document["version"] = *message.version;
    if (message.pid) document["pid"] = *message.pid;
    if (message.missingSymbols) document["missingSymbols"] = *message.missingSymbols;
    if (message.accessibilityTrusted) document["accessibilityTrusted"] = *message.accessibilityTrusted;
    return line(document);
}

// Checks presence and type but not meaning: a windowID of 0 decodes here and is refused later by
// FocusAgentService::validate.
std::optional<FocusAgentRequest> decodeRequest(std::string_view text) {
    const auto document = parseJSON(text);
    if (!document) return std::nullopt;
    const JSONReader root(*document);
    const auto object = root.objectValue();
    if (!object) return std::nullopt;
    const auto id = object->required<std::uint64_t>("id");
    const auto pid = object->required<std::int32_t>("pid");
    const auto windowID = object->required<std::uint32_t>("windowID");
    const auto same = object->optional<std::uint32_t>("sameAppFocusedWindow");
    if (!id || !pid || !windowID || !same) return std::nullopt;
    return FocusAgentRequest{*id, *pid, *windowID, *same};
}

std::optional<FocusAgentMessage> decodeMessage(std::string_view text) {
    // The limit counts the line feed, which is already removed here: with 1024, the text may have
    // at most 1023 bytes, the same longest line that LineFramer lets through.
    if (text.size() > lineLimit - 1) return std::nullopt;
    auto message = readMessage(text);
    if (!message) return std::nullopt;
    // A reply needs an id and ok, plus an error when ok is false; a hello needs a version and a
    // pid. The version's value isn't compared here, so a hello from another version still decodes
    // and the caller can see the mismatch.
    if (message->kind == FocusAgentMessage::Kind::reply) {
        if (!message->id || !message->ok) return std::nullopt;
        if (!*message->ok && !message->error) return std::nullopt;
    } else if (!message->version || !message->pid) {
        return std::nullopt;
    }
    return message;
}

// Counts grapheme clusters, not bytes, so the result can exceed 160 bytes, and a letter isn't cut
// from its combining mark.
std::string clipDetail(std::string_view detail) { return UnicodeText::prefixGraphemes(detail, detailLimit); }

}  // namespace FocusAgentWire

// Bytes after the last line feed stay in buffer for the next call, so a line may arrive in several
// pieces. With a limit of 4, "abcdef" then a line feed then "gh" and a line feed gives TooLong at
// "d", drops "ef", and then gives "gh". An empty line gives an empty string.
std::vector<LineFramer::Item> LineFramer::feed(std::string_view bytes) {
    std::vector<Item> items;
    for (const char byte : bytes) {
        if (byte == '\n') {
            // The line feed that ends an over-long line only ends the discarding; its TooLong mark
            // was already given, so the line doesn't yield a second item.
            if (discarding) discarding = false;
            else items.emplace_back(buffer);
            buffer.clear();
        } else if (!discarding) {
            buffer.push_back(byte);
            // Reported as soon as the limit is reached, without waiting for the line feed, so a
            // stream with no line feeds can't grow the buffer past the limit.
            if (buffer.size() >= limit) {
                items.emplace_back(TooLong{});
                buffer.clear();
                discarding = true;
            }
        }
    }
    return items;
}

}  // namespace kelvory
