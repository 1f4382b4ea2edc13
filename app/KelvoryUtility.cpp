/*
 * Gives the utility interfaces their shared behaviour. A failable utility's start and stop run
 * tryStart and tryStop and turn an error into a log line, so their callers get no sign of it. Page
 * colours come from a styled utility's own tint, or else from utilityTint, which looks at the id
 * alone.
 */
#include "app/KelvoryUtility.hpp"

#include "app/ShellLog.hpp"
#include "platform/foundation/UnicodeText.hpp"

namespace kelvory {

ui::Color StyledUtility::defaultTint() const { return utilityTint(id()); }

void FailableUtility::start() {
    if (auto result = tryStart(); !result)
        platformLog().error("%{public}s failed to start: %{public}s", id(), result.error().localizedDescription);
}

void FailableUtility::stop() {
    if (auto result = tryStop(); !result)
        platformLog().error("%{public}s failed to stop: %{public}s", id(), result.error().localizedDescription);
}

const std::array<ui::Color, 6>& utilityPalette() {
    static const std::array<ui::Color, 6> colors{ui::Color::green(), ui::Color::mint(), ui::Color::cyan(),
                                                 ui::Color::brown(), ui::Color::red(),  ui::Color::yellow()};
    return colors;
}

ui::Color utilityTint(std::string_view id) {
    if (id == "menubar") return ui::Color::blue();
    if (id == "fans") return ui::Color::teal();
    if (id == "keepawake") return ui::Color::orange();
    if (id == "autoraise") return ui::Color::purple();
    if (id == "displays") return ui::Color::indigo();
    if (id == "tablet") return ui::Color::pink();
    unsigned long long sum = 0;
    // Adding up the scalars gives an id the same colour on every launch. For example "cleaning"
    // sums to 833, and 833 % 6 is 5, which picks yellow; an empty id sums to 0 and picks green.
    for (char32_t scalar : UnicodeText::scalars(id)) sum += scalar;
    return utilityPalette()[sum % 6];
}

ui::Color settingsTint(const KelvoryUtility& utility) {
    if (auto* styled = dynamic_cast<const StyledUtility*>(&utility)) return styled->tint();
    return utilityTint(utility.id());
}

std::optional<std::string> settingsOffNote(const KelvoryUtility& utility) {
    if (auto* styled = dynamic_cast<const StyledUtility*>(&utility)) return styled->offNote();
    return std::nullopt;
}

}  // namespace kelvory
