#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fan-control/RootOwnedRecordFile.hpp"
#include "fan-helper/records/SleepDisableRecords.hpp"

namespace kelvory {

// The sleep record as "sleep-helper-state.json" in the helper's root-owned state folder, read
// and replaced through RootOwnedFolder. A file that exists but can't be read or decoded is a
// failure, never "no record".
class FileSleepDisableRecordStore final : public SleepDisableRecordStore {
public:
    static constexpr std::string_view defaultFileName = "sleep-helper-state.json";
    static constexpr std::int64_t maxBytes = 4096;

    FileSleepDisableRecordStore(std::string directory, std::string fileName, uid_t owner);

    std::expected<std::optional<SleepDisableRecord>, Failure> load() override;
    std::expected<void, Failure> save(const std::optional<SleepDisableRecord>& record) override;
    // The path, followed by " (not usable: <error>)" after a failed load or save.
    std::string statusText() const override;

    std::string path() const { return file_.path(); }
    const std::optional<std::string>& lastError() const { return file_.lastError(); }

private:
    RootOwnedRecordFile file_;
};

}  // namespace kelvory
