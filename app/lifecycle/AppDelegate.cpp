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
    if (auto probe = std::ranges::find(arguments, "--probe"); probe != arguments.end() && std::next(probe) != arguments.end())
        request.probePath = *std::next(probe);
    request.watchdogSeconds = std::ranges::find(arguments, "--arrange") != arguments.end() ? 120 : 60;
    return request;
}

AppDelegate::AppDelegate(Environment environment) : environment_(std::move(environment)) {}

AppDelegate::~AppDelegate() {
    *alive_ = false;
    if (lifecycle_ && AppLifecycle::shared == lifecycle_.get()) AppLifecycle::shared = nullptr;
}

void AppDelegate::applicationDidFinishLaunching() {
    diagnostics_ = DiagnosticsRequest::from(environment_.arguments, environment_.temporaryDirectory);
    if (diagnostics_) runDiagnostics();
    else runNormally();
}

void AppDelegate::runDiagnostics() {
    // The self-tests belong to the menu-bar placement, which isn't built yet: the report says
    // so rather than pretending they passed.
    std::ofstream report(diagnostics_->reportPath, std::ios::trunc);
    report << "Kelvory diagnostics\n" << diagnosticsNotBuiltText << "\n";
    report.close();
    if (!report) platformLog().error("Couldn't write the diagnostics report to %{public}s", diagnostics_->reportPath);
    if (environment_.terminate) environment_.terminate();
}

void AppDelegate::runNormally() {
    std::weak_ptr<bool> alive = alive_;
    instance_ = environment_.makeInstance([this, alive] {
        if (!alive.lock()) return;
        if (lifecycle_) lifecycle_->quit();
        else if (environment_.terminate) environment_.terminate();
    });
    const bool launchedAtLogin = environment_.launchedAsLoginItem && environment_.launchedAsLoginItem();
    instance_->setOnStart([this, alive, launchedAtLogin](bool replacedOlderCopy) {
        if (!alive.lock() || lifecycle_) return;
        auto lifecycle = environment_.makeLifecycle();
        AppLifecycle::shared = lifecycle.get();
        lifecycle->start(replacedOlderCopy, launchedAtLogin);
        lifecycle_ = std::move(lifecycle);
    });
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
