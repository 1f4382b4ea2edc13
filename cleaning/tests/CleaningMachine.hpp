#pragma once

// The simulated Mac the cleaning tests run against, with the application's window and screen
// notifications in a private centre.

#include <memory>
#include <string>

#include "platform/appkit/WindowNotifications.hpp"
#include "platform/testing/VirtualMac.hpp"

namespace kelvory {

struct CleaningMachine : testing::VirtualMac {
    static constexpr int pid = 4242;

    explicit CleaningMachine(const std::string& profile = "laptop-docked") : VirtualMac(profile, pid) {
        if (application) notifications = std::make_unique<WindowNotifications>(*application, center);
    }

    std::string lastOutcome() {
        auto log = recentEvents(1);
        if (log.is_object() && log.contains("events")) log = log["events"];
        return log.is_array() && !log.empty() ? log.back().value("outcome", "") : "";
    }

    NotificationCenter center;
    std::unique_ptr<WindowNotifications> notifications;
};

}  // namespace kelvory
