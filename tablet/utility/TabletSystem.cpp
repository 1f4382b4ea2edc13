/*
 * Builds the tablet's environment from the app-wide one. Plain handles are copied as they come,
 * while whatever needs the application, the dispatch environment or the machine is filled only
 * when that one is set, so an empty field means the service is absent. The closures capture what
 * they need by value and never refer back to the argument. TrackpadTabletUtility keeps the result
 * and hands its services to the drawing session.
 */
#include "tablet/utility/TabletSystem.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/ax/ProcessTrust.hpp"
#include "platform/carbon/CarbonEvents.hpp"
#include "platform/cg/QuartzEventServices.hpp"
#include "platform/cg/RunLoop.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/private/DynamicLoader.hpp"
#include "platform/private/MultitouchCalls.hpp"
#include "tablet/app/TabletMultitouchBinding.hpp"
#include "tablet/app/TabletTrackpadThreadState.hpp"

namespace kelvory {

TabletUtilityEnvironment tabletEnvironment(const UtilityEnvironment& environment) {
    TabletUtilityEnvironment tablet;
    tablet.defaults = environment.defaults;
    auto& services = tablet.services;
    const int pid = static_cast<int>(::getpid());
    services.machine = environment.machine;
    services.application = environment.application;
    services.dispatch = environment.dispatch;
    services.mainQueue = environment.mainQueue;
    services.processID = pid;
    services.threadState = TabletTrackpadThreadState::shared();
    services.defaultCenter = &NotificationCenter::defaultCenter();
    services.distributedCenter = &DistributedNotificationCenter::defaultCenter();
    if (environment.application) services.workspaceCenter = &environment.application->workspace()->notificationCenter();
    if (environment.dispatch) services.mainRunLoop = RunLoop::main(*environment.dispatch);
    auto machine = environment.machine;
    if (machine) {
        services.events = std::make_shared<QuartzEventServices>(machine, pid);
        services.carbon = std::make_shared<CarbonEventManager>(machine, environment.mainQueue);
        // MultitouchSupport is bound once per process.
        static const TabletMultitouchBinding binding = [&] {
            // A function-local static is initialised once, so this runs on the first call that has
            // a machine, and later calls reuse the binding made with that machine and pid.
            DynamicLoader loader(machine);
            return TabletMultitouchBinding::make(MultitouchCalls::bind(loader, pid));
        }();
        services.multitouch = binding.library;
        services.actuatorAPI = binding.actuatorAPI;
        // The reply is dropped, so a beep that could not be played goes unnoticed by the caller.
        services.beep = [machine] { (void)machine->request({{"op", "sound.beep"}}); };
        services.activities = std::make_shared<ProcessActivities>(machine);
        services.performFeedback = [machine](int pattern) {
            (void)machine->request({{"op", "haptic.perform"}, {"pattern", pattern}});
        };
        services.displayUUID = [machine](std::uint32_t displayID) -> std::optional<std::string> {
            auto reply = machine->request({{"op", "display.uuid"}, {"displayID", displayID}});
            // The object check must come before the key lookup, because indexing an array or a
            // string by key throws. A missing uuid reads as null, which is not a string, so it
            // also gives nullopt.
            if (!reply || !reply->is_object() || !(*reply)["uuid"].is_string()) return std::nullopt;
            return (*reply)["uuid"].get<std::string>();
        };
        // The trust answer is ignored because the call is made for its prompt. Without an
        // application only that prompt is requested.
        tablet.openAccessibilitySettings = [machine, application = environment.application] {
            (void)ProcessTrust::isProcessTrustedWithOptions(*machine, true);
            if (application)
                application->workspace()->open(
                    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
        };
    }
    return tablet;
}

}  // namespace kelvory
