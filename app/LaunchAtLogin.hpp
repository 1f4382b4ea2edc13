#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/Observable.hpp"
#include "platform/foundation/FourCharCode.hpp"

namespace kelvory {

class Bundle;
class UserDefaults;

// The system's login-item states, in the order of its status values 0 to 3.
enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };
// A system status value; anything the enumeration does not know reads as notFound.
LoginItemStatus loginItemStatus(std::int64_t systemValue);
std::string_view caseName(LoginItemStatus status);

// Whether this copy may be a login item, from where its bundle lies.
struct LaunchAtLoginEligibility {
    enum class Kind { notInApplications, eligible, translocated, otherVolume };
    Kind kind = Kind::eligible;
    std::string folder;  // notInApplications: the folder holding the app, as shown ("~/Downloads")

    static LaunchAtLoginEligibility eligible() { return {Kind::eligible, {}}; }
    static LaunchAtLoginEligibility translocated() { return {Kind::translocated, {}}; }
    static LaunchAtLoginEligibility otherVolume() { return {Kind::otherVolume, {}}; }
    static LaunchAtLoginEligibility notInApplications(std::string folder) {
        return {Kind::notInApplications, std::move(folder)};
    }
    friend bool operator==(const LaunchAtLoginEligibility&, const LaunchAtLoginEligibility&) = default;

    // From the bundle's path (symbolic links resolved) and the home folder.
    static LaunchAtLoginEligibility forBundlePath(std::string_view bundlePath, std::string_view home);
    // Of the running copy: the main bundle and the current HOME.
    static LaunchAtLoginEligibility current();
    // Why this copy can't be a login item; none when eligible.
    std::optional<std::string> sentence() const;
};

struct LoginItemError {
    std::string localizedDescription;
    const std::string& description() const { return localizedDescription; }
};

// The system's registration of the application as a login item (the main-application
// service). The stand-in over the simulated Mac implements it.
class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() const = 0;
    virtual std::expected<void, LoginItemError> registerItem() = 0;
    virtual std::expected<void, LoginItemError> unregisterItem() = 0;
};

// The login-item model behind the General page's switch and `--ctl status`. Main queue only.
class LaunchAtLogin {
public:
    static constexpr std::string_view defaultAppliedKey = "launchAtLogin.defaultApplied";

    // The store must outlive the model.
    LaunchAtLogin(LaunchAtLoginEligibility eligibility, bool isDevelopmentBuild, UserDefaults& defaults,
                  std::shared_ptr<LoginItemService> service);

    const LaunchAtLoginEligibility& eligibility() const { return eligibility_; }
    LoginItemStatus status() const { return status_.value(); }
    const std::optional<std::string>& errorMessage() const { return errorMessage_.value(); }
    Observable<LoginItemStatus>& observableStatus() { return status_; }
    Observable<std::optional<std::string>>& observableErrorMessage() { return errorMessage_; }

    // Re-reads the system status when eligible.
    void refresh();
    bool isOn() const;
    // The error, else why this copy isn't eligible, else the approval hint.
    std::optional<std::string> note() const;
    // Switches the login item; a failure lands in errorMessage.
    void setEnabled(bool on);
    // Turns the login item on once, the first time an eligible release copy runs.
    void applyFirstLaunchDefault();

private:
    LaunchAtLoginEligibility eligibility_;
    bool isDevelopmentBuild_;
    UserDefaults& defaults_;
    std::shared_ptr<LoginItemService> service_;
    Observable<LoginItemStatus> status_;
    Observable<std::optional<std::string>> errorMessage_;
};

// The Apple event being handled at launch, as far as the login-launch test reads it.
struct LaunchEvent {
    std::uint32_t eventID = 0;                 // 'oapp' for an application open
    std::optional<std::uint32_t> propertyData;  // the enumerated 'prdt' parameter, if any
};
// Whether the launch came from the login item: an 'oapp' event whose property is 'lgit'.
bool launchedAsLoginItem(const std::optional<LaunchEvent>& event);

// "<short version> (<build>)", "?" for either one that is missing or not text.
std::string appVersionText(const Bundle& bundle);

}  // namespace kelvory
