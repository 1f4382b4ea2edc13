#pragma once

#include <functional>
#include <memory>
#include <string>

#include "simmac/Machine.hpp"

namespace kelvory::simmac {

// `simmac serve`: one Machine on a Unix stream socket. Requests and replies are JSON lines
// ({"id":N,"op":...} → {"id":N,"ok":true,"result":...} or {"id":N,"ok":false,"error":...});
// subscribed events are pushed as {"event":...}. Each connection is identified by its
// peer credentials; a process's status items and windows end when it disconnects.
class Server {
public:
    Server(Machine& machine, std::string socketPath);
    ~Server();

    // Binds the socket (replacing a stale one). Fails when another simmac is serving there.
    void listen();
    // Serves until SIGINT/SIGTERM or stop(); removes the socket file.
    void run();
    void stop();

    // Runs `task` on the thread that serves the machine, then settles as after a client's request
    // (an event tap's deadline, launchd's watch); the activity observer hears nothing of it. Safe
    // from any thread; dropped once stopped.
    void post(std::function<void()> task);
    // Hears, on the serving thread, of every request served ("") and every event the machine
    // pushes (its name): the machine may look different now.
    void setActivityObserver(std::function<void(const std::string& event)> observer);

    // Starts bundles' executables as real processes, with $SIMMAC_SOCKET pointing here,
    // default signal dispositions and an empty signal mask. Children are reaped by the kernel.
    static Launcher processLauncher(const std::string& socketPath);
    // launchd: starts daemons as simmac's own user (root when simmac is) in "/", with only
    // PATH, HOME, XPC_SERVICE_NAME, SIMMAC_SOCKET and simmac's KELVORY_SYSTEM_ROOT; stops
    // them with SIGTERM.
    static DaemonLauncher daemonLauncher(const std::string& socketPath);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvory::simmac
