#include "fan-control/SleepDisableRecordStore.hpp"

#include "fan-control/RootOwnedFolder.hpp"

namespace kelvory {

FileSleepDisableRecordStore::FileSleepDisableRecordStore(std::string directory, std::string fileName, uid_t owner)
    : directory_(std::move(directory)), fileName_(std::move(fileName)), owner_(owner) {}

std::expected<std::optional<SleepDisableRecord>, SleepDisableRecordStore::Failure> FileSleepDisableRecordStore::load() {
    auto bytes = RootOwnedFolder::read(fileName_, maxBytes, directory_, owner_);
    if (!bytes) {
        lastError_ = bytes.error().description;
        return std::unexpected(Failure{bytes.error().description});
    }
    if (!*bytes) {
        lastError_.reset();
        return std::nullopt;
    }
    auto record = SleepDisableRecord::decoding(**bytes);
    if (!record) {
        lastError_ = "can't decode it: " + record.error().description();
        return std::unexpected(Failure{record.error().description()});
    }
    lastError_.reset();
    return *record;
}

std::expected<void, SleepDisableRecordStore::Failure> FileSleepDisableRecordStore::save(
    const std::optional<SleepDisableRecord>& record) {
    RootOwnedFolder::Result<void> result;
    if (!record) {
        result = RootOwnedFolder::remove(fileName_, directory_, owner_);
    } else {
        // An encoding failure is the caller's alone: the store's status stays as it was.
        auto bytes = record->encoded();
        if (!bytes) return std::unexpected(Failure{bytes.error().description()});
        result = RootOwnedFolder::write(fileName_, *bytes, directory_, owner_);
    }
    if (!result) {
        lastError_ = result.error().description;
        return std::unexpected(Failure{result.error().description});
    }
    lastError_.reset();
    return {};
}

std::string FileSleepDisableRecordStore::statusText() const {
    if (!lastError_) return path();
    return path() + " (not usable: " + *lastError_ + ")";
}

}  // namespace kelvory
