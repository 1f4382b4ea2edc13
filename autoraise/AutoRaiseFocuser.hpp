#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "focus-agent/FocusAgentClient.hpp"
#include "focus-agent/FocusOnlyHealth.hpp"
#include "focus-agent/FocusPosting.hpp"
#include "focus-agent/LateRaiseCheck.hpp"
#include "focus-agent/RaiseSettings.hpp"
#include "platform/ax/AXUIElement.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/oslog/Logger.hpp"

namespace kelvory {

class DispatchEnvironment;
class DynamicLoader;

// AutoRaise's focus-only path: the focus agent and the in-process poster, the window-number
// call, whether focus-only still works this session, the last checks and the applications
// seen raising their own windows. Each value has its own lock, held for one operation.
class AutoRaiseFocuser {
public:
    // _AXUIElementGetWindow: the window server's number of an Accessibility window.
    using GetWindowNumber = std::function<AXError(const AXUIElement& window, std::uint32_t* number)>;

    struct Check {
        WallTime time;
        std::string app;
        std::string outcome;
        bool operator==(const Check&) const = default;
    };

    struct Report {
        FocusOnlyHealth health{true};
        std::vector<std::string> missingSymbols;
        std::vector<Check> recentChecks;
        std::vector<std::string> appsThatRaiseThemselves;
        FocusAgentClient::Snapshot agent;
    };

    static constexpr int checkCapacity = 10;
    static constexpr double helloTimeout = 2.0;
    static constexpr double replyTimeout = 0.5;

    // The parts given directly (tests, and make below).
    AutoRaiseFocuser(std::shared_ptr<FocusPosting> inProcess, std::shared_ptr<FocusAgentClient> agent,
                     std::optional<GetWindowNumber> getWindowNumber, std::int32_t ownPID, const Clock& clock);
    // The process's own: the poster and the window-number call through the loader, the agent
    // at `agentPath` (none: the bundle has no agent).
    static std::unique_ptr<AutoRaiseFocuser> make(DynamicLoader& loader, DispatchEnvironment& dispatch,
                                                  std::optional<std::string> agentPath, std::int32_t ownPID);
    // The main bundle's focus agent, when the bundle has one.
    static std::optional<std::string> bundledAgentPath();

    FocusPosting& inProcess() const { return *inProcess_; }
    FocusAgentClient& agent() const { return *agent_; }
    const std::optional<GetWindowNumber>& getWindowNumber() const { return getWindowNumber_; }
    std::int32_t ownPID() const { return ownPID_; }
    const std::vector<std::string>& missingSymbols() const { return missingSymbols_; }

    // Starts the agent unless focus-only is off for missing calls.
    void startAgent();
    bool isAvailable() const;
    FocusOnlyHealth health() const;
    Report report() const;
    void resetSelfRaisingApps();

    // A failed private call; the caller raises instead either way.
    std::string noteCallError(const std::string& detail);
    FocusOnlyHealth::MissResponse noteMiss(const std::string& key);
    void noteWorked();
    void recordCheck(const std::string& app, const std::string& outcome);
    bool raisesItself(const std::string& key) const;
    // True when this record made it the third time.
    bool recordSelfRaise(const std::string& key, const std::string& name);
    std::vector<std::string> selfRaisingNames() const;

private:
    std::shared_ptr<FocusPosting> inProcess_;
    std::shared_ptr<FocusAgentClient> agent_;
    std::optional<GetWindowNumber> getWindowNumber_;
    std::int32_t ownPID_;
    const Clock& clock_;
    std::vector<std::string> missingSymbols_;
    const Logger logger_{"com.pomerind.kelvory", "autoraise"};

    mutable std::mutex healthLock_;
    FocusOnlyHealth health_;
    mutable std::mutex checksLock_;
    RecentHistory<Check> checks_{checkCapacity};
    mutable std::mutex selfRaisingLock_;
    SelfRaisingApps selfRaising_;
};

}  // namespace kelvory
