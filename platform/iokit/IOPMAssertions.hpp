#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/foundation/PropertyList.hpp"
#include "smc/SMCError.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
}

using IOPMAssertionID = std::uint32_t;

inline constexpr const char* kIOPMAssertionTypePreventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
inline constexpr const char* kIOPMAssertionTypePreventUserIdleDisplaySleep = "PreventUserIdleDisplaySleep";
inline constexpr const char* kIOPMAssertionTimeoutActionRelease = "TimeoutActionRelease";

// The power-management assertions of IOKit, over the simulated Mac's powerd. Safe from any thread.
class IOPMAssertions {
public:
    explicit IOPMAssertions(std::shared_ptr<simmac::MachineAccess> machine);

    // IOPMAssertionCreateWithDescription: type, name, details, no reason or bundle, a time-out in
    // seconds (0: never) and its action (none without a time-out). 0 and the id, or the code.
    IOReturn createWithDescription(const std::string& type, const std::string& name, const std::string& details,
                                   double timeout, const std::optional<std::string>& timeoutAction,
                                   IOPMAssertionID* assertionID);
    IOReturn release(IOPMAssertionID assertionID);
    // IOPMCopyAssertionsByProcess: a dictionary from process ids (their decimal text, as a
    // property list's keys are texts) to lists of assertion dictionaries.
    IOReturn copyAssertionsByProcess(std::optional<PropertyList>* assertions);

    // The readings of powerd's replies: the status (an IPC error when it can't be read), the id
    // of a created assertion (none when it isn't one), and the by-process copy.
    static IOReturn statusFromReply(const nlohmann::json& reply);
    static std::optional<IOPMAssertionID> assertionIDFromReply(const nlohmann::json& reply);
    static std::optional<PropertyList> assertionsFromReply(const nlohmann::json& reply);

private:
    std::shared_ptr<simmac::MachineAccess> machine_;
};

}  // namespace kelvory
