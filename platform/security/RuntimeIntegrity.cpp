/*
 * Decides from /proc whether a running process executes only accepted code, and gives the first
 * reason against it or none. The checks run in the order tracer, environment, memory map, between
 * two tests that the process is still running. A file that can't be read counts as a reason, not
 * as a pass. For the memory map, one MappingJudge per check holds the executable's identity, the
 * bundle's real path and the verdicts already reached.
 */
#include "platform/security/RuntimeIntegrity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "platform/security/SecCode.hpp"
#include "platform/security/SecRequirement.hpp"

namespace kelvory {

namespace {

// A file over its limit is treated as unreadable and not cut short, so the process is refused
// rather than judged on part of the text.
constexpr std::size_t maximumStatusSize = 64 * 1024;
// The kernel lets arguments and environment together take a quarter of the stack limit.
constexpr std::size_t maximumEnvironmentSize = 8 * 1024 * 1024;
// About 65 000 mappings of a hundred bytes each: the kernel's default limit of mappings.
constexpr std::size_t maximumMapsSize = 16 * 1024 * 1024;

constexpr std::array<std::string_view, 3> loaderVariables{"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"};

// A /proc file, whole; none when it can't be read or is larger than `limit`.
std::optional<std::string> readBounded(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 65536> buffer;  // filled by read(): not cleared first, as it is 64 KiB a file
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before any data came, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        // n < 0 must be tested first, since the cast would turn -1 into a huge size. The limit is
        // checked before the append: a file of exactly limit bytes passes, one byte more does not.
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return std::nullopt;
        }
        // Only a read of zero bytes ends the file. /proc often returns less than was asked for, so
        // a short read means nothing.
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::optional<std::string> tracerProblem(pid_t pid) {
    auto status = readBounded(fmt::format("/proc/{}/status", pid), maximumStatusSize);
    if (!status) return "its status can't be read";
    // The leading newline ties the name to the start of a line, so the same text inside another
    // field's value does not match.
    const auto at = status->find("\nTracerPid:");
    if (at == std::string::npos) return "its status names no tracer field";
    // 11 is the length of "\nTracerPid:". From "\nTracerPid:\t0\n" this leaves the tab and the
    // digit; the parsed 0 means that nobody traces the process.
    std::string_view rest = std::string_view(*status).substr(at + 11);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    long tracer = -1;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), tracer);
    if (error != std::errc() || tracer < 0) return "its tracer can't be read";
    if (tracer != 0) return fmt::format("it is being traced by pid {}", tracer);
    return std::nullopt;
}

std::optional<std::string> environmentProblem(pid_t pid) {
    auto environment = readBounded(fmt::format("/proc/{}/environ", pid), maximumEnvironmentSize);
    if (!environment) return "its environment can't be read";
    std::string_view rest(*environment);
    // Entries are separated by NUL bytes, not newlines, so a value may itself contain line breaks.
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        for (auto name : loaderVariables) {
            // The '=' must follow the name directly: "LD_PRELOADX=1" does not match, while
            // "LD_PRELOAD=" with no value does. The size test keeps the index inside the entry.
            if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
                return fmt::format("its environment sets {}", name);
            }
        }
        // The last entry may lack its NUL. Going on would compute npos + 1, which is 0, and the
        // loop would never advance.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

bool writableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// One executable mapping: "start-end perms offset dev inode path".
struct Mapping {
    bool executable = false;
    std::uint64_t inode = 0;
    std::string_view path;  // empty for anonymous memory
};

// For "7f00-7f10 r-xp 0000 08:01 42   /usr/lib/a.so" the third character of "r-xp" marks it
// executable, 42 is the inode, and the rest after the spaces is the path, which may itself contain
// spaces.
std::optional<Mapping> parseMapping(std::string_view line) {
    Mapping mapping;
    std::array<std::string_view, 5> fields;
    for (auto& field : fields) {
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        const auto end = line.find(' ');
        // Only the inode field may end the line, as it does for anonymous memory, which has no
        // path.
        if (end == std::string_view::npos && &field != &fields.back()) return std::nullopt;
        field = line.substr(0, end);
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    if (fields[1].size() < 3) return std::nullopt;
    mapping.executable = fields[1][2] == 'x';
    auto [end, error] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), mapping.inode);
    if (error != std::errc() || end != fields[4].data() + fields[4].size()) return std::nullopt;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    mapping.path = line;
    return mapping;
}

