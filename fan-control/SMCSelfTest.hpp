#pragma once

#include <functional>
#include <memory>
#include <string>

#include "smc/FanSensorReader.hpp"
#include "smc/SMCUserClient.hpp"

namespace kelvory {

// The fan helper's read-only SMC self-test: every read the helper needs at start, reported line
// by line. Nothing is ever written: writes go to a read-only access and are reported as failures.
namespace SMCSelfTest {

// True when every check passed. `client` is the AppleSMC driver to open.
bool run(const std::shared_ptr<SMCUserClient>& client, const HostFacts& host, int rounds,
         const std::function<void(const std::string&)>& print);

}  // namespace SMCSelfTest

}  // namespace kelvory
