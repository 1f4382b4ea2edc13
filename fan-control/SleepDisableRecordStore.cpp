/*
 * Turns sleep records into bytes and back around a RootOwnedRecordFile, which does the file work
 * and remembers the last error, and wraps its error texts in Failure.
 */
#include "fan-control/SleepDisableRecordStore.hpp"

namespace kelvory {

FileSleepDisableRecordStore::FileSleepDisableRecordStore(std::string directory, std::string fileName, uid_t owner)
    : file_(std::move(directory), std::move(fileName), owner, maxBytes) {}

std::expected<std::optional<SleepDisableRecord>, SleepDisableRecordStore::Failure> FileSleepDisableRecordStore::load() {
    // The decoder runs inside file_.load, so a record that can't be decoded also shows in
    // statusText().
    auto record = file_.load([](std::string_view bytes) { return SleepDisableRecord::decoding(bytes); });
    if (!record) return std::unexpected(Failure{std::move(record.error())});
    return std::move(*record);
}

std::expected<void, SleepDisableRecordStore::Failure> FileSleepDisableRecordStore::save(
    const std::optional<SleepDisableRecord>& record) {
    // Declared outside the branch because replace gets only a view of these bytes. It stays empty
    // for no record, which makes replace delete the file.
    std::optional<std::string> bytes;
    if (record) {
        // An encoding failure is the caller's alone: the store's status stays as it was.
        auto encoded = record->encoded();
        if (!encoded) return std::unexpected(Failure{encoded.error().description()});
        bytes = std::move(*encoded);
    }
    auto result = file_.replace(bytes ? std::optional<std::string_view>(*bytes) : std::nullopt);
    if (!result) return std::unexpected(Failure{std::move(result.error())});
    return {};
}

std::string FileSleepDisableRecordStore::statusText() const { return file_.statusText(); }

}  // namespace kelvory
