#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/xpc/XPCConnection.hpp"

namespace kelvory {

class ReadSource;

// A service's listener, as NSXPCListener for a mach service: it admits a client only when
// its code satisfies the connection requirement (fail closed: a requirement that cannot be
// read admits nobody), then asks the delegate. An accepted connection lives until it is
// invalidated. The delegate runs on the listener's own queue.
class XPCListener : public std::enable_shared_from_this<XPCListener> {
public:
    using Delegate = std::function<bool(const std::shared_ptr<XPCConnection>&)>;

    static std::shared_ptr<XPCListener> machService(std::string machServiceName, DispatchEnvironment& environment);
    ~XPCListener();

    void setConnectionCodeSigningRequirement(std::string requirement);
    void setDelegate(Delegate delegate);
    // Told of every client turned away by the requirement, or later by its connection (see
    // XPCConnection::setRefusalHook): its pid (0 unknown) and why. Runs on the listener's queue
    // or the connection's.
    void setRefusalHandler(std::function<void(pid_t, const std::string&)> handler);

    // Binds the service's socket (in a folder only this process's user may write) and starts
    // accepting. The error when the socket cannot be made.
    std::expected<void, std::string> resume();
    // No connection is accepted from now on; accepted ones go on.
    void invalidate();

    const std::string& socketPath() const { return path_; }

private:
    XPCListener(std::string name, DispatchEnvironment& environment);
    void acceptReady();  // on the queue

    DispatchEnvironment& environment_;
    std::string name_;
    std::string path_;
    DispatchQueuePtr queue_;
    std::mutex mutex_;
    std::string requirement_;
    Delegate delegate_;
    std::function<void(pid_t, const std::string&)> refused_;
    std::shared_ptr<ReadSource> source_;
    bool invalidated_ = false;
    std::uint64_t nextConnection_ = 0;
    std::map<std::uint64_t, std::shared_ptr<XPCConnection>> connections_;
};

}  // namespace kelvory
