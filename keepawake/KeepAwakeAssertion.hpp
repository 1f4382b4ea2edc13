#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keepawake/KeepAwakeValues.hpp"
#include "platform/iokit/IOPMAssertions.hpp"

namespace kelvory {

// The one power assertion through which Keep Awake keeps the Mac awake. A change of hold,
// details or deadline creates the new assertion before releasing the old one, so the Mac is
// never left without one. Main queue only.
class KeepAwakeAssertion {
public:
    static constexpr const char* assertionName = "Kelvory Keep Awake";
    static constexpr double timeoutMargin = 120;

    struct Reported {
        IOPMAssertionID id = 0;
        std::optional<std::string> globalID;
        std::string type;
        std::string name;
        std::optional<std::string> details;
        std::optional<std::int64_t> timeoutSecondsLeft;
        bool operator==(const Reported&) const = default;
    };

    // `pid` is this process's id as powerd knows it.
    KeepAwakeAssertion(IOPMAssertions& power, std::int64_t pid);

    void hold(KeepAwake::Hold hold, const std::string& details, std::optional<WallTime> deadline, WallTime now);
    void release();
    std::optional<IOReturn> lastError() const { return lastError_; }
    std::optional<IOPMAssertionID> heldID() const;
    std::vector<Reported> reported() const;

    // Reads a copy of powerd's assertions by process for one process; skips entries without
    // the name, an id or a type.
    static std::vector<Reported> reportedFrom(const std::optional<PropertyList>& byProcess, std::int64_t pid);

private:
    struct Spec {
        KeepAwake::Hold hold = KeepAwake::Hold::none;
        std::string details;
        std::optional<WallTime> deadline;
        bool operator==(const Spec&) const = default;
    };
    struct Held {
        Spec spec;
        IOPMAssertionID id = 0;
    };

    IOPMAssertions& power_;
    std::int64_t pid_;
    std::optional<Held> held_;
    std::optional<IOReturn> lastError_;
};

}  // namespace kelvory
