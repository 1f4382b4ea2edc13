/*
 * Decides from the bundle's location whether this copy may be a login item, then drives the
 * system's registration and mirrors its status. The eligibility is fixed when the model is built
 * and is tested ahead of each service call, so an ineligible copy never reaches the service.
 * refresh and setEnabled publish what the service reports through observables, and isOn and note
 * derive their answers from those. The first-launch default goes through the same setEnabled path,
 * guarded by a stored mark.
 */
#include "app/LaunchAtLogin.hpp"

#include <filesystem>

#include "app/ShellLog.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/UnicodeText.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

LoginItemStatus loginItemStatus(std::int64_t systemValue) {
    switch (systemValue) {
        case 0: return LoginItemStatus::notRegistered;
        case 1: return LoginItemStatus::enabled;
        case 2: return LoginItemStatus::requiresApproval;
        default: return LoginItemStatus::notFound;
    }
}

std::string_view caseName(LoginItemStatus status) {
    switch (status) {
        case LoginItemStatus::notRegistered: return "notRegistered";
        case LoginItemStatus::enabled: return "enabled";
        case LoginItemStatus::requiresApproval: return "requiresApproval";
        case LoginItemStatus::notFound: return "notFound";
    }
    return "notFound";
}

LaunchAtLoginEligibility LaunchAtLoginEligibility::forBundlePath(std::string_view bundlePath, std::string_view home) {
    std::string homeFolder(home);
    if (homeFolder.ends_with('/')) homeFolder.pop_back();
    auto lowered = UnicodeText::lowercased(bundlePath);
    // Tested first because it matches anywhere in the path, so it wins over the prefix tests
    // below.
    if (lowered.find("/apptranslocation/") != std::string::npos) return translocated();
    // Any depth below these folders counts, so "/Applications/Tools/Kelvory.app" is eligible. The
    // closing slash keeps a sibling such as "/Applications2/" out.
    if (lowered.starts_with("/applications/") || lowered.starts_with("/system/volumes/data/applications/") ||
        lowered.starts_with(UnicodeText::lowercased(homeFolder) + "/applications/"))
        return eligible();
    if (lowered.starts_with("/volumes/")) return otherVolume();

    std::string path(bundlePath);
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    auto slash = path.rfind('/');
    // A bundle directly under the root gives "/", and a bare name without a slash gives ".".
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // With home "/Users/ann", "/Users/ann/Downloads" becomes "~/Downloads". The added slash in the
    // prefix test leaves "/Users/anna/Downloads" as it is.
    if (!homeFolder.empty() && (folder == homeFolder || folder.starts_with(homeFolder + "/")))
        folder = "~" + folder.substr(homeFolder.size());
    return notInApplications(folder);
}

LaunchAtLoginEligibility LaunchAtLoginEligibility::current() {
    auto path = Bundle::mainBundle().bundlePath();
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    // The home folder's links are resolved too: a home reached through a link (/home/ann
    // → /data/home/ann) would otherwise never hold the resolved bundle.
    std::string home = Paths::home();
    std::error_code homeError;
    auto resolvedHome = home.empty() ? std::filesystem::path() : std::filesystem::canonical(home, homeError);
    if (!home.empty() && !homeError) home = resolvedHome.string();
    // If the bundle path can't be resolved, the path as reported is classified instead.
    return forBundlePath((error ? path : resolved).string(), home);
}

std::optional<std::string> LaunchAtLoginEligibility::sentence() const {
    switch (kind) {
        case Kind::eligible: return std::nullopt;
        case Kind::translocated:
            return "macOS is running Kelvory from a temporary location. Move Kelvory to your Applications folder "
                   "with Finder, then open it from there.";
        case Kind::otherVolume:
            return "Kelvory is running from a disk image or another disk. Move it to your Applications folder to "
                   "launch it at login.";
        case Kind::notInApplications:
            return "Available when Kelvory is in your Applications folder. This copy runs from " + folder + ".";
    }
    return std::nullopt;
}

