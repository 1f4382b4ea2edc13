#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fans/FanModel.hpp"
#include "fans/FanRowView.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// The Fans utility's Settings page over the model: fans with their controls and the speed
// limit, presets, sensors, display options and the fan helper. Its own state is only which
// alert is up, the name typed there and a slider's position during a drag; every decision
// belongs to the model. Main queue only.
class FansSettingsView : public std::enable_shared_from_this<FansSettingsView> {
public:
    static std::shared_ptr<FansSettingsView> make(std::shared_ptr<FanModel> model);

    // Tells `handler` after every change of the page's own state.
    Subscription observeChanges(std::function<void()> handler);

    ui::View body();

    bool savingPreset() const { return savingPreset_; }
    const std::optional<UUID>& renamingPreset() const { return renamingPreset_; }
    const std::string& presetName() const { return presetName_; }
    bool confirmingRemoval() const { return confirmingRemoval_; }

    // Where turning the limit on starts: above the fans' current speeds and at least a third
    // of the way up the range, rounded to 50 rpm after the clamp.
    static double limitStart(const RPMRange& range, const std::vector<FanReading>& fans);
    // The saved preset the page offers to update, rename or delete, if any.
    std::optional<FanPreset> customPreset() const;

private:
    explicit FansSettingsView(std::shared_ptr<FanModel> model) : model_(std::move(model)) {}

    ui::View fansSection();
    std::vector<ui::View> limitBlock();
    ui::View presetsSection();
    ui::View sensorsSection();
    ui::View displaySection();
    ui::View helperSection();
    void attachAlerts(ui::View& page);
    // Copies the settings, changes the readout's one field, and commits when it differs.
    void editReadout(const std::function<void(MenuBarReadout&)>& change);
    SliderDrafts drafts();
    // Runs `change` on the page, if it still lives, and tells the observers.
    template <class F>
    std::function<void()> onPage(F change) {
        std::weak_ptr<FansSettingsView> weak = weak_from_this();
        return [weak, change] {
            if (auto self = weak.lock()) {
                change(*self);
                self->changed();
            }
        };
    }
    void changed();

    std::shared_ptr<FanModel> model_;
    bool savingPreset_ = false;
    std::optional<UUID> renamingPreset_;
    std::string presetName_;
    bool confirmingRemoval_ = false;
    std::map<std::string, double> drafts_;
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 0;
};

}  // namespace kelvory
