/*
 * Runs either the SMC self-test or the root daemon. The daemon builds its parts in one global
 * Helper, wires them together with callbacks, starts the engine, then opens the listener and stays
 * in the main loop. Clients, the executable watcher, power notices and SIGTERM all lead back to
 * the engine. It ends through exitNow, after a retire or a SIGTERM, and both first stop the sleep
 * service so that its setting is dealt with.
 */
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "fan-control/SMCSelfTest.hpp"
#include "fan-helper/daemon/ExecutableWatcher.hpp"
#include "fan-helper/daemon/FanControlEngine.hpp"
#include "fan-helper/daemon/HelperListener.hpp"
#include "fan-helper/power/SleepDisableService.hpp"
#include "fan-helper/power/SystemPowerWatcher.hpp"
#include "fan-helper/records/FanHelperIdentity.hpp"
#include "platform/dispatch/ChildProcess.hpp"
#include "platform/dispatch/MainLoop.hpp"
#include "platform/dispatch/SignalSource.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/iokit/AppleSMCClient.hpp"
#include "platform/iokit/IOPowerManagement.hpp"
#include "platform/iokit/SimmacSMCTransport.hpp"
#include "platform/iokit/SimulatedHost.hpp"
#include "platform/oslog/Logger.hpp"
#include "platform/xpc/XPCListener.hpp"
#include "simmac/Connection.hpp"

using namespace kelvory;

