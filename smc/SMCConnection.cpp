#include "smc/SMCConnection.hpp"

#include <algorithm>
#include <cmath>

#include "smc/SMCCodec.hpp"

namespace kelvory {

std::expected<std::shared_ptr<SMCConnection>, SMCError> SMCConnection::open(std::shared_ptr<SMCUserClient> client) {
    if (!client) return std::unexpected(SMCError::serviceNotFound());
    SMCUserClient::Service service = client->matchingService("AppleSMC");
    if (service == 0) return std::unexpected(SMCError::serviceNotFound());
    SMCUserClient::Connection connection = 0;
    IOReturn rc = client->open(service, 0, connection);
    client->release(service);
    if (rc != kIOReturnSuccess) return std::unexpected(SMCError::openFailed(rc, client->message(rc)));
    return std::shared_ptr<SMCConnection>(new SMCConnection(std::move(client), connection));
}

SMCConnection::SMCConnection(std::shared_ptr<SMCUserClient> client, SMCUserClient::Connection connection)
    : client_(std::move(client)), connection_(connection) {}

SMCConnection::~SMCConnection() {
    if (connection_ != 0) client_->close(connection_);
}

std::expected<SMCParamBlock, SMCError> SMCConnection::call(const SMCParamBlock& request, SMCKey key, bool allowWrite) {
    auto command = SMCParamBlock::commandFromRaw(request.command);
    bool allowed = command && (SMCParamBlock::isReadOnly(*command) || allowWrite);
    if (!allowed) return std::unexpected(SMCError::readOnly());

    auto input = request.encoded();
    std::array<std::uint8_t, SMCParamBlock::size> output{};
    std::size_t outputSize = output.size();
    IOReturn rc = client_->callStructMethod(connection_, SMCParamBlock::userClientSelector, input, output, outputSize);
    return answerOf(rc, std::span<const std::uint8_t>(output.data(), std::min(outputSize, output.size())), key);
}

std::expected<SMCParamBlock, SMCError> SMCConnection::answerOf(IOReturn rc, std::span<const std::uint8_t> output, SMCKey key) const {
    if (rc != kIOReturnSuccess) return std::unexpected(SMCError::callFailed(rc, client_->message(rc)));
    auto answer = SMCParamBlock::decoding(output);
    if (!answer) return std::unexpected(SMCError::callFailed(kIOReturnError, client_->message(kIOReturnError)));

    if (answer->result == 0) return *answer;
    if (answer->result == static_cast<std::uint8_t>(SMCResult::keyNotFound))
        return std::unexpected(SMCError::keyNotFound(key));
    return std::unexpected(SMCError::smc(key, answer->result));
}

std::vector<std::expected<SMCParamBlock, SMCError>> SMCConnection::callAll(const std::vector<SMCParamBlock>& requests) {
    std::vector<std::vector<std::uint8_t>> inputs;
    for (const auto& request : requests) {
        auto encoded = request.encoded();
        inputs.emplace_back(encoded.begin(), encoded.end());
    }
    std::vector<std::vector<std::uint8_t>> outputs;
    auto statuses = client_->callStructMethods(connection_, SMCParamBlock::userClientSelector, inputs, outputs, static_cast<std::size_t>(SMCParamBlock::size));
    std::vector<std::expected<SMCParamBlock, SMCError>> answers;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const IOReturn rc = i < statuses.size() ? statuses[i] : kIOReturnError;
        const auto output = i < outputs.size() ? std::span<const std::uint8_t>(outputs[i]) : std::span<const std::uint8_t>();
        answers.push_back(answerOf(rc, output, SMCKey(requests[i].key)));
    }
    return answers;
}

