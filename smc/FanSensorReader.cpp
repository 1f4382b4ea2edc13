/*
 * Turns raw SMC key reads into fan readings, temperatures and the unlock flag. readSample gathers
 * its keys into one list, asks for them in one batch and picks the answers out by position, while
 * readFans, readUnlockFlag and readTemperatures go key by key. The fan count, the mode key each
 * fan answered to and the keys reported absent are remembered between calls, so later samples ask
 * for less. A failed read becomes a zero, an unknown mode, an empty optional or a missing map
 * entry, not an error.
 */
#include "smc/FanSensorReader.hpp"

#include <algorithm>
#include <cmath>

#include "platform/foundation/UTF8Repair.hpp"
#include "platform/foundation/WholeNumber.hpp"
#include "smc/SMCCodec.hpp"

namespace kelvory {

FanSensorReader::FanSensorReader(std::shared_ptr<SMCConnection> smc, const HostFacts& host)
    : smc_(std::move(smc)), model_(hardwareModel(host)), isAppleSilicon_(host.isAppleSilicon) {}

std::string FanSensorReader::hardwareModel(const HostFacts& host) {
    if (!host.hwModel || host.hwModel->empty()) return "unknown";
    const std::string& raw = *host.hwModel;
    // With no zero byte, find gives npos and substr keeps the whole text.
    return repairedUTF8(std::string_view(raw).substr(0, raw.find('\0')));
}

int FanSensorReader::fanCount() {
    // The first result is kept for the reader's life, a failed read included: that is stored as 0
    // and not asked again.
    if (!fanCount_) {
        auto n = smc_->number(SMCKey::fanCount);
        // Negative or unreadable counts mean no fans; the cap below keeps the rest in 0...10.
        if (!n || !std::isfinite(*n) || *n < 0) fanCount_ = 0;
        else
            fanCount_ = static_cast<int>(std::min<std::int64_t>(WholeNumber::clampedTruncated(*n), FanKey::maximumFanCount));
    }
    return std::min(*fanCount_, FanKey::maximumFanCount);
}

std::vector<FanReading> FanSensorReader::readFans() {
    std::vector<FanReading> fans;
    const int count = fanCount();
    for (int i = 0; i < count; ++i) fans.push_back(readFan(i));
    return fans;
}

FanSensorReader::Sample FanSensorReader::readSample(const std::vector<SMCKey>& keys) {
    // Per fan: its mode key (both until one has answered: the lowercase one stands in where the
    // other is missing), actual, target, minimum, maximum; then the unlock flag and temperatures.
    const int count = fanCount();
    // New entries are empty, which marks a fan whose mode key isn't known yet.
    modeKeys_.resize(static_cast<std::size_t>(count));
    std::vector<SMCKey> all;
    // Where each fan's block starts in all. Blocks are 5 or 6 keys long, so the start can't be
    // worked out from the index: with fan 0's mode key known and fan 1's not, they start at 0 and
    // 5, and the unlock key sits at 11.
    std::vector<std::size_t> fanAt;
    for (int i = 0; i < count; ++i) {
        fanAt.push_back(all.size());
        if (const auto known = modeKeys_[static_cast<std::size_t>(i)]) all.push_back(*known);
        else all.insert(all.end(), {FanKey::mode(i), FanKey::modeLowercase(i)});
        all.insert(all.end(), {FanKey::actual(i), FanKey::target(i), FanKey::minimum(i), FanKey::maximum(i)});
    }
    const std::size_t unlock = all.size();
    all.push_back(SMCKey::fanUnlock);
    all.insert(all.end(), keys.begin(), keys.end());

    // A key the SMC said it doesn't have (an Intel Mac's "Ftst", a fan without a target key) is
    // asked again only now and then, so it doesn't cost its information request every sample.
    std::vector<SMCKey> asked;
    // Maps a position in all to its position in asked; empty means the key is left out this time.
    std::vector<std::optional<std::size_t>> askedAt(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto absent = absentKeys_.find(all[i]);
        if (absent != absentKeys_.end() && absent->second > 0) continue;
        askedAt[i] = asked.size();
        asked.push_back(all[i]);
    }
    // Counted down after the choice above, so a key marked with 30 is left out of the next 30
    // samples and asked again in the one after.
    for (auto& [key, samplesLeft] : absentKeys_)
        if (samplesLeft > 0) --samplesLeft;
    const auto answers = smc_->readAll(asked);
    std::vector<std::expected<SMCValue, SMCError>> values;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!askedAt[i]) {
            // A key left out gets the same error as one just found missing, so values stays in
            // step with all and the code below needn't tell them apart.
            values.push_back(std::unexpected(SMCError::keyNotFound(all[i])));
            continue;
        }
        // Relies on readAll giving one answer per asked key, in the order asked.
        const auto& answer = answers[*askedAt[i]];
        // Only keyNotFound starts the wait. Success or another error drops the entry, so a passing
        // failure doesn't keep a key out of the next sample.
        if (!answer && answer.error().kind == SMCError::Kind::keyNotFound) absentKeys_[all[i]] = absentKeyRecheck;
        else absentKeys_.erase(all[i]);
        values.push_back(answer);
    }
    auto number = [&](std::size_t at) -> std::optional<double> { return values[at] ? values[at]->number() : std::nullopt; };

    Sample sample;
    for (int i = 0; i < count; ++i) {
        auto& modeKey = modeKeys_[static_cast<std::size_t>(i)];
        // modeKey still holds what the gathering loop saw, so this count matches the block laid
        // down there. It must not be overwritten before the block's mode keys have been read.
        const std::size_t modes = modeKey ? 1 : 2;
        std::size_t at = fanAt[static_cast<std::size_t>(i)];
        FanReading reading;
        reading.index = i;
        reading.mode = FanHardwareMode::unknown(255);
        std::optional<SMCKey> answered;
        for (std::size_t m = at; m < at + modes; ++m)
            if (values[m] && !values[m]->bytes.empty()) {
                reading.mode = FanHardwareMode::fromRaw(values[m]->bytes[0]);
                answered = all[m];
                break;
            }
        modeKey = answered;  // none: both are asked again next time
        // Steps over the mode keys to the actual speed; target, minimum and maximum are the next
        // three positions.
        at += modes;
        reading.actualRPM = number(at).value_or(0);
        reading.targetRPM = number(at + 1);
        reading.limits = FanLimits{number(at + 2).value_or(0), number(at + 3).value_or(0)};
        sample.fans.push_back(reading);
    }
    if (values[unlock] && !values[unlock]->bytes.empty()) sample.unlockFlag = values[unlock]->bytes[0];
    // Temperatures follow the unlock key in the caller's order. A key without a decoded number
    // gets no entry.
    for (std::size_t k = 0; k < keys.size(); ++k)
        if (auto n = number(unlock + 1 + k)) sample.temperatures[keys[k]] = *n;
    return sample;
}

