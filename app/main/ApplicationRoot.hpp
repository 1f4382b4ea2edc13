#pragma once

#include <memory>

#include "app/UtilityEnvironment.hpp"
#include "app/lifecycle/AppDelegate.hpp"

namespace kelvory {

// Runs the menu-bar application with the utilities the factory makes (the shipped library's
// eight; a test's root may add its own) until it quits; the process's exit status.
// A diagnostics run other than the self-tests (the menu-item probe), made with the utilities'
// environment; none leaves the request to the self-tests.
using DiagnosticsFactory =
    std::function<std::unique_ptr<DiagnosticsRun>(const DiagnosticsRequest&, const UtilityEnvironment&)>;

int runKelvoryApplication(int argc, char** argv, const UtilityFactory& makeUtilities,
                          const DiagnosticsFactory& makeDiagnostics = nullptr);

}  // namespace kelvory
