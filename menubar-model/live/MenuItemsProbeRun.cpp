// The menu-item probe as a diagnostics run: its report in place of the self-tests.
#include <unistd.h>

#include <fstream>

#include "app/UtilityEnvironment.hpp"
#include "app/lifecycle/AppDelegate.hpp"
#include "menubar-model/live/MenuItemsProbe.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"

namespace kelvory {

namespace {

// The probe's report in place of the self-tests.
class MenuItemsProbeRun final : public DiagnosticsRun {
public:
    // The press name may be absent, in which case the report only lists the items.
    MenuItemsProbeRun(MenuBarSystem system, std::string reportPath, std::optional<std::string> pressName)
        : system_(std::move(system)), reportPath_(std::move(reportPath)), pressName_(std::move(pressName)) {}

    void run(std::function<void()> done) override {
        // The task gets copies and shared pointers instead of this object, so it does not rely on
        // the run staying alive.
        spawn(system_.mainQueue, report(system_, pressName_, finished_, lines_, reportPath_, std::move(done)));
    }
    void abort(const std::string& reason) override {
        // The shared flag lets only the first finisher write: once the report is complete, an
        // abort changes nothing.
        if (*finished_) return;
        // The reason follows the lines gathered so far, so the partial report is kept.
        lines_->push_back("ABORT: " + reason);
        write(*lines_, reportPath_);
        *finished_ = true;
    }

private:
    static void write(const std::vector<std::string>& lines, const std::string& path) {
        // Truncating replaces an earlier report at this path.
        std::ofstream file(path, std::ios::trunc);
        file << "Kelvory diagnostics\n";
        for (const auto& line : lines) file << line << "\n";
    }
    static Task<void> report(MenuBarSystem system, std::optional<std::string> pressName, std::shared_ptr<bool> finished,
                             std::shared_ptr<std::vector<std::string>> lines, std::string path, std::function<void()> done) {
        co_await MenuItemsProbe::report(std::move(system), std::move(pressName),
                                        [lines](const std::string& line) { lines->push_back(line); });
        if (*finished) co_return;  // the watchdog wrote the report already
        *finished = true;
        // Written before done is called, so the file is closed by the time the caller goes on.
        // After an abort, done is not called from here.
        write(*lines, path);
        if (done) done();
    }

    MenuBarSystem system_;
    std::string reportPath_;
    std::optional<std::string> pressName_;
    // Shared with the task, so abort() sees the lines it has logged up to that moment.
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<bool> finished_ = std::make_shared<bool>(false);
};

}  // namespace

std::unique_ptr<DiagnosticsRun> MenuItemsProbe::diagnosticsRun(const DiagnosticsRequest& request,
                                                               const UtilityEnvironment& environment) {
    if (!request.menuItems || !environment.machine || !environment.dispatch) return nullptr;
    // The empty label means no reader queue is made; the probe works on the main queue.
    // Accessibility is set, because the machine and dispatch were checked above.
    auto system = MenuBarSystem::from(environment, "");
    if (!system.accessibility->isProcessTrusted()) return nullptr;
    // The outer optional says the probe was asked for; the inner one, passed on here, holds the
    // name to press, if given.
    return std::make_unique<MenuItemsProbeRun>(std::move(system), request.reportPath, *request.menuItems);
}

}  // namespace kelvory
