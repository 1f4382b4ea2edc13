#pragma once

#include <map>
#include <optional>
#include <string>

#include "simmac/DaemonDefinition.hpp"

namespace kelvory::simmac {

// SMAppService status values.
enum class ServiceStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

struct ServiceFailure {
    int code = 1;
    std::string message = "Operation not permitted";
};

// One registrable service: the main application's login item or a launchd daemon.
struct Service {
    ServiceStatus status = ServiceStatus::notRegistered;
    bool needsApproval = false;  // registering leaves it waiting for the user
    bool running = false;        // daemons: started on demand
    int pid = 0;                 // daemons: the process launchd started (0: none)
    std::optional<double> startedAt;  // daemons: machine time of launchd's last start
    std::optional<DaemonDefinition> definition;  // daemons registered from a bundle's plist
    std::optional<ServiceFailure> failRegister;
    std::optional<ServiceFailure> failUnregister;
};

// The login item and launchd daemons (by plist name). Registrations outlive the
// processes that made them, as on a Mac.
class ServiceManagement {
public:
    Service& loginItem() { return loginItem_; }
    const Service& loginItem() const { return loginItem_; }
    Service& daemon(const std::string& plistName);
    const std::map<std::string, Service>& daemons() const { return daemons_; }
    std::map<std::string, Service>& daemonsByName() { return daemons_; }

    // Returns the failure that was injected, if any (it is used up).
    std::optional<ServiceFailure> registerService(Service& service);
    std::optional<ServiceFailure> unregisterService(Service& service);
    // The user approves in System Settings.
    static void approve(Service& service);
    static void disapprove(Service& service);

    void recordLoginItemsSettingsOpened() { ++settingsOpened_; }
    int loginItemsSettingsOpened() const { return settingsOpened_; }

    // Daemons registered before need approval by default, like every new daemon on a Mac.
    bool daemonsNeedApproval = true;

private:
    Service loginItem_;
    std::map<std::string, Service> daemons_;
    int settingsOpened_ = 0;
};

}  // namespace kelvory::simmac
