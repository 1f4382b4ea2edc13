#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/SingleInstance.hpp"
#include "app/lifecycle/AppLifecycle.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

// The self-tests of a diagnostics run as the delegate drives them. Main queue only.
class DiagnosticsRun {
public:
    virtual ~DiagnosticsRun() = default;
    // Runs the self-tests and writes the report; calls done on the main queue when finished.
    virtual void run(std::function<void()> done) = 0;
    // Ends a run that hasn't finished: "ABORT: <reason>" goes into the report, which is
    // written at once. Nothing once the run has finished.
    virtual void abort(const std::string& reason) = 0;
};

// Where a diagnostics run writes its report and what it probes, read from the command line.
struct DiagnosticsRequest {
    std::string reportPath;
    std::optional<std::string> probePath;
    int watchdogSeconds = 60;
    // With "--menu-items": the menu-item probe's report in place of the self-tests (when
    // Accessibility is trusted), pressing the named item when "--press NAME" is given.
    std::optional<std::optional<std::string>> menuItems;
    // Every argument, program path first: a run reads its own choices (the cuts of "--arrange").
    std::vector<std::string> arguments;

    // None when the command line has no `--diagnose`.
    static std::optional<DiagnosticsRequest> from(const std::vector<std::string>& arguments,
                                                  const std::string& temporaryDirectory);
    // None unless an argument is exactly "--menu-items"; then the argument after the first
    // "--press", or no name when there is none or it is the last argument.
    static std::optional<std::optional<std::string>> menuItemsArgument(const std::vector<std::string>& arguments);
};

// The application delegate: chooses between a diagnostics run and the normal application
// once the application has finished launching, and forwards termination and reopening.
// Main queue only.
class AppDelegate {
public:
    struct Environment {
        std::vector<std::string> arguments;  // program path first
        std::string temporaryDirectory;      // ends in "/"
        // The single-instance guard, given the quit-request handler.
        std::function<std::shared_ptr<SingleInstance>(std::function<void()> onQuitRequest)> makeInstance;
        std::function<std::unique_ptr<AppLifecycle>()> makeLifecycle;
        std::function<bool()> launchedAsLoginItem;
        std::function<void()> terminate;  // asks the application to terminate
        DispatchQueuePtr mainQueue;       // for the diagnostics watchdog; none: no watchdog
        // The run a diagnostics request asks for; none (or a hook that makes none): a run that
        // writes a report saying the self-tests aren't built.
        std::function<std::unique_ptr<DiagnosticsRun>(const DiagnosticsRequest&)> makeDiagnostics;
    };

    static constexpr const char* diagnosticsNotBuiltText =
        "The menu-bar placement self-tests are not built yet, so this diagnostics run tested nothing.";
    // Writes only that the self-tests aren't built; never claims that anything passed.
    static std::unique_ptr<DiagnosticsRun> makeUnbuiltDiagnostics(const std::string& reportPath);

    explicit AppDelegate(Environment environment);
    ~AppDelegate();

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // Always false: no reopen behaviour of the system's own.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    AppLifecycle* lifecycle() const { return lifecycle_.get(); }
    const std::optional<DiagnosticsRequest>& diagnostics() const { return diagnosticsRequest_; }

private:
    void runDiagnostics();
    void runNormally();

    Environment environment_;
    std::unique_ptr<AppLifecycle> lifecycle_;
    std::shared_ptr<SingleInstance> instance_;
    std::optional<DiagnosticsRequest> diagnosticsRequest_;
    std::unique_ptr<DiagnosticsRun> diagnostics_;
    ScheduledWork diagnosticsWatchdog_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvory
