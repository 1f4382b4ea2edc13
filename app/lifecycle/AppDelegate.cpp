/*
 * Reads the command line once launching has finished and then takes one of two paths. With a
 * diagnostics request it runs the self-tests under a watchdog and asks to terminate; otherwise the
 * single-instance guard starts, and its start handler makes the lifecycle. Termination and
 * reopening are passed to that lifecycle, so they do nothing during a diagnostics run. Callbacks
 * that may outlive the delegate hold a weak reference to alive_ and return once it is gone.
 */
#include "app/lifecycle/AppDelegate.hpp"

#include <algorithm>
#include <fstream>

#include "app/ShellLog.hpp"

namespace kelvory {

std::optional<DiagnosticsRequest> DiagnosticsRequest::from(const std::vector<std::string>& arguments,
                                                           const std::string& temporaryDirectory) {
    const auto diagnose = std::ranges::find(arguments, "--diagnose");
    if (diagnose == arguments.end()) return std::nullopt;
    DiagnosticsRequest request;
    // The argument after --diagnose is the path whatever it says, even "--arrange".
    request.reportPath = std::next(diagnose) != arguments.end() ? *std::next(diagnose)
                                                                 : temporaryDirectory + "kelvory-diagnostics.txt";
    // A "--probe" that ends the command line has no path after it and is ignored.
    if (auto probe = std::ranges::find(arguments, "--probe"); probe != arguments.end() && std::next(probe) != arguments.end())
        request.probePath = *std::next(probe);
    // The whole command line is searched, so "--diagnose --arrange" names the report "--arrange"
    // and also gets 120 seconds.
    request.watchdogSeconds = std::ranges::find(arguments, "--arrange") != arguments.end() ? 120 : 60;
    request.menuItems = menuItemsArgument(arguments);
    request.arguments = arguments;
    return request;
}

std::optional<std::optional<std::string>> DiagnosticsRequest::menuItemsArgument(const std::vector<std::string>& arguments) {
    if (std::ranges::find(arguments, "--menu-items") == arguments.end()) return std::nullopt;
    const auto press = std::ranges::find(arguments, "--press");
    // The outer optional is filled and the inner one empty: the probe was asked for, but with no
    // item to press. A plain nullopt here would mean no probe at all.
    if (press == arguments.end() || std::next(press) == arguments.end()) return std::optional<std::string>();
    return std::optional<std::string>(*std::next(press));
}

namespace {

class UnbuiltDiagnostics final : public DiagnosticsRun {
public:
    explicit UnbuiltDiagnostics(std::string reportPath) : reportPath_(std::move(reportPath)) {}

    void run(std::function<void()> done) override {
        write({"Kelvory diagnostics", AppDelegate::diagnosticsNotBuiltText});
        if (done) done();
    }
    void abort(const std::string& reason) override {
        // Whichever report is written first stands; a late abort must not replace it.
        if (finished_) return;
        write({"Kelvory diagnostics", "ABORT: " + reason});
    }

private:
    void write(const std::vector<std::string>& lines) {
        finished_ = true;
        std::ofstream report(reportPath_, std::ios::trunc);
        for (const auto& line : lines) report << line << "\n";
        // Closing flushes the buffer, so the check below sees a failed open, write or flush alike.
        report.close();
        if (!report) platformLog().error("Couldn't write the diagnostics report to %{public}s", reportPath_);
    }

    std::string reportPath_;
    bool finished_ = false;
};

}  // namespace

std::unique_ptr<DiagnosticsRun> AppDelegate::makeUnbuiltDiagnostics(const std::string& reportPath) {
    return std::make_unique<UnbuiltDiagnostics>(reportPath);
}

AppDelegate::AppDelegate(Environment environment) : environment_(std::move(environment)) {}

AppDelegate::~AppDelegate() {
    *alive_ = false;
    diagnosticsWatchdog_.cancel();
    // The shared pointer is cleared only while it still points at this delegate's lifecycle, so
    // another's is left in place.
    if (lifecycle_ && AppLifecycle::shared == lifecycle_.get()) AppLifecycle::shared = nullptr;
}

void AppDelegate::applicationDidFinishLaunching() {
    diagnosticsRequest_ = DiagnosticsRequest::from(environment_.arguments, environment_.temporaryDirectory);
    if (diagnosticsRequest_) runDiagnostics();
    else runNormally();
}

void AppDelegate::runDiagnostics() {
    const auto& request = *diagnosticsRequest_;
    if (environment_.makeDiagnostics) diagnostics_ = environment_.makeDiagnostics(request);
    // diagnostics_ must be set before the watchdog is armed, as its callback uses it unchecked.
    if (!diagnostics_) diagnostics_ = makeUnbuiltDiagnostics(request.reportPath);
    std::weak_ptr<bool> alive = alive_;
    // A hung run still ends, with the reason in its report.
    if (environment_.mainQueue) {
        diagnosticsWatchdog_ = environment_.mainQueue->asyncAfter(
            request.watchdogSeconds, [this, alive, seconds = request.watchdogSeconds] {
                if (!alive.lock()) return;
                // The reason goes into the report before termination is requested, while the
                // process can still write it.
                diagnostics_->abort("watchdog fired after " + std::to_string(seconds) + " s");
                if (environment_.terminate) environment_.terminate();
            });
    }
    diagnostics_->run([this, alive] {
        if (!alive.lock()) return;
        if (environment_.terminate) environment_.terminate();
    });
}

void AppDelegate::runNormally() {
    std::weak_ptr<bool> alive = alive_;
    instance_ = environment_.makeInstance([this, alive] {
        if (!alive.lock()) return;
        // A quit request can come before there is a lifecycle; it then goes straight to the
        // application's terminate.
        if (lifecycle_) lifecycle_->quit();
        else if (environment_.terminate) environment_.terminate();
    });
    const bool launchedAtLogin = environment_.launchedAsLoginItem && environment_.launchedAsLoginItem();
    instance_->setOnStart([this, alive, launchedAtLogin](bool replacedOlderCopy) {
        // A second start call is ignored, so a lifecycle already in place is never replaced.
        if (!alive.lock() || lifecycle_) return;
        auto lifecycle = environment_.makeLifecycle();
        AppLifecycle::shared = lifecycle.get();
        lifecycle->start(replacedOlderCopy, launchedAtLogin);
        // Stored only after its start has returned: until then lifecycle() gives null, and code
        // running inside start finds the object through AppLifecycle::shared.
        lifecycle_ = std::move(lifecycle);
    });
    // Comes last, so the start handler is in place before the guard can call it.
    instance_->start();
}

void AppDelegate::applicationWillTerminate() {
    if (lifecycle_) lifecycle_->applicationWillTerminate();
}

bool AppDelegate::applicationShouldHandleReopen(bool) {
    if (lifecycle_) lifecycle_->reopen();
    return false;
}

}  // namespace kelvory
