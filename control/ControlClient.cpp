/*
 * Runs one control command as a short-lived client: it sorts the arguments, connects to the
 * control socket, sends a single request and turns the reply into printed text and an exit status.
 * runControlClient() picks this mode from argv and hands run() the live Environment, through which
 * the process list, the setting, the clock and both output streams are reached. When the first
 * connection fails, run() uses the running copies and the setting to explain why, and retries only
 * after it has posted a recheck notification.
 */
#include "control/ControlClient.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/ControlChallenge.hpp"
#include "control/ControlFraming.hpp"
#include "control/ControlSocket.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "simmac/Connection.hpp"

namespace kelvory {

namespace {

constexpr TimeInterval kRetryInterval = 0.1;
// A simulated Mac that takes longer to list its applications is as good as gone.
constexpr TimeInterval kRunningCopiesTimeout = 2.0;

// Closes the socket on every return from run() once a connection exists. Copying is deleted
// because two owners would close the same number twice, and by the second time it may belong to
// another file. A negative number means there is nothing to close.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Writes by size, so a NUL inside the text doesn't cut it short. The flush hands the line over at
// once even when the stream is a pipe or a file, which would otherwise be buffered.
void writeLine(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// The absolute, standardised path of an --out argument.
std::string outputTarget(const std::string& outPath, const std::string& currentDirectory) {
    std::string joined = outPath.starts_with('/') ? outPath : currentDirectory + "/" + outPath;
    // Normalising works on the text alone and doesn't follow symbolic links: "../a.json" from
    // "/tmp/work" becomes "/tmp/a.json". A trailing slash survives it and is stripped in the loop,
    // where the size check keeps the root "/" whole.
    std::string normal = std::filesystem::path(joined).lexically_normal().string();
    while (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
    return normal;
}

// The reply to a request; a challenge that comes first is answered (a checked client
// confirms that it wrote its request itself) and the reply read after it.
ControlWireResult<ControlReply> receiveConfirmedReply(int fd) {
    auto body = readControlMessage(fd, kControlReplyLimit);
    if (!body) return std::unexpected(body.error());
    // The challenge has to be tried first because it is shaped as a reply too; decoded as one, it
    // would look like a failed command. A body that doesn't decode as a challenge is decoded again
    // below as the reply itself.
    if (auto challenge = ControlChallenge::decoding(*body)) {
        auto answer = ControlChallengeAnswer{challenge->nonce}.encoded();
        if (!answer) return std::unexpected(ControlWireError::malformed());
        if (auto sent = writeControlMessage(*answer, fd); !sent) return std::unexpected(sent.error());
        // Only one challenge is answered; the next message is read as the reply.
        return receiveReply(fd, kControlReplyLimit);
    }
    auto reply = ControlReply::decoding(*body);
    if (!reply) return std::unexpected(ControlWireError::malformed());
    return std::move(*reply);
}

}  // namespace

// The first element is the program's path and is never searched. "--ctl" wins wherever it stands:
// with "--diagnose --ctl help" the mode is control, its arguments are just "help", and diagnose
// stays false. A second "--ctl" remains among the arguments.
ControlClient::LaunchMode ControlClient::launchMode(const std::vector<std::string>& arguments) {
    LaunchMode mode;
    if (arguments.size() <= 1) return mode;
    auto first = arguments.begin() + 1;
    auto ctl = std::find(first, arguments.end(), "--ctl");
    if (ctl != arguments.end()) {
        mode.kind = LaunchMode::Kind::control;
        mode.arguments.assign(ctl + 1, arguments.end());
        return mode;
    }
    mode.diagnose = std::find(first, arguments.end(), "--diagnose") != arguments.end();
    return mode;
}

// Options may stand anywhere among the words. Whatever isn't recognised, dashed words included, is
// kept in its order as part of the command. When "--out" is repeated, the last one counts.
std::expected<ControlClient::Options, ControlError> ControlClient::parseOptions(
    const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument == "--json") {
            options.json = true;
        } else if (argument == "--out") {
            if (index + 1 >= arguments.size()) return std::unexpected(ControlError::usage("--out needs a path."));
            // The next word is taken as the path whatever it looks like, so "--out --json" names a
            // file "--json" and leaves JSON output off. Advancing the index keeps the path from
            // being read again as an argument.
            options.outPath = arguments[++index];
        } else if (argument.starts_with("--out=")) {
            options.outPath = argument.substr(6);
        } else {
            options.arguments.push_back(argument);
        }
    }
    // Checked after the loop so that "--out=" and "--out" followed by an empty word end in the
    // same usage error.
    if (options.outPath && options.outPath->empty()) {
        return std::unexpected(ControlError::usage("--out needs a path."));
    }
    return options;
}

std::expected<int, int> ControlClient::connectOnce(const std::string& socketPath) {
    auto address = controlSocketAddress(socketPath);
    // A path that doesn't fit a socket address is reported as an errno, like the failures of the
    // system calls below.
    if (!address) return std::unexpected(ENAMETOOLONG);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    // Linux has no SO_NOSIGPIPE: every write is a send() with MSG_NOSIGNAL instead.
    int result;
    // An interrupted connect() says nothing about the server, so it is called again instead of
    // being reported as a failure.
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved before close(), which may overwrite errno. The caller owns the descriptor only on
        // success, so it is released here.
        int error = errno;
        ::close(fd);
        return std::unexpected(error);
    }
    return fd;
}

