#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "autoraise/AutoRaiseFocuser.hpp"
#include "autoraise/AutoRaiseInspection.hpp"
#include "autoraise/readers/WindowInfo.hpp"
#include "focus-agent/RaiseDecider.hpp"
#include "platform/ax/AXUIElement.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/oslog/Logger.hpp"

namespace kelvory {

class AXContext;
class DispatchEnvironment;
class QuartzEventServices;
class Workspace;
struct RunningApplicationInfo;
namespace simmac {
class MachineAccess;
}

// What the inspector reads the Mac through; the engine hands in the process's own.
struct AutoRaiseSystem {
    std::shared_ptr<simmac::MachineAccess> machine;  // the window list
    std::shared_ptr<AXContext> accessibility;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<QuartzEventServices> events;  // the combined session state
    DispatchEnvironment* dispatch = nullptr;
    std::int32_t ownPID = 0;
};

// Where AutoRaise acts: on its own serial queue it finds the window under a resting
// pointer, lets the decider judge it, checks that the rest is still current, and raises it
// or focuses it without raising it, then checks that the result held.
class AutoRaiseWindowInspector : public std::enable_shared_from_this<AutoRaiseWindowInspector> {
public:
    struct PendingRaise {
        std::int32_t pid = 0;
        std::uint64_t generation = 0;
        bool operator==(const PendingRaise&) const = default;
    };

    // Made by the focus post, checked 0.25 s later.
    struct StackingCheck {
        std::uint32_t target = 0;
        std::optional<std::uint32_t> reference;
        std::string appKey;
        double postedAt = 0;
        std::string via;
    };

    static constexpr const char* queueLabel = "com.pomerind.kelvory.autoraise";
    static constexpr float applicationTimeout = 0.3f;
    static constexpr double raiseCheckDelay = 0.15;
    static constexpr double focusCheckDelay = 0.25;
    static constexpr double stackingRecheckDelay = 0.3;

    AutoRaiseWindowInspector(AutoRaiseSystem system, std::unique_ptr<AutoRaiseFocuser> focuser);

    // Runs one inspection on the queue and hands the result to `done` there.
    void inspect(AutoRaiseInspectionRequest request, std::function<void(AutoRaiseInspectionResult)> done);

    std::uint64_t generation() const { return generation_.load(); }
    void bumpGeneration() { generation_.fetch_add(1); }
    std::optional<PendingRaise> pending() const;
    void clearPending(std::int32_t pid, std::uint64_t generation);
    // Whatever process the pending raise is for.
    void clearPendingGeneration(std::uint64_t generation);
    void setOwnWindowInFront(bool inFront) { ownWindowInFront_.store(inFront); }
    bool ownWindowInFront() const { return ownWindowInFront_.load(); }
    // Called on the queue when an application has just been counted raising itself three times.
    void setOnSelfRaisingChange(std::function<void()> closure) { onSelfRaisingChange_ = std::move(closure); }

    AutoRaiseFocuser& focuser() const { return *focuser_; }
    const DispatchQueuePtr& queue() const { return queue_; }
    std::int32_t ownPID() const { return system_.ownPID; }

    // The inspection itself, on the calling thread (the queue's block).
    AutoRaiseInspectionResult inspectNow(const AutoRaiseInspectionRequest& request);
    // Raises a window and checks 0.15 s later that it took the focus.
    void raise(const AXUIElement& window, std::int32_t pid, bool activate, std::uint64_t generation,
               std::optional<std::int32_t> frontmostPID);
    void checkFocus(std::uint64_t generation, std::int32_t pid, const AXUIElement& window, const AXUIElement& application,
                    const StackingCheck& check, std::optional<std::int32_t> frontmostPID, bool kelvoryActive);
    void checkStacking(const StackingCheck& check, const std::string& name, std::uint64_t generation, bool recheck);

    // What the user is doing with keyboard and mouse now, from the combined session state.
    static InputState readInput(QuartzEventServices& events, double now, double movementStartedAt, double tabletEventAt);

    // The app key: bundle identifier, else name, else "pid N".
    static std::string appKey(const std::optional<RunningApplicationInfo>& application, std::int32_t pid);

private:
    struct Hit {
        std::int32_t pid = 0;
        std::optional<std::string> role;
        std::optional<AXUIElement> window;
    };
    struct Target {
        std::optional<Hit> found;
        std::string failed;
    };

    std::optional<Target> hitTest(CGPoint point, const std::vector<AccessibilityReaders::WindowInfo>& list);
    InputState inputNow(double movementStartedAt, double tabletEventAt) const;
    double uptime() const;
    double secondsSinceMouseDown() const;
    std::optional<std::uint32_t> windowNumber(const AXUIElement& window) const;
    void verifyRaise(const AXUIElement& window, const AXUIElement& application, std::int32_t pid, bool activate,
                     std::optional<std::int32_t> frontmostPID);
    AutoRaiseInspectionResult focusPost(const AutoRaiseInspectionRequest& request, const Hit& hit, const AXUIElement& window,
                                        bool withinFrontmostApp, std::uint32_t windowID,
                                        const std::optional<AXUIElement>& focusedWindow, const std::string& key,
                                        const std::optional<std::string>& appName);
    void setPending(PendingRaise raise);
    std::optional<RunningApplicationInfo> application(std::int32_t pid) const;
    template <class F>
    void after(double seconds, F work);

    AutoRaiseSystem system_;
    std::unique_ptr<AutoRaiseFocuser> focuser_;
    DispatchQueuePtr queue_;
    std::atomic<std::uint64_t> generation_{0};
    mutable std::mutex pendingLock_;
    std::optional<PendingRaise> pending_;
    std::atomic<bool> ownWindowInFront_{false};
    std::function<void()> onSelfRaisingChange_;
    const Logger logger_{"com.pomerind.kelvory", "autoraise"};
};

}  // namespace kelvory
