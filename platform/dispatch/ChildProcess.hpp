#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kelvory {

// Ignores SIGPIPE for the whole process (writes to a closed pipe or socket then fail with
// EPIPE instead of killing it). Every main() calls this first.
void ignoreSigpipe();

// Sets up spawn attributes so the child starts with every signal at its default action
// and nothing blocked, whatever this process ignores or blocks. The caller destroys them.
int initSpawnAttributes(posix_spawnattr_t& attributes);

// A child process started with posix_spawn: default signal dispositions, an empty signal
// mask, and only its standard descriptors (everything from 3 up is closed in the child).
class ChildProcess {
public:
    enum class Stdio { inherit, pipe, null };

    struct Options {
        std::string executable;              // a path; not searched in PATH
        std::vector<std::string> arguments;  // argv, including argv[0]
        std::optional<std::vector<std::string>> environment;  // "NAME=value"; none inherits ours
        Stdio standardInput = Stdio::inherit;
        Stdio standardOutput = Stdio::inherit;
        Stdio standardError = Stdio::inherit;
    };

    // How a child ended.
    struct Exit {
        bool exited = false;  // true: ended normally with `status`; false: killed by `signal`
        int status = 0;
        int signal = 0;
        // The wait failed (the child was collected elsewhere): it has ended, but how is lost.
        bool statusUnknown = false;
    };

    static std::expected<ChildProcess, std::error_code> spawn(const Options& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();  // closes what it still owns; does not kill or reap the child

    pid_t pid() const { return pid_; }
    // A pidfd for the child (close-on-exec), or -1 if the kernel gave none.
    int pidfd() const { return pidfd_; }

    // Our ends of the pipes (-1 when not piped). take*() hands over ownership.
    int stdinFd() const { return stdin_; }
    int stdoutFd() const { return stdout_; }
    int stderrFd() const { return stderr_; }
    int takeStdin();
    int takeStdout();
    int takeStderr();
    void closeStdin();

    // Sends a signal through the pidfd (never to a reused pid). False once reaped or on error.
    bool sendSignal(int signal) const;

    // Reaps the child, waiting for it to end. None when it was already reaped.
    std::optional<Exit> wait();
    // Reaps the child if it has ended, without waiting. A wait that fails (other than being
    // interrupted) counts as reaped, with `statusUnknown` set.
    std::optional<Exit> tryWait();

private:
    ChildProcess() = default;
    std::optional<Exit> reap(bool block);
    void closeAll();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    bool reaped_ = false;
};

}  // namespace kelvory
