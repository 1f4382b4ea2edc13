/*
 * Moves a Service between its registration states and hands out the daemon records, kept by plist
 * name, that those moves act on. needsApproval decides where a registration lands; approve() and
 * disapprove() set that flag and also move a service already registered. Leaving the enabled state
 * clears running.
 */
#include "simmac/ServiceManagement.hpp"

namespace kelvory::simmac {

Service& ServiceManagement::daemon(const std::string& plistName) {
    auto [at, inserted] = daemons_.try_emplace(plistName);
    // Only a new record takes the current default, so changing daemonsNeedApproval later leaves
    // existing records alone.
    if (inserted) at->second.needsApproval = daemonsNeedApproval;
    return at->second;
}

std::optional<ServiceFailure> ServiceManagement::registerService(Service& service) {
    if (service.failRegister) {
        auto failure = service.failRegister;
        service.failRegister.reset();
        return failure;
    }
    // Registering an enabled service again succeeds and changes nothing.
    if (service.status != ServiceStatus::enabled)
        service.status = service.needsApproval ? ServiceStatus::requiresApproval : ServiceStatus::enabled;
    return std::nullopt;
}

std::optional<ServiceFailure> ServiceManagement::unregisterService(Service& service) {
    if (service.failUnregister) {
        auto failure = service.failUnregister;
        service.failUnregister.reset();
        return failure;
    }
    service.status = ServiceStatus::notRegistered;
    service.running = false;
    return std::nullopt;
}

void ServiceManagement::approve(Service& service) {
    service.needsApproval = false;
    if (service.status == ServiceStatus::requiresApproval) service.status = ServiceStatus::enabled;
}

void ServiceManagement::disapprove(Service& service) {
    service.needsApproval = true;
    if (service.status == ServiceStatus::enabled) {
        service.status = ServiceStatus::requiresApproval;
        service.running = false;
    }
}

}  // namespace kelvory::simmac
