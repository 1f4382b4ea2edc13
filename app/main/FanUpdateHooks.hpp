#pragma once

#include "app/KelvoryUpdater.hpp"

namespace kelvory {

// The Fans utility's static update hooks, as the updater calls them. They reach the live fan
// model through its process-wide weak reference and, when Fans was never made in this run, do
// their part without a model. Until the Fans utility is built there is neither, and nothing to
// do: no fan is held, so an install needs nothing of the fans.
class FanUpdateHooks final : public UpdateInstallHooks {
public:
    void updateWillInstall() override {}
    void updaterWillQuit() override {}
    void updateDidNotProceed() override {}
};

}  // namespace kelvory
