#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "focus-agent/FocusAgentState.hpp"
#include "focus-agent/FocusAgentWire.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/oslog/Logger.hpp"

namespace kelvory {

class ChildProcess;
class ProcessExitSource;
class ReadSource;
class Semaphore;

// The application's owner of the KelvoryFocusAgent process: starts it with two pipes, waits
// for its hello, sends one request at a time, restarts it when it ends and gives up when it
// is missing, speaks another version, lacks the private calls or keeps dying.
class FocusAgentClient final : public std::enable_shared_from_this<FocusAgentClient> {
public:
    struct Outcome {
        enum class Kind { failed, notReady, posted, noProcess };
        Kind kind = Kind::posted;
        std::string text;
        static Outcome failed(std::string text) { return {Kind::failed, std::move(text)}; }
        static Outcome notReady(std::string text) { return {Kind::notReady, std::move(text)}; }
        static Outcome posted() { return {Kind::posted, {}}; }
        static Outcome noProcess() { return {Kind::noProcess, {}}; }
        bool operator==(const Outcome&) const = default;
    };

    struct Snapshot {
        FocusAgentState state;
        std::optional<std::int32_t> pid;
        int restarts = 0;
        std::optional<bool> accessibilityTrusted;
        std::vector<std::string> missingSymbols;
        std::optional<std::string> lastExit;
    };

    static constexpr const char* queueLabel = "com.pomerind.kelvory.autoraise.focusagent";

    // Starts nothing. The hello and reply deadlines and the restart timers run on `dispatch`.
    static std::shared_ptr<FocusAgentClient> make(std::optional<std::string> executablePath, double helloTimeout,
                                                  double replyTimeout, DispatchEnvironment& dispatch);
    ~FocusAgentClient();

    // Called on the client's queue, never under its lock, after every transition.
    void onStateChange(std::function<void(FocusAgentState)> closure);
    FocusAgentState state() const;
    Snapshot snapshot() const;

    // Return at once; the work runs on the client's queue.
    void start();
    void stop();

    // Synchronous; blocks for at most the reply time-out plus one write, or twice the time-out
    // when the agent's answer is in the pipe at the first but not yet read. Never call it on
    // the client's own queue.
    Outcome post(std::int32_t pid, std::uint32_t windowID, std::optional<std::uint32_t> sameAppFocusedWindow);

    FocusAgentClient(std::optional<std::string> executablePath, double helloTimeout, double replyTimeout,
                     DispatchEnvironment& dispatch);

private:
    struct Waiter {
        std::uint64_t id = 0;
        std::shared_ptr<Semaphore> semaphore;
        std::optional<FocusAgentMessage> reply;
        bool lost = false;
    };
    struct Generation;  // one launch of the agent: its process, output source and framer
    using Weak = std::weak_ptr<FocusAgentClient>;

    void launch();
    void startFailure(int error);
    void helloDeadline(long generation);
    void kill(long generation, int signal, const std::string& reason);
    void watchOutput(long generation);
    void readOutput(long generation, bool drain);
    void handleMessage(const FocusAgentMessage& message, long generation);
    void watchExit(long generation);
    bool reap(long generation);
    void scheduleRestart(const std::string& detail, FocusAgentFallback fallback, double runTime);
    void giveUp(FocusAgentFallback fallback, const std::string& detail);
    void notify();
    double now() const;
    void closeStdinLocked();

    const std::optional<std::string> executablePath_;
    const double helloTimeout_;
    const double replyTimeout_;
    DispatchEnvironment& dispatch_;
    DispatchQueuePtr queue_;
    const Logger logger_{"com.pomerind.kelvory", "autoraise"};

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    std::function<void(FocusAgentState)> onStateChange_;
    bool wanted_ = false;
    FocusAgentState state_ = FocusAgentState::stopped();
    FocusAgentRestartPolicy policy_;
    long launch_ = 0;
    std::optional<std::int32_t> pid_;
    double launchedAt_ = 0;
    int stdinFD_ = -1;
    std::uint64_t nextID_ = 0;
    std::shared_ptr<Waiter> waiter_;
    std::optional<bool> accessibilityTrusted_;
    std::vector<std::string> missingSymbols_;
    std::optional<std::string> lastExit_;
    long lastExitKilledIn_ = 0;  // the launch whose kill gave lastExit_ (0: not a kill's reason)
    std::map<long, std::shared_ptr<Generation>> generations_;
};

}  // namespace kelvory
