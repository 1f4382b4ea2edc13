/*
 * Runs the shared SMC client conformance suite against a simulated device; the factory builds a
 * new bench at each call, holding nothing between calls.
 */
#include "simmac/smc/tests/SMCDeviceBench.hpp"
#include "smc/tests/SMCClientConformance.hpp"

namespace kelvory::testing {
namespace {

SMCBenchFactory simulatedMac = [] { return std::make_shared<simmac::testing::SMCDeviceBench>(); };

INSTANTIATE_TEST_SUITE_P(SMCDevice, SMCClientConformance, ::testing::Values(simulatedMac),
                         [](const auto&) { return std::string("SimulatedMac"); });

}  // namespace
}  // namespace kelvory::testing
