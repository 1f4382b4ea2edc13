// `open`: the simulated Mac's stand-in of the command of that name. It launches an application
// bundle with arguments, or reopens the copy already running, through the simulated Mac.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simmac/Connection.hpp"

namespace {

// Reads the words of the command line, checks that they name a bundle directory and sends one
// app.launch request over a fresh connection. The exit status is 64 for wrong usage, 1 when the
// bundle, the connection or the launch fails, and 0 once a good reply is in.
constexpr int usageStatus = 64;

int usage() {
    std::fputs("usage: open [-n] [-a] APPLICATION.app [--args ARGUMENT ...]\n", stderr);
    return usageStatus;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string application;
    bool newInstance = false;
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--args") {
            // Everything after --args belongs to the application, even words like -n, so scanning
            // stops here.
            arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
            break;
        }
        if (word == "-n") newInstance = true;
        else if (word == "-a") continue;
        else if (word.starts_with("-")) return usage();
        else if (application.empty()) application = word;
        else return usage();
    }
    if (application.empty()) return usage();

    std::error_code error;
    // A relative path has meaning only in this process's working directory, so it is made absolute
    // before it is sent.
    const auto bundle = std::filesystem::absolute(application, error);
    if (error || !std::filesystem::is_directory(bundle / "Contents")) {
        std::fprintf(stderr, "The application %s can't be opened: it isn't an application bundle.\n", application.c_str());
        return 1;
    }
    auto machine = kelvory::simmac::Connection::open();
    if (!machine) {
        std::fprintf(stderr, "open: %s\n", machine.error().message.c_str());
        return 1;
    }
    // Normalising removes "." and "..": "./Demo.app" typed in /tmp goes out as /tmp/Demo.app.
    nlohmann::json request = {{"op", "app.launch"}, {"bundlePath", bundle.lexically_normal().string()}, {"arguments", arguments}};
    if (newInstance) request["newInstance"] = true;
    auto reply = (*machine)->request(request, 10);
    if (!reply) {
        std::fprintf(stderr, "The application %s can't be opened: %s\n", application.c_str(), reply.error().message.c_str());
        return 1;
    }
    return 0;
}
