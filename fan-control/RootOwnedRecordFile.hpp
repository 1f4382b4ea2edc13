#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelvory {

// One record file in the helper's root-owned state folder, read and replaced through
// RootOwnedFolder, remembering the last failure for the status line. A file that exists but
// can't be read or decoded is a failure, never "no record".
class RootOwnedRecordFile {
public:
    RootOwnedRecordFile(std::string directory, std::string fileName, uid_t owner, std::int64_t maxBytes);

    // The decoded record; none when there is no file. `decode` takes the bytes and returns an
    // expected whose error has description(). Failures come back as their description.
    template <class Decode>
    auto load(Decode decode) -> std::expected<std::optional<typename decltype(decode(std::string_view{}))::value_type>,
                                              std::string> {
        auto bytes = read();
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) return std::nullopt;
        auto record = decode(std::string_view(**bytes));
        if (!record) {
            lastError_ = "can't decode it: " + record.error().description();
            return std::unexpected(record.error().description());
        }
        return std::move(*record);
    }

    // Replaces the file with the bytes, or removes it for none.
    std::expected<void, std::string> replace(std::optional<std::string_view> bytes);

    // The path, followed by " (not usable: <error>)" after a failed load or save.
    std::string statusText() const;
    std::string path() const { return directory_ + "/" + fileName_; }
    const std::optional<std::string>& lastError() const { return lastError_; }

private:
    // The file's bytes, none when missing; clears the last error unless reading fails.
    std::expected<std::optional<std::string>, std::string> read();

    std::string directory_;
    std::string fileName_;
    uid_t owner_;
    std::int64_t maxBytes_;
    std::optional<std::string> lastError_;
};

}  // namespace kelvory
