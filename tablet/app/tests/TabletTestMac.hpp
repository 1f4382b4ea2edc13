#pragma once

// A simulated Mac in virtual time with this process as Kelvory on it: what the tablet's
// component and session tests run against.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/carbon/CarbonEvents.hpp"
#include "platform/cg/QuartzEventServices.hpp"
#include "platform/cg/RunLoop.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "simmac/LocalMachine.hpp"
#include "simmac/Machine.hpp"

namespace kelvory {

class TabletTestMac {
public:
    static constexpr int pid = 4300;

    explicit TabletTestMac(const std::string& profile = "laptop-14") : local(dispatch.virtualClock()) {
        local.with([&](simmac::Machine& m) { m.loadProfile(simmac::Machine::readProfile(profile)); });
        tool = local.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        setTrusted(true);
        machine = local.connect({.pid = pid, .executablePath = executable, .name = "Kelvory"});
        application = Application::connect(machine, {.bundleIdentifier = "com.pomerind.kelvory",
                                                     .name = "Kelvory",
                                                     .bundlePath = "/Applications/Kelvory.app",
                                                     .executablePath = executable,
                                                     .activationPolicy = ActivationPolicy::accessory,
                                                     .arguments = {"Kelvory"}})
                          .value_or(nullptr);
        events = std::make_shared<QuartzEventServices>(machine, pid);
        carbon = std::make_shared<CarbonEventManager>(machine, dispatch.mainQueue());
        mainRunLoop = RunLoop::main(dispatch);
    }

    nlohmann::json ask(const nlohmann::json& request) {
        auto reply = tool->request(request);
        return reply ? *reply : nlohmann::json(nullptr);
    }
    void setTrusted(bool on) {
        ask({{"op", "permission.set"}, {"executable", executable}, {"name", "accessibility"}, {"value", on}});
    }
    // The most recent events of the machine's input stream, oldest first.
    nlohmann::json recentEvents(int last = 50) { return ask({{"op", "events"}, {"last", last}}); }

    const std::string executable = "/Applications/Kelvory.app/Contents/MacOS/Kelvory";
    TestDispatch dispatch;
    simmac::LocalMachine local;
    std::unique_ptr<simmac::MachineAccess> tool;
    std::shared_ptr<simmac::MachineAccess> machine;
    std::shared_ptr<Application> application;
    std::shared_ptr<QuartzEventServices> events;
    std::shared_ptr<CarbonEventManager> carbon;
    std::shared_ptr<RunLoop> mainRunLoop;
};

}  // namespace kelvory
