// The tool runner of ServersSystem: a child with /dev/null as input and two pipes, a reader
// per pipe, and a time limit after which the tool is sent SIGTERM and left to end on its own.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dispatch/ChildProcess.hpp"
#include "platform/dispatch/ProcessExitSource.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/foundation/UTF8Repair.hpp"
#include "servers/ServersSystem.hpp"

namespace kelvory::ServersSystem {

namespace {

constexpr std::size_t readSize = 65'536;
constexpr std::size_t streamCap = 1'048'576;

// Shared by the runner, its two readers and the exit handler; each writes its part once.
struct ServersOutputBox {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uint8_t> output;
    std::vector<std::uint8_t> errors;
    int readersDone = 0;
    std::optional<ChildProcess::Exit> exit;
};

// Reads a pipe to its end, keeping the first MiB; the tool never blocks on a full pipe.
void readStream(int fd, std::shared_ptr<ServersOutputBox> box, bool isOutput) {
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> chunk(readSize);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (buffer.size() >= streamCap) continue;
        const std::size_t keep = std::min(static_cast<std::size_t>(n), streamCap - buffer.size());
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(keep));
    }
    ::close(fd);
    std::lock_guard guard(box->lock);
    (isOutput ? box->output : box->errors) = std::move(buffer);
    ++box->readersDone;
    box->changed.notify_all();
}

// The queue on which children's exits are noticed and reaped.
DispatchQueuePtr reaperQueue() {
    static DispatchQueuePtr queue = SystemDispatch::shared().makeSerialQueue("com.pomerind.kelvory.servers.tools");
    return queue;
}

// The exit sources of children not reaped yet; touched on the reaper queue only.
std::set<std::shared_ptr<ProcessExitSource>>& liveSources() {
    static std::set<std::shared_ptr<ProcessExitSource>> sources;
    return sources;
}

}  // namespace

std::optional<RunResult> run(const std::string& path, const std::vector<std::string>& arguments, double timeLimit) {
    ChildProcess::Options options;
    options.executable = path;
    options.arguments.push_back(path);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.standardInput = ChildProcess::Stdio::null;
    options.standardOutput = ChildProcess::Stdio::pipe;
    options.standardError = ChildProcess::Stdio::pipe;
    // posix_spawn reports a missing or non-executable file as a launch failure; the pipes'
    // write ends are then closed with the child object.
    auto spawned = ChildProcess::spawn(options);
    if (!spawned) return std::nullopt;

    auto child = std::make_shared<ChildProcess>(std::move(*spawned));
    auto box = std::make_shared<ServersOutputBox>();
    std::thread(readStream, child->takeStdout(), box, true).detach();
    std::thread(readStream, child->takeStderr(), box, false).detach();

    // The exit source reaps the child whenever it ends, also after the runner has given up.
    auto source = child->pidfd() >= 0 ? ProcessExitSource::makeForPidfd(child->pidfd(), reaperQueue())
                                      : ProcessExitSource::make(child->pid(), reaperQueue());
    std::weak_ptr<ProcessExitSource> weakSource = source;
    source->setEventHandler([child, box, weakSource] {
        auto exit = child->wait();
        {
            std::lock_guard guard(box->lock);
            box->exit = exit.value_or(ChildProcess::Exit{});
            box->changed.notify_all();
        }
        if (auto me = weakSource.lock()) {
            me->cancel();
            // Released in a later block, never inside its own handler.
            reaperQueue()->async([me] { liveSources().erase(me); });
        }
    });
    reaperQueue()->async([source] {
        liveSources().insert(source);
        source->resume();
    });

    std::unique_lock guard(box->lock);
    const auto limit = std::chrono::duration<double>(std::max(0.0, timeLimit));
    if (!box->changed.wait_for(guard, limit, [&] { return box->exit.has_value(); })) {
        guard.unlock();
        child->sendSignal(SIGTERM);
        return std::nullopt;
    }
    box->changed.wait_for(guard, std::chrono::seconds(1), [&] { return box->readersDone == 2; });
    const ChildProcess::Exit exit = *box->exit;
    RunResult result;
    // The termination status as a Mac reports it: the exit code, or the signal number.
    result.status = exit.exited ? exit.status : exit.signal;
    auto text = [](const std::vector<std::uint8_t>& bytes) {
        return repairedUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    };
    // A reader still running has not stored its stream yet, so that text is empty.
    result.output = text(box->output);
    result.errorOutput = text(box->errors);
    return result;
}

}  // namespace kelvory::ServersSystem
