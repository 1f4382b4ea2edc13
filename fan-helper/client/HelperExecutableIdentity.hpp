#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kelvory {

// What the file system says a file is. Any field differing means another file (or the same
// one rewritten) stands at the path.
struct HelperExecutableIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;

    struct ReadError {
        std::string description;
        bool operator==(const ReadError&) const = default;
    };
    using ReadResult = std::variant<HelperExecutableIdentity, ReadError>;

    // stat of the path, following a symbolic link.
    static ReadResult read(const std::string& path);

    // "inode <i> on device <d>, <size> bytes, modified <s>.<nnnnnnnnn>"
    std::string text() const;

    bool operator==(const HelperExecutableIdentity&) const = default;
};

}  // namespace kelvory
