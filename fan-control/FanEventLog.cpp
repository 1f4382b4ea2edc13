#include "fan-control/FanEventLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>
#include <unicode/uchar.h>

#include "fan-control/RootOwnedFolder.hpp"
#include "platform/foundation/CalendarTime.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/UnicodeText.hpp"

namespace kelvory {

namespace {

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT;
// How often a rotation starts over when it finds the file replaced under it.
constexpr int kRotationAttempts = 3;

// "yyyy-MM-dd HH:mm:ss.SSS ZZZ" in the current zone, as the en_US_POSIX formatter writes it.
std::string timeStamp(WallTime date) {
    auto local = CalendarTime::localDateTime(date);
    int offset = local.utcOffsetSeconds;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::string zone = fmt::format("{}{:02}{:02}", sign, offset / 3600, offset / 60 % 60);
    if (offset % 60 != 0) zone += fmt::format("{:02}", offset % 60);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}", local.year, local.month, local.day, local.hour,
                       local.minute, local.second, local.nanosecond / 1'000'000, zone);
}

// Line breaks, tabs, zero-width and other control or format characters become one space each.
std::string flattened(std::string_view message) {
    std::u32string scalars = UnicodeText::scalars(message);
    for (char32_t& c : scalars) {
        auto category = u_charType(static_cast<UChar32>(c));
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) c = U' ';
    }
    return UnicodeText::utf8(scalars);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One guard for every instance in the process: the engine's and the sleep service's logs
// append to the same file from their own queues, and a rotation must not interleave with the
// other writer's. It lives in this process only, so no other program can hold it (a lock on
// the world-readable folder or file could be taken by any local user and stop the helper).
std::mutex& appendGuard() {
    static std::mutex guard;
    return guard;
}

}  // namespace

FanEventLog::FanEventLog(std::string directory, std::string fileName, std::int64_t maxBytes, uid_t owner,
                         DateSource clock)
    : directory_(std::move(directory)),
      fileName_(std::move(fileName)),
      maxBytes_(maxBytes < smallestMaxBytes ? smallestMaxBytes : maxBytes),
      owner_(owner),
      clock_(std::move(clock)) {}

FanEventLog FanEventLog::standard(uid_t owner, DateSource clock) {
    return FanEventLog(Paths::systemLogs() + "/Kelvory", std::string(defaultFileName), defaultMaxBytes, owner,
                       std::move(clock));
}

std::string FanEventLog::path() const {
    if (directory_.empty() || directory_.back() == '/') return directory_ + fileName_;
    return directory_ + "/" + fileName_;
}

std::string FanEventLog::statusText() const {
    if (!lastError_) return path();
    return path() + " (not writing: " + *lastError_ + ")";
}

std::string FanEventLog::line(std::string_view message) const {
    std::string text = flattened(message);
    if (UnicodeText::graphemeCount(text) > maxMessageCharacters) {
        text = UnicodeText::prefixGraphemes(text, maxMessageCharacters) + "…";
    }
    return timeStamp(clock_()) + " " + text + "\n";
}

bool FanEventLog::append(std::string_view message) {
    lastError_ = writeLine(line(message));
    return !lastError_;
}

std::optional<std::string> FanEventLog::writeLine(std::string_view line) {
    auto folder = RootOwnedFolder::openFolder(true, directory_, owner_);
    if (!folder) return folder.error().description;
    const int dir = folder->get();
    std::lock_guard lock(appendGuard());

    auto file = RootOwnedFolder::openFile(dir, fileName_, kAppendFlags, owner_);
    if (!file) return file.error().description;

    const auto lineBytes = static_cast<std::int64_t>(line.size());
    for (int attempt = 0;; ++attempt) {
        struct stat info {};
        if (::fstat(file->get(), &info) != 0) return RootOwnedFolder::errnoFailure("stat " + fileName_, errno).description;
        if (info.st_size == 0 || info.st_size + lineBytes <= maxBytes_) break;

        const std::string rotated = fileName_ + ".1";
        // Rotate only the file we have open: if it was rotated already under our name, the
        // file now there is the fresh one and is measured again.
        if (beforeRotation_) beforeRotation_();
        struct stat named {};
        bool stillOurs = ::fstatat(dir, fileName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, info);
        if (stillOurs) {
            if (::renameat(dir, fileName_.c_str(), dir, rotated.c_str()) != 0)
                return RootOwnedFolder::errnoFailure("rotate to " + rotated, errno).description;
        } else if (attempt + 1 >= kRotationAttempts) {
            return RootOwnedFolder::errnoFailure("rotate to " + rotated, EAGAIN).description;
        }
        file->reset();
        file = RootOwnedFolder::openFile(dir, fileName_, kAppendFlags, owner_);
        if (!file) return file.error().description;
        if (stillOurs) break;
    }

    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t written = ::write(file->get(), rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return RootOwnedFolder::errnoFailure("write " + fileName_, errno).description;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (auto flushed = RootOwnedFolder::flush(file->get(), fileName_); !flushed) return flushed.error().description;
    return std::nullopt;
}

}  // namespace kelvory
