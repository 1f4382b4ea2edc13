#include <cstdio>
#include <memory>
#include <string_view>

#include "fan-control/SMCSelfTest.hpp"
#include "platform/dispatch/ChildProcess.hpp"
#include "platform/iokit/AppleSMCClient.hpp"
#include "platform/iokit/SimmacSMCTransport.hpp"
#include "platform/iokit/SimulatedHost.hpp"
#include "simmac/Connection.hpp"

namespace {

// The read-only SMC self-test, for whoever runs it: every line on standard output.
int runSelfTest() {
    std::shared_ptr<kelvory::simmac::MachineAccess> machine;
    if (auto connection = kelvory::simmac::Connection::open()) machine = std::move(*connection);
    auto client = std::make_shared<kelvory::AppleSMCClient>(std::make_shared<kelvory::SimmacSMCTransport>(machine));
    const auto host = kelvory::readHostFacts(machine.get());
    const bool ok = kelvory::SMCSelfTest::run(client, host, 200, [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    });
    std::fflush(stdout);
    return ok ? 0 : 1;
}

}  // namespace

// The root fan helper daemon. Its XPC service is added with the helper daemon itself.
int main(int argc, char** argv) {
    kelvory::ignoreSigpipe();
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--selftest") return runSelfTest();
    }
    std::fputs("KelvoryFanHelper: the helper service is not built yet.\n", stderr);
    return 1;
}
