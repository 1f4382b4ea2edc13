#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

// A refused registration: the system's description, error code and the domain of that code.
struct AppServiceError {
    static constexpr const char* errorDomain = "SMAppServiceErrorDomain";
    std::string localizedDescription;
    int code = 0;
    std::string domain = errorDomain;
    const std::string& description() const { return localizedDescription; }
};

// A service the system registers for the application (SMAppService): the main application
// as a login item, or a launchd daemon from the bundle's plist.
class AppService {
public:
    static AppService mainApp(std::shared_ptr<simmac::MachineAccess> machine);
    static AppService daemon(std::shared_ptr<simmac::MachineAccess> machine, std::string plistName);

    // The system's status value: 0 not registered, 1 enabled, 2 requires approval, 3 not found.
    // A machine that can't be asked reads as not found.
    std::int64_t status() const;
    std::expected<void, AppServiceError> registerService();
    std::expected<void, AppServiceError> unregisterService();

    // Opens System Settings at its Login Items pane. The system's call answers nothing; a
    // machine that can't be asked is reported here so the caller may log it.
    static std::expected<void, AppServiceError> openSystemSettingsLoginItems(simmac::MachineAccess& machine);

private:
    AppService(std::shared_ptr<simmac::MachineAccess> machine, std::string prefix, std::string plist);
    nlohmann::json request(const char* verb) const;

    std::shared_ptr<simmac::MachineAccess> machine_;
    std::string prefix_;  // "login" or "daemon"
    std::string plist_;
};

}  // namespace kelvory
