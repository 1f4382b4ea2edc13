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
    return repairedUTF8(std::string_view(raw).substr(0, raw.find('\0')));
}

std::vector<FanReading> FanSensorReader::readFans() {
    if (!fanCount_) {
        auto n = smc_->number(SMCKey::fanCount);
        // Negative or unreadable counts mean no fans; the cap below keeps the rest in 0...10.
        if (!n || !std::isfinite(*n) || *n < 0) fanCount_ = 0;
        else
            fanCount_ = static_cast<int>(std::min<std::int64_t>(WholeNumber::clampedTruncated(*n), FanKey::maximumFanCount));
    }
    std::vector<FanReading> fans;
    int count = std::min(*fanCount_, FanKey::maximumFanCount);
    for (int i = 0; i < count; ++i) fans.push_back(readFan(i));
    return fans;
}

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
