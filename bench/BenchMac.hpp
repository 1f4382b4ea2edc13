#pragma once

// What the whole-process benchmarks share: a private home with a copy of the build's bundle, a
// simmac serving it, and control from Terminal allowed, so the copy's `--ctl` is let in.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/ProcessTesting.hpp"

namespace kelvory::bench {

class BenchMac {
public:
    explicit BenchMac(const std::string& prefix) : place(prefix) {}

    // Copies the bundle and starts simmac (with `simmacArguments`, a profile say); false, with the
    // reason on standard error, when either fails.
    bool start(const std::vector<std::string>& simmacArguments = {}) {
        if (!place.isReady()) return failed("couldn't make a temporary folder");
        bundle = place.root() / "Kelvory.app";
        std::error_code error;
        std::filesystem::copy(std::filesystem::path(KELVORY_BUILD_DIR) / "Kelvory.app", bundle,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, error);
        if (error) return failed("couldn't copy the bundle: " + error.message());
        kelvory = (bundle / "Contents/MacOS/Kelvory").string();
        output = place.root() / "output";
        std::vector<std::string> arguments{testing::simmacPath(), "serve", "--socket", place.socket()};
        arguments.insert(arguments.end(), simmacArguments.begin(), simmacArguments.end());
        simmac = std::make_unique<testing::TestChild>(arguments, place.environment, place.root() / "simmac-output");
        if (!testing::eventually([&] { return place.ask({{"op", "ping"}}).has_value(); }, std::chrono::seconds(60)))
            return failed("simmac never served");
        return writeDefault({"allowControlFromTerminal", "-bool", "YES"});
    }

    // Copies an executable signed as Kelvory into the bundle, where the control service lets it in;
    // its path there.
    std::string placeInBundle(const std::filesystem::path& executable) {
        const auto placed = bundle / "Contents/MacOS" / executable.filename();
        std::filesystem::copy_file(executable, placed, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(placed, std::filesystem::perms(0755));
        return placed.string();
    }

    // `defaults write com.pomerind.kelvory WORDS...`
    bool writeDefault(std::vector<std::string> words) {
        words.insert(words.begin(), {testing::buildDir() + "/bin/defaults", "write", "com.pomerind.kelvory"});
        return testing::runToEnd(words, place.environment, output).first == 0;
    }

    // Starts the bundle's copy of Kelvory and waits until it answers `--ctl status`.
    bool launch() {
        app = std::make_unique<testing::TestChild>(std::vector<std::string>{kelvory}, place.environment,
                                                   place.root() / "kelvory-output");
        if (!testing::eventually([&] { return ctl({"status"}).first == 0; }, std::chrono::seconds(60)))
            return failed("Kelvory never answered");
        return true;
    }

    // `Kelvory --ctl WORDS...`: its exit status and output.
    std::pair<int, std::string> ctl(std::vector<std::string> words) {
        words.insert(words.begin(), {kelvory, "--ctl"});
        return testing::runToEnd(words, place.environment, output);
    }

    // Quits Kelvory and stops simmac, as far as they run.
    void stop() {
        if (app && app->running()) {
            ctl({"quit"});
            app->waitForExit(std::chrono::seconds(30));
        }
        if (simmac && simmac->running()) {
            ::kill(simmac->pid(), SIGTERM);
            simmac->waitForExit(std::chrono::seconds(30));
        }
    }
    ~BenchMac() { stop(); }

    testing::TestHome place;
    std::filesystem::path bundle, output;
    std::string kelvory;
    std::unique_ptr<testing::TestChild> simmac, app;

private:
    static bool failed(const std::string& why) {
        std::fprintf(stderr, "bench: %s\n", why.c_str());
        return false;
    }
};

}  // namespace kelvory::bench