namespace {

// Null when the connection can't be opened. Callers hand that on to the SMC transport and the host
// reader rather than stopping here.
std::shared_ptr<simmac::MachineAccess> connectMachine() {
    if (auto connection = simmac::Connection::open()) return std::move(*connection);
    return nullptr;
}

// The read-only SMC self-test, for whoever runs it: every line on standard output.
int runSelfTest() {
    auto machine = connectMachine();
    auto client = std::make_shared<AppleSMCClient>(std::make_shared<SimmacSMCTransport>(machine));
    const auto host = readHostFacts(machine.get());
    const bool ok = SMCSelfTest::run(client, host, 200, [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    });
    std::fflush(stdout);
    return ok ? 0 : 1;
}

// Ends the process at once. Everything the daemon made lives for the whole process, so there
// is nothing to tear down, and other threads may still be running.
[[noreturn]] void exitNow(int code) {
    // _Exit runs no destructors or exit handlers and needn't flush streams, so buffered output has
    // to be written out first.
    std::fflush(nullptr);
    std::_Exit(code);
}

// The daemon's parts; made once and never released.
struct Helper {
    std::shared_ptr<FanControlEngine> engine;
    std::shared_ptr<ExecutableWatcher> watcher;
    std::shared_ptr<SleepDisableService> sleep;
    std::shared_ptr<HelperListener> delegate;
    std::shared_ptr<XPCListener> listener;
    std::unique_ptr<IOPowerManagement> iokit;
    std::unique_ptr<SystemPowerWatcher> power;
    std::shared_ptr<SignalSource> sigterm;
    DispatchQueuePtr retireQueue;
};
Helper* helper = nullptr;

// Runs on the main queue, where onRetire posts it. The listener closes first so that no new client
// arrives while the helper winds down, then the sleep service stops, which waits for its queue.
// The rest moves to the retire queue because it blocks, and the main queue must stay free for a
// SIGTERM or a power notice meanwhile.
void retireHelper(FanControlEngine::RetireReason reason) {
    helper->listener->invalidate();
    helper->sleep->stop("retire (an update or a restart)");
    helper->retireQueue->async([reason] {
        // After a replacement, the process ends only when the watcher's wait for a stable
        // executable is over. A requested restart has no new file to wait for and just pauses
        // briefly.
        if (std::holds_alternative<FanControlEngine::ExecutableReplaced>(reason))
            helper->watcher->waitUntilStable(5);
        else
            SystemDispatch::shared().blockFor(0.5);
        exitNow(0);
    });
}

int runDaemon(const char* argv0) {
    auto& dispatch = SystemDispatch::shared();
    const Logger log(FanHelperIdentity::helperLabel, "main");
    const std::string path = helperExecutablePath(argv0);
    auto machine = connectMachine();
    const auto host = readHostFacts(machine.get());

    helper = new Helper;
    helper->retireQueue = dispatch.makeSerialQueue("com.pomerind.kelvory.fanhelper.retire");

    FanControlEngine::Setup setup;
    // Passed as a function so that the engine chooses when to open the SMC. Each call makes a new
    // client on the same machine connection.
    setup.openSMC = [machine] {
        return SMCConnection::open(std::make_shared<AppleSMCClient>(std::make_shared<SimmacSMCTransport>(machine)));
    };
    setup.host = host;
    setup.executablePath = path;
    setup.owner = ::geteuid();
    helper->engine = FanControlEngine::make(dispatch, std::move(setup));

    // The watcher's callback reaches the engine and the engine's state hook below reaches the
    // watcher. Both hold the other weakly, so neither keeps the other alive. No client asked for
    // this retire, hence the null reply.
    std::weak_ptr<FanControlEngine> weakEngine = helper->engine;
    helper->watcher = ExecutableWatcher::make(dispatch, path, [weakEngine](const std::string&) {
        if (auto engine = weakEngine.lock()) engine->retire(FanControlEngine::ExecutableReplaced{}, nullptr);
    });
    std::weak_ptr<ExecutableWatcher> weakWatcher = helper->watcher;
    helper->engine->executableState = [weakWatcher] {
        auto watcher = weakWatcher.lock();
        return watcher ? watcher->stateText() : std::string();
    };

    // Deals with a sleep record an earlier run left behind before any client can connect.
    helper->sleep = SleepDisableService::standard(dispatch, machine);
    // Only queues the work, but on the service's serial queue, so it runs ahead of every client
    // request that comes later.
    helper->sleep->start();

    helper->delegate = std::make_shared<HelperListener>(helper->engine, helper->watcher);
    helper->delegate->setSleep(helper->sleep);

    helper->listener = XPCListener::machService(FanHelperIdentity::machServiceName, dispatch);
    // The signing requirement, delegate and refusal handler are all in place before resume below,
    // so no connection can arrive without them.
    helper->listener->setConnectionCodeSigningRequirement(FanHelperIdentity::clientRequirement());
    helper->listener->setDelegate([delegate = helper->delegate](const std::shared_ptr<XPCConnection>& connection) {
        return delegate->shouldAcceptNewConnection(connection);
    });
    helper->listener->setRefusalHandler([log](pid_t pid, const std::string& why) {
        log.notice("client (pid %d) refused: %{public}s", static_cast<int>(pid), why);
    });

    // Moves the retire off whichever thread the engine calls from. retireHelper stops other
    // services and waits on them, which shouldn't hold up the engine's own queue.
    helper->engine->onRetire = [](FanControlEngine::RetireReason reason) {
        mainQueue()->async([reason] { retireHelper(reason); });
    };
    // Comes after its hooks are installed and before the listener resumes, so no client call gets
    // ahead of the start.
    helper->engine->start();
    if (auto listening = helper->listener->resume(); !listening) {
        log.error("can't serve %{public}s: %{public}s", std::string(FanHelperIdentity::machServiceName), listening.error());
        return 1;
    }
    helper->watcher->start();

    // Sleep goes ahead only once the engine has handed the fans back; a dark wake leaves them
    // with macOS until the display powers on.
    helper->iokit = std::make_unique<IOPowerManagement>(machine);
    helper->power = std::make_unique<SystemPowerWatcher>(
        *helper->iokit, [engine = helper->engine] { engine->systemWillSleep(); },
        [engine = helper->engine] { engine->systemPoweredOn(); },
        [engine = helper->engine] { engine->displayPoweredOn(); });
    helper->power->registerForSystemPower(mainQueue());
    // The daemon carries on without the notices: fan control still works, but nothing tells the
    // engine about sleep or wake.
    if (helper->power->rootPort() == 0) log.error("can't register for system power: no sleep or wake notices");
    helper->power->watchDisplay(mainQueue());
    // Asked only after watchDisplay, which settles whether the display is watched.
    helper->engine->noteDisplayWatch(helper->power->watchesDisplay());

    // A signal source rather than an ignored SIGTERM: an ignored signal never reaches it here.
    helper->sigterm = SignalSource::make(SIGTERM, mainQueue());
    helper->sigterm->setEventHandler([] {
        // Both stops wait, so the process ends only after they're done. The exit status carries
        // the sleep service's answer: 0 when nothing stays set, 1 when something does.
        const bool nothingStays = helper->sleep->stop("SIGTERM (helper removed or Mac shutting down)");
        helper->engine->stop();
        exitNow(nothingStays ? 0 : 1);
    });
    helper->sigterm->resume();

    MainLoop::shared().run();
    return 0;
}

}  // namespace

// The root fan helper daemon.
int main(int argc, char** argv) {
    ignoreSigpipe();
    // Looked for before the root check, so any user can run the self-test.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--selftest") return runSelfTest();
    }
    if (::geteuid() != 0) {
        // Written straight to the descriptor, with no stdio buffer to flush. The negation before
        // the cast quiets the warning about an unused result.
        static constexpr std::string_view refusal = "KelvoryFanHelper only runs as a launchd daemon (root). Exiting.\n";
        (void)!::write(STDERR_FILENO, refusal.data(), refusal.size());
        return 77;
    }
    return runDaemon(argc > 0 ? argv[0] : nullptr);
}