// The status is worked out from the members, not the parameters, which have been moved from by
// then. This relies on eligibility_ and service_ being declared before status_.
LaunchAtLogin::LaunchAtLogin(LaunchAtLoginEligibility eligibility, bool isDevelopmentBuild, UserDefaults& defaults,
                             std::shared_ptr<LoginItemService> service)
    : eligibility_(std::move(eligibility)),
      isDevelopmentBuild_(isDevelopmentBuild),
      defaults_(defaults),
      service_(std::move(service)),
      status_(eligibility_.kind == LaunchAtLoginEligibility::Kind::eligible && service_ ? service_->status()
                                                                                      : LoginItemStatus::notRegistered) {}

void LaunchAtLogin::refresh() {
    if (eligibility_.kind != LaunchAtLoginEligibility::Kind::eligible || !service_) return;
    status_.set(service_->status());
}

bool LaunchAtLogin::isOn() const {
    // An item waiting for approval is already registered, so the switch shows on while note
    // explains what is left to do.
    return eligibility_.kind == LaunchAtLoginEligibility::Kind::eligible &&
           (status() == LoginItemStatus::enabled || status() == LoginItemStatus::requiresApproval);
}

std::optional<std::string> LaunchAtLogin::note() const {
    if (errorMessage()) return errorMessage();
    if (auto sentence = eligibility_.sentence()) return sentence;
    if (status() == LoginItemStatus::requiresApproval)
        return "macOS needs your approval: turn Kelvory on in System Settings › General › Login Items & Extensions.";
    return std::nullopt;
}

void LaunchAtLogin::setEnabled(bool on) {
    if (eligibility_.kind != LaunchAtLoginEligibility::Kind::eligible || !service_) return;
    errorMessage_.set(std::nullopt);
    // Read afresh because the status may have changed outside the application since the last read,
    // and the branches below depend on it.
    status_.set(service_->status());
    // Starts out as success, so when the item is already in the wanted state no call is made and
    // no error is reported.
    std::expected<void, LoginItemError> result;
    if (on) {
        // An item in requiresApproval is registered again here; only enabled skips the call.
        if (status() != LoginItemStatus::enabled) result = service_->registerItem();
    } else if (status() == LoginItemStatus::enabled || status() == LoginItemStatus::requiresApproval) {
        result = service_->unregisterItem();
    }
    if (!result) {
        const auto& description = result.error().localizedDescription;
        errorMessage_.set(std::string(on ? "Couldn't turn on launch at login: " : "Couldn't turn off launch at login: ") +
                          description);
        platformLog().error("Launch at login %{public}s failed: %{public}s", on ? "register" : "unregister",
                            description);
    }
    // Read back after success and failure alike, so the switch follows the system and not the
    // request; a registration may end in requiresApproval, for instance.
    status_.set(service_->status());
    platformLog().notice("Launch at login is now %{public}s", caseName(status()));
}

void LaunchAtLogin::applyFirstLaunchDefault() {
    // Leaving before the mark is written keeps the default available: a copy first run from
    // Downloads still gets it once it runs from Applications.
    if (eligibility_.kind != LaunchAtLoginEligibility::Kind::eligible || isDevelopmentBuild_) return;
    auto applied = defaults_.objectForKey(defaultAppliedKey);
    if (applied && applied->coercedBool()) return;
    // Written before the attempt, so a failed registration isn't repeated at the next launch and a
    // user who later switches the item off isn't overruled.
    defaults_.set(true, defaultAppliedKey);
    refresh();
    if (status() == LoginItemStatus::notRegistered || status() == LoginItemStatus::notFound) {
        platformLog().notice("Turning on launch at login (first launch from Applications)");
        setEnabled(true);
    }
}

bool launchedAsLoginItem(const std::optional<LaunchEvent>& event) {
    // A missing event or a missing property gives false, since an empty optional never equals a
    // code.
    return event && event->eventID == fourCharCode("oapp") && event->propertyData == fourCharCode("lgit");
}

std::string appVersionText(const Bundle& bundle) {
    auto version = bundle.stringForInfoDictionaryKey("CFBundleShortVersionString").value_or("?");
    auto build = bundle.stringForInfoDictionaryKey("CFBundleVersion").value_or("?");
    return version + " (" + build + ")";
}

}  // namespace kelvory
