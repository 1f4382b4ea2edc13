/*
 * Passes one record file's reads and replacements to RootOwnedFolder and keeps each failure's text
 * in lastError_, which the next success clears, so statusText() tells how the latest attempt went.
 */
#include "fan-control/RootOwnedRecordFile.hpp"

#include "fan-control/RootOwnedFolder.hpp"

namespace kelvory {

RootOwnedRecordFile::RootOwnedRecordFile(std::string directory, std::string fileName, uid_t owner,
                                         std::int64_t maxBytes)
    : directory_(std::move(directory)), fileName_(std::move(fileName)), owner_(owner), maxBytes_(maxBytes) {}

std::expected<std::optional<std::string>, std::string> RootOwnedRecordFile::read() {
    auto bytes = RootOwnedFolder::read(fileName_, maxBytes_, directory_, owner_);
    if (!bytes) {
        lastError_ = bytes.error().description;
        return std::unexpected(bytes.error().description);
    }
    // A missing file is a good read too, so it also clears an earlier error.
    lastError_.reset();
    return std::move(*bytes);
}

std::expected<void, std::string> RootOwnedRecordFile::replace(std::optional<std::string_view> bytes) {
    // Bytes that are present but empty still go to write and leave an empty file; only nullopt
    // deletes it.
    auto result = bytes ? RootOwnedFolder::write(fileName_, *bytes, directory_, owner_)
                        : RootOwnedFolder::remove(fileName_, directory_, owner_);
    if (!result) {
        lastError_ = result.error().description;
        return std::unexpected(result.error().description);
    }
    lastError_.reset();
    return {};
}

std::string RootOwnedRecordFile::statusText() const {
    if (!lastError_) return path();
    return path() + " (not usable: " + *lastError_ + ")";
}

}  // namespace kelvory