// The deadline is checked after the sleep, so one attempt is made even when retryFor is zero, and
// none is made once the deadline has passed. With 2 seconds and a step of 0.1 that gives about 20
// attempts. A path that can't be addressed is never tried, yet the whole time is still waited out.
std::optional<int> ControlClient::connectWithRetry(const std::string& socketPath, TimeInterval retryFor,
                                                   const Environment& environment) {
    TimeInterval deadline = environment.uptime() + retryFor;
    bool addressable = controlSocketAddress(socketPath).has_value();
    for (;;) {
        if (addressable) {
            if (auto fd = connectOnce(socketPath)) return *fd;
        }
        environment.sleep(kRetryInterval);
        if (environment.uptime() >= deadline) return std::nullopt;
    }
}

std::string ControlClient::output(const ControlValue& value, bool json) {
    if (!json) return value.rendered(0);
    JSONEncoder encoder({.prettyPrinted = true, .sortedKeys = true, .withoutEscapingSlashes = true});
    auto text = value.encoded(encoder);
    return text ? *text : std::string("null");
}

// Usage errors end before anything outside the process is touched. After that each step returns
// its own status, and the order of the tests decides which one the user sees.
int ControlClient::run(const std::vector<std::string>& arguments, const Environment& environment) {
    auto options = parseOptions(arguments);
    if (!options) {
        environment.printError(options.error().description());
        return 64;
    }
    if (options->arguments.empty()) {
        environment.printError(
            "Usage: Kelvory --ctl <command> [arguments] [--json] [--out <path>]\n"
            "Run 'Kelvory --ctl help' for the commands. Needs General › Allow control from Terminal.");
        return 64;
    }

    // Connecting comes first because success makes the process list and the setting irrelevant;
    // they are only consulted to explain a failure.
    int connected = -1;
    if (auto fd = connectOnce(environment.socketPath)) {
        connected = *fd;
    } else {
        // The causes are told apart from the most basic on: no running copy gives status 2, then
        // control switched off and an overlong path each give 3. The first pid listed is the one
        // named in the messages.
        auto copies = environment.runningCopies();
        if (copies.empty()) {
            environment.printError("Kelvory isn't running.");
            return 2;
        }
        std::int32_t pid = copies.front();
        if (!environment.switchIsOn()) {
            environment.printError(fmt::format(
                "Kelvory is running (pid {}), but control from Terminal is off. Switch on General › Allow control "
                "from Terminal, or run: defaults write com.pomerind.kelvory allowControlFromTerminal -bool YES",
                pid));
            return 3;
        }
        // No server can bind a path this long, so waiting for one would only hide the reason.
        if (!controlSocketAddress(environment.socketPath)) {
            environment.printError(fmt::format(
                "Kelvory is running (pid {}) with control switched on, but its control socket path is longer than "
                "a Unix socket allows ({} bytes): {}",
                pid, kControlSocketPathLimit, environment.socketPath));
            return 3;
        }
        // The setting is on but no connection was made, so the running copy may not have acted on
        // it yet. The notification has to go out before the retries, which give it time to open
        // the socket.
        environment.askToRecheck();
        auto retried = connectWithRetry(environment.socketPath, environment.retryFor, environment);
        if (!retried) {
            environment.printError(fmt::format(
                "Kelvory is running (pid {}) with control switched on, but nothing listens at {}. Check its log.",
                pid, environment.socketPath));
            return 3;
        }
        connected = *retried;
    }
    // connectOnce() hands over a bare descriptor, so ownership is taken here, before the first
    // return that could leak it.
    Descriptor socket(connected);

    auto lost = [&](const std::string& what) {
        environment.printError(fmt::format("Lost the connection to Kelvory ({}).", what));
        return 1;
    };
    // Set before the first write, so that neither sending the request nor waiting for the reply
    // can hang for good on a silent server.
    if (auto set = setControlSocketTimeouts(socket.get(), environment.socketTimeout, environment.socketTimeout);
        !set) {
        return lost(ControlWireError::system(set.error()).description());
    }
    // The request only says whether an output path was given. The path itself stays here, since
    // the client writes the file.
    ControlRequest request{kControlProtocolVersion, options->arguments, options->outPath.has_value()};
    auto body = request.encoded();
    if (!body) return lost(body.error().description());
    auto written = writeControlMessage(*body, socket.get());
    // A refused client may find the connection closed before its request is written; the
    // refusal is waiting to be read all the same.
    auto reply = receiveConfirmedReply(socket.get());
    // A failed write is forgiven only when a refusal was read, which then exits with 3 below. With
    // any other outcome the write error is reported rather than the read error, because it came
    // first.
    if (!written && !(reply && reply->refused)) return lost(written.error().description());
    if (!reply) return lost(reply.error().description());

    // Tested before ok, so that a refusal exits with 3 and not with the 1 of a failed command.
    if (reply->refused) {
        environment.printError(ControlValue::terminalText(reply->error.value_or("Refused.")));
        return 3;
    }
    if (!reply->ok) {
        environment.printError(ControlValue::terminalText(reply->error.value_or("The command failed.")));
        return 1;
    }
    // A successful reply without a result prints as null. Without an attachment a given output
    // path goes unused, and no file is written.
    ControlValue result = reply->result.value_or(ControlValue::null());
    if (!reply->attachment) {
        environment.print(output(result, options->json));
        return 0;
    }
    // Nothing is saved and the result isn't printed either; the user has to run the command again
    // with a path.
    if (!options->outPath) {
        environment.printError("The command returned a file; add --out <path> to save it.");
        return 64;
    }
    std::string target = outputTarget(*options->outPath, environment.currentDirectory);
    const auto& bytes = *reply->attachment;
    auto saved = AtomicFile::write(
        target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!saved) {
        environment.printError(fmt::format("Couldn't save {}: {}", target, saved.error().description()));
        return 1;
    }
    ControlValue printed;
    // The saved path is reported beside the result. An object gains a "saved" member, replacing
    // one of that name; any other value is wrapped, so 5 becomes an object with "result" 5 and
    // "saved" set to the path.
    if (const auto* members = result.objectValue()) {
        ControlValue::Object withPath = *members;
        withPath.insert_or_assign("saved", ControlValue(target));
        printed = ControlValue(std::move(withPath));
    } else {
        printed = ControlValue::object({{"result", result}, {"saved", ControlValue(target)}});
    }
    environment.print(output(printed, options->json));
    return 0;
}

