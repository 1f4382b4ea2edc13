/*
 * Asks the simulated machine for its host facts and boot time, checking that each field is present
 * and of the right type before using it. readHostFacts falls back to a default field by field,
 * while readBootTime gives a complete time or none.
 */
#include "platform/iokit/SimulatedHost.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

HostFacts readHostFacts(simmac::MachineAccess* machine) {
    HostFacts facts;
    // Set ahead of the early returns, so the version is filled in even when there is no machine or
    // its reply lacks one.
    facts.osVersion = "Version 26.0";
    if (!machine) return facts;
    auto reply = machine->request({{"op", "machine"}}, 5.0);
    if (!reply || !reply->is_object()) return facts;
    if (auto model = reply->find("modelIdentifier"); model != reply->end() && model->is_string()) {
        // sysctl hands the value back with its terminating zero byte.
        facts.hwModel = model->get<std::string>() + std::string(1, '\0');
    }
    if (auto silicon = reply->find("appleSilicon"); silicon != reply->end() && silicon->is_boolean())
        facts.isAppleSilicon = silicon->get<bool>();
    if (auto os = reply->find("osVersion"); os != reply->end() && os->is_string())
        facts.osVersion = os->get<std::string>();
    return facts;
}

std::optional<WallTime> readBootTime(simmac::MachineAccess* machine) {
    if (!machine) return std::nullopt;
    auto reply = machine->request({{"op", "power.state"}}, 5.0);
    if (!reply || !reply->is_object()) return std::nullopt;
    auto boot = reply->find("bootTime");
    if (boot == reply->end() || !boot->is_object()) return std::nullopt;
    auto sec = boot->find("sec");
    auto usec = boot->find("usec");
    if (sec == boot->end() || usec == boot->end() || !sec->is_number_integer() || !usec->is_number_integer())
        return std::nullopt;
    // Far outside any real boot time: not a time the clock can hold.
    constexpr std::int64_t limit = 1'000'000'000'000;
    // The sum below is formed in microseconds, where the largest accepted seconds value becomes
    // 10^18, still inside the signed 64-bit limit of about 9.2 * 10^18.
    if (std::llabs(sec->get<std::int64_t>()) > limit || std::llabs(usec->get<std::int64_t>()) > limit) return std::nullopt;
    return WallTime{std::chrono::seconds(sec->get<std::int64_t>()) + std::chrono::microseconds(usec->get<std::int64_t>())};
}

}  // namespace kelvory