std::vector<std::expected<SMCValue, SMCError>> SMCConnection::readAll(std::span<const SMCKey> keys) {
    std::vector<SMCParamBlock> infoRequests;
    std::vector<SMCKey> asked;
    for (SMCKey key : keys)
        if (!infoCache_.contains(key) && std::find(asked.begin(), asked.end(), key) == asked.end()) {
            infoRequests.push_back(SMCParamBlock::readKeyInfo(key));
            asked.push_back(key);
        }
    std::unordered_map<SMCKey, SMCError> infoErrors;
    if (!infoRequests.empty()) {
        auto answers = callAll(infoRequests);
        for (std::size_t i = 0; i < asked.size(); ++i) {
            if (answers[i]) infoCache_.emplace(asked[i], answers[i]->keyInfo());
            else infoErrors.emplace(asked[i], answers[i].error());
        }
    }
    std::vector<std::expected<SMCValue, SMCError>> results(keys.size(), std::unexpected(SMCError::readOnly()));
    std::vector<SMCParamBlock> readRequests;
    std::vector<std::size_t> readFor;  // the position in `keys` of each read request
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (auto error = infoErrors.find(keys[i]); error != infoErrors.end()) {
            results[i] = std::unexpected(error->second);
            continue;
        }
        const SMCKeyInfo& info = infoCache_.at(keys[i]);
        if (info.size < 1 || info.size > SMCParamBlock::maximumValueSize) {
            results[i] = std::unexpected(SMCError::badValue(keys[i]));
            continue;
        }
        readRequests.push_back(SMCParamBlock::readBytes(keys[i], info));
        readFor.push_back(i);
    }
    if (readRequests.empty()) return results;
    auto answers = callAll(readRequests);
    for (std::size_t n = 0; n < readFor.size(); ++n) {
        const std::size_t i = readFor[n];
        if (!answers[n]) {
            results[i] = std::unexpected(answers[n].error());
            continue;
        }
        const SMCKeyInfo& info = infoCache_.at(keys[i]);
        results[i] = SMCValue{keys[i], info.type, std::vector<std::uint8_t>(answers[n]->bytes.begin(), answers[n]->bytes.begin() + info.size)};
    }
    return results;
}

std::expected<SMCKeyInfo, SMCError> SMCConnection::keyInfo(SMCKey key) {
    if (auto it = infoCache_.find(key); it != infoCache_.end()) return it->second;
    auto answer = call(SMCParamBlock::readKeyInfo(key), key);
    if (!answer) return std::unexpected(answer.error());
    SMCKeyInfo info = answer->keyInfo();
    infoCache_.emplace(key, info);
    return info;
}

std::expected<SMCValue, SMCError> SMCConnection::readWithInfo(SMCKey key, const SMCKeyInfo& info) {
    if (info.size < 1 || info.size > SMCParamBlock::maximumValueSize) return std::unexpected(SMCError::badValue(key));
    auto answer = call(SMCParamBlock::readBytes(key, info), key);
    if (!answer) return std::unexpected(answer.error());
    return SMCValue{key, info.type, std::vector<std::uint8_t>(answer->bytes.begin(), answer->bytes.begin() + info.size)};
}

std::expected<SMCValue, SMCError> SMCConnection::read(SMCKey key) {
    auto info = keyInfo(key);
    if (!info) return std::unexpected(info.error());
    return readWithInfo(key, *info);
}

std::expected<std::int64_t, SMCError> SMCConnection::keyCount() {
    auto value = read(SMCKey::keyCount);
    if (!value) return std::unexpected(value.error());
    auto n = value->number();
    // An undecodable or unbelievable count reads as 0; key indexes are 32-bit.
    if (!n || !std::isfinite(*n) || *n < 0 || *n > 4294967295.0) return 0;
    return static_cast<std::int64_t>(*n);
}

std::expected<SMCKey, SMCError> SMCConnection::key(std::uint32_t index) {
    auto answer = call(SMCParamBlock::readIndex(index), SMCKey::keyCount);
    if (!answer) return std::unexpected(answer.error());
    return SMCKey(answer->key);
}

std::vector<SMCValue> SMCConnection::scanKeys(std::string_view prefix) {
    std::vector<SMCValue> values;
    auto count = keyCount();
    if (!count) return values;
    for (std::int64_t index = 0; index < *count; ++index) {
        auto found = key(static_cast<std::uint32_t>(index));
        if (!found) continue;
        if (!found->string().starts_with(prefix)) continue;
        auto info = keyInfo(*found);
        if (!info) continue;
        auto value = readWithInfo(*found, *info);
        if (value) values.push_back(std::move(*value));
    }
    return values;
}

std::expected<void, SMCError> ReadOnlySMCAccess::write(SMCKey key, std::span<const std::uint8_t>) {
    refusedWrites_.push_back(key);
    return std::unexpected(SMCError::readOnly());
}

}  // namespace kelvory
