#include "app/PlaceholderUtility.hpp"

namespace kelvory {

namespace {

class StyledPlaceholder : public PlaceholderUtility, public StyledUtility {
public:
    using PlaceholderUtility::PlaceholderUtility;
    // An entry's own colour wins over the one its id would get: "cleaning" shows mint, although
    // its id alone would give yellow.
    ui::Color tint() const override { return facts().ownTint ? *facts().ownTint : defaultTint(); }
    std::string offNote() const override { return facts().offNote; }
};

// A placeholder's start and stop cannot fail; the failable path still goes through the
// interface's own start and stop so the shell exercises it.
class FailablePlaceholder : public PlaceholderUtility, public FailableUtility {
public:
    using PlaceholderUtility::PlaceholderUtility;
    // Both bases supply a start, so one must be chosen here. The call runs through
    // FailableUtility::start to tryStart and from there to PlaceholderUtility::start.
    void start() override { FailableUtility::start(); }
    void stop() override { FailableUtility::stop(); }
    std::expected<void, UtilityError> tryStart() override {
        // The qualified name matters: a plain start() would come back to the override above, which
        // calls tryStart again without end.
        PlaceholderUtility::start();
        return {};
    }
    std::expected<void, UtilityError> tryStop() override {
        PlaceholderUtility::stop();
        return {};
    }
};

// Adds the styled interface on top of the failable one. KelvoryUtility is a virtual base of both
// interfaces, so the object still holds a single one and converts to it without ambiguity.
class StyledFailablePlaceholder : public FailablePlaceholder, public StyledUtility {
public:
    using FailablePlaceholder::FailablePlaceholder;
    ui::Color tint() const override { return facts().ownTint ? *facts().ownTint : defaultTint(); }
    std::string offNote() const override { return facts().offNote; }
};

}  // namespace

std::string PlaceholderUtility::notBuiltText() const {
    return facts_.title + " isn't built in this version of Kelvory yet. Its switch changes nothing for now.";
}

ui::View PlaceholderUtility::settingsView() {
    return ui::Form({ui::Section({ui::Text(notBuiltText()).id("placeholder.notBuilt")})});
}

// The command and its arguments are ignored, and each request ends in the same failed reply. The
// title is read through this object, so the utility must live until the task has run.
Task<std::expected<ControlValue, ControlError>> PlaceholderUtility::handleControl(std::string, ControlArguments) {
    co_return std::unexpected(ControlError::failed(facts_.title + " isn't built in this version of Kelvory yet."));
}

std::shared_ptr<KelvoryUtility> makePlaceholderUtility(PlaceholderFacts facts) {
    // The combined case has to come first; after either single test, an entry with both flags
    // would lose one of its interfaces.
    if (facts.styled && facts.failable) return std::make_shared<StyledFailablePlaceholder>(std::move(facts));
    if (facts.styled) return std::make_shared<StyledPlaceholder>(std::move(facts));
    if (facts.failable) return std::make_shared<FailablePlaceholder>(std::move(facts));
    return std::make_shared<PlaceholderUtility>(std::move(facts));
}

std::vector<PlaceholderFacts> placeholderFacts() {
    // Entries are filled in by position, so they must follow the member order of PlaceholderFacts.
    // Their order here is also the order of the utilities handed to the shell. The last two ids
    // have no fixed colour in utilityTint and bring their own.
    return {
        {"menubar", "Menu Bar", "menubar.rectangle", "Hide menu bar icons in houses.", true, true, std::nullopt,
         "While Menu Bar is off, the house buttons are gone from the menu bar. Open Kelvory again from Spotlight "
         "or Finder to come back here.",
         false},
        {"fans", "Fans", "fanblades", "Watch temperatures and set fan speeds.", true, false, std::nullopt, "", true},
        {"keepawake", "Keep Awake", "cup.and.saucer", "Keep your Mac awake for a while, or while apps run.", true,
         true, ui::Color::orange(),
         "Your Mac sleeps on its usual schedule and the cup is gone from the menu bar. Settings you change now "
         "apply when you turn it on.",
         false},
        {"autoraise", "AutoRaise", "macwindow.on.rectangle", "Give the window under the pointer the keyboard focus.",
         false, true, std::nullopt,
         "Turn it on to focus a window by resting the pointer on it. If the AutoRaise app is running, Kelvory "
         "waits until you quit it.",
         true},
        {"displays", "Displays", "display", "Control the brightness and volume of external displays.", true, false,
         std::nullopt, "", false},
        {"tablet", "Trackpad Tablet", "hand.draw", "Draw into any app with the trackpad, like a pen tablet.", false,
         false, std::nullopt, "", false},
        {"cleaning", "Cleaning", "bubbles.and.sparkles", "Block the keyboard and trackpad while you wipe your Mac.",
         true, true, ui::Color::mint(), "Cleaning mode can't start and its icon is gone from the menu bar.", false},
        {"servers", "Servers", "server.rack", "Find and stop the servers you started.", true, true,
         ui::Color::green(),
         "Servers isn't listed or watched, and its icon is gone from the menu bar. Your servers keep running.",
         false},
    };
}

std::vector<std::shared_ptr<KelvoryUtility>> makePlaceholderUtilities(const UtilityEnvironment&) {
    std::vector<std::shared_ptr<KelvoryUtility>> utilities;
    // The returned list lives until the loop ends and belongs to nobody else, so its entries can
    // be moved from.
    for (auto& facts : placeholderFacts()) utilities.push_back(makePlaceholderUtility(std::move(facts)));
    return utilities;
}

}  // namespace kelvory
