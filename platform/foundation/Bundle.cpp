/*
 * Describes a program's bundle: where it lies, its information list and the paths within it. An
 * executable inside an application's folder layout gets its list from the bundle's file, any other
 * from data embedded in the executable. A list that can't be read doesn't stop construction; the
 * reason is kept in the bundle instead. The main bundle is found once and shared under a mutex,
 * unless an override is set.
 */
#include "platform/foundation/Bundle.hpp"

#include <mutex>
#include <system_error>

#include "platform/foundation/EmbeddedInfo.hpp"

namespace kelvory {

namespace {

// Guards both the override and the cache below.
std::mutex mainBundleMutex;
std::optional<Bundle> mainBundleOverride;
std::optional<Bundle> mainBundleCache;

}  // namespace

Bundle Bundle::atPath(std::filesystem::path bundlePath) {
    Bundle bundle;
    bundle.bundlePath_ = std::move(bundlePath);
    bundle.isApplication_ = true;
    auto info = PropertyList::readFile(bundle.infoPlistPath());
    if (!info) {
        bundle.infoProblem_ = info.error().description();
    } else if (!info->dictionary()) {
        bundle.infoProblem_ = bundle.infoPlistPath().string() + ": the information list is not a dictionary";
    } else {
        // Moved out of the list just read, which isn't used again.
        bundle.info_ = std::move(*info->dictionary());
    }
    return bundle;
}

// Judges by the path's text alone, without looking at the disk: "/x/Foo.app/Contents/MacOS/foo"
// gives "/x/Foo.app". The names must match exactly, case included.
std::optional<std::filesystem::path> Bundle::bundlePathOfExecutable(const std::filesystem::path& executablePath) {
    auto macOS = executablePath.parent_path();
    auto contents = macOS.parent_path();
    auto app = contents.parent_path();
    if (!executablePath.has_filename() || macOS.filename() != "MacOS" || contents.filename() != "Contents" ||
        app.extension() != ".app" || app.stem().empty()) {
        return std::nullopt;
    }
    return app;
}

Bundle Bundle::forExecutable(const std::filesystem::path& executablePath) {
    if (auto app = bundlePathOfExecutable(executablePath)) {
        Bundle bundle = atPath(*app);
        // The path actually given takes precedence over the name in the information list, as
        // executablePath checks it first.
        bundle.executable_ = executablePath;
        return bundle;
    }
    // Not in an application: the folder holding the executable serves as the bundle path.
    Bundle bundle;
    bundle.bundlePath_ = executablePath.parent_path();
    bundle.executable_ = executablePath;
    auto info = readEmbeddedInfoPlist(executablePath);
    if (info) {
        bundle.info_ = std::move(*info);
    } else {
        bundle.infoProblem_ = info.error().description();
    }
    return bundle;
}

Bundle Bundle::mainBundle() {
    std::lock_guard lock(mainBundleMutex);
    // Returned as a copy, so callers hold no reference into state that setMainBundle may change.
    if (mainBundleOverride) return *mainBundleOverride;
    // Kept even when its information list couldn't be read, so that failure isn't tried again on
    // later calls.
    if (!mainBundleCache) {
        std::error_code error;
        auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        // If the link can't be resolved, the link itself is used. Its parent isn't a "MacOS"
        // folder, so the embedded list is read through it.
        mainBundleCache = forExecutable(error ? std::filesystem::path("/proc/self/exe") : self);
    }
    return *mainBundleCache;
}

void Bundle::setMainBundle(std::optional<Bundle> bundle) {
    std::lock_guard lock(mainBundleMutex);
    // Passing nothing removes the override, and mainBundle goes back to the cached or newly found
    // bundle.
    mainBundleOverride = std::move(bundle);
}

std::optional<std::filesystem::path> Bundle::executablePath() const {
    if (executable_) return executable_;
    // A missing or empty name gives no path. A path built from the name isn't checked for
    // existence.
    if (auto name = info_.string("CFBundleExecutable"); name && !name->empty()) {
        return auxiliaryExecutablePath(*name);
    }
    return std::nullopt;
}

std::filesystem::path Bundle::auxiliaryExecutablePath(std::string_view name) const {
    // The name is meant to be relative: an absolute one would replace the folder, as path's "/"
    // operator works.
    return contentsPath() / "MacOS" / name;
}

std::filesystem::path Bundle::launchDaemonPlistPath(std::string_view plistName) const {
    return contentsPath() / "Library" / "LaunchDaemons" / plistName;
}

std::filesystem::path Bundle::resourcePath(std::string_view name) const {
    return resourcesPath() / name;
}

}  // namespace kelvory
