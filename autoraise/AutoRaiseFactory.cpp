/*
 * Wires the AutoRaise engine to the real system and wraps it in a utility. The services are built
 * first, then placed in the engine's environment as objects or as functions that ask the
 * application at the moment of the call. The functions capture their own copies of the machine and
 * application handles, so the UtilityEnvironment reference needn't outlast the call. The dispatch
 * environment is the exception: it is kept by address and must outlive the utility.
 */
#include "autoraise/AutoRaiseFactory.hpp"

#include <unistd.h>

#include "autoraise/AutoRaiseSettingsView.hpp"
#include "autoraise/AutoRaiseUtility.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/ax/ProcessTrust.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/private/DynamicLoader.hpp"

namespace kelvory {
namespace {

// Fits the pointer tap to the interface the engine expects, so that the engine can be driven by
// another source. It shares ownership of the tap and adds no state of its own.
class TapSource final : public AutoRaisePointerSource {
public:
    explicit TapSource(std::shared_ptr<AutoRaisePointerTap> tap) : tap_(std::move(tap)) {}
    std::optional<AutoRaisePointerTap::Mode> start() override { return tap_->start(); }
    void stop() override { tap_->stop(); }

private:
    std::shared_ptr<AutoRaisePointerTap> tap_;
};

}  // namespace

std::shared_ptr<KelvoryUtility> makeAutoRaiseUtility(const UtilityEnvironment& environment) {
    auto machine = environment.machine;
    auto application = environment.application;
    auto& dispatch = *environment.dispatch;
    const auto ownPID = static_cast<std::int32_t>(::getpid());
    auto events = std::make_shared<QuartzEventServices>(machine, ownPID);
    auto monitors = std::make_shared<NSEventMonitors>(machine, environment.mainQueue);
    // The loader lives as long as the process: the private calls it found stay callable.
    static auto* loader = new DynamicLoader(machine);

    AutoRaiseEngineEnvironment engine;
    // The same event services object serves the inspector's input readings here and the tap below.
    engine.system = {machine, std::make_shared<AXContext>(machine, dispatch), application->workspace(), events, &dispatch, ownPID};
    engine.focuser = AutoRaiseFocuser::make(*loader, dispatch, AutoRaiseFocuser::bundledAgentPath(), ownPID);
    // Called anew each time tracking starts, because the engine discards its source when tracking
    // stops. The services are shared between these taps, while the two callbacks are moved into
    // the one being made.
    engine.pointerSource = [events, monitors, application, &dispatch](auto onMove, auto onTablet) -> std::shared_ptr<AutoRaisePointerSource> {
        return std::make_shared<TapSource>(
            std::make_shared<AutoRaisePointerTap>(events, monitors, application, dispatch, std::move(onMove), std::move(onTablet)));
    };
    engine.currentLocation = [application] { return AutoRaisePointerTap::currentLocation(*application); };
    engine.menuBarZones = [application] { return AutoRaisePointerTap::menuBarZones(*application); };
    engine.isActive = [application] { return application->isActive(); };
    engine.keyWindowIsTitledNonPanel = [application] {
        const auto key = application->keyWindow();
        // Without a key window there is nothing of Kelvory's in front to pause for.
        if (!key) return false;
        const auto has = [&](const char* flag) { return std::ranges::find(key->style, flag) != key->style.end(); };
        // The class name is tested as well, since a panel may carry neither panel flag: a titled
        // window of class NSOpenPanel is turned down by its name alone, a titled NSWindow passes.
        return has("titled") && !has("utilityWindow") && !has("nonactivatingPanel") && key->className.find("Panel") == std::string::npos;
    };
    engine.inProcessCenter = &NotificationCenter::defaultCenter();
    engine.distributedCenter = &DistributedNotificationCenter::defaultCenter();
    auto ask = [machine, application] {
        // The option asks macOS to show its permission prompt. The answer is ignored, because the
        // engine learns of a grant through the Accessibility notification.
        ProcessTrust::isProcessTrustedWithOptions(*machine, true);
        application->workspace()->open(AutoRaiseSettingsView::accessibilitySettingsURL);
    };
    return AutoRaiseUtility::make(*environment.defaults, std::move(engine), ask);
}

}  // namespace kelvory
