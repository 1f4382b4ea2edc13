/*
 * Serves one Machine to local processes over a Unix stream socket and builds the launchers that
 * start programs and daemons with that socket's path in their environment. Each accepted session
 * cuts its peer's bytes into JSON lines and binary frames, hands them to the machine and sends the
 * replies through the outbox that events share. The machine's two sinks lead back here, one to
 * sessions by subscription, the other to a single connection. Sessions, timers and machine calls
 * share one event loop without locks, so other threads must come in through post(). listen() has
 * to succeed before run(), which blocks until stop().
 */
#include "simmac/Server.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "platform/dispatch/ChildProcess.hpp"
#include "simmac/BinaryFrame.hpp"
#include "simmac/Connection.hpp"

namespace kelvory::simmac {

// C linkage makes this the C library's own variable although the declaration stands inside a
// namespace.
extern "C" char** environ;

using nlohmann::json;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Bounds what is left in a session's input once the whole messages are taken out, so in effect an
// unfinished line or frame.
constexpr std::size_t kMaxLine = 4 * 1024 * 1024;
// A request takes at most one descriptor; a peer that sends more than this unasked is cut off.
constexpr std::size_t kMaxDescriptorsPerRead = 4;

// How long the loop keeps looking for more work before it sleeps.
constexpr auto stayAwakeAfterWork = std::chrono::microseconds(200);

// The kernel supplies the pid, and /proc the rest. A process that has already gone leaves the path
// empty and the name as ClientInfo had it; the kernel also cuts comm to 15 characters.
ClientInfo peerOf(Socket& socket) {
    ClientInfo client;
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) client.pid = credentials.pid;
    std::error_code ignored;
    const auto proc = "/proc/" + std::to_string(client.pid);
    client.executablePath = std::filesystem::read_symlink(proc + "/exe", ignored).string();
    std::ifstream comm(proc + "/comm");
    std::getline(comm, client.name);
    return client;
}

}  // namespace

struct Server::Impl {
    // The server's set and the handlers in flight share ownership, so after close() a session
    // lives on until its last handler returns.
    struct Session : std::enable_shared_from_this<Session> {
        Session(Impl& server, Socket socket) : server(server), socket(std::move(socket)) {}

        // Needs a shared_ptr owner already, since both weak_from_this() and read() depend on one.
        void start() {
            connection = server.machine.connect(peerOf(socket));
            server.byConnection[connection] = weak_from_this();
            read();
        }

        // Waits for readability instead of letting asio read, because descriptors arrive only
        // through recvmsg. One wait is pending at a time; what a read leaves in the socket
        // completes the next wait at once.
        void read() {
            auto self = shared_from_this();
            socket.async_wait(Socket::wait_read, [self](std::error_code error) {
                if (error) return self->close();
                if (!self->receive()) return self->close();
                // Whole lines and frames, in order; a descriptor that came with a line's bytes is there by now.
                std::size_t start = 0;
                // Two 11-byte lines followed by 3 bytes of a third move start to 11 and then 22;
                // the loop breaks there and those 3 bytes stay for the next read.
                while (start < self->input.size()) {
                    const std::string_view rest = std::string_view(self->input).substr(start);
                    if (BinaryFrame::startsFrame(rest)) {
                        std::size_t used = 0;
                        bool tooLong = false;
                        auto frame = BinaryFrame::decoding(rest, used, tooLong);
                        if (tooLong) return self->close();
                        // The frame is still incomplete: its bytes stay in input and are decoded
                        // again from their start when more arrive.
                        if (!frame) break;
                        start += used;
                        self->handle(*frame);
                        // An empty name tells the observer of a handled request, where broadcast()
                        // passes an event's name.
                        self->server.noteActivity("");
                    } else {
                        const auto end = rest.find('\n');
                        if (end == std::string_view::npos) break;
                        std::string line(rest.substr(0, end));
                        start += end + 1;
                        self->handle(line);
                        self->server.noteActivity("");
                    }
                    if (self->closed) return;
                }
                // Erased once per read rather than per message, so the remainder is moved only
                // once.
                self->input.erase(0, start);
                if (self->input.size() > kMaxLine) return self->close();
                // Any of these requests may have moved the input deadline or enabled a daemon, so
                // both timers are looked at again.
                self->server.armInputTimer();
                self->server.watchDaemons();
                self->read();
            });
        }

