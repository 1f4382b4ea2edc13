#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fan-helper/client/SleepPowerSetting.hpp"
#include "fan-helper/records/SleepDisableRecords.hpp"

namespace kelvory::testing {

// "SleepDisabled" in memory, with the faults the platform's two calls can show.
struct FakeSleepSetting final : SleepPowerSetting {
    bool on = false;
    std::optional<std::string> readFailure;  // every read fails with this text
    std::optional<std::string> setFailure;   // every write fails with this text
    bool ignoresWrites = false;              // writes succeed but change nothing
    int reads = 0;
    std::vector<bool> writes;

    std::expected<bool, SleepSettingFailure> readSleepDisabled() override {
        ++reads;
        if (readFailure) return std::unexpected(SleepSettingFailure{*readFailure});
        return on;
    }
    std::expected<void, SleepSettingFailure> setSleepDisabled(bool value) override {
        writes.push_back(value);
        if (setFailure) return std::unexpected(SleepSettingFailure{*setFailure});
        if (!ignoresWrites) on = value;
        return {};
    }
};

// The record file in memory; saves can be made to fail, removals alone or all of them.
struct FakeSleepStore final : SleepDisableRecordStore {
    std::optional<SleepDisableRecord> file;
    std::optional<std::string> loadFailure;
    int failingRemovals = 0;  // this many removals fail before they work again
    bool writesFail = false;
    int saves = 0;

    std::expected<std::optional<SleepDisableRecord>, Failure> load() override {
        if (loadFailure) return std::unexpected(Failure{*loadFailure});
        return file;
    }
    std::expected<void, Failure> save(const std::optional<SleepDisableRecord>& record) override {
        ++saves;
        if (!record && failingRemovals > 0) {
            --failingRemovals;
            return std::unexpected(Failure{"remove: Operation not permitted"});
        }
        if (record && writesFail) return std::unexpected(Failure{"write: Read-only file system"});
        file = record;
        return {};
    }
    std::string statusText() const override { return "/Library/Application Support/Kelvory/sleep-helper-state.json"; }
};

}  // namespace kelvory::testing
