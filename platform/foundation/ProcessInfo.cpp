/*
 * Answers questions about processes from Linux's /proc: start time, executable, arguments,
 * effective user, and whether one is still running. A query builds the path for a pid, reads the
 * file or link whole and picks out its fields; a process that is gone, unreadable or in an
 * unexpected format gives no value. Arguments pass through one byte area that processArgumentArea
 * builds and parseProcessArguments takes apart, so both must keep to the same layout: count,
 * executable path, zero padding, arguments, environment.
 */
#include "platform/foundation/ProcessInfo.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string.h>
#include <string_view>

#include <fmt/format.h>

#include "platform/foundation/UTF8Repair.hpp"

namespace kelvory {

namespace {

std::string procPath(std::int32_t pid, std::string_view leaf) {
    return fmt::format("/proc/{}/{}", pid, leaf);
}

// The whole text must be a number that fits T: "12x", an empty text and an overflowing value all
// give none.
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// These report no size, so read until end of file.
std::optional<std::string> readProcFile(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of programs that another thread starts meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data came; it is tried again.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::optional<std::string> readProcLink(const std::string& path) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    // readlink cuts a long target without saying so, so a completely filled buffer is treated as
    // cut and refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

std::optional<std::vector<std::string_view>> procStatFields(std::string_view stat) {
    // The process name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last one: "7 (a) b) S 1" gives "S" and "1". The fields returned are views
    // into the caller's text, which must outlive them.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = stat.substr(close + 1);
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return fields;
}

namespace {

std::optional<std::int64_t> readBootTimeSeconds(const std::string& statPath) {
    auto stat = readProcFile(statPath);
    if (!stat) return std::nullopt;
    std::string_view rest = *stat;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The line looks like "btime 1700000000", in seconds since 1970; the prefix is six
        // characters long.
        if (line.starts_with("btime ")) return parseNumber<std::int64_t>(line.substr(6));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> procBootTimeSeconds(const std::string& statPath) {
    // The system's own boot time stays what it is until the next boot, and /proc/stat is costly
    // to make (every processor's and interrupt's counts): read once.
    if (statPath == "/proc/stat") {
        static const std::optional<std::int64_t> boot = readBootTimeSeconds(statPath);
        // If that one read failed, the stored result stays empty and later calls read the file
        // again below.
        if (boot) return boot;
    }
    return readBootTimeSeconds(statPath);
}

namespace {

// The state letter of /proc/<pid>/stat; none when the process cannot be read.
std::optional<char> processState(std::int32_t pid) {
    if (pid < 0) return std::nullopt;
    auto stat = readProcFile(procPath(pid, "stat"));
    if (!stat) return std::nullopt;
    auto fields = procStatFields(*stat);
    if (!fields || fields->empty() || (*fields)[0].size() != 1) return std::nullopt;
    return (*fields)[0][0];
}

// Z is a zombie, X and x are dead: the pid is still listed but the program no longer runs.
bool isGoneState(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

std::optional<std::vector<std::string>> parseProcessArguments(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= 4) return std::nullopt;
    std::int32_t count = 0;
    // Copied rather than cast, since the bytes need not be aligned for an integer; the count is in
    // the machine's own byte order.
    std::memcpy(&count, bytes.data(), sizeof count);
    if (count < 0 || count > 99'999) return std::nullopt;

    std::size_t pos = 4;
    while (pos < bytes.size() && bytes[pos] != 0) ++pos;  // the executable path
    while (pos < bytes.size() && bytes[pos] == 0) ++pos;  // its zero byte and the padding

    std::vector<std::string> texts;
    // Stopping at the count keeps the environment, which follows the arguments, out of the result.
    while (texts.size() < static_cast<std::size_t>(count) && pos < bytes.size()) {
        std::size_t end = pos;
        while (end < bytes.size() && bytes[end] != 0) ++end;
        // Arguments are arbitrary bytes, so each is repaired to valid UTF-8.
        texts.push_back(repairedUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()) + pos, end - pos)));
        pos = end + 1;
    }
    // An area that ends too early gives none rather than a partial list. A count of zero gives an
    // empty list.
    if (texts.size() != static_cast<std::size_t>(count)) return std::nullopt;
    return texts;
}

std::optional<std::vector<std::uint8_t>> processArgumentArea(std::int32_t pid) {
    if (pid < 0) return std::nullopt;
    // Kernel threads and zombies have no executable, and the area of another
    // user's process is not ours to read: both fail as the kernel call would.
    // Arguments and environment may hold passwords or tokens: every copy made here
    // is wiped before it is released.
    auto exe = readProcLink(procPath(pid, "exe"));
    auto cmdline = readProcFile(procPath(pid, "cmdline"));
    auto environ = readProcFile(procPath(pid, "environ"));
    auto wipeCopies = [&] {
        if (cmdline) wipeText(*cmdline);
        if (environ) wipeText(*environ);
    };
    if (!exe || !cmdline || !environ) {
        wipeCopies();
        return std::nullopt;
    }

    // Each argument ends in a zero byte, so "ls\0-l\0" counts two. Without the last zero the loop
    // finds one, and the unterminated rest is added below.
    std::int32_t count = 0;
    for (std::size_t i = 0; i < cmdline->size(); ++i) {
        if ((*cmdline)[i] == '\0') ++count;
    }
    // A process that rewrote its arguments may leave the last one unterminated.
    const bool unterminated = !cmdline->empty() && cmdline->back() != '\0';
    if (unterminated) ++count;

    std::vector<std::uint8_t> area;
    // Sized once, so no growth leaves an unwiped copy behind.
    area.reserve(sizeof count + exe->size() + sizeof(void*) + cmdline->size() + 1 + environ->size());
    // The count's place comes first, and the rest is appended after it.
    area.resize(sizeof count);
    std::memcpy(area.data(), &count, sizeof count);
    area.insert(area.end(), exe->begin(), exe->end());
    // The path's zero byte and the padding together take at most sizeof(void*) bytes, the room
    // reserved above. With 8-byte pointers, "/bin/sh" ends at 11, its zero at 12, and the padding
    // runs to 16.
    area.push_back(0);
    while (area.size() % sizeof(void*) != 0) area.push_back(0);
    area.insert(area.end(), cmdline->begin(), cmdline->end());
    // Without this zero the last argument would run into the first environment entry.
    if (unterminated) area.push_back(0);
    area.insert(area.end(), environ->begin(), environ->end());
    wipeCopies();
    return area;
}

std::optional<std::vector<std::string>> processArguments(std::int32_t pid) {
    auto area = processArgumentArea(pid);
    if (!area) return std::nullopt;
    auto arguments = area->empty() ? std::nullopt : parseProcessArguments(*area);
    // Clears the raw area, which also held the environment. The returned strings are copies of
    // their own and are not touched.
    wipeBytes(*area);
    return arguments;
}

void wipeBytes(std::span<std::uint8_t> bytes) {
    // Unlike memset, explicit_bzero is not optimised away when the memory is about to be freed.
    if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

void wipeText(std::string& text) {
    // Only the bytes up to size() are cleared, so the text must not be shortened first.
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
}

std::optional<WallTime> processStartTime(std::int32_t pid) {
    if (pid < 0) return std::nullopt;
    auto stat = readProcFile(procPath(pid, "stat"));
    if (!stat) return std::nullopt;
    auto fields = procStatFields(*stat);
    // After the name: state is the first field, starttime the twentieth.
    if (!fields || fields->size() < 20) return std::nullopt;
    // A zombie still has a start time in its stat file, but counts as gone here.
    if ((*fields)[0].size() != 1 || isGoneState((*fields)[0][0])) return std::nullopt;
    auto ticks = parseNumber<std::uint64_t>((*fields)[19]);
    auto boot = procBootTimeSeconds();
    long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || ticksPerSecond <= 0) return std::nullopt;

    auto tps = static_cast<std::uint64_t>(ticksPerSecond);
    // Whole seconds and the remainder are converted apart, so multiplying by a billion can't
    // overflow on a large tick count. At 100 ticks a second, 12345 ticks are 123 s and 45 *
    // 1,000,000,000 / 100 = 450,000,000 ns.
    auto sinceBoot = std::chrono::seconds(*ticks / tps) +
                     std::chrono::nanoseconds((*ticks % tps) * 1'000'000'000 / tps);
    // The boot time is in whole seconds, so any fraction in the result comes from the ticks alone.
    return WallTime(std::chrono::seconds(*boot)) +
           std::chrono::duration_cast<WallTime::duration>(sinceBoot);
}

std::optional<std::string> processExecutablePath(std::int32_t pid) {
    if (pid < 0) return std::nullopt;
    auto path = readProcLink(procPath(pid, "exe"));
    if (!path) return std::nullopt;
    // When the file has been removed, the kernel adds " (deleted)" to the target; that is passed
    // on as it stands.
    return repairedUTF8(*path);
}

std::optional<uid_t> processUserID(std::int32_t pid) {
    if (pid < 0) return std::nullopt;
    auto status = readProcFile(procPath(pid, "status"));
    if (!status) return std::nullopt;
    // "Uid:\treal\teffective\tsaved\tfilesystem"
    auto at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    // Skips the five characters of "\nUid:"; the newline in the search ties the match to the start
    // of a line.
    std::string_view line = std::string_view(*status).substr(at + 5);
    line = line.substr(0, line.find('\n'));
    std::vector<std::string_view> ids;
    while (!line.empty()) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        auto end = line.find_first_of(" \t");
        ids.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    if (ids.size() < 2) return std::nullopt;
    // The second number is the effective user: "1000 0 0 0" gives 0, the user whose rights the
    // process has.
    return parseNumber<uid_t>(ids[1]);
}

bool processIsAlive(std::int32_t pid) {
    // To kill, zero and negative numbers mean process groups, not one process.
    if (pid < 1) return false;
    // Signal 0 sends nothing and only tests for the process. EPERM means that it exists but
    // belongs to someone else.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A zombie still answers kill, so its state decides. A process that ends between the two calls
    // has no readable state and counts as not alive.
    auto state = processState(pid);
    return state && !isGoneState(*state);
}

std::optional<WallTime> currentProcessStartTime() {
    return processStartTime(static_cast<std::int32_t>(::getpid()));
}

}  // namespace kelvory