        // Reads what the socket holds, with the descriptors that came along (a window's surface);
        // false when the peer went away or sent more descriptors than any request takes.
        bool receive() {
            char chunk[65536];
            // Room for four descriptors. The kernel drops those that don't fit and reports it with
            // MSG_CTRUNC.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerRead)];
            iovec io{chunk, sizeof(chunk)};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            ssize_t n;
            // Close-on-exec is set as the descriptors arrive, so a program launched later doesn't
            // inherit them. MSG_DONTWAIT keeps a false readiness report from blocking the whole
            // loop.
            do n = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            while (n < 0 && errno == EINTR);
            // Nothing to read is no failure: input stays as it was and the session waits again.
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                // cmsg_len includes the header: with a 16-byte header, a length of 24 means (24 -
                // 16) / 4 = 2 descriptors.
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd;
                    // Copied bytewise because CMSG_DATA need not be aligned for an int.
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    descriptors.push_back(fd);
                }
            }
            // Checked only after the descriptors are stored, so that the close() following a false
            // return closes them too. The limit also counts those still waiting from earlier
            // reads.
            const bool truncated = message.msg_flags & MSG_CTRUNC;
            if (truncated || descriptors.size() > kMaxDescriptorsPerRead) return false;
            if (n == 0) return false;
            input.append(chunk, static_cast<std::size_t>(n));
            return true;
        }

        // An empty line is skipped without a reply.
        void handle(const std::string& line) {
            if (line.empty()) return;
            // With exceptions off, unparsable text yields a discarded value, which is no object,
            // so it gets the same answer as a valid non-object such as [1].
            auto request = json::parse(line, nullptr, false);
            json reply;
            if (!request.is_object()) {
                reply = {{"id", nullptr}, {"ok", false}, {"error", "a request is one JSON object on one line"}};
                return write(reply);
            }
            // The id goes back unchanged, whatever its JSON type, so the peer can match the reply
            // to its request.
            reply["id"] = request.contains("id") ? request["id"] : json(nullptr);
            const std::string op = request.value("op", "");
            try {
                if (op == "events.wake") {
                    // The peer's wake for its events (an eventfd): it then waits on that, not on
                    // this socket, so its own replies don't wake its event reader.
                    if (!request.value("passes", false) || descriptors.empty()) throw RequestError("events.wake passes an eventfd");
                    // The session owns the eventfd, so a second events.wake replaces the first and
                    // must close it.
                    if (wake >= 0) ::close(wake);
                    wake = descriptors.front();
                    descriptors.pop_front();
                    reply["ok"] = true;
                    reply["result"] = json::object();
                } else if (op == "subscribe" || op == "unsubscribe") {
                    // Patterns are removed by their exact text, not by matching. Subscribing to
                    // "a" and "b" and then unsubscribing "a" answers with the list that remains,
                    // ["b"].
                    for (const auto& pattern : request.value("events", std::vector<std::string>{}))
                        op == "subscribe" ? (void)patterns.insert(pattern) : (void)patterns.erase(pattern);
                    reply["ok"] = true;
                    reply["result"] = {{"events", patterns}};
                } else {
                    // A descriptor travels with the request that names it; the machine closes it.
                    int descriptor = -1;
                    // Descriptors are handed out in order of arrival to the requests that set
                    // "passes"; when none is waiting the machine gets -1.
                    if (request.value("passes", false) && !descriptors.empty()) {
                        descriptor = descriptors.front();
                        descriptors.pop_front();
                    }
                    // An event the machine emits to this session during the call goes out ahead of
                    // the reply, which is written only afterwards.
                    reply["result"] = server.machine.handle(connection, request, descriptor);
                    reply["ok"] = true;
                }
            } catch (const RequestError& e) {
                reply["ok"] = false;
                reply["error"] = e.what();
                if (e.code()) reply["code"] = e.code();
            } catch (const std::exception& e) {
                reply["ok"] = false;
                reply["error"] = std::string("simmac failed: ") + e.what();
            }
            write(reply);
        }

        // The reply repeats the request's kind and id. No answer from the machine becomes
        // unknownKind with an empty payload, and an exception becomes refused with its text, cut
        // to 4096 bytes.
        void handle(const BinaryFrame& request) {
            BinaryFrame reply;
            reply.kind = request.kind;
            reply.id = request.id;
            try {
                if (auto answer = server.machine.handleBinary(connection, request.kind, request.payload)) reply.payload = std::move(*answer);
                else reply.status = BinaryFrame::unknownKind;
            } catch (const std::exception& e) {
                reply.status = BinaryFrame::refused;
                const std::string_view message = std::string_view(e.what()).substr(0, 4096);
                reply.payload.assign(message.begin(), message.end());
            }
            send(reply.encoded());
        }

        // One message on the wire: a line of JSON (text that isn't UTF-8 is replaced, never refused).
        static std::string lineOf(const json& message) {
            // Newlines within strings are escaped by dump, so the one added here is the only one
            // and marks the message's end.
            return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        }

        void write(const json& message) { send(lineOf(message)); }

        // An event: the peer's wake, if it gave one, is signalled once the event's bytes are in
        // the socket.
        void notify(const json& event) { send(lineOf(event), true); }

        // An eventfd takes 8-byte writes and adds them up: unless the peer made it a semaphore,
        // three events before its next read give one read of 3, so one wake can stand for several
        // events.
        void signalWake() const {
            if (wake < 0) return;
            const std::uint64_t one = 1;
            ssize_t n;
            do n = ::write(wake, &one, sizeof one);
            while (n < 0 && errno == EINTR);
        }

        // Writes directly only while the outbox is empty, as new bytes would otherwise overtake
        // queued ones. It doesn't close the session on an error: the message is queued and the
        // asynchronous write meets the error in a later turn.
        void send(std::string bytes, bool wakes = false) {
            if (closed) return;
            if (outbox.empty()) {
                // Written at once when the socket takes it: a reply then costs one system call,
                // with no completion to run in a later turn of the loop.
                ssize_t n;
                do n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                while (n < 0 && errno == EINTR);
                if (n > 0 && static_cast<std::size_t>(n) == bytes.size()) {
                    if (wakes) signalWake();
                    return;
                }
                // If the socket took 4000 of 10000 bytes, the remaining 6000 are queued and the
                // wake waits for the last of them.
                if (n > 0) bytes.erase(0, static_cast<std::size_t>(n));
            }
            outbox.push_back({std::move(bytes), wakes});
            // A size of one means no write is running; otherwise the running flush() reaches this
            // message in its turn.
            if (outbox.size() == 1) flush();
        }

        // The front entry must stay in place until the write completes, because asio reads from
        // its bytes. Appending to a deque leaves references to its elements valid, so send() may
        // queue more meanwhile.
        void flush() {
            auto self = shared_from_this();
            asio::async_write(socket, asio::buffer(outbox.front().bytes), [self](std::error_code error, std::size_t) {
                if (error) return self->close();
                if (self->outbox.front().wakes) self->signalWake();
                self->outbox.pop_front();
                if (!self->outbox.empty()) self->flush();
            });
        }

        // The caller must hold a shared_ptr, since leaving the sessions set may drop the last
        // other owner. Repeated calls do nothing.
        void close() {
            if (closed) return;
            closed = true;
            // These came in but no request claimed them, so they are still the session's to close.
            for (int fd : std::exchange(descriptors, {})) ::close(fd);
            if (wake >= 0) ::close(std::exchange(wake, -1));
            std::error_code ignored;
            socket.close(ignored);
            server.sessions.erase(shared_from_this());
            server.byConnection.erase(connection);
            // Comes after the session has left both tables, so events the machine emits about the
            // disconnect don't go to it.
            server.machine.disconnect(connection);
            server.armInputTimer();
        }

        Impl& server;
        Socket socket;
        int connection = 0;
        // Starts at a message boundary between reads and may end in the middle of a message.
        std::string input;
        struct Outgoing {
            std::string bytes;
            bool wakes = false;  // an event: signal the wake once it is written
        };
        // The front entry is the one being written.
        std::deque<Outgoing> outbox;
        int wake = -1;  // the peer's eventfd for its events, when it gave one
        std::deque<int> descriptors;  // received, not yet taken by a request
        // Empty until the peer subscribes, so broadcasts pass it by; events sent to its connection
        // alone don't consult this.
        std::set<std::string> patterns;
        bool closed = false;
    };

    Impl(Machine& machine, std::string path)
        : machine(machine), path(std::move(path)), signals(io, SIGINT, SIGTERM), inputTimer(io), daemonTimer(io) {}

    // launchd notices a kept-alive daemon's end within a quarter of a second; with no such
    // daemon enabled the timer rests until a request may have enabled one.
    void watchDaemons() {
        // While a round is pending the machine isn't asked again, which keeps requests from adding
        // further rounds. A cancelled timer clears the flag without starting a new one.
        if (daemonWatchArmed || !machine.keepDaemonsAlive()) return;
        daemonWatchArmed = true;
        daemonTimer.expires_after(std::chrono::milliseconds(250));
        daemonTimer.async_wait([this](std::error_code error) {
            daemonWatchArmed = false;
            if (!error) watchDaemons();
        });
    }

    // An event tap's budget runs out while simmac goes on serving: a timer at the deadline.
    void armInputTimer() {
        // No deadline cancels the timer, an unchanged one leaves it running, and a new one
        // replaces the pending wait, whose handler then returns on its error.
        const auto deadline = machine.nextInputDeadline();
        if (!deadline) {
            if (inputArmedFor) inputTimer.cancel();
            inputArmedFor.reset();
            return;
        }
        if (inputArmedFor == deadline) return;
        inputArmedFor = deadline;
        // A deadline of 12.5 at machine time 12.3 waits 200.5 ms, and one already past waits 0.5
        // ms. The extra half millisecond keeps the timer from firing just short of the deadline.
        const double wait = std::max(0.0, *deadline - machine.time());
        inputTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait + 0.0005)));
        inputTimer.async_wait([this](std::error_code error) {
            if (error) return;
            // Cleared before arming again, or an equal deadline would pass for one that already
            // has a timer.
            inputArmedFor.reset();
            machine.settleInput();
            armInputTimer();
            noteActivity("");
        });
    }

    // An event for a connection that has closed is dropped.
    void sendTo(int connection, const json& event) {
        auto at = byConnection.find(connection);
        if (at == byConnection.end()) return;
        if (auto session = at->second.lock()) session->notify(event);
    }

    // Each accepted peer starts the next wait. stop() closes the acceptor, which ends the chain
    // with an error.
    void accept() {
        acceptor->async_accept([this](std::error_code error, Socket socket) {
            if (error) return;
            auto session = std::make_shared<Session>(*this, std::move(socket));
            sessions.insert(session);
            session->start();
            accept();
        });
    }

    void noteActivity(const std::string& event) {
        if (activityObserver) activityObserver(event);
    }

    void broadcast(const json& event) {
        const std::string name = event.value("event", "");
        noteActivity(name);
        // Copy: a failed write may drop a session while we walk them.
        auto all = sessions;
        // The break gives a session the event once, even when several of its patterns match.
        for (const auto& session : all)
            for (const auto& pattern : session->patterns)
                if (MachineAccess::matches(pattern, name)) {
                    session->notify(event);
                    break;
                }
    }

    Machine& machine;
    std::string path;
    // Declared before the signals, acceptor, sessions and timers that use it, so it is destroyed
    // after them.
    asio::io_context io;
    // Both signals are caught from construction on; one that arrives before run() waits for it is
    // kept until then.
    asio::signal_set signals;
    std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor;
    std::set<std::shared_ptr<Session>> sessions;
    std::map<int, std::weak_ptr<Session>> byConnection;
    asio::steady_timer inputTimer;
    // The deadline the timer is set for, in machine time; empty when it isn't set.
    std::optional<double> inputArmedFor;
    asio::steady_timer daemonTimer;
    bool daemonWatchArmed = false;
    std::function<void(const std::string&)> activityObserver;
};

