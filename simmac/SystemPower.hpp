#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/Clock.hpp"

namespace kelvory::simmac {

// The Mac's power management as its processes see it: system power registrations that are
// asked before sleep and told of wakes, the display wrangler's interest notifications, dark
// and full wakes, the boot time and a reboot.
//
// Sleep waits for every registration's allowance (IOAllowPowerChange) of each question, or
// for the allowance time-out, as the kernel does; when it goes ahead it keeps a snapshot of
// the devices that asked for one (the SMC's fans, say), so a test can tell what state the
// Mac went to sleep in. Uptime stops while asleep and starts again from zero at a reboot.
class SystemPower {
public:
    // The kernel's power message types.
    static constexpr std::uint32_t deviceWillPowerOff = 0xE0000210;
    static constexpr std::uint32_t deviceHasPoweredOn = 0xE0000230;
    static constexpr std::uint32_t canSystemSleep = 0xE0000270;
    static constexpr std::uint32_t systemWillSleep = 0xE0000280;
    static constexpr std::uint32_t systemWillNotSleep = 0xE0000290;
    static constexpr std::uint32_t systemHasPoweredOn = 0xE0000300;
    static constexpr std::uint32_t systemWillPowerOn = 0xE0000320;

    enum class Phase { awake, askingCanSleep, askingWillSleep, asleep, darkWake };

    using Emit = std::function<void(const nlohmann::json&)>;

    SystemPower(const Clock& clock, Emit emit);
    ~SystemPower();

    // A profile's "power" section: {"displayWrangler": bool, "registrationFails": bool,
    // "allowanceTimeout": seconds}. Throws RequestError on a malformed section.
    void configure(const nlohmann::json& section);

    double time() const;    // continuous seconds since simmac started
    double uptime() const;  // stops while asleep; zero at a reboot
    WallTime bootTime() const;
    Phase phase() const { return phase_; }
    bool asleep() const { return phase_ == Phase::asleep; }
    bool screensAsleep() const { return screensAsleep_; }

    // Starts a sleep: an idle sleep asks can-sleep first (any registration may veto it), a
    // forced one (the lid, the menu) only will-sleep. Asleep at once with nobody to ask.
    void sleep(bool idle);
    // Wakes: will-power-on and has-powered-on to the registrations, then (full wake) the
    // display's power-on to its interests. A full wake from a dark wake only lights the display.
    void wake(bool dark);
    // The screens alone sleep or wake while the system stays up; waking them from sleep or a
    // dark wake is a full wake.
    void setScreensAsleep(bool asleep);
    void reboot();
    // The allowance time-out, checked when the machine is asked something while it runs.
    void settle();
    // Whether settle() has anything to do once its time comes (a sleep question waits).
    bool settling() const { return question_.has_value(); }
    // A client connection went away: its registrations and interests with it.
    void connectionClosed(int connection);
    // Something whose state is kept when sleep goes ahead ("smc": the fans).
    void addSnapshot(const std::string& name, std::function<nlohmann::json()> snapshot);

    // power.register, power.deregister, power.allow, power.cancel, power.display.find,
    // power.display.watch, power.display.unwatch, power.sleep, power.wake, power.reboot,
    // power.state, power.set; handled is false for other ops.
    nlohmann::json handle(int connection, const std::string& op, const nlohmann::json& request, bool& handled);

    nlohmann::json stateJSON() const;

private:
    struct Question {
        std::uint32_t type = 0;
        std::int64_t argument = 0;
        std::set<std::int64_t> waiting;  // registrations yet to answer
        double askedAt = 0;
    };

    void ask(std::uint32_t type);
    void tell(std::uint32_t type);
    void tellDisplay(std::uint32_t type);
    void answered(bool timedOut);
    void fallAsleep(bool timedOut);
    void emitFullWake();

    const Clock& clock_;
    Emit emit_;
    Phase phase_ = Phase::awake;
    bool screensAsleep_ = false;
    bool displayWrangler_ = true;
    bool registrationFails_ = false;
    double allowanceTimeout_ = 30;
    std::map<std::int64_t, int> registrations_;  // id → connection
    std::map<std::int64_t, int> interests_;      // display interests: id → connection
    std::int64_t nextID_ = 1;
    std::int64_t nextArgument_ = 1;
    std::optional<Question> question_;
    double sleptAt_ = 0;
    double slept_ = 0;          // seconds asleep since the boot
    double bootUptime_ = 0;     // the clock's uptime at the last reboot
    WallTime bootTime_;
    int boots_ = 1;
    std::map<std::string, std::function<nlohmann::json()>> snapshots_;
    std::unique_ptr<nlohmann::json> lastSleep_;
};

}  // namespace kelvory::simmac
