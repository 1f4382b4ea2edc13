#include <cstdio>

#include "control/ControlClient.hpp"

// The menu-bar application's entry. A `--ctl` run is the control client and never becomes an
// application. The shell and the utilities are assembled here as they are built; until then a
// plain start says so and exits.
int main(int argc, char** argv) {
    if (auto status = kelvory::runControlClient(argc, argv)) return *status;
    std::fputs("Kelvory: the application shell is not built yet.\n", stderr);
    return 1;
}
