#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppPresencePolicy.hpp"
#include "app/KelvoryUtility.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Subscription.hpp"

namespace kelvory {

// What the Dock presence reads and changes of the application object and the workspace.
// The appkit stand-in over the simulated Mac implements it.
class PresenceApplication {
public:
    virtual ~PresenceApplication() = default;
    // Sets the regular activation policy; the system's answer.
    virtual bool setActivationPolicyRegular() = 0;
    virtual void setActivationPolicyAccessory() = 0;
    virtual bool isActivationPolicyRegular() const = 0;
    virtual bool isActive() const = 0;
    virtual bool isHidden() const = 0;
    virtual void activate() = 0;
    virtual void deactivate() = 0;
    virtual std::vector<WindowTraits> windows() const = 0;
    virtual std::int32_t ownPid() const = 0;
    // The application that owns the menu bar now, if any.
    virtual std::optional<std::int32_t> menuBarOwnerPid() const = 0;
    virtual std::optional<std::string> menuBarOwnerName() const = 0;
    // Calls the handler, on any thread, after each notification that may change what the
    // presence decides: one of this application's windows became key or main, closed,
    // changed occlusion, miniaturized or came back; the application became active,
    // resigned, hid or unhid. Stops when the subscription goes. None without a window server.
    virtual Subscription observeNotifications(std::function<void()> handler) {
        (void)handler;
        return {};
    }
};

// Switches the Dock icon and the application's own menu bar with the ordinary windows
// that are open, and makes sure the menu bar really is the application's after switching
// to regular. Main queue only.
class KelvoryAppPresence : public std::enable_shared_from_this<KelvoryAppPresence> {
public:
    enum class Stage { afterSwitch, afterSettle, afterBounce };
    static std::string_view stageName(Stage stage);

    KelvoryAppPresence(std::shared_ptr<PresenceApplication> application, DispatchQueuePtr mainQueue);

    // Makes this the current presence, follows the application's window and application
    // notifications (each schedules a re-evaluation) and evaluates once. The lifecycle calls
    // applicationWillTerminate when the application will terminate.
    void startObserving();
    static std::shared_ptr<KelvoryAppPresence> current();

    // Called just before a window is shown; userInitiated: the user asked for it.
    void windowWillOpen(bool userInitiated);
    // The same for the current presence with userInitiated false (the update framework's
    // windows and alerts); nothing without a current presence.
    static void windowWillOpen();

    void evaluate(const std::vector<AppPresencePolicy::Action>& actions, std::optional<bool> userInitiated);
    void reevaluate();
    // Coalesces a burst of notifications into one reevaluate on the next main-queue turn.
    void scheduleReevaluation();
    void applicationWillTerminate() { terminating_ = true; }
    void checkMenuBar(Stage stage, std::optional<bool> userInitiated);

    bool ownsMenuBar() const;
    int countingWindowCount() const;
    const AppPresencePolicy& policy() const { return policy_; }
    bool terminating() const { return terminating_; }

private:
    TimeInterval now() const;
    void after(TimeInterval delay, std::function<void(KelvoryAppPresence&)> step);
    std::string ownerName() const;

    std::shared_ptr<PresenceApplication> application_;
    DispatchQueuePtr mainQueue_;
    AppPresencePolicy policy_;
    Subscription observers_;  // kept for the presence's life
    bool evaluationQueued_ = false;
    bool terminating_ = false;
};

// The presenter utilities and the registry get: announces the window, then shows the page.
class PresenceAwareSettings : public SettingsPresenting {
public:
    PresenceAwareSettings(std::shared_ptr<SettingsPresenting> settings, std::shared_ptr<KelvoryAppPresence> presence)
        : settings_(std::move(settings)), presence_(std::move(presence)) {}
    void show(std::optional<std::string> page, std::optional<std::string> message) override;

    // While held, what is asked to show waits, in order, until the last release() shows it (or
    // drops it, when `show` is false), or until showHeld() shows it at once, as a window shown
    // another way must come after it.
    void hold() { ++holds_; }
    void release(bool show = true);
    void showHeld();

private:
    struct Asked {
        std::optional<std::string> page;
        std::optional<std::string> message;
    };

    std::shared_ptr<SettingsPresenting> settings_;
    std::shared_ptr<KelvoryAppPresence> presence_;
    int holds_ = 0;
    std::vector<Asked> held_;
};

}  // namespace kelvory
