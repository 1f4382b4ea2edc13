#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelvory::testing {

inline constexpr const char* fixtureExecutable = KELVORY_SECURITY_FIXTURE;
inline constexpr const char* fixtureIdentifier = "com.pomerind.kelvory.securityfixture";
inline constexpr const char* team = KELVORY_TEST_TEAM;

inline std::string fixtureRequirement(const char* identifier = fixtureIdentifier) {
    return fmt::format("anchor apple generic and identifier \"{}\" and certificate leaf[subject.OU] = \"{}\"",
                       identifier, team);
}

// A temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                fmt::format("kelvory-security-{}-{}", ::getpid(), counter.fetch_add(1));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        path_ = std::filesystem::canonical(path_);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// name.app with Contents/Info.plist naming executableName and, when given, a copy of
// source as Contents/MacOS/executableName (mode 0755).
inline std::filesystem::path makeBundle(const std::filesystem::path& folder, const std::string& name,
                                        const std::string& executableName,
                                        const std::filesystem::path& source = {}) {
    auto bundle = folder / (name + ".app");
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>"
        << executableName << "</string>\n</dict>\n</plist>\n";
    if (!source.empty()) {
        auto executable = bundle / "Contents/MacOS" / executableName;
        std::filesystem::copy_file(source, executable);
        std::filesystem::permissions(executable, std::filesystem::perms(0755));
    }
    return bundle;
}

}  // namespace kelvory::testing
