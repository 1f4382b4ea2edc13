#pragma once

// A simulated Mac in virtual time with this application on it, as the cleaning tests use it:
// the application (pid 4242) trusted for Accessibility, a tool line to the machine, and the
// application's window and screen notifications in a private centre.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/appkit/WindowNotifications.hpp"
#include "platform/cg/QuartzEventServices.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {

struct CleaningMachine {
    static constexpr int pid = 4242;
    static constexpr const char* executable = "/Applications/Kelvory.app/Contents/MacOS/Kelvory";

    TestDispatch dispatch;
    simmac::LocalMachine local{dispatch.virtualClock()};
    std::unique_ptr<simmac::MachineAccess> tool;
    std::shared_ptr<simmac::MachineAccess> access;
    std::shared_ptr<Application> application;
    std::shared_ptr<QuartzEventServices> events;
    NotificationCenter center;
    std::unique_ptr<WindowNotifications> notifications;

    explicit CleaningMachine(const std::string& profile = "laptop-docked") {
        local.with([&](simmac::Machine& m) { m.loadProfile(simmac::Machine::readProfile(profile)); });
        tool = local.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        trust(true);
        access = local.connect({.pid = pid, .executablePath = executable, .name = "Kelvory"});
        application = Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory",
                                                     .name = "Kelvory",
                                                     .bundlePath = "/Applications/Kelvory.app",
                                                     .executablePath = executable,
                                                     .activationPolicy = ActivationPolicy::accessory,
                                                     .arguments = {"Kelvory"}})
                          .value_or(nullptr);
        events = std::make_shared<QuartzEventServices>(access, pid);
        if (application) notifications = std::make_unique<WindowNotifications>(*application, center);
    }

    nlohmann::json ask(const nlohmann::json& request) {
        auto reply = tool->request(request);
        return reply ? *reply : nlohmann::json(nullptr);
    }
    void trust(bool on) {
        ask({{"op", "permission.set"}, {"executable", executable}, {"name", "accessibility"}, {"value", on}});
    }
    // The last `n` events of the pipeline, oldest first.
    nlohmann::json lastEvents(int n) { return ask({{"op", "events"}, {"last", n}}); }
    std::string lastOutcome() {
        auto log = lastEvents(1);
        if (log.is_object() && log.contains("events")) log = log["events"];
        return log.is_array() && !log.empty() ? log.back().value("outcome", "") : "";
    }
};

}  // namespace kelvory
