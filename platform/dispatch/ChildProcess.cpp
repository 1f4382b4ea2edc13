/*
 * Starts child processes with posix_spawn, then signals and reaps them. spawn prepares signal
 * attributes and a plan for each standard descriptor, launches the child, and moves the parent's
 * pipe ends into the returned object. From then on that object owns those ends and the pidfd until
 * they are taken, closed or moved away. Both waits go through reap, which collects the child at
 * most once and marks it so that later waits and signals are refused.
 */
#include "platform/dispatch/ChildProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/dispatch/ProcessExitSource.hpp"

extern char** environ;

namespace kelvory {

void ignoreSigpipe() {
    struct sigaction action {};
    // An ignored signal stays ignored across exec, unlike one with a handler, so children would
    // inherit this if initSpawnAttributes didn't reset it.
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

int initSpawnAttributes(posix_spawnattr_t& attributes) {
    if (int error = posix_spawnattr_init(&attributes)) return error;
    sigset_t all, none;
    sigfillset(&all);
    // sigfillset leaves out the C library's own real-time signals, which its spawn would
    // then hand to the child ignored; set their bits directly so they start at default.
    for (int signal = __SIGRTMIN; signal < SIGRTMIN; ++signal) {
        constexpr int bits = 8 * sizeof(unsigned long);
        // Signal numbers start at 1, hence the minus one: with 64-bit words, signal 32 is bit 31
        // of word 0.
        reinterpret_cast<unsigned long*>(&all)[(signal - 1) / bits] |= 1UL << ((signal - 1) % bits);
    }
    sigemptyset(&none);
    int error = posix_spawnattr_setsigdefault(&attributes, &all);
    if (!error) error = posix_spawnattr_setsigmask(&attributes, &none);
    // The two sets have no effect unless these flags are set.
    if (!error) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // On failure the attributes are already destroyed here, so the caller destroys them only after
    // a zero return.
    if (error) posix_spawnattr_destroy(&attributes);
    return error;
}

namespace {

// Closes its descriptor at the end of the scope unless release has handed it on, which covers the
// early error returns in spawn.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// Sets up one standard descriptor of the child; `ours` gets our end of a pipe.
int plan(posix_spawn_file_actions_t& actions, ChildProcess::Stdio mode, int target, bool childReads,
         Fd& childEnd, Fd& ours) {
    switch (mode) {
        case ChildProcess::Stdio::inherit:
            return 0;
        case ChildProcess::Stdio::null:
            return posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                    childReads ? O_RDONLY : O_WRONLY, 0);
        case ChildProcess::Stdio::pipe: {
            int fds[2];
            // Close-on-exec is set as the pipe is created, so a child spawned at the same moment
            // from another thread can't inherit an end and hold the pipe open. The error comes
            // back as a number, as from the posix_spawn calls.
            if (pipe2(fds, O_CLOEXEC) != 0) return errno;
            // fds[0] is the read end and fds[1] the write end. For standard input the child reads,
            // so it gets fds[0] and we keep fds[1]; for output it is the reverse.
            childEnd.fd = childReads ? fds[0] : fds[1];
            ours.fd = childReads ? fds[1] : fds[0];
            // dup2 clears close-on-exec on the copy, so only this end reaches the child.
            return posix_spawn_file_actions_adddup2(&actions, childEnd.fd, target);
        }
    }
    return 0;
}

}  // namespace

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const Options& options) {
    auto failure = [](int error) { return std::unexpected(std::error_code(error, std::generic_category())); };
    if (options.executable.empty()) return failure(ENOENT);

    posix_spawnattr_t attributes;
    if (int error = initSpawnAttributes(attributes)) return failure(error);
    posix_spawn_file_actions_t actions;
    if (int error = posix_spawn_file_actions_init(&actions)) {
        posix_spawnattr_destroy(&attributes);
        return failure(error);
    }

    // The child's ends close when this function returns. If we kept a write end open, reading the
    // child's output would never reach end of file.
    Fd inChild, outChild, errChild, inOurs, outOurs, errOurs;
    // File actions run in the order they are added, so the pipe ends must be copied to 0, 1 and 2
    // before everything from 3 up is closed. After the first error the remaining steps are
    // skipped.
    int error = plan(actions, options.standardInput, 0, true, inChild, inOurs);
    if (!error) error = plan(actions, options.standardOutput, 1, false, outChild, outOurs);
    if (!error) error = plan(actions, options.standardError, 2, false, errChild, errOurs);
    // Descriptors this process inherited without close-on-exec stay out of the child too.
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> argv;
    for (auto& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    // With no arguments given, the path serves as argv[0].
    if (argv.empty()) argv.push_back(const_cast<char*>(options.executable.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // An empty list is not the same as none: it gives the child an empty environment, while none
    // passes ours on.
    if (options.environment) {
        for (auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    if (!error) {
        error = posix_spawn(&pid, options.executable.c_str(), &actions, &attributes, argv.data(),
                            options.environment ? envp.data() : environ);
    }
    // Reached whether or not the spawn succeeded, so both structures are freed on either path.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error) return failure(error);

    ChildProcess child;
    child.pid_ = pid;
    // The child stays a zombie until we reap it, so its pid cannot be reused in between.
    child.pidfd_ = openPidfd(pid);
    // Without release, the Fd destructors would close the ends the caller is about to receive.
    child.stdin_ = inOurs.release();
    child.stdout_ = outOurs.release();
    child.stderr_ = errOurs.release();
    return child;
}

// The members start at -1, so the closeAll inside the assignment has nothing to close here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        closeAll();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        stdin_ = std::exchange(other.stdin_, -1);
        stdout_ = std::exchange(other.stdout_, -1);
        stderr_ = std::exchange(other.stderr_, -1);
        // The moved-from object counts as reaped, so its waits return none and its sendSignal
        // returns false.
        reaped_ = std::exchange(other.reaped_, true);
    }
    return *this;
}

ChildProcess::~ChildProcess() { closeAll(); }

void ChildProcess::closeAll() {
    for (int* fd : {&pidfd_, &stdin_, &stdout_, &stderr_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

int ChildProcess::takeStdin() { return std::exchange(stdin_, -1); }
int ChildProcess::takeStdout() { return std::exchange(stdout_, -1); }
int ChildProcess::takeStderr() { return std::exchange(stderr_, -1); }

// Closing our write end lets the child see end of file on its input, provided no other copy of it
// is open.
void ChildProcess::closeStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
}

bool ChildProcess::sendSignal(int signal) const {
    if (reaped_ || pidfd_ < 0) return false;
    return syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0;
}

std::optional<ChildProcess::Exit> ChildProcess::wait() { return reap(true); }
std::optional<ChildProcess::Exit> ChildProcess::tryWait() { return reap(false); }

std::optional<ChildProcess::Exit> ChildProcess::reap(bool block) {
    if (reaped_ || pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    // Zero comes only from WNOHANG and means the child is still running. reaped_ stays false, so a
    // later call can still collect it.
    if (result == 0) return std::nullopt;
    reaped_ = true;
    Exit exit;
    if (result < 0) {
        // Collected by someone else (ECHILD): waiting again would never succeed.
        exit.statusUnknown = true;
        return exit;
    }
    // A child that calls exit(3) gives exited with status 3; one killed by SIGKILL gives exited
    // false and signal 9.
    if (WIFEXITED(status)) {
        exit.exited = true;
        exit.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    return exit;
}

}  // namespace kelvory