// Tries both mode keys on each call; it neither uses nor updates the ones readSample remembers.
FanReading FanSensorReader::readFan(int i) {
    FanHardwareMode mode = FanHardwareMode::unknown(255);
    for (SMCKey key : {FanKey::mode(i), FanKey::modeLowercase(i)}) {
        auto value = smc_->read(key);
        if (value && !value->bytes.empty()) {
            mode = FanHardwareMode::fromRaw(value->bytes[0]);
            break;
        }
    }
    FanReading reading;
    reading.index = i;
    reading.actualRPM = smc_->number(FanKey::actual(i)).value_or(0);
    reading.targetRPM = smc_->number(FanKey::target(i));
    reading.limits = FanLimits{smc_->number(FanKey::minimum(i)).value_or(0), smc_->number(FanKey::maximum(i)).value_or(0)};
    reading.mode = mode;
    return reading;
}

std::optional<std::uint8_t> FanSensorReader::readUnlockFlag() {
    auto value = smc_->read(SMCKey::fanUnlock);
    if (!value || value->bytes.empty()) return std::nullopt;
    return value->bytes[0];
}

SensorCatalog FanSensorReader::discoverSensors() {
    TemperatureMap available;
    for (const auto& value : smc_->scanKeys("T"))
        if (auto n = value.number()) available[value.key] = *n;
    return SensorCatalog(model_, isAppleSilicon_, available);
}

TemperatureMap FanSensorReader::readTemperatures(const std::vector<SMCKey>& keys) {
    TemperatureMap result;
    for (SMCKey key : keys) {
        // The connection's read is key information from its cache, then a readBytes request.
        auto value = smc_->read(key);
        if (!value) continue;
        if (auto n = value->number()) result[key] = *n;
    }
    return result;
}

}  // namespace kelvory
