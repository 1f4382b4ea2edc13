#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "displays/DisplayKeyRouter.hpp"
#include "displays/utility/DisplayKeyTapControl.hpp"
#include "platform/cg/QuartzEventServices.hpp"
#include "platform/cg/RunLoop.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"

namespace kelvory {

// The active session tap that sees the brightness, volume and mute keys before any
// application, asks the router what each press means, swallows what Displays handles and
// hands every decision to the main queue. It runs on a thread of its own with its own run
// loop, so a busy main thread never delays the system's keys. start, stop and the context are
// the main thread's; the callback and the router run on the tap's thread.
class DisplayMediaKeyTap final : public DisplayKeyTapControl, public std::enable_shared_from_this<DisplayMediaKeyTap> {
public:
    struct Environment {
        QuartzEventServices* events = nullptr;
        DispatchEnvironment* dispatch = nullptr;
        DispatchQueuePtr mainQueue;
        // Whether the process may tap (Accessibility), asked without a prompt.
        std::function<bool()> isTrusted;
        // The on-screen window list (CGWindowListCopyWindowInfo with options 17).
        std::function<std::optional<nlohmann::json>()> windowList;
        // Seconds of system uptime, which the router pairs copies of a press by.
        std::function<double()> uptime;
    };
    static constexpr const char* threadName = "Kelvory media keys";
    static constexpr CGEventMask eventMask = 0x4C00;  // key-down, key-up, system-defined

    DisplayMediaKeyTap(Environment environment, Handler handler);

    ~DisplayMediaKeyTap() override;

    // True when the tap runs afterwards (also when it already did); false without the
    // permission or when the system refuses the tap or its source.
    bool start() override;
    void stop() override;
    bool isRunning() override;
    void setContext(DisplayKeyContext context) override;

    // The tap's callback on its thread; public for tests that hand it events directly.
    CGEventRef handleEvent(CGEventType type, CGEventRef event);

    static std::optional<DisplayMediaKeyPress> decode(CGEventType type, const CGEventRef& event);
    static DisplayKeyModifiers modifiers(CGEventFlags flags);
    // The first window of layer 0 larger than 50 × 50 points, front to back; none otherwise.
    static std::optional<CGRect> frontmostWindowBounds(const nlohmann::json& list);

private:
    friend std::shared_ptr<DisplayKeyTapControl> makeDisplayMediaKeyTap(std::shared_ptr<simmac::MachineAccess>, int, DispatchEnvironment*,
                                                                        DispatchQueuePtr, DisplayKeyTapControl::Handler);
    void runTap(std::shared_ptr<Semaphore> ready);

    Environment environment_;
    Handler handler_;
    std::unique_ptr<QuartzEventServices> ownEvents_;
    std::mutex lock_;
    DisplayKeyContext context_;
    DisplayKeyRouter router_;
    CFMachPortRef port_;
    std::shared_ptr<RunLoopSource> source_;
    std::shared_ptr<RunLoop> runLoop_;
};

}  // namespace kelvory
