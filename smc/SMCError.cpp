#include "smc/SMCError.hpp"

#include <fmt/format.h>

#include "smc/SMCParamBlock.hpp"

namespace kelvory {

std::string ioKitText(IOReturn code, const std::optional<std::string>& systemMessage) {
    std::string text = fmt::format("IOKit 0x{:x}", static_cast<std::uint32_t>(code));
    if (systemMessage && !systemMessage->empty()) text += " " + *systemMessage;
    return text;
}

SMCError SMCError::openFailed(IOReturn code, std::optional<std::string> message) {
    return SMCError{Kind::openFailed, code, SMCKey(0u), 0, std::move(message)};
}
SMCError SMCError::callFailed(IOReturn code, std::optional<std::string> message) {
    return SMCError{Kind::callFailed, code, SMCKey(0u), 0, std::move(message)};
}
SMCError SMCError::smc(SMCKey key, std::uint8_t result) { return SMCError{Kind::smc, 0, key, result, {}}; }
SMCError SMCError::keyNotFound(SMCKey key) { return SMCError{Kind::keyNotFound, 0, key, 0, {}}; }
SMCError SMCError::badValue(SMCKey key) { return SMCError{Kind::badValue, 0, key, 0, {}}; }
SMCError SMCError::serviceNotFound() { return SMCError{Kind::serviceNotFound, 0, SMCKey(0u), 0, {}}; }
SMCError SMCError::readOnly() { return SMCError{Kind::readOnly, 0, SMCKey(0u), 0, {}}; }

std::string SMCError::description() const {
    switch (kind) {
    case Kind::openFailed: return "couldn't open AppleSMC (" + ioKitText(code, systemMessage) + ")";
    case Kind::callFailed: return "SMC call failed (" + ioKitText(code, systemMessage) + ")";
    case Kind::smc: return "SMC refused " + key.string() + ": " + smcResultText(result);
    case Kind::keyNotFound: return "SMC key " + key.string() + " not found";
    case Kind::badValue: return "value can't be encoded for " + key.string();
    case Kind::serviceNotFound: return "AppleSMC service not found";
    case Kind::readOnly: return "this connection is read-only";
    }
    return "SMC error";
}

bool operator==(const SMCError& a, const SMCError& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case SMCError::Kind::openFailed:
    case SMCError::Kind::callFailed: return a.code == b.code;
    case SMCError::Kind::smc: return a.key == b.key && a.result == b.result;
    case SMCError::Kind::keyNotFound:
    case SMCError::Kind::badValue: return a.key == b.key;
    case SMCError::Kind::serviceNotFound:
    case SMCError::Kind::readOnly: return true;
    }
    return false;
}

}  // namespace kelvory
