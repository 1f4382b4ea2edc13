#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "focus-agent/SkipReason.hpp"
#include "platform/ax/CGGeometry.hpp"
#include "platform/cg/NSEvent.hpp"
#include "platform/cg/QuartzEventServices.hpp"

namespace kelvory {

class Application;
class DispatchEnvironment;
class RunLoopSource;

// Reports every pointer movement to AutoRaise, and separately the movements the Trackpad
// Tablet posts itself. Only listens: a listen-only event tap on the session's stream, or
// AppKit's monitors when the tap is refused. Main thread only.
class AutoRaisePointerTap : public std::enable_shared_from_this<AutoRaisePointerTap> {
public:
    enum class Mode { eventTap, eventMonitors };
    using Handler = std::function<void(double x, double y)>;

    AutoRaisePointerTap(std::shared_ptr<QuartzEventServices> events, std::shared_ptr<NSEventMonitors> monitors,
                        std::shared_ptr<Application> application, DispatchEnvironment& dispatch, Handler onMove,
                        Handler onTabletEvent);

    // The mechanism in use, or none when both were refused. A second start changes nothing.
    std::optional<Mode> start();
    void stop();

    // The pointer now, in global top-left coordinates.
    static CGPoint currentLocation(const Application& application);
    // One menu-bar strip per screen that shows a menu bar.
    static std::vector<MenuBarZone> menuBarZones(const Application& application);

private:
    CGEventRef callback(CGEventType type, CGEventRef event);
    void monitored(const NSEvent& event);

    std::shared_ptr<QuartzEventServices> events_;
    std::shared_ptr<NSEventMonitors> monitorCenter_;
    std::shared_ptr<Application> application_;
    DispatchEnvironment& dispatch_;
    CFMachPortRef port_;
    std::shared_ptr<RunLoopSource> source_;
    std::vector<NSEventMonitors::Token> monitors_;
    Handler onMove_;
    Handler onTabletEvent_;
};

}  // namespace kelvory
