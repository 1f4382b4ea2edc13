#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/KelvoryUtility.hpp"
#include "app/UtilityEnvironment.hpp"

namespace kelvory {

// What a utility shows the shell while its own subsystem is not built yet.
struct PlaceholderFacts {
    std::string id;
    std::string title;
    std::string symbol;
    std::string summary;
    bool enabledByDefault = true;
    bool styled = false;                  // a StyledUtility
    std::optional<ui::Color> ownTint;     // styled with a tint of its own
    std::string offNote;                  // styled only
    bool failable = false;                // a FailableUtility
};

// Stands in for a utility that is not built yet: it keeps the utility's identity and
// interfaces, starts and stops, and does nothing else. It declares no commands, and its
// Settings page says it isn't built yet.
class PlaceholderUtility : public ControllableUtility, public DescribedUtility {
public:
    explicit PlaceholderUtility(PlaceholderFacts facts) : facts_(std::move(facts)) {}

    std::string id() const override { return facts_.id; }
    std::string title() const override { return facts_.title; }
    std::string symbol() const override { return facts_.symbol; }
    bool enabledByDefault() const override { return facts_.enabledByDefault; }
    std::string summary() const override { return facts_.summary; }
    void start() override { isRunning_ = true; }
    void stop() override { isRunning_ = false; }
    ui::View settingsView() override;

    std::vector<ControlCommandSpec> controlCommands() const override { return {}; }
    Task<std::expected<ControlValue, ControlError>> handleControl(std::string command,
                                                                  ControlArguments values) override;

    bool isRunning() const { return isRunning_; }
    const PlaceholderFacts& facts() const { return facts_; }
    // The sentence of the Settings page and of any command.
    std::string notBuiltText() const;

private:
    PlaceholderFacts facts_;
    bool isRunning_ = false;
};

// The placeholder with exactly the interfaces its facts name.
std::shared_ptr<KelvoryUtility> makePlaceholderUtility(PlaceholderFacts facts);

// The eight utilities in registry order: menubar, fans, keepawake, autoraise, displays,
// tablet, cleaning, servers.
std::vector<PlaceholderFacts> placeholderFacts();
// Every placeholder is made through the environment all utilities get, though it uses nothing
// of it yet: the real utility that replaces one is made the same way.
std::vector<std::shared_ptr<KelvoryUtility>> makePlaceholderUtilities(const UtilityEnvironment& environment);

}  // namespace kelvory
