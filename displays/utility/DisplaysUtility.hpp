#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/KelvoryUtility.hpp"
#include "app/UtilityEnvironment.hpp"
#include "displays/DisplaysModel.hpp"
#include "displays/control/DisplaysReport.hpp"
#include "displays/system/DisplaySystem.hpp"

namespace kelvory {

class DisplaysMacDimming;

// The Displays utility: owns the model and what it reads of the Mac, answers the registry's
// start and stop, supplies the page and serves `--ctl displays`. Main thread only.
class DisplaysUtility final : public ControllableUtility,
                              public DescribedUtility,
                              public std::enable_shared_from_this<DisplaysUtility> {
public:
    enum class KeyStatus { off, needsPermission, active, failed };

    static std::shared_ptr<DisplaysUtility> make(const UtilityEnvironment& environment);
    ~DisplaysUtility() override;

    std::string id() const override { return "displays"; }
    std::string title() const override { return "Displays"; }
    std::string symbol() const override { return "display"; }
    bool enabledByDefault() const override { return true; }
    void start() override;
    void stop() override;
    ui::View settingsView() override;
    std::string summary() const override { return "Control the brightness and volume of external displays."; }
    std::vector<ControlCommandSpec> controlCommands() const override;
    Task<std::expected<ControlValue, ControlError>> handleControl(std::string command, ControlArguments values) override;

    static std::vector<ControlCommandSpec> commandSpecs();

    DisplaysModel& model() { return *model_; }
    KeyStatus keyStatus() const { return keyStatus_; }
    // The `list` reply: the model's displays while running, else one read-only scan.
    ControlValue listValue();
    // The Display Report: the model's displays while running, else one read-only scan.
    std::string report();

private:
    explicit DisplaysUtility(const UtilityEnvironment& environment);
    void observe();
    std::expected<std::shared_ptr<ControlledDisplay>, ControlError> targetDisplay(const ControlArguments& values) const;
    DisplaysReportFacts reportFacts();

    UtilityEnvironment environment_;
    std::unique_ptr<DisplaySystem> system_;
    std::unique_ptr<DisplaysMacDimming> dimming_;
    std::unique_ptr<DisplaysModel> model_;
    KeyStatus keyStatus_ = KeyStatus::off;
    std::vector<Subscription> observers_;
};

std::string toString(DisplaysUtility::KeyStatus status);

}  // namespace kelvory
