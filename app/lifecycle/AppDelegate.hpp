#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/SingleInstance.hpp"
#include "app/lifecycle/AppLifecycle.hpp"

namespace kelvory {

// Where a diagnostics run writes its report and what it probes, read from the command line.
struct DiagnosticsRequest {
    std::string reportPath;
    std::optional<std::string> probePath;
    int watchdogSeconds = 60;

    // None when the command line has no `--diagnose`.
    static std::optional<DiagnosticsRequest> from(const std::vector<std::string>& arguments,
                                                  const std::string& temporaryDirectory);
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
    };

    static constexpr const char* diagnosticsNotBuiltText =
        "The menu-bar placement self-tests are not built yet, so this diagnostics run tested nothing.";

    explicit AppDelegate(Environment environment);
    ~AppDelegate();

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // Always false: no reopen behaviour of the system's own.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    AppLifecycle* lifecycle() const { return lifecycle_.get(); }
    const std::optional<DiagnosticsRequest>& diagnostics() const { return diagnostics_; }

private:
    void runDiagnostics();
    void runNormally();

    Environment environment_;
    std::unique_ptr<AppLifecycle> lifecycle_;
    std::shared_ptr<SingleInstance> instance_;
    std::optional<DiagnosticsRequest> diagnostics_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvory
