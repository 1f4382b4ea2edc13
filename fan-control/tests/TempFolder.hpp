/*
 * Gives the tests a self-removing folder and small helpers to write, read and inspect files in it.
 * A failed setup throws, while failures during cleanup are ignored.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/RootTesting.hpp"

namespace kelvory::testing {

// A temporary folder (mode 755, so a dropped-privilege child can walk into it), removed with
// everything in it at the end of the test.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X characters in place, so the buffer must be writable and holds
        // the real path afterwards.
        std::string pattern = "/tmp/kelvory-fan-control-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        ::chmod(path_.c_str(), 0755);
    }
    ~TempFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The inner block closes the stream, and so flushes it, before the mode is set. The explicit chmod
// makes the mode independent of the umask.
inline void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns 0 when lstat fails, which looks the same as a file with no permission bits.
inline mode_t modeOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// lstat doesn't follow links, so a link whose target is missing still exists here.
inline bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Sets the umask for one test.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

inline constexpr uid_t kNobody = 65534;


}  // namespace kelvory::testing
