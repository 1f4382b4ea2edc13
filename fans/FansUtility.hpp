#pragma once

#include <memory>

#include "app/KelvoryUtility.hpp"
#include "fans/FanModel.hpp"

namespace kelvory {

struct UtilityEnvironment;

// The Fans utility: on by default; starting activates the model, stopping gives the fans
// back and fails when the helper didn't confirm it.
class FansUtility final : public FailableUtility, public DescribedUtility, public ObservedUtility {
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

    const std::shared_ptr<FanModel>& model() const { return model_; }

private:
    std::shared_ptr<FanModel> model_;
    std::shared_ptr<void> keepAlive_;
};

}  // namespace kelvory
