// The Kelvory executable. A `--ctl` run is the control client and never becomes an application;
// every other run loads the application from the bundle's Contents/Frameworks and runs it. The
// client needs none of the application's libraries, so it starts without mapping them.

#include <cstdio>
#include <string>

#include "control/ControlClient.hpp"

#ifdef KELVORY_HAS_SHELL
#include "app/main/ApplicationLoader.hpp"
#include "app/main/KelvoryMain.hpp"

#ifndef KELVORY_TEAM_IDENTIFIER
#error "KELVORY_TEAM_IDENTIFIER must name the signing team"
#endif

namespace kelvory {
namespace {

void sayCouldNotLoad(const std::string& reason) {
    const std::string line = "Kelvory couldn't load the application: " + reason + "\n";
    std::fputs(line.c_str(), stderr);
}

int runApplicationLibrary(int argc, char** argv) {
    auto requirement = SecRequirementCreateWithString(applicationLibraryRequirementText(KELVORY_TEAM_IDENTIFIER));
    if (!requirement) {
        sayCouldNotLoad("its signing requirement doesn't parse");
        return 1;
    }
    // Checked against the bundle this executable lies in, as the platform checks a bundle's code.
    auto library = CheckedLibrary::check(applicationLibraryPath(Bundle::mainBundle()), *requirement,
                                         SecCheckContext::current());
    if (!library) {
        sayCouldNotLoad(library.error());
        return 1;
    }
    auto entry = std::move(*library).load(KELVORY_APPLICATION_ENTRY);
    if (!entry) {
        sayCouldNotLoad(entry.error());
        return 1;
    }
    return reinterpret_cast<KelvoryApplicationEntry>(*entry)(argc, argv);
}

}  // namespace
}  // namespace kelvory
#endif

int main(int argc, char** argv) {
    if (auto status = kelvory::runControlClient(argc, argv)) return *status;
#ifdef KELVORY_HAS_SHELL
    return kelvory::runApplicationLibrary(argc, argv);
#else
    std::fputs("Kelvory: the application shell is not in this build.\n", stderr);
    return 1;
#endif
}
