#pragma once

// The inside of a diagnostics run, shared by the runner and its steps; the running task holds it,
// so a run that the shell has let go of can still unwind safely.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar-page/diagnostics/Diagnostics.hpp"

namespace kelvory {

class HouseArrangeDiagnostics;

class Diagnostics::State : public std::enable_shared_from_this<State> {
public:
    explicit State(DiagnosticsSystem system);
    ~State();

    static Task<void> runHolding(std::shared_ptr<State> self, std::function<void()> done);
    DispatchQueuePtr mainQueue() const;
    void detach();
    void abort(const std::string& reason);

    std::vector<std::string> lines;
    std::map<std::string, std::shared_ptr<StatusItemHandle>> items;
    bool finished = false;
    bool aborted = false;
    std::shared_ptr<HouseArrangeDiagnostics> arrange;
    std::optional<ChildProcess> probe;
    bool probeEnded = false;

private:
    Task<void> run();
    Task<void> finish(std::vector<MenuBarIcon> before);
    Task<void> runPlacementSteps(MenuBarIcon a, MenuBarIcon b, MenuBarIcon c, MenuBarIcon d);
    Task<double> waitForItemsToSettle(double limit);
    Task<bool> checkOrder(std::vector<std::string> expected, std::string name);
    std::string safetyText() const;
    void applyLevel(int level);
    Task<void> runProbe(std::string path);
    // Sleeps on the continuous clock; false once the run has been aborted.
    Task<bool> pause(double milliseconds);

    void log(const std::string& entry);
    std::function<void(const std::string&)> logWeakly();
    void writeReport() const;
    void removeTemporaryItems();
    void endProbe();
    bool probeRunning();
    std::shared_ptr<StatusItemHandle> make(const std::string& report, double position, double length);
    std::optional<ItemSpan> span(const std::string& report) const;
    double now() const;

    DiagnosticsSystem system_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvory
