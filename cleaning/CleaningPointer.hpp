#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/appkit/Application.hpp"
#include "platform/cg/QuartzEventServices.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "platform/foundation/NotificationCenter.hpp"

namespace kelvory {

// Hides the pointer while cleaning mode runs, then shows it again and gives the focus back to
// the application that had it. The cursor can only be hidden by the active application, so
// hiding brings this one forward first and waits until it has come. Main thread only.
class CleaningPointer : public std::enable_shared_from_this<CleaningPointer> {
public:
    struct Environment {
        std::shared_ptr<Application> application;
        QuartzEventServices* events = nullptr;
        NotificationCenter* center = nullptr;  // where the application's did-become-active arrives
        DispatchQueuePtr mainQueue;
    };

    explicit CleaningPointer(Environment environment) : environment_(std::move(environment)) {}

    void hide();
    void restore();
    void hideNow();
    void stopObserving() { activationObserver_.reset(); }

    bool isHidden() const { return isHidden_; }
    const std::optional<RunningApplicationInfo>& previousApp() const { return previousApp_; }
    bool isWaitingForActivation() const { return activationObserver_.has_value(); }

private:
    Environment environment_;
    bool isHidden_ = false;
    std::optional<RunningApplicationInfo> previousApp_;
    std::optional<Subscription> activationObserver_;
};

}  // namespace kelvory
