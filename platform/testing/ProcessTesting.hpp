#pragma once

// What the tests that run real processes (simmac, Kelvory, its tools) share: a temporary home
// with its own socket and environment, started children that never outlive the test, one-off
// simmac requests and the log store's lines.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/ProcessInfo.hpp"

extern char** environ;

namespace kelvory::testing {

namespace process_detail {
inline std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}
}  // namespace process_detail

inline const std::string& buildDir() {
    static const std::string dir = KELVORY_BUILD_DIR;
    return dir;
}
inline std::string simmacPath() { return buildDir() + "/bin/simmac"; }
inline std::string kelvoryPath() { return buildDir() + "/Kelvory.app/Contents/MacOS/Kelvory"; }

// Polls until `done` holds or the limit passes; the last answer. The limit only matters when
// the test fails, so it is generous: a loaded machine with two cores may be slow, never wrong.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// What the file holds; empty when it can't be read (a process's /proc entry can vanish between
// open and read, which a stream would report by throwing).
inline std::string fileContents(const std::filesystem::path& path) { return readProcFile(path).value_or(""); }

// A started process, killed and reaped when the test did not see it end. With an output file
// its standard output and error are appended there.
class TestChild {
public:
    TestChild(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
              const std::optional<std::filesystem::path>& output = std::nullopt) {
        auto argv = process_detail::pointersTo(arguments);
        auto envp = process_detail::pointersTo(environment);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (output) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TestChild() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TestChild(const TestChild&) = delete;
    TestChild& operator=(const TestChild&) = delete;

    // Stays the child's pid after it has ended; -1 when it never started.
    pid_t pid() const { return pid_; }
    bool running() { return pid_ > 0 && !ended_ && !reap(); }

    // The exit status (128 + signal when a signal ended it); none when still running at the limit.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        std::optional<int> status;
        eventually([&] { return (status = reap()).has_value(); }, limit);
        return status;
    }

private:
    std::optional<int> reap() {
        if (pid_ <= 0 || ended_) return std::nullopt;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid_ = -1;
    bool ended_ = false;
};

// Runs a command to its end with its output (standard error too, unless `outputOnly`) in a
// file; the exit status (-1 when it didn't start or end normally) and the output.
inline std::pair<int, std::string> runToEnd(const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& environment,
                                            const std::filesystem::path& outputFile, bool outputOnly = false) {
    auto argv = process_detail::pointersTo(arguments);
    auto envp = process_detail::pointersTo(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!outputOnly) posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-1, ""};
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, fileContents(outputFile)};
}

// One request to simmac over a fresh connection; its result, none on any failure.
inline std::optional<nlohmann::json> askSimmac(const std::string& socketPath, nlohmann::json request) {
    if (!request.contains("id")) request["id"] = 1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    std::optional<nlohmann::json> result;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = request.dump() + "\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
            std::string reply;
            char buffer[4096];
            while (reply.find('\n') == std::string::npos) {
                const auto n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                reply.append(buffer, std::size_t(n));
            }
            auto parsed = nlohmann::json::parse(reply.substr(0, reply.find('\n')), nullptr, false);
            if (!parsed.is_discarded() && parsed.value("ok", false)) result = parsed["result"];
        }
    }
    ::close(fd);
    return result;
}

// The messages a process wrote to the log store folder, in file order.
inline std::vector<std::string> logMessagesIn(const std::filesystem::path& store, pid_t pid) {
    std::vector<std::string> messages;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(store, error)) {
        std::ifstream file(entry.path());
        for (std::string line; std::getline(file, line);) {
            auto record = nlohmann::json::parse(line, nullptr, false);
            if (!record.is_discarded() && record.value("pid", 0) == pid) messages.push_back(record.value("message", ""));
        }
    }
    return messages;
}

// A temporary folder with a home, a runtime folder and simmac's socket path, and the
// environment that points a started process at them (this process's own, less what would
// reach the user's real folders or a system root the caller exported). Removed when the test ends.
class TestHome {
public:
    explicit TestHome(const std::string& prefix = "kelvory-process") {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) return;
        root_ = pattern;
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(runtime());
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            bool replaced = false;
            for (const char* name : {"HOME=", "SIMMAC_SOCKET=", "XDG_RUNTIME_DIR=", "KELVORY_NOTIFY_DIR=",
                                     "KELVORY_LOG_STORE=", "KELVORY_SYSTEM_ROOT=", "TMPDIR="})
                replaced = replaced || text.starts_with(name);
            if (!replaced) environment.push_back(text);
        }
        environment.push_back("HOME=" + home().string());
        environment.push_back("SIMMAC_SOCKET=" + socket());
        environment.push_back("XDG_RUNTIME_DIR=" + runtime().string());
        environment.push_back("TMPDIR=" + runtime().string());
    }
    ~TestHome() {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    bool isReady() const { return !root_.empty(); }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path runtime() const { return root_ / "runtime"; }
    std::string socket() const { return (root_ / "simmac.sock").string(); }
    // Where the application's log store lands for this home.
    std::filesystem::path logStore() const { return home() / "Library/Logs/com.pomerind.kelvory/unified"; }

    std::optional<nlohmann::json> ask(const nlohmann::json& request) const { return askSimmac(socket(), request); }

    // Whether simmac lists a running application with Kelvory's bundle identifier and this pid.
    bool listsKelvory(pid_t pid) const {
        auto apps = ask({{"op", "apps"}});
        if (!apps) return false;
        for (const auto& app : (*apps)["applications"])
            if (app.value("pid", 0) == pid && app.value("bundleIdentifier", "") == "com.pomerind.kelvory" &&
                !app.value("terminated", false))
                return true;
        return false;
    }

    std::vector<std::string> environment;

private:
    std::filesystem::path root_;
};

}  // namespace kelvory::testing
