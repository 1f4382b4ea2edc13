// KelvoryFocusAgent: the background-only child of Kelvory that focuses windows without
// raising them. Requests arrive as lines on standard input; the hello and one reply per
// request leave on standard output. Every exit it makes on its own uses status 0.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "focus-agent/FocusAgentService.hpp"
#include "focus-agent/SkyLightFocusPoster.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/dispatch/ChildProcess.hpp"
#include "platform/dispatch/MainLoop.hpp"
#include "platform/dispatch/ProcessExitSource.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/oslog/Logger.hpp"
#include "platform/private/DynamicLoader.hpp"
#include "simmac/Connection.hpp"

namespace kelvory {
namespace {

// Kept for the life of the process.
pid_t gParentPID = 0;
std::unique_ptr<FocusAgentService> gService;
std::shared_ptr<Application> gApplication;
std::shared_ptr<ProcessExitSource> gParentWatch;

[[noreturn]] void exitQuietly() { std::_Exit(0); }

// Writes the whole line to standard output; any failure but EINTR ends the agent.
void writeLine(const std::string& line) {
    std::size_t written = 0;
    while (written < line.size()) {
        const auto n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            exitQuietly();
        }
        written += static_cast<std::size_t>(n);
    }
}

void focusAgentHandleLine(const LineFramer::Item& item) {
    if (::getppid() != gParentPID) exitQuietly();
    writeLine(FocusAgentWire::encode(gService->handle(item)));
}

void focusAgentReadLoop(DispatchQueuePtr main) {
    LineFramer framer(FocusAgentWire::lineLimit);
    char buffer[4096];
    while (true) {
        const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            for (auto& item : framer.feed(std::string_view(buffer, static_cast<std::size_t>(n))))
                main->async([item = std::move(item)] { focusAgentHandleLine(item); });
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // The main queue is serial: every request already submitted is answered first.
    main->async([] { exitQuietly(); });
}

// Whether this process is trusted for Accessibility, as the system answers it.
bool accessibilityTrusted(simmac::MachineAccess* machine) {
    if (!machine) return false;
    const auto reply = machine->request({{"op", "permission.get"}});
    return reply && reply->is_object() && reply->value("accessibility", false);
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

[[noreturn]] void focusAgentMain() {
    const Logger logger("com.pomerind.kelvory", "autoraise-agent");
    ignoreSigpipe();
    std::signal(SIGTERM, SIG_DFL);

    gParentPID = ::getppid();
    if (gParentPID <= 1) exitQuietly();

    auto& dispatch = SystemDispatch::shared();
    const auto ownPID = static_cast<std::int32_t>(::getpid());
    // The simulated Mac is reached as every process reaches it; without it nothing resolves.
    std::shared_ptr<simmac::MachineAccess> machine;
    if (auto connection = simmac::Connection::open()) machine = std::move(*connection);
    std::shared_ptr<SkyLightFocusPoster> poster;
    if (machine) {
        DynamicLoader loader(machine);
        poster = std::make_shared<SkyLightFocusPoster>(loader, dispatch, ownPID);
    } else {
        poster = std::make_shared<SkyLightFocusPoster>(std::nullopt, std::nullopt, std::nullopt, dispatch, ownPID);
    }
    gService = std::make_unique<FocusAgentService>(FocusAgentService{poster, ownPID, static_cast<std::int32_t>(gParentPID)});

    if (machine) {
        std::error_code error;
        const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        const auto bundlePath = Bundle::bundlePathOfExecutable(executable);
        auto application = Application::connect(machine, {.bundleIdentifier = "com.pomerind.kelvory.focusagent",
                                                          .name = "KelvoryFocusAgent",
                                                          .bundlePath = bundlePath ? bundlePath->string() : std::string(),
                                                          .executablePath = executable.string(),
                                                          .activationPolicy = ActivationPolicy::prohibited,
                                                          .arguments = {}});
        if (application) gApplication = *application;
    }

    if (!poster->missingSymbols().empty()) logger.error("focus helper: missing %{public}s", joined(poster->missingSymbols()));
    writeLine(FocusAgentWire::encode(FocusAgentMessage::hello(ownPID, poster->missingSymbols(), accessibilityTrusted(machine.get()))));

    auto main = dispatch.mainQueue();
    gParentWatch = ProcessExitSource::make(gParentPID, main);
    gParentWatch->setEventHandler([] { exitQuietly(); });
    gParentWatch->resume();
    // The parent may have died before the watch was armed.
    if (::getppid() != gParentPID) exitQuietly();

    std::thread(focusAgentReadLoop, main).detach();
    MainLoop::shared().run();
    exitQuietly();
}

}  // namespace
}  // namespace kelvory

// Takes no arguments and reads no environment variable of its own.
int main(int, char**) { kelvory::focusAgentMain(); }
