#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/ax/AXUIElement.hpp"
#include "platform/dispatch/Clock.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

class DispatchEnvironment;

// One process's Accessibility client over the simulated Mac: makes the elements every
// reading starts from and answers the trust query. The owner of an element answers through
// simmac; when it answers late or never, the wait happens here, on the caller's thread,
// bounded by the element's messaging time-out, as a Mach message would be.
class AXContext {
public:
    // How the caller's thread waits (a real sleep unless a test moves virtual time).
    using Wait = std::function<void(TimeInterval)>;

    explicit AXContext(std::shared_ptr<simmac::MachineAccess> machine, Wait wait = {});
    AXContext(std::shared_ptr<simmac::MachineAccess> machine, DispatchEnvironment& environment);

    // The platform's global messaging time-out until a caller sets one.
    static constexpr float defaultMessagingTimeout = 6.0f;

    // AXUIElementCreateSystemWide.
    AXUIElement createSystemWide() const;
    // AXUIElementCreateApplication: made locally, whether or not the process exists.
    AXUIElement createApplication(std::int32_t pid) const;
    // AXIsProcessTrusted: whether the user granted this process Accessibility. False when
    // the simulated Mac cannot be asked.
    bool isProcessTrusted() const;
    // AXIsProcessTrustedWithOptions: with `prompt`, an untrusted process makes the system ask.
    bool isProcessTrustedWithOptions(bool prompt) const;

    struct Shared {
        std::shared_ptr<simmac::MachineAccess> machine;
        Wait wait;
        mutable std::atomic<float> globalTimeout{0};
        // One message to the element's owner: the reply's value, or its error after any wait.
        std::expected<nlohmann::json, AXError> call(nlohmann::json request, float timeout) const;
        // Several messages to one owner sent in one exchange with simmac: each reply's value or
        // error, after waiting as long as the owner takes to answer them in turn (a hung one
        // costs the time-out each, as when sent alone).
        std::vector<std::expected<nlohmann::json, AXError>> callAll(std::vector<nlohmann::json> requests,
                                                                    float timeout) const;
    };

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace kelvory
