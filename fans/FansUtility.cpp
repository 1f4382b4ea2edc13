#include "fans/FansUtility.hpp"

#include "platform/ui/View.hpp"
#include "smc/FanNaming.hpp"

namespace kelvory {

std::expected<void, UtilityError> FansUtility::tryStart() {
    model_->activate();
    return {};
}

std::expected<void, UtilityError> FansUtility::tryStop() {
    if (auto error = model_->stop()) return std::unexpected(UtilityError{description(*error)});
    return {};
}

ui::View FansUtility::settingsView() {
    // The full page builds on the model; until then the page says what the model knows.
    std::vector<ui::View> rows;
    for (const auto& fan : model_->fans()) {
        const auto state = model_->fanState(fan);
        const auto name = FanNaming::name(fan.index, static_cast<int>(model_->fans().size()), model_->hardwareModel());
        rows.push_back(ui::Text(name + ": " + RPMFormat::format(fan.actualRPM) + " · " + state.pill));
    }
    if (auto blocker = model_->blocker()) rows.push_back(ui::Text(*blocker).id("fans.blocker"));
    if (auto problem = model_->helperProblem()) rows.push_back(ui::Text(*problem).id("fans.helperProblem"));
    if (rows.empty()) rows.push_back(ui::Text("Reading the fans…"));
    return ui::Form({ui::Section(std::move(rows))});
}

Subscription FansUtility::observePageChanges(std::function<void()> handler) {
    return model_->observeChanges(std::move(handler));
}

}  // namespace kelvory
