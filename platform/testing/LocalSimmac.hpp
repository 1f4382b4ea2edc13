#pragma once

// The simulated Mac served inside the test process: a Machine loaded from a profile (with its
// preference domains), and the connections through which a test's stand-ins and its own hand
// reach it, without a server.

#include "simmac/LocalMachine.hpp"
#include "simmac/Machine.hpp"
#include "simmac/MachineAccess.hpp"
#include "simmac/PreferenceDomains.hpp"