// The machine must outlive the server, which holds a reference and clears these sinks in its
// destructor.
Server::Server(Machine& machine, std::string socketPath) : impl_(std::make_unique<Impl>(machine, std::move(socketPath))) {
    impl_->machine.setEventSink([impl = impl_.get()](const json& event) { impl->broadcast(event); });
    impl_->machine.setConnectionSink([impl = impl_.get()](int connection, const json& event) { impl->sendTo(connection, event); });
}

Server::~Server() {
    impl_->machine.setEventSink(nullptr);
    impl_->machine.setConnectionSink(nullptr);
    // Only a server that got to listen removes the socket file; one refused because another is
    // running must leave that one's file alone.
    if (impl_->acceptor) {
        std::error_code ignored;
        std::filesystem::remove(impl_->path, ignored);
    }
}

void Server::listen() {
    const auto& path = impl_->path;
    const auto folder = std::filesystem::path(path).parent_path();
    std::error_code error;
    // Only a folder created here is restricted to its owner; an existing one keeps its
    // permissions.
    if (!folder.empty() && !std::filesystem::exists(folder)) {
        std::filesystem::create_directories(folder, error);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    }
    if (std::filesystem::exists(path)) {
        // The file alone doesn't prove a running server, so a connection is tried. A stale file
        // has to go because binding to an existing path fails.
        if (Connection::open(path)) throw RequestError("simmac is already running at " + path);
        std::filesystem::remove(path, error);  // left behind by a simmac that died
    }
    try {
        impl_->acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(impl_->io, asio::local::stream_protocol::endpoint(path));
    } catch (const std::system_error& e) {
        throw RequestError("cannot listen at " + path + ": " + e.what());
    }
    ::fcntl(impl_->acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
}

void Server::run() {
    std::signal(SIGPIPE, SIG_IGN);
    impl_->signals.async_wait([this](std::error_code, int) { stop(); });
    impl_->accept();
    // A peer that was just answered often asks again at once (a burst of requests as an
    // application starts, a reply that leads to the next request), and waking a sleeping thread
    // can take up to a scheduler tick here. So after work the loop goes on looking for more for
    // a moment before it sleeps, giving way to anything else that wants the processor meanwhile;
    // not where it has one processor only, which its peers need then.
    using Clock = std::chrono::steady_clock;
    // Asked after each turn, so a changed affinity takes effect; a failed query counts as one
    // processor.
    auto severalProcessors = [] {
        cpu_set_t processors;
        return ::sched_getaffinity(0, sizeof(processors), &processors) == 0 && CPU_COUNT(&processors) > 1;
    };
    // run_one() sleeps until there is work and returns 0 once stop() has stopped the loop.
    while (impl_->io.run_one() > 0) {
        if (!severalProcessors()) continue;
        auto until = Clock::now() + stayAwakeAfterWork;
        while (!impl_->io.stopped() && Clock::now() < until) {
            // Work found restarts the window: a request 150 microseconds in keeps the loop awake
            // until 350.
            if (impl_->io.poll() > 0) until = Clock::now() + stayAwakeAfterWork;
            else std::this_thread::yield();
        }
    }
}

namespace {

// The argv/envp form of a list of texts; valid while the texts live.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    // The texts must be complete by now, as adding one could move the others and leave these
    // pointers dangling.
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

Launcher Server::processLauncher(const std::string& socketPath) {
    // With SIGCHLD ignored the kernel reaps children as they end, so none stays a zombie. This
    // holds for the whole process.
    std::signal(SIGCHLD, SIG_IGN);  // simmac never waits for what it opens
    return [socketPath](const LaunchRequest& launch) {
        std::vector<std::string> args = {launch.executablePath};
        args.insert(args.end(), launch.arguments.begin(), launch.arguments.end());
        std::vector<std::string> env;
        // An inherited SIMMAC_SOCKET is left out, since with two entries the program could find
        // the old one first.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("SIMMAC_SOCKET=")) env.emplace_back(*e);
        env.push_back("SIMMAC_SOCKET=" + socketPath);
        auto argv = pointersTo(args);
        auto envp = pointersTo(env);

        posix_spawnattr_t attributes;
        initSpawnAttributes(attributes);
        pid_t pid = 0;
        // posix_spawn doesn't search PATH, and it returns the error number instead of setting
        // errno.
        const int error = ::posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        if (error != 0) throw RequestError("cannot open " + launch.bundlePath + ": " + std::strerror(error), error);
        return static_cast<int>(pid);
    };
}

DaemonLauncher Server::daemonLauncher(const std::string& socketPath) {
    // Needed by alive() below too: an unreaped daemon would still answer signal 0 after its end.
    std::signal(SIGCHLD, SIG_IGN);
    DaemonLauncher launcher;
    launcher.start = [socketPath](const DaemonDefinition& daemon) {
        if (auto refusal = daemonLaunchRefusal(daemon)) throw RequestError(*refusal, EPERM);
        // A daemon gets this short environment instead of inheriting simmac's own.
        std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "SIMMAC_SOCKET=" + socketPath,
                                        "XPC_SERVICE_NAME=" + daemon.label};
        const char* systemRoot = std::getenv("KELVORY_SYSTEM_ROOT");
        std::string home = "/var/root";
        // With a system root of "/tmp/mac" the home is "/tmp/mac/var/root", created if missing.
        // Otherwise it is user 0's home from the password database, or "/var/root" without an
        // entry.
        if (systemRoot && *systemRoot) {
            env.push_back(std::string("KELVORY_SYSTEM_ROOT=") + systemRoot);
            home = std::string(systemRoot) + "/var/root";
            std::error_code ignored;
            std::filesystem::create_directories(home, ignored);
        } else if (const passwd* root = ::getpwuid(0); root && root->pw_dir) {
            home = root->pw_dir;
        }
        env.push_back("HOME=" + home);
        std::vector<std::string> args = daemon.arguments;
        auto argv = pointersTo(args);
        auto envp = pointersTo(env);

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        const auto out = daemon.standardOutPath.empty() ? std::string("/dev/null") : daemon.standardOutPath;
        const auto err = daemon.standardErrorPath.empty() ? std::string("/dev/null") : daemon.standardErrorPath;
        // Appending keeps the output of earlier runs when a daemon is started again, and lets both
        // streams share one file without overwriting each other.
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // File actions run in the order added, so a relative log path is resolved before the move
        // to "/".
        posix_spawn_file_actions_addchdir_np(&files, "/");
        posix_spawnattr_t attributes;
        initSpawnAttributes(attributes);
        short flags = 0;
        // Setting flags replaces them all, so those from initSpawnAttributes are read first and
        // kept.
        posix_spawnattr_getflags(&attributes, &flags);
        // A session of its own keeps the daemon clear of signals from simmac's terminal.
        posix_spawnattr_setflags(&attributes, flags | POSIX_SPAWN_SETSID);
        pid_t pid = 0;
        const int error = ::posix_spawn(&pid, daemon.program.c_str(), &files, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&files);
        if (error != 0) throw RequestError("cannot start " + daemon.label + " (" + daemon.program + "): " + std::strerror(error), error);
        return static_cast<int>(pid);
    };
    launcher.stop = [](int pid) {
        // A pid of 0 would signal simmac's own process group, and -1 every process it may signal.
        if (pid > 0) ::kill(pid, SIGTERM);
    };
    // Signal 0 only tests for existence; EPERM means the process is there but belongs to someone
    // else.
    launcher.alive = [](int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); };
    // The Mac's "/Library" and the like lie under KELVORY_SYSTEM_ROOT when it is set.
    launcher.pathExists = [](const std::string& path) {
        const char* systemRoot = std::getenv("KELVORY_SYSTEM_ROOT");
        std::error_code ignored;
        // Joined as text because the path operator would let an absolute right side replace the
        // root: "/tmp/mac" and "/Library" give "/tmp/mac/Library".
        return std::filesystem::exists(std::string(systemRoot && *systemRoot ? systemRoot : "") + path, ignored);
    };
    return launcher;
}

// Runs the task on the loop's thread, then looks at both timers again because the task may have
// changed the machine. Nothing runs until run() does.
void Server::post(std::function<void()> task) {
    asio::post(impl_->io, [impl = impl_.get(), task = std::move(task)] {
        task();
        impl->armInputTimer();
        impl->watchDaemons();
    });
}

// Stored directly rather than posted, so set it before run() or on the loop's thread.
void Server::setActivityObserver(std::function<void(const std::string& event)> observer) {
    impl_->activityObserver = std::move(observer);
}

// Only queues the shutdown, so it can be called from another thread or a handler and returns
// before anything is closed.
void Server::stop() {
    asio::post(impl_->io, [impl = impl_.get()] {
        std::error_code ignored;
        if (impl->acceptor) impl->acceptor->close(ignored);
        impl->signals.cancel(ignored);
        impl->inputTimer.cancel();
        impl->daemonTimer.cancel();
        // Walks a copy, because close() erases the session from the original set.
        for (auto session : std::set(impl->sessions)) session->close();
        impl->io.stop();
    });
}

}  // namespace kelvory::simmac
