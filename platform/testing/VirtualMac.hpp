#pragma once

// A simulated Mac in virtual time inside the test process: this process on it as Kelvory (an
// accessory application, trusted for Accessibility), and a simmac tool line through which a test
// does what a user would.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/cg/QuartzEventServices.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/testing/KelvoryApplication.hpp"
#include "platform/testing/LocalSimmac.hpp"

namespace kelvory::testing {

struct VirtualMac {
    static constexpr const char* executable = "/Applications/Kelvory.app/Contents/MacOS/Kelvory";

    VirtualMac(const std::string& profile, int pid) {
        local.with([&](simmac::Machine& m) { m.loadProfile(simmac::Machine::readProfile(profile)); });
        tool = local.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        setTrusted(true);
        access = local.connect({.pid = pid, .executablePath = executable, .name = "Kelvory"});
        application = connectKelvory(access, ActivationPolicy::accessory);
        events = std::make_shared<QuartzEventServices>(access, pid);
    }
    VirtualMac(const VirtualMac&) = delete;
    VirtualMac& operator=(const VirtualMac&) = delete;

    nlohmann::json ask(const nlohmann::json& request) {
        auto reply = tool->request(request);
        return reply ? *reply : nlohmann::json(nullptr);
    }
    void setTrusted(bool on) {
        ask({{"op", "permission.set"}, {"executable", executable}, {"name", "accessibility"}, {"value", on}});
    }
    // The most recent events of the machine's input stream, oldest first.
    nlohmann::json recentEvents(int last = 50) { return ask({{"op", "events"}, {"last", last}}); }

    TestDispatch dispatch;
    simmac::LocalMachine local{dispatch.virtualClock()};
    std::unique_ptr<simmac::MachineAccess> tool;
    std::shared_ptr<simmac::MachineAccess> access;
    std::shared_ptr<Application> application;
    std::shared_ptr<QuartzEventServices> events;
};

}  // namespace kelvory::testing
