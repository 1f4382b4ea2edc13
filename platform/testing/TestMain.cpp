#include <csignal>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>

// Every test binary's entry. Log lines from tests go to the build folder's own store,
// never into the user's Library, and a peer closing a socket must not kill the run.
int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (!std::getenv("KELVORY_LOG_STORE")) {
        ::setenv("KELVORY_LOG_STORE", (std::string(KELVORY_BUILD_DIR) + "/test-logs").c_str(), 1);
    }
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
