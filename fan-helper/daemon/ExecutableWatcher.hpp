#pragma once

#include <functional>
#include <memory>
#include <string>

#include "fan-helper/client/HelperExecutableWatch.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/dispatch/TimerSource.hpp"
#include "platform/dispatch/VnodeSource.hpp"
#include "platform/oslog/Logger.hpp"

namespace kelvory {

// The helper's watch on its own executable: a file event or the 5 s timer re-reads the
// file's identity, and a different file at the path makes the helper retire. A file that
// merely can't be read never does.
class ExecutableWatcher : public std::enable_shared_from_this<ExecutableWatcher> {
public:
    static std::shared_ptr<ExecutableWatcher> make(DispatchEnvironment& dispatch, std::string path,
                                                   std::function<void(const std::string&)> onReplaced);
    ~ExecutableWatcher();

    void start();
    // On the watcher's queue.
    void check(const std::string& reason);
    // Waits for the watcher's queue; true when the watch is now replaced.
    bool checkNow(const std::string& reason);
    std::string stateText();
    // On the retiring thread: true once two reads a second apart agree, within `seconds`.
    bool waitUntilStable(double seconds);

    const std::string& path() const { return path_; }
    const DispatchQueuePtr& queue() const { return queue_; }

private:
    ExecutableWatcher(DispatchEnvironment& dispatch, std::string path, std::function<void(const std::string&)> onReplaced);
    void openSource();

    DispatchEnvironment& dispatch_;
    DispatchQueuePtr queue_;
    Logger log_;
    std::function<void(const std::string&)> onReplaced_;
    std::string path_;
    HelperExecutableWatch watch_;
    std::shared_ptr<TimerSource> timer_;
    std::shared_ptr<VnodeSource> vnode_;
};

// The helper's own executable path, read once at start (later reads of /proc/self/exe end in
// " (deleted)" once the file was replaced): the process's executable, else the first argument.
std::string helperExecutablePath(const char* argv0);

}  // namespace kelvory
