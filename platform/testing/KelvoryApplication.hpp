#pragma once

// Kelvory's application object over a simulated Mac's connection, as the running application
// registers it, for tests of what the shell does through the window server.

#include <memory>

#include "platform/appkit/Application.hpp"

namespace kelvory::testing {

inline std::shared_ptr<Application> connectKelvory(std::shared_ptr<simmac::MachineAccess> access,
                                                   ActivationPolicy policy = ActivationPolicy::regular) {
    auto connected = Application::connect(std::move(access), {.bundleIdentifier = "com.pomerind.kelvory",
                                                              .name = "Kelvory",
                                                              .bundlePath = "/Applications/Kelvory.app",
                                                              .executablePath = "/Applications/Kelvory.app/Contents/MacOS/Kelvory",
                                                              .activationPolicy = policy,
                                                              .arguments = {"Kelvory"}});
    return connected ? *connected : nullptr;
}

}  // namespace kelvory::testing