// The retry time and the socket timeout aren't set here and keep their defaults of 2 and 60
// seconds.
ControlClient::Environment ControlClient::Environment::live() {
    Environment environment;
    environment.socketPath = controlSocketPath();
    environment.runningCopies = [] { return findRunningCopies(); };
    environment.switchIsOn = [] { return UserDefaults::standard().boolForKey("allowControlFromTerminal"); };
    environment.askToRecheck = [] {
        (void)DistributedNotificationCenter::defaultCenter().post("com.pomerind.kelvory.control.recheck");
    };
    std::error_code error;
    // The overload with an error code doesn't throw when the working directory has been removed,
    // which matters because this runs for commands without an output path as well.
    environment.currentDirectory = std::filesystem::current_path(error).string();
    environment.print = [](const std::string& text) { writeLine(stdout, text); };
    environment.printError = [](const std::string& text) { writeLine(stderr, text); };
    // A steady clock, so setting the system time can neither cut the retries short nor stretch
    // them.
    environment.uptime = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    environment.sleep = [](TimeInterval seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    return environment;
}

bool isKelvoryExecutablePath(const std::string& path) {
    constexpr std::string_view deleted = " (deleted)";
    std::string_view view = path;
    if (view.ends_with(deleted)) view.remove_suffix(deleted.size());
    // The match starts at ".app/", so a renamed bundle still counts, while an executable of the
    // same name outside a bundle doesn't.
    return view.ends_with(".app/Contents/MacOS/Kelvory");
}

// Read straight from the simulated Mac's list, so the client links none of AppKit's stand-in.
std::vector<std::int32_t> findRunningCopies(simmac::MachineAccess& machine) {
    // Every failure to get a usable list gives an empty one, which run() reports as the
    // application not running.
    auto reply = machine.request({{"op", "apps"}}, kRunningCopiesTimeout);
    if (!reply || !reply->is_object()) return {};
    auto applications = reply->find("applications");
    if (applications == reply->end() || !applications->is_array()) return {};
    // A flag that is missing or isn't a boolean counts as false, so such a record stays in the
    // running.
    auto flag = [](const nlohmann::json& record, const char* key) {
        auto at = record.find(key);
        return at != record.end() && at->is_boolean() && at->get<bool>();
    };
    std::vector<std::int32_t> copies;
    const std::int32_t self = ::getpid();
    for (const auto& application : *applications) {
        if (!application.is_object()) continue;
        auto number = application.find("pid");
        if (number == application.end() || !number->is_number_integer()) continue;
        // Read wide and checked before narrowing: 4294967297 cast straight to 32 bits would turn
        // into pid 1.
        const auto wide = number->get<std::int64_t>();
        if (wide < 1 || wide > std::numeric_limits<std::int32_t>::max()) continue;
        const auto pid = static_cast<std::int32_t>(wide);
        // This client runs the same executable as the application, so its own pid must be left
        // out.
        if (flag(application, "terminated") || flag(application, "fixture") || pid == self) continue;
        // The process itself says what it runs and how it was started.
        auto path = processExecutablePath(pid);
        // A process that has ended since the list was made, or whose path can't be read, is
        // skipped.
        if (!path || !isKelvoryExecutablePath(*path)) continue;
        // Unreadable arguments count as none, so the copy is kept as a normally started one.
        auto arguments = processArguments(pid).value_or(std::vector<std::string>{});
        bool notTheApplication = std::any_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
            return argument == "--diagnose" || argument == "--ctl";
        });
        if (!notTheApplication) copies.push_back(pid);
    }
    return copies;
}

std::vector<std::int32_t> findRunningCopies() {
    auto connection = simmac::Connection::open(simmac::defaultSocketPath());
    if (!connection) return {};
    return findRunningCopies(**connection);
}

std::optional<int> runControlClient(int argc, const char* const* argv) {
    std::vector<std::string> arguments(argv, argv + std::max(argc, 0));
    auto mode = ControlClient::launchMode(arguments);
    // Returns before SIGPIPE is touched, so a launch as the application keeps its own signal
    // handling.
    if (mode.kind != ControlClient::LaunchMode::Kind::control) return std::nullopt;
    // A vanished server must end in a message, never in a signal.
    std::signal(SIGPIPE, SIG_IGN);
    return ControlClient::run(mode.arguments, ControlClient::Environment::live());
}

}  // namespace kelvory
