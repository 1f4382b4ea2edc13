#pragma once

#include "app/UtilityEnvironment.hpp"

namespace kelvory {

// Runs the menu-bar application with the utilities the factory makes (the shipped library's
// eight; a test's root may add its own) until it quits; the process's exit status.
int runKelvoryApplication(int argc, char** argv, const UtilityFactory& makeUtilities);

}  // namespace kelvory
