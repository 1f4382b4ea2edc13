#include "platform/servicemanagement/AppService.hpp"

#include <nlohmann/json.hpp>

namespace kelvory {

using nlohmann::json;

namespace {
constexpr std::int64_t notFoundStatus = 3;
}

AppService::AppService(std::shared_ptr<simmac::MachineAccess> machine, std::string prefix, std::string plist)
    : machine_(std::move(machine)), prefix_(std::move(prefix)), plist_(std::move(plist)) {}

AppService AppService::mainApp(std::shared_ptr<simmac::MachineAccess> machine) {
    return AppService(std::move(machine), "login", {});
}

AppService AppService::daemon(std::shared_ptr<simmac::MachineAccess> machine, std::string plistName) {
    return AppService(std::move(machine), "daemon", std::move(plistName));
}

json AppService::request(const char* verb) const {
    json message = {{"op", prefix_ + "." + verb}};
    if (!plist_.empty()) message["plist"] = plist_;
    return message;
}

std::int64_t AppService::status() const {
    auto reply = machine_->request(request("status"));
    if (!reply || !reply->is_object()) return notFoundStatus;
    auto status = reply->find("status");
    if (status == reply->end() || !status->is_number_integer()) return notFoundStatus;
    return status->get<std::int64_t>();
}

static std::expected<void, AppServiceError> outcome(const std::expected<json, simmac::SimmacError>& reply) {
    if (reply) return {};
    return std::unexpected(AppServiceError{reply.error().message, reply.error().code});
}

std::expected<void, AppServiceError> AppService::registerService() { return outcome(machine_->request(request("register"))); }

std::expected<void, AppServiceError> AppService::unregisterService() {
    return outcome(machine_->request(request("unregister")));
}

std::expected<void, AppServiceError> AppService::openSystemSettingsLoginItems(simmac::MachineAccess& machine) {
    return outcome(machine.request({{"op", "login.openSettings"}}));
}

}  // namespace kelvory
