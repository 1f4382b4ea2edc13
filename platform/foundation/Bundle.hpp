#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/PropertyList.hpp"

namespace kelvory {

// An application bundle as macOS lays it out:
//   X.app/Contents/Info.plist
//   X.app/Contents/MacOS/<executables>
//   X.app/Contents/Frameworks/<libraries>
//   X.app/Contents/Library/LaunchDaemons/<plists>
//   X.app/Contents/Resources/<resources>
// An executable outside any bundle is its own bundle: its folder, with the
// information list embedded in the executable.
class Bundle {
public:
    // The application bundle at a ".app" folder; its Info.plist is read now.
    static Bundle atPath(std::filesystem::path bundlePath);
    // The bundle that holds an executable (see above).
    static Bundle forExecutable(const std::filesystem::path& executablePath);

    // ".../X.app" for ".../X.app/Contents/MacOS/<name>"; none for other paths.
    static std::optional<std::filesystem::path> bundlePathOfExecutable(const std::filesystem::path& executablePath);

    // The bundle of the running executable, unless one was set.
    static Bundle mainBundle();
    // Sets the main bundle (tests and tools outside the bundle); none restores the default.
    static void setMainBundle(std::optional<Bundle> bundle);

    const std::filesystem::path& bundlePath() const { return bundlePath_; }
    // The executable: the one this bundle was made for, else Contents/MacOS/<CFBundleExecutable>.
    std::optional<std::filesystem::path> executablePath() const;
    bool isApplicationBundle() const { return isApplication_; }

    // The information dictionary; empty when it is missing or unreadable.
    const PropertyList::Dictionary& infoDictionary() const { return info_; }
    // Why the information dictionary could not be read, when it could not.
    const std::optional<std::string>& infoDictionaryProblem() const { return infoProblem_; }

    const PropertyList* objectForInfoDictionaryKey(std::string_view key) const { return info_.find(key); }
    std::optional<std::string> stringForInfoDictionaryKey(std::string_view key) const { return info_.string(key); }
    std::optional<bool> boolForInfoDictionaryKey(std::string_view key) const { return info_.boolean(key); }
    std::optional<std::int64_t> integerForInfoDictionaryKey(std::string_view key) const {
        return info_.integer(key);
    }
    std::optional<std::string> bundleIdentifier() const { return info_.string("CFBundleIdentifier"); }

    std::filesystem::path contentsPath() const { return bundlePath_ / "Contents"; }
    std::filesystem::path infoPlistPath() const { return contentsPath() / "Info.plist"; }
    // Contents/MacOS/<name>
    std::filesystem::path auxiliaryExecutablePath(std::string_view name) const;
    // Contents/Library/LaunchDaemons/<plistName>
    std::filesystem::path launchDaemonPlistPath(std::string_view plistName) const;
    // Contents/Frameworks: the libraries the bundle's own code loads.
    std::filesystem::path privateFrameworksPath() const { return contentsPath() / "Frameworks"; }
    std::filesystem::path resourcesPath() const { return contentsPath() / "Resources"; }
    // Contents/Resources/<name>
    std::filesystem::path resourcePath(std::string_view name) const;

private:
    Bundle() = default;

    std::filesystem::path bundlePath_;
    std::optional<std::filesystem::path> executable_;
    bool isApplication_ = false;
    PropertyList::Dictionary info_;
    std::optional<std::string> infoProblem_;
};

}  // namespace kelvory
