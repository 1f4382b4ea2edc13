#pragma once

// Running the attacks the peer checks must hold against, from process tests: a client that
// writes its request and only then execs a signed program (ExecRaceClient), and a silent
// control socket that keeps such a program waiting while the service judges the bytes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvory::testing {

// Where ExecRaceClient leaves the connection in the program it execs.
inline constexpr int kExecRaceDescriptor = 100;

inline const std::vector<std::string>& asNobody() {
    static const std::vector<std::string> prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                    "--clear-groups"};
    return prefix;
}

// A listening Unix socket that never accepts: a control socket whose client waits for its
// reply until it is killed. Anyone may connect.
class SilentSocket {
public:
    explicit SilentSocket(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(path.c_str(), 0666) != 0 || ::listen(fd_, 4096) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SilentSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool isListening() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Whether the process holds a Unix socket that is connected (its peer may not have accepted
// it yet).
inline bool holdsConnectedSocket(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string number, references, protocol, flags, type, state, inode;
        if (fields >> number >> references >> protocol >> flags >> type >> state >> inode && state == "03" &&
            inodes.contains(inode)) {
            return true;
        }
    }
    return false;
}

struct ExecRaceOutcome {
    bool ran = false;       // the program ran with the connection: the try counts
    std::string received;   // what the service sent on the connection
};

// One try: `prefix` (setpriv, say), then ExecRaceClient connecting to `socket`, writing the
// bytes of `bytesFile` and execing `program`. Once the program runs, the connection is taken
// from it and read until the service closes it, `enough` says so, or a minute passes; then
// the program is killed.
inline ExecRaceOutcome runExecRace(const std::string& client, const std::vector<std::string>& prefix,
                                   const std::string& socket, const std::string& bytesFile,
                                   const std::vector<std::string>& program, const std::vector<std::string>& environment,
                                   const std::function<bool(const std::string&)>& enough) {
    using namespace std::chrono_literals;
    ExecRaceOutcome outcome;
    std::vector<std::string> arguments = prefix;
    arguments.insert(arguments.end(), {client, socket, bytesFile});
    arguments.insert(arguments.end(), program.begin(), program.end());
    std::vector<char*> argv, envp;
    for (auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    for (auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return outcome;
    std::error_code error;
    const auto target = std::filesystem::canonical(program.front(), error);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool running = false;
    while (pidfd >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd exited{pidfd, POLLIN, 0};
        if (::poll(&exited, 1, 0) != 0) break;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error && exe == target) {
            running = true;
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    const int connection =
        running ? static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, kExecRaceDescriptor, 0)) : -1;
    if (connection >= 0) {
        outcome.ran = true;
        while (!enough(outcome.received) && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{connection, POLLIN, 0};
            if (::poll(&entry, 1, 1000) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            outcome.received.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(connection);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (pidfd >= 0) ::close(pidfd);
    return outcome;
}

}  // namespace kelvory::testing
