#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar-model/HouseArrangement.hpp"
#include "menubar-model/HouseElement.hpp"
#include "menubar-model/MenuBarLayout.hpp"
#include "menubar-model/live/HouseDividerHost.hpp"
#include "houses/HouseDividerPlacing.hpp"
#include "menubar-model/live/MenuBarLiveLayout.hpp"
#include "platform/dispatch/Task.hpp"

namespace kelvory {

// Turns a wanted arrangement (where each house ends among the other applications' icons, and
// where each own icon stands) into preferred-position writes, pass by pass: wait for the bar to
// settle, read it, ask the planner for the next values, have the host write them, until all is
// in place, the pass limit is reached, or the bar shows the wish cannot be met. Main thread.
class HouseDividerPlacer : public HouseDividerPlacing {
public:
    using Target = HouseDividerPlacing::Target;
    using Outcome = HouseDividerPlacing::Outcome;

    // Waits for the bar to settle through the host: timeout, first delay and stable time.
    using SettleWait = std::function<Task<MenuBarLiveLayout::Settled>(double timeout, double firstDelay, double stable)>;

    HouseDividerPlacer(std::shared_ptr<HouseDividerHost> host, int maxRounds, double settleTimeout,
                       std::function<void(const std::string&)> onStep, SettleWait settle,
                       std::function<std::string(const std::string&)> label);

    Task<Outcome> place(Target target) override;
    Task<Outcome> putBack(std::map<HouseElement, double> values, Target target) override;

    int maxRounds;
    double settleTimeout;
    std::function<void(const std::string&)> onStep;

    static constexpr const char* noButtonsProblem = "Kelvory's house buttons aren't in the menu bar.";
    static constexpr const char* notSettledProblem =
        "The menu bar didn't settle, so Kelvory couldn't check where its dividers are.";

    // The target carried to the icons of a new reading.
    static HouseTarget carried(const Target& target, const MenuBarLiveLayout& layout);
    // Dividers from the highest house down, then own icons by name.
    static std::vector<std::pair<HouseElement, double>> sortedEntries(const std::map<HouseElement, double>& values);
    std::string name(const HouseElement& element) const;
    static std::string describeCurrent(const HouseElement& element, const MenuBarLayout& layout);
    static std::string describeWanted(const HouseElement& element, const HouseTarget& target);
    std::string describeLanding(const HouseElement& element, const MenuBarLayout& layout, const HouseTarget& target) const;
    std::string misplacedProblem(const MenuBarLayout& layout, const HouseTarget& target) const;

private:
    Task<void> apply(std::map<HouseElement, double> values);
    void step(const std::string& line) const;

    std::shared_ptr<HouseDividerHost> host_;
    SettleWait settle_;
    std::function<std::string(const std::string&)> label_;
};

}  // namespace kelvory
