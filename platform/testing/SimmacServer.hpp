#pragma once

// A `simmac serve` of its own for an integration test: a temporary folder (used as HOME too),
// a socket inside it, and the server stopped and the folder removed when the test ends.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kelvory::testing {

class SimmacServer {
public:
    static std::string executable() { return std::string(KELVORY_BUILD_DIR) + "/bin/simmac"; }
    static bool isBuilt() { return std::filesystem::exists(executable()); }

    SimmacServer() {
        char folder[] = "/tmp/kelvory-test-XXXXXX";
        if (::mkdtemp(folder)) folder_ = folder;
        socket_ = folder_ + "/simmac.sock";
    }
    ~SimmacServer() {
        stop();
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    SimmacServer(const SimmacServer&) = delete;
    SimmacServer& operator=(const SimmacServer&) = delete;

    // Starts serving the profile and waits until the socket takes connections; false when the
    // server ended or never listened within a generous minute.
    bool start(const std::string& profile = "laptop-14") {
        std::vector<std::string> args = {executable(), "serve", "--profile", profile, "--socket", socket_};
        std::vector<std::string> env = {"HOME=" + folder_, "PATH=/usr/bin:/bin"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts()) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Whether a connection to the socket is taken (the file alone may be there before listen).
    bool accepts() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socket_.size() >= sizeof(address.sun_path)) {
            ::close(fd);
            return false;
        }
        std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return connected;
    }

    // SIGTERM and the exit status; -1 when it was not running.
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& folder() const { return folder_; }
    const std::string& socket() const { return socket_; }
    pid_t pid() const { return pid_; }

private:
    std::string folder_;
    std::string socket_;
    pid_t pid_ = -1;
};

}  // namespace kelvory::testing
