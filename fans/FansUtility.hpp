#pragma once

#include <memory>
#include <optional>

#include "app/KelvoryUtility.hpp"
#include "control/ControlValue.hpp"
#include "fans/FanModel.hpp"
#include "fans/FansSettingsView.hpp"

namespace kelvory {

struct UtilityEnvironment;

// The text of one control mode: "auto", "constant 2000 rpm", "sensor cpu.average 50–85 °C".
std::string controlText(const FanControlMode& mode);

// The Fans utility: on by default; starting activates the model, stopping gives the fans
// back and fails when the helper didn't confirm it. `--ctl fans` reads and changes the model.
class FansUtility final : public FailableUtility,
                          public DescribedUtility,
                          public ObservedUtility,
                          public ControllableUtility,
                          public std::enable_shared_from_this<FansUtility> {
public:
    // `keepAlive` holds what the model's environment points into (the workspace, say).
    FansUtility(std::shared_ptr<FanModel> model, std::shared_ptr<void> keepAlive = nullptr)
        : model_(std::move(model)), keepAlive_(std::move(keepAlive)) {}

    std::string id() const override { return "fans"; }
    std::string title() const override { return "Fans"; }
    std::string symbol() const override { return "fanblade"; }
    bool enabledByDefault() const override { return true; }
    std::string summary() const override { return "Watch temperatures and set fan speeds."; }

    std::expected<void, UtilityError> tryStart() override;
    std::expected<void, UtilityError> tryStop() override;
    ui::View settingsView() override;
    Subscription observePageChanges(std::function<void()> handler) override;

    // --- Commands
    std::vector<ControlCommandSpec> controlCommands() const override;
    Task<std::expected<ControlValue, ControlError>> handleControl(std::string command, ControlArguments values) override;

    // --- Reports (read only)
    ControlValue statusReport(const std::optional<HelperReply>& reply) const;
    ControlValue sensorsReport(bool all) const;
    ControlValue presetsReport() const;
    ControlValue helperReport(const std::optional<HelperReply>& reply) const;
    ControlValue::Object nextSteps(bool givesBack) const;
    ControlValue fanEntry(int index) const;
    ControlValue fanStatusEntry(const FanReading& fan) const;
    ControlValue keepingSpeedsEntry(const std::optional<HelperStatus>& status) const;
    ControlValue temperaturesEntry() const;
    ControlValue presetEntry(const PresetSelection& selection, const std::string& label) const;
    std::string sensorReading(const SensorDescriptor& sensor) const;
    std::string helperFanLine(const HelperFanStatus& status) const;
    static std::string retakeSuffix(const HelperRetake& retake);
    static std::string resetText(const ResetEvent& event);
    // A fan index as typed: an optional sign and only digits, within 64 bits.
    static std::optional<std::int64_t> parseFanIndex(std::string_view text);
    // "HH:mm:ss" in the local time zone.
    static std::string clockText(WallTime moment);

    const std::shared_ptr<FanModel>& model() const { return model_; }

private:
    Task<std::expected<ControlValue, ControlError>> presetCommand(std::string name);
    Task<std::expected<ControlValue, ControlError>> fanCommand(std::map<std::string, std::string> arguments);
    Task<std::expected<ControlValue, ControlError>> limitCommand(std::string text);
    Task<std::optional<ControlError>> requireReadyForChange();
    std::string fanName(std::int64_t index) const;
    FansSettingsView& page();

    std::shared_ptr<FanModel> model_;
    std::shared_ptr<FansSettingsView> page_;
    std::shared_ptr<void> keepAlive_;
};

}  // namespace kelvory
