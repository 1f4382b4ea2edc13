#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/dispatch/Clock.hpp"

namespace kelvory::simmac {

// What powerd keeps besides sleep itself: the processes' power assertions (with their time-outs
// on the machine's clock), the power sources (the adapter and the internal battery) and the lid.
// An assertion that prevents idle sleep makes an idle sleep not happen; a closed lid sleeps the
// Mac unless "SleepDisabled" is on.
class PowerAssertions {
public:
    using Emit = std::function<void(const nlohmann::json&)>;

    PowerAssertions(const Clock& clock, Emit emit);

    // A profile's "powerSources" section: {"adapter": bool, "battery": {"present": bool,
    // "current": n, "max": n}} or {"battery": null} for a Mac without one. Throws RequestError.
    void configure(const nlohmann::json& section);

    // power.assertion.create, power.assertion.release ({"assertion": id}; "id" is the wire's own), power.assertions.byProcess,
    // power.assertion.fault, power.sources, power.sources.set, power.lid; handled is false
    // for other ops. `pid` is the caller's.
    nlohmann::json handle(int pid, const std::string& op, const nlohmann::json& request, bool& handled);

    // Releases the assertions whose time-out passed (on the machine's continuous clock).
    void settle();
    void processEnded(int pid);
    bool preventsIdleSleep();
    bool lidClosed() const { return lidClosed_; }
    void setLidClosed(bool closed) { lidClosed_ = closed; }
    nlohmann::json toJSON();

private:
    struct Assertion {
        std::uint32_t id = 0;
        int pid = 0;
        std::string type;
        std::string name;
        std::string details;
        double timeout = 0;  // seconds; 0 never times out
        std::string timeoutAction;
        double createdAt = 0;
        std::uint64_t globalID = 0;
    };

    double now() const;
    nlohmann::json assertionJSON(const Assertion& assertion) const;
    nlohmann::json sourcesJSON() const;

    const Clock& clock_;
    Emit emit_;
    std::map<std::uint32_t, Assertion> assertions_;
    std::uint32_t nextID_ = 0x10001;
    std::int32_t createFails_ = 0;  // the status every creation returns while not 0
    bool adapter_ = true;
    bool batteryPresent_ = true;
    bool hasBattery_ = true;
    std::int64_t current_ = 80;
    std::int64_t max_ = 100;
    bool lidClosed_ = false;
};

}  // namespace kelvory::simmac
