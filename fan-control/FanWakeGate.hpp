#pragma once

namespace kelvory {

// Where the Mac is between sleep and a full wake; open only when awake.
struct FanWakeGate {
    enum class Phase { awake, asleep, darkWake };
    Phase phase = Phase::awake;

    bool isOpen() const { return phase == Phase::awake; }
    void sleep() { phase = Phase::asleep; }
    bool poweredOn() {
        if (phase != Phase::asleep) return false;
        phase = Phase::darkWake;
        return true;
    }
    bool fullWake() {
        if (phase == Phase::awake) return false;
        phase = Phase::awake;
        return true;
    }
    bool operator==(const FanWakeGate&) const = default;
};

}  // namespace kelvory
