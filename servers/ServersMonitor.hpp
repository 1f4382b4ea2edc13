#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Task.hpp"
#include "servers/ServersDiscovery.hpp"
#include "servers/ServersScan.hpp"

namespace kelvory {

class TimerSource;

// The live model of the Servers utility, on the main queue: the entries of the last scan,
// refreshed by a timer (15 s, 3 s while someone looks) and on demand, one scan at a time on a
// queue of its own; and the stop engine with its follow-ups.
class ServersMonitor : public std::enable_shared_from_this<ServersMonitor> {
public:
    struct StopOutcome {
        bool sent = false;
        std::string text;
        std::optional<std::string> detail;  // failed only
        static StopOutcome succeeded(std::string text) { return {true, std::move(text), std::nullopt}; }
        static StopOutcome failed(std::string text, std::optional<std::string> detail = std::nullopt) {
            return {false, std::move(text), std::move(detail)};
        }
        friend bool operator==(const StopOutcome&, const StopOutcome&) = default;
    };

    struct Environment {
        DispatchQueuePtr mainQueue;
        DispatchQueuePtr scanQueue;  // scans, one at a time
        // A queue of its own for each stop tool run, so a slow `docker stop` holds up no scan.
        std::function<DispatchQueuePtr()> makeToolQueue;
        ServersDiscovery discovery;
        ServersScanEnvironment scan = ServersScanEnvironment::system();
        ServersFilterContext context;  // its ephemeral range is read once at creation
        std::uint32_t uid = 0;
        std::int32_t ownPGID = 0;
        // The limit of `brew services stop` and `docker stop`.
        double stopToolLimit = 30.0;
        std::function<std::optional<std::string>()> brewPath = ServersSystem::brewPath;
        std::function<void(const std::string& message)> log;
    };

    // The context's ephemeral range is read from the process table here.
    static std::shared_ptr<ServersMonitor> make(Environment environment);
    ~ServersMonitor();

    bool isRunning() const { return isRunning_; }
    const std::vector<ServersEntry>& entries() const { return entries_; }
    std::vector<ServersEntry> shownEntries() const;
    std::vector<ServersEntry> hiddenEntries() const;
    const std::optional<double>& lastScan() const { return lastScan_; }
    const std::set<ServersProcessIdentity>& stillRunning() const { return stillRunning_; }
    const std::set<ServersProcessIdentity>& stopping() const { return stopping_; }
    const std::set<std::string>& watchers() const { return watchers_; }
    const ServersFilterContext& context() const { return environment_.context; }
    const ServersDiscovery& discovery() const { return environment_.discovery; }
    double timerInterval() const { return timerInterval_; }
    const DispatchQueuePtr& mainQueue() const { return environment_.mainQueue; }
    bool isScanning() const { return scanning_; }
    double now() const;

    std::function<void()> onUpdate;

    void start();
    void stop();
    void scheduleTimer();
    void rescan();
    // The watcher protocol of the open menu ("menu") and the visible page ("settings").
    void addWatcher(const std::string& name);
    void removeWatcher(const std::string& name);
    // Finishes once no scan is in flight.
    Task<void> scanFinished();

    // --- Stopping ---
    Task<StopOutcome> stopServer(ServersEntry entry, bool force, std::optional<std::string> container);
    StopOutcome requestStop(const ServersEntry& entry, bool force);
    static std::optional<std::int32_t> parsePID(const std::optional<std::string>& text);

private:
    explicit ServersMonitor(Environment environment);
    void finishScan(std::uint64_t generation, ServersScanResult result);
    std::vector<ServersEntry> mergeSignalled(std::vector<ServersEntry> entries);
    void endStopping(const ServersEntry& entry);
    void confirmStillRunning(ServersProcess process);
    void rescanAfterStop();
    void releaseScanWaiters();
    void updated() {
        if (onUpdate) onUpdate();
    }
    Task<StopOutcome> runStopTool(std::optional<std::string> path, std::vector<std::string> arguments,
                                  std::string success, std::string failure);

    Environment environment_;
    bool isRunning_ = false;
    std::vector<ServersEntry> entries_;
    std::optional<double> lastScan_;
    std::set<ServersProcessIdentity> stillRunning_;
    std::set<ServersProcessIdentity> stopping_;
    std::set<std::string> watchers_;
    std::shared_ptr<TimerSource> timer_;
    double timerInterval_ = 0;
    bool scanning_ = false;
    std::uint64_t generation_ = 0;  // a scan of an older generation was cancelled
    bool rescanWanted_ = false;
    ServersScanCaches caches_;
    std::map<ServersProcessIdentity, ServersEntry> signalled_;
    std::vector<Continuation<bool>> scanWaiters_;
};

}  // namespace kelvory
