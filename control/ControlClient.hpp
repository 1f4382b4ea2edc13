#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/ControlError.hpp"
#include "control/ControlValue.hpp"
#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// `Kelvory --ctl <command…> [--json] [--out <path>]`: one request to the running copy,
// one reply printed. Runs before any application object exists.
struct ControlClient {
    struct LaunchMode {
        enum class Kind { control, app };
        Kind kind = Kind::app;
        std::vector<std::string> arguments;  // control: everything after the first "--ctl"
        bool diagnose = false;               // app: "--diagnose" was given
        friend bool operator==(const LaunchMode&, const LaunchMode&) = default;
    };

    // Everything the client touches outside its own logic.
    struct Environment {
        std::string socketPath;
        std::function<std::vector<std::int32_t>()> runningCopies;
        std::function<bool()> switchIsOn;
        std::function<void()> askToRecheck;
        std::string currentDirectory;
        std::function<void(const std::string&)> print;       // adds a line feed
        std::function<void(const std::string&)> printError;  // adds a line feed
        TimeInterval retryFor = 2.0;
        // Kernel timeouts on the connection (60 s each); tests shorten them.
        TimeInterval socketTimeout = 60.0;
        // The retry loop's clock and sleep, so tests need not wait.
        std::function<TimeInterval()> uptime;
        std::function<void(TimeInterval)> sleep;

        // The real environment of this process.
        static Environment live();
    };

    struct Options {
        bool json = false;
        std::optional<std::string> outPath;
        std::vector<std::string> arguments;
        friend bool operator==(const Options&, const Options&) = default;
    };

    // The full argument list, program path first.
    static LaunchMode launchMode(const std::vector<std::string>& arguments);
    // Exit status: 0 ok, 1 failed or lost, 2 not running, 3 refused or off, 64 usage.
    static int run(const std::vector<std::string>& arguments, const Environment& environment);
    static std::expected<Options, ControlError> parseOptions(const std::vector<std::string>& arguments);
    // A connected descriptor, or the errno.
    static std::expected<int, int> connectOnce(const std::string& socketPath);
    // Tries at once, then every 100 ms until `retryFor` has passed.
    static std::optional<int> connectWithRetry(const std::string& socketPath, TimeInterval retryFor,
                                               const Environment& environment);
    // How a value is printed: pretty, sorted JSON ("null" when it cannot be encoded) or
    // the rendered text.
    static std::string output(const ControlValue& value, bool json);
};

namespace simmac {
class MachineAccess;
}

// Other running copies of the application started normally (not a diagnostics run or a
// client), in the order the simulated Mac lists its running applications; never this
// process. Only the Mac this process is attached to counts: a copy running against another
// simulated Mac is not running here. Asking never makes this process an application.
std::vector<std::int32_t> findRunningCopies(simmac::MachineAccess& machine);
// The same on the simulated Mac at SIMMAC_SOCKET; none when it can't be reached.
std::vector<std::int32_t> findRunningCopies();
// Whether an executable path is a bundle's Kelvory, including one replaced on disk since
// it started (the kernel then appends " (deleted)").
bool isKelvoryExecutablePath(const std::string& path);

// The entry of control mode for main(): returns the process's exit status, or none when
// the arguments ask for the application instead.
std::optional<int> runControlClient(int argc, const char* const* argv);

}  // namespace kelvory