// Judges the mappings of one process during one check. It keeps the context by reference, so it
// must not outlive it.
class MappingJudge {
public:
    MappingJudge(const SecCode& code, const SecCheckContext& context) : context_(context) {
        struct stat info {};
        // Asks the descriptor already held, not the path, so the inode is that of the checked file
        // even if the path now names another. If this fails, no mapping is accepted as the
        // process's own executable.
        if (::fstat(code.staticCode().fileDescriptor(), &info) == 0) {
            executableInode_ = info.st_ino;
            executableDeleted_ = info.st_nlink == 0;
        }
        executablePath_ = code.staticCode().path().string();
        std::error_code error;
        if (context.checkingBundle) bundle_ = std::filesystem::canonical(*context.checkingBundle, error);
    }

    // Why the mapping is foreign; none when its code may run in the process.
    std::optional<std::string> problem(const Mapping& mapping) {
        if (!mapping.executable) return std::nullopt;
        if (mapping.path.empty()) return "it runs code from anonymous memory";
        // Other bracketed names, such as "[heap]", are not excused: they go on to judge(), which
        // refuses a path without a leading slash.
        if (mapping.path == "[vdso]" || mapping.path == "[vsyscall]") return std::nullopt;
        std::string path(mapping.path);
        constexpr std::string_view deleted = " (deleted)";
        // Linux adds this suffix to the path of an unlinked file. It is removed only when the
        // executable itself has no links left, so an updated program can still match its own path;
        // the inode comparison below tells it from a new file there.
        if (executableDeleted_ && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
        if (executableInode_ && path == executablePath_ && mapping.inode == *executableInode_) return std::nullopt;
        // One file can have several mappings, so its verdict is reused, but only for the same
        // inode. Another inode under the same path is judged anew.
        if (auto known = verdicts_.find(path); known != verdicts_.end() && known->second.first == mapping.inode) {
            return known->second.second;
        }
        auto verdict = judge(path, mapping.inode);
        verdicts_[path] = {mapping.inode, verdict};
        return verdict;
    }

private:
    std::optional<std::string> judge(const std::string& path, std::uint64_t inode) const {
        const auto foreign = [&] { return fmt::format("it runs code from {}", path); };
        struct stat info {};
        // The inode must equal the mapped one: a file replaced since it was mapped says nothing
        // about the code that is running.
        if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_ino != inode) {
            return foreign();
        }
        const std::filesystem::path file(path);
        if (isInSystemFolder(file)) {
            struct stat folder {};
            const auto parent = file.parent_path();
            // The folder counts as well as the file, since whoever can write to it could swap the
            // file. Mode 0755 passes, 0775 does not.
            if (info.st_uid == 0 && !writableByOthers(info) && ::stat(parent.c_str(), &folder) == 0 &&
                folder.st_uid == 0 && !writableByOthers(folder)) {
                return std::nullopt;
            }
            // A file in a system folder that fails this test gets no second chance through the
            // bundle rule below.
            return foreign();
        }
        CodeFacts facts;
        facts.path = file;
        facts.owner = info.st_uid;
        facts.mode = info.st_mode;
        // Without a bundle in the context, files outside the system folders are foreign, apart
        // from the process's own executable.
        if (bundle_ && isTrustedDeveloperLocation(facts, context_)) return std::nullopt;
        return foreign();
    }

    const SecCheckContext& context_;
    std::optional<std::uint64_t> executableInode_;
    bool executableDeleted_ = false;
    std::string executablePath_;
    std::optional<std::filesystem::path> bundle_;
    std::map<std::string, std::pair<std::uint64_t, std::optional<std::string>>> verdicts_;
};

std::optional<std::string> mappingProblem(const SecCode& code, const SecCheckContext& context) {
    auto maps = readBounded(fmt::format("/proc/{}/maps", code.pid()), maximumMapsSize);
    if (!maps) return "its memory map can't be read";
    MappingJudge judge(code, context);
    std::string_view rest(*maps);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty()) continue;
        auto mapping = parseMapping(line);
        // One line that can't be parsed refuses the whole process, since skipping it could hide an
        // executable mapping.
        if (!mapping) return "its memory map can't be read";
        if (auto problem = judge.problem(*mapping)) return problem;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> runtimeIntegrityProblem(const SecCode& code, const SecCheckContext& context) {
    try {
        if (!code.isRunning()) return "it has exited";
        if (auto problem = tracerProblem(code.pid())) return problem;
        if (auto problem = environmentProblem(code.pid())) return problem;
        if (auto problem = mappingProblem(code, context)) return problem;
        // Read through the pid: only while the process still runs were they its files.
        if (!code.isRunning()) return "it has exited";
        return std::nullopt;
    } catch (...) {
        // An exception, such as a failed allocation, becomes a refusal too, so it neither reaches
        // the caller nor passes for a clear result.
        return "its memory can't be checked";
    }
}

}  // namespace kelvory
