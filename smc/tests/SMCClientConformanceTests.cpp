/*
 * Runs the shared conformance suite against FakeSMC, using a factory that builds a new in-process
 * fake each time it is called.
 */
#include "smc/tests/SMCClientConformance.hpp"
#include "smc/tests/FakeSMC.hpp"

namespace kelvory::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(FakeSMC, SMCClientConformance,
                         ::testing::Values(SMCBenchFactory([] { return std::make_shared<FakeSMC>(); })),
                         [](const auto&) { return std::string("InProcess"); });

}  // namespace
}  // namespace kelvory::testing
