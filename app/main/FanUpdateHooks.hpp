#pragma once

#include <memory>

#include "app/KelvoryUpdater.hpp"
#include "fans/FanHelperPlatform.hpp"
#include "fans/FanModel.hpp"

namespace kelvory {

// The Fans utility's static update hooks, as the updater calls them (on the main queue). They
// reach the live fan model through its process-wide weak reference and, when Fans was never
// made in this run, still ask a running helper to exit through a short-lived client.
class FanUpdateHooks final : public UpdateInstallHooks {
public:
    FanUpdateHooks(std::shared_ptr<simmac::MachineAccess> machine, DispatchEnvironment& dispatch)
        : machine_(std::move(machine)), dispatch_(dispatch) {}

    void updateWillInstall() override {
        FanModel::updateWillInstall(
            [this] { return FanHelperClient::make(FanHelperPlatform::environment(machine_, dispatch_)); });
    }
    void updaterWillQuit() override { FanModel::updaterWillQuit(); }
    void updateDidNotProceed() override { FanModel::updateDidNotProceed(); }

private:
    std::shared_ptr<simmac::MachineAccess> machine_;
    DispatchEnvironment& dispatch_;
};

}  // namespace kelvory
