#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fan-control/FileDescriptor.hpp"

namespace kelvory {

// The fan helper's only way to read, replace and delete its small state files. Everything is
// done relative to a descriptor of the folder, symbolic links are refused at both levels, and
// owner, type, link count and permission bits are checked before any byte moves. A file is
// replaced through "<name>.new", flushed and renamed over the old one, so readers see the old
// or the new file, never a mix. No state is kept between calls.
namespace RootOwnedFolder {

struct Failure {
    std::string description;
    bool operator==(const Failure&) const = default;
};

template <class T>
using Result = std::expected<T, Failure>;

inline constexpr mode_t folderMode = 0755;
inline constexpr mode_t fileMode = 0644;

// The whole file; none when the folder or the file doesn't exist. A file larger than maxBytes
// is a failure, and so is a link, a second hard link or a foreign owner (never "no file").
Result<std::optional<std::string>> read(std::string_view name, std::int64_t maxBytes, const std::string& folder,
                                        uid_t owner);

// Replaces the file with the bytes, creating the folder (mode 755) when it is missing.
Result<void> write(std::string_view name, std::string_view bytes, const std::string& folder, uid_t owner);

// Deletes the file; a missing file is success. Creates the folder when it is missing.
Result<void> remove(std::string_view name, const std::string& folder, uid_t owner);

// The checked folder: a real directory (not a link) owned by `owner` and not writable by
// group or others. With create, a missing folder is made first, and before it any missing
// folder above it (this process's user, mode 755, as the system's own folders are).
Result<FileDescriptor> openFolder(bool create, const std::string& folder, uid_t owner);

// The checked file in that folder, opened with the given access flags plus no-follow and
// close-on-exec (creation mode 644): a regular file with one link owned by `owner`. A file
// opened for writing is put back to mode 644 when its bits differ.
Result<FileDescriptor> openFile(int folderDescriptor, std::string_view name, int flags, uid_t owner);

// Forces the file's data to stable storage.
Result<void> flush(int descriptor, std::string_view name);

// "<what>: <strerror text> (errno <n>)", where what is the verb and subject ("stat x.json").
Failure errnoFailure(std::string_view what, int error);

}  // namespace RootOwnedFolder

}  // namespace kelvory
