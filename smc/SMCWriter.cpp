/*
 * Writes a key by fetching its information, building the request from that and sending it; the
 * first step that fails decides the error and ends the write.
 */
#include "smc/SMCWriter.hpp"

namespace kelvory {

std::expected<void, SMCError> SMCWriter::write(SMCKey key, std::span<const std::uint8_t> bytes) {
    auto info = connection_->keyInfo(key);
    if (!info) return std::unexpected(info.error());
    auto request = SMCParamBlock::writeBytes(key, *info, bytes);
    if (!request) return std::unexpected(SMCError::badValue(key));
    auto answer = connection_->call(*request, key, true);
    if (!answer) return std::unexpected(answer.error());
    return {};
}

}  // namespace kelvory
