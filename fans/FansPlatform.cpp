/*
 * Wires the Fans utility to the machine: it builds the sampler, the helper client and the
 * workspace, gathers them with the callbacks in one environment, and makes the model and then the
 * utility from it. The callbacks hold shared pointers by value, so they still work after the
 * function has returned. The dispatch environment is passed as a bare pointer and has to outlive
 * the model.
 */
#include "fans/FansPlatform.hpp"

#include "app/UtilityEnvironment.hpp"
#include "fans/FanHelperPlatform.hpp"
#include "fans/FanReadout.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/iokit/AppleSMCClient.hpp"
#include "platform/iokit/SimmacSMCTransport.hpp"
#include "platform/iokit/SimulatedHost.hpp"
#include "smc/SMCConnection.hpp"

namespace kelvory {

std::shared_ptr<FansUtility> makeFansUtility(const UtilityEnvironment& environment) {
    auto machine = environment.machine;
    auto& dispatch = *environment.dispatch;
    // Apple silicon or Intel is the Mac's, read once: both kinds run in this one build.
    const HostFacts host = readHostFacts(machine.get());
    // The SMC isn't opened here: the sampler gets a function that opens it, and that function
    // keeps the machine alive through its captured pointer.
    auto sampler = std::make_shared<FanSampler>(
        dispatch.makeSerialQueue(FanSampler::queueLabel), environment.mainQueue,
        [machine] { return SMCConnection::open(std::make_shared<AppleSMCClient>(std::make_shared<SimmacSMCTransport>(machine))); },
        host);
    // The model gets only a bare pointer to this workspace's notification center, so the workspace
    // itself is shared with the callback below and with the utility.
    auto workspace = Workspace::make(machine);
    const auto executable = Bundle::mainBundle().executablePath();
    FanModel::Environment model{
        .dispatch = &dispatch,
        .mainQueue = environment.mainQueue,
        .defaults = environment.defaults,
        .presenter = environment.settings,
        .sampler = sampler,
        .helper = FanHelperClient::make(FanHelperPlatform::environment(machine, dispatch)),
        .workspaceCenter = &workspace->notificationCenter(),
        .isApplicationRunning = [workspace](const std::string& identifier) {
            return !workspace->runningApplications(identifier).empty();
        },
        .appleSilicon = host.isAppleSilicon,
        .hardwareModel = FanSensorReader::hardwareModel(host),
        .ownExecutablePath = executable ? executable->string() : std::string(),
        .makeStatusItem = [items = environment.statusItems,
                           presenter = environment.settings](FanModel& model) -> std::shared_ptr<FanStatusItem> {
            // Without status items there is no readout. The item gets a weak pointer to the model,
            // so it doesn't keep the model alive.
            if (!items) return nullptr;
            return FanReadoutItem::make(items, model.weak_from_this(), presenter);
        }};
    return std::make_shared<FansUtility>(FanModel::make(std::move(model)), workspace);
}

}  // namespace kelvory
