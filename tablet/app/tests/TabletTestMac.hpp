#pragma once

// The simulated Mac the tablet's component and session tests run against, with the hot-key
// manager and main run loop the tablet takes.

#include <memory>
#include <string>

#include "platform/carbon/CarbonEvents.hpp"
#include "platform/cg/RunLoop.hpp"
#include "platform/testing/VirtualMac.hpp"

namespace kelvory {

struct TabletTestMac : testing::VirtualMac {
    static constexpr int pid = 4300;

    explicit TabletTestMac(const std::string& profile = "laptop-14") : VirtualMac(profile, pid) {
        carbon = std::make_shared<CarbonEventManager>(access, dispatch.mainQueue());
        mainRunLoop = RunLoop::main(dispatch);
    }

    std::shared_ptr<CarbonEventManager> carbon;
    std::shared_ptr<RunLoop> mainRunLoop;
};

}  // namespace kelvory
