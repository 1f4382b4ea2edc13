/*
 * Connects the fan helper client to the system: the daemon's registration, connections to its
 * service, and facts read from files. environment() bundles these into the structure
 * FanHelperClient takes, with two small adapters that fit AppService and XPCConnection to the
 * client's interfaces. Connections are made on demand, and the files are read anew at each
 * question, so an answer reflects the disk at that moment.
 */
#include "fans/FanHelperPlatform.hpp"

#include <sys/stat.h>
#include <unistd.h>


#include "fan-control/FanHoldRecord.hpp"
#include "fan-helper/records/FanHelperIdentity.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/EmbeddedInfo.hpp"
#include "platform/servicemanagement/AppService.hpp"
#include "platform/servicemanagement/Bootstrap.hpp"
#include "platform/xpc/XPCConnection.hpp"

namespace kelvory::FanHelperPlatform {

namespace {

// Shared by isInsideApp and appHelperBuild, so both look at the same file.
constexpr const char* helperExecutableName = "KelvoryFanHelper";

class DaemonService final : public FanHelperService {
public:
    explicit DaemonService(std::shared_ptr<simmac::MachineAccess> machine)
        : machine_(machine), service_(AppService::daemon(std::move(machine), FanHelperIdentity::plistName)) {}

    std::int64_t status() override { return service_.status(); }
    std::expected<void, AppServiceError> registerService() override { return service_.registerService(); }
    // The work is synchronous: the completion runs on the calling thread before this returns, so
    // the caller must not hold a lock that the completion takes.
    void unregisterService(std::function<void(std::optional<AppServiceError>)> completion) override {
        auto result = service_.unregisterService();
        completion(result ? std::nullopt : std::optional<AppServiceError>(result.error()));
    }
    void openLoginItems() override { (void)AppService::openSystemSettingsLoginItems(*machine_); }

private:
    // Must stay declared before service_: members are initialized in this order, and service_
    // moves from the constructor's parameter that this one copies.
    std::shared_ptr<simmac::MachineAccess> machine_;
    AppService service_;
};

class XPCHelperConnection final : public HelperConnection {
public:
    explicit XPCHelperConnection(std::shared_ptr<XPCConnection> connection) : connection_(std::move(connection)) {}

    // Invalidation and interruption both end the connection for the client, so one handler serves
    // both and may run more than once.
    void setEndedHandler(std::function<void()> handler) override {
        connection_->setInvalidationHandler(handler);
        connection_->setInterruptionHandler(std::move(handler));
    }
    void resume() override { connection_->resume(); }
    void call(std::string method, Values arguments, std::function<void(std::optional<Values>)> reply) override {
        // The success and failure callbacks share one function object, since either may be the one
        // to run.
        auto shared = std::make_shared<std::function<void(std::optional<Values>)>>(std::move(reply));
        // The error's text is dropped here; the caller sees only none.
        connection_->call(
            std::move(method), std::move(arguments), [shared](Values values) { (*shared)(std::move(values)); },
            [shared](const std::string&) { (*shared)(std::nullopt); });
    }
    void invalidate() override { connection_->invalidate(); }

private:
    std::shared_ptr<XPCConnection> connection_;
};

}  // namespace

std::shared_ptr<FanHelperService> daemonService(std::shared_ptr<simmac::MachineAccess> machine) {
    return std::make_shared<DaemonService>(std::move(machine));
}

// Each call of the returned function builds a fresh connection and doesn't resume it, which leaves
// the client time to set its ended handler. The dispatch environment is captured by reference and
// must outlive the function.
std::function<std::shared_ptr<HelperConnection>()> connections(std::shared_ptr<simmac::MachineAccess> machine,
                                                              DispatchEnvironment& dispatch) {
    return [machine = std::move(machine), &dispatch]() -> std::shared_ptr<HelperConnection> {
        XPCConnection::ClientOptions options;
        options.requirement = FanHelperIdentity::helperRequirement();
        options.serviceUser = 0;  // the privileged option: a daemon of root
        options.lookUp = Bootstrap::lookUpIn(machine);
        return std::make_shared<XPCHelperConnection>(
            XPCConnection::toMachService(FanHelperIdentity::machServiceName, std::move(options), dispatch));
    };
}

bool isInsideApp(const Bundle& bundle) {
    std::error_code error;
    // The error_code overload makes a failed lookup count as absent instead of throwing.
    if (!std::filesystem::exists(bundle.launchDaemonPlistPath(FanHelperIdentity::plistName), error)) return false;
    const auto executable = bundle.auxiliaryExecutablePath(helperExecutableName);
    struct stat info{};
    // The regular-file test is needed because a directory can pass X_OK as well.
    return ::stat(executable.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(executable.c_str(), X_OK) == 0;
}

std::optional<std::string> appHelperBuild(const Bundle& bundle) {
    auto info = readEmbeddedInfoPlist(bundle.auxiliaryExecutablePath(helperExecutableName));
    if (!info) return std::nullopt;
    return info->string("CFBundleVersion");
}

// An unreadable record gives none, not false. The difference matters to FanModel, which treats
// none as fans still being held.
std::optional<bool> readHoldRecord() {
    FileFanHoldRecordStore store(FileFanHoldRecordStore::defaultDirectory(),
                                 std::string(FileFanHoldRecordStore::defaultFileName), 0);
    auto record = store.load();
    if (!record) return std::nullopt;
    return record->holdsAnything();
}

// The closures own copies of the bundle, so they stay valid after this returns; dispatch is kept
// as a plain pointer and has to outlive the client.
FanHelperClient::Environment environment(std::shared_ptr<simmac::MachineAccess> machine, DispatchEnvironment& dispatch) {
    const Bundle bundle = Bundle::mainBundle();
    return {.service = daemonService(machine),
            .makeConnection = connections(machine, dispatch),
            .dispatch = &dispatch,
            .isInsideApp = [bundle] { return isInsideApp(bundle); },
            .appHelperBuild = [bundle] { return appHelperBuild(bundle); },
            .readHoldRecord = [] { return readHoldRecord(); }};
}

}  // namespace kelvory::FanHelperPlatform
