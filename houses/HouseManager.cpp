/*
 * Runs the house buttons and their dividers in the menu bar: it creates the status items, keeps
 * their saved positions, and opens or closes houses by stretching one divider. At start, positions
 * are backed up and restored before any item is created, then the first placement or the settle
 * check follows. Clicks, menu actions and house edits lead to setLevel, which checks safety,
 * stores level_ and calls applyLevel to change the items. Delayed checks then confirm the result
 * or open everything again. dividers_ and houses_ run in parallel by index, and level_ counts the
 * open houses from the first.
 */
#include "houses/HouseManager.hpp"

#include <algorithm>
#include <cmath>
#include "platform/foundation/NumberText.hpp"

#include "app/StatusItems.hpp"
#include "app/lifecycle/MainMenu.hpp"
#include "houses/HouseButtonsImage.hpp"
#include "houses/HouseLevels.hpp"
#include "menubar-model/live/MenuBarLiveLayout.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/ui/SystemSymbols.hpp"

namespace kelvory {

// Built from the house's id, not its name, so renaming a house keeps its saved position.
std::string HouseManager::dividerName(const House& house) { return "kelvory.divider." + house.id.uuidString(); }

std::shared_ptr<HouseManager> HouseManager::make(HouseStore store, Environment environment) {
    return std::shared_ptr<HouseManager>(new HouseManager(std::move(store), std::move(environment)));
}

// houses_ is loaded through store_ and the follower is built from environment_, so both of those
// members have to be declared before them.
HouseManager::HouseManager(HouseStore store, Environment environment)
    : store_(std::move(store)),
      environment_(std::move(environment)),
      houses_(store_.load()),
      glyphFollower_(HouseGlyphFollower::make(environment_.mainQueue, environment_.snapshotQueue,
                                              environment_.menuBarSnapshot)) {}

std::vector<std::string> HouseManager::ownNames() const {
    std::vector<std::string> names{buttonsName};
    for (const auto& house : houses_) names.push_back(dividerName(house));
    return names;
}

// Positions

std::optional<double> HouseManager::readBackup(const std::string& name) const {
    return environment_.statusItems->savedPosition(name);
}

// For the buttons macOS's value wins and the backup is the fallback; for a divider it is the other
// way round, because applyLevel takes a divider's backup before hiding it.
std::optional<double> HouseManager::savedValue(const std::string& name) const {
    // The buttons are never hidden, so macOS's value is where they stand, a user's ⌘-drag included.
    if (name == buttonsName)
        if (auto value = environment_.statusItems->preferredPosition(name)) return value;
    if (auto backup = readBackup(name)) return backup;
    return environment_.statusItems->preferredPosition(name);
}

// An existing backup is left alone, so repeated calls are harmless and a later macOS value can't
// replace the remembered one. writePosition is the way to overwrite it for a divider.
void HouseManager::backUpPosition(const std::string& name) {
    if (readBackup(name)) return;
    if (auto value = environment_.statusItems->preferredPosition(name))
        environment_.defaults->set(*value, StatusItems::backupKey(name));
}

void HouseManager::restorePosition(const std::string& name) { environment_.statusItems->restorePosition(name); }

// Both keys get the same value, so savedValue gives one answer whichever key it reads first.
void HouseManager::writePosition(const std::map<std::string, double>& values) {
    for (const auto& [name, value] : values) {
        environment_.defaults->set(value, StatusItems::preferredKey(name));
        environment_.defaults->set(value, StatusItems::backupKey(name));
    }
}

// Keys are house numbers counted from 1, not indexes. A house without a saved value has no entry,
// so the map can be smaller than houses_.
std::map<int, double> HouseManager::dividerSavedValues() const {
    std::map<int, double> values;
    for (std::size_t i = 0; i < houses_.size(); ++i)
        if (auto value = savedValue(dividerName(houses_[i]))) values[static_cast<int>(i) + 1] = *value;
    return values;
}

// A single item without a saved value is enough; start then clears the placement flag so that
// placement runs again.
bool HouseManager::placementLost() const {
    const auto names = ownNames();
    return std::any_of(names.begin(), names.end(), [this](const std::string& name) { return !savedValue(name); });
}

// Pairs labels with keys by index and stops at the shorter list. A missing value shows as a dash,
// and so does one that is neither an integer nor a double.
std::vector<std::string> describeSavedPositions(const UserDefaults& defaults, const std::vector<std::string>& labels,
                                                const std::vector<std::string>& keys) {
    std::vector<std::string> texts;
    for (std::size_t k = 0; k < labels.size() && k < keys.size(); ++k) {
        auto value = defaults.objectForKey(keys[k]);
        std::string text = "–";
        if (value) {
            // Integers are tried first. A double such as 412.0 also prints as 412, while 412.5
            // goes through doubleDescription; the 1e15 bound keeps the cast to long long in range.
            if (auto integer = value->integerValue())
                text = std::to_string(*integer);
            else if (auto number = value->doubleValue())
                // A number's own text writes a whole double without a fraction, as an integer.
                text = std::trunc(*number) == *number && std::fabs(*number) < 1e15
                           ? std::to_string(static_cast<long long>(*number))
                           : doubleDescription(*number);
        }
        texts.push_back(labels[k] + "=" + text);
    }
    return texts;
}

// Status items

void HouseManager::createStatusItems() {
    // Positions must be written before this runs, because the items are created under names that
    // their saved positions are keyed by.
    auto& items = *environment_.statusItems;
    buttons_ = items.make(buttonsName, std::nullopt, StatusItems::variableLength);
    if (auto* button = buttons_->button()) {
        // The button's action holds the manager weakly, so the item it owns doesn't keep it alive
        // in a cycle.
        button->setAction([weak = weak_from_this()](const std::optional<StatusClickEvent>& event) {
            if (auto self = weak.lock()) self->handleClick(event);
        });
        button->sendActionOn(true, true);
        button->setAccessibilityLabel("Kelvory houses");
    }
    std::vector<std::shared_ptr<StatusItemHandle>> dividers;
    // Dividers start with length 0 and in the order of houses_, so index i means the same house in
    // both vectors. applyLevel decides afterwards which one shows.
    for (const auto& house : houses_) dividers.push_back(items.make(dividerName(house), std::nullopt, 0));
    dividers_ = std::move(dividers);
}

// The new values are written after the old items are gone and before the new ones exist, so the
// removal can't disturb them and the creation finds them. Everything ends up open, whatever the
// level was.
void HouseManager::recreateItemsAt(const std::map<std::string, double>& values) {
    removeStatusItems();
    writePosition(values);
    createStatusItems();
    level_ = static_cast<int>(houses_.size());
    applyLevel();
}

void HouseManager::removeStatusItems() {
    auto& items = *environment_.statusItems;
    if (buttons_) items.remove(*buttons_);
    for (auto& divider : dividers_) items.remove(*divider);
    buttons_.reset();
    dividers_.clear();
}

// Gives a divider that can be seen at once, at the given position. The value is saved and the
// remembered visibility dropped before the item is made, since both belong to the name the new
// item takes up.
std::shared_ptr<StatusItemHandle> HouseManager::createMarker(const std::string& name, double value) {
    auto& items = *environment_.statusItems;
    writePosition({{name, value}});
    // The visibility keys are read here because forgetVisibility, called next, is about to change
    // what they hold.
    std::string keysBefore;
    for (const auto& text : describeSavedPositions(*environment_.defaults, {"Visible", "VisibleCC"},
                                                   StatusItems::visibilityKeys(name)))
        keysBefore += (keysBefore.empty() ? "" : ", ") + text;
    items.forgetVisibility(name);
    auto item = items.make(name, std::nullopt, 5);
    // If the item still comes up hidden, its position is restored before it is shown, the same
    // order applyLevel uses.
    if (item && !item->isVisible()) {
        housesLogger().notice("marker %{public}s was created hidden (keys before: %{public}s)", name, keysBefore);
        restorePosition(name);
        item->setVisible(true);
    }
    return item;
}

void HouseManager::keepButtonsWhereTheUserPutThem() {
    // Kelvory never hides the buttons, so macOS's value for them changes only when the user
    // ⌘-drags them: that value, not an older backup, is where they belong.
    if (auto value = environment_.statusItems->preferredPosition(buttonsName))
        environment_.defaults->set(*value, StatusItems::backupKey(buttonsName));
}

// Lists the buttons, the visible dividers and the app's other status items, with saved values for
// the first two kinds. Items without a window are left out, so a short list can mean that the bar
// isn't ready yet.
std::vector<MenuBarOwnItem> HouseManager::readOwnItems() {
    std::vector<MenuBarOwnItem> own;
    if (buttons_)
        if (auto window = buttons_->buttonWindow())
            own.push_back({MenuBarOwnItem::Role::buttons(), {window->minX(), window->maxX()}, savedValue(buttonsName)});
    for (std::size_t i = 0; i < dividers_.size() && i < houses_.size(); ++i) {
        if (!dividers_[i]->isVisible()) continue;
        if (auto window = dividers_[i]->buttonWindow())
            own.push_back({MenuBarOwnItem::Role::divider(static_cast<int>(i) + 1), {window->minX(), window->maxX()},
                           savedValue(dividerName(houses_[i]))});
    }
    // These are already listed above, or are hidden dividers; passing them as exclusions keeps
    // them from being reported a second time.
    std::vector<std::shared_ptr<StatusItemHandle>> leftOut = dividers_;
    if (buttons_) leftOut.push_back(buttons_);
    for (auto& item : environment_.statusItems->ownItemFrames(leftOut)) own.push_back(std::move(item));
    return own;
}

// Unlike readOwnItems, this keeps an empty entry for an item without a window, so the settle check
// can tell a missing window from an item that isn't there.
std::vector<std::optional<ItemSpan>> HouseManager::ownSpans() const {
    std::vector<std::optional<ItemSpan>> spans;
    auto spanOf = [](const StatusItemHandle& item) -> std::optional<ItemSpan> {
        if (auto window = item.buttonWindow()) return ItemSpan{window->minX(), window->maxX()};
        return std::nullopt;
    };
    if (buttons_) spans.push_back(spanOf(*buttons_));
    for (const auto& divider : dividers_)
        if (divider->isVisible()) spans.push_back(spanOf(*divider));
    return spans;
}

void HouseManager::applyDividerValues(const std::map<int, double>& values) {
    // A map iterates its house numbers in ascending order already.
    for (const auto& [house, value] : values) {
        // Numbers outside the current houses are skipped; number 2 addresses slot 1.
        if (house < 1 || house > dividerCount() || house > static_cast<int>(houses_.size())) continue;
        auto& slot = dividers_[static_cast<std::size_t>(house - 1)];
        // The old item goes first, since the replacement is created under the same name.
        environment_.statusItems->remove(*slot);
        slot = createMarker(dividerName(houses_[static_cast<std::size_t>(house - 1)]), value);
    }
    // Without an arrange hold, going to the fully open level hides the new markers again. With
    // one, they stay visible and get their marker look.
    if (!arrangeHold_)
        setLevel(static_cast<int>(houses_.size()));
    else
        showDividersWhileArranging();
}

// The order matters: a dragged position of the buttons is saved first, the values are collected
// while the items still exist, and macOS's keys are written again after the removal. The next
// start then finds the positions even if removing an item dropped them.
void HouseManager::stop() {
    glyphFollower_->cancel();
    if (buttons_ && buttons_->isVisible()) keepButtonsWhereTheUserPutThem();
    std::vector<std::pair<std::string, double>> remembered;
    for (const auto& name : ownNames())
        if (auto value = savedValue(name)) remembered.emplace_back(name, *value);
    removeStatusItems();
    for (const auto& [name, value] : remembered) environment_.defaults->set(value, StatusItems::preferredKey(name));
}

// Levels and safety

void HouseManager::applyLevel() {
    // At level 1 of 3 houses, the divider at index 1 is visible with length 10000 and those at 0
    // and 2 are hidden with length 0. At level 3 nothing is stretched.
    const auto states = HouseLevels::dividerStates(level_, static_cast<int>(houses_.size()));
    for (std::size_t i = 0; i < dividers_.size() && i < houses_.size(); ++i) {
        auto& divider = *dividers_[i];
        const auto name = dividerName(houses_[i]);
        if (states[i].visible) {
            // Restored only on the way from hidden to visible, and before showing, so that the
            // item comes back at its remembered place.
            if (!divider.isVisible()) restorePosition(name);
            divider.setLength(states[i].length);
            divider.setVisible(true);
        } else {
            // The backup is taken while the divider is still visible, before hiding can affect the
            // value macOS keeps for it.
            if (divider.isVisible()) backUpPosition(name);
            divider.setVisible(false);
            divider.setLength(0);
        }
    }
    // Called even when there are no buttons, because it also uses up the snapshot of the bar and
    // starts or cancels the glyph follower.
    auto image = updateButtonsImage();
    if (buttons_)
        if (auto* button = buttons_->button()) button->setImage(std::move(image));
    // The loop above hides the dividers at the fully open level; during an arrange hold they are
    // brought back as markers here.
    showDividersWhileArranging();
}

// A failed safety check takes precedence over both greetings. An unknown number of icons left of
// the buttons gets the general text; a known zero gets the one about the empty house.
std::string HouseManager::welcome() const {
    const auto verdict = safetyVerdict();
    if (!(verdict == SafetyVerdict::ok())) return std::string("Welcome to Kelvory. ") + verdictText(verdict);
    if (iconsLeftOfButtons_ && *iconsLeftOfButtons_ == 0) return HouseLevels::emptyHouseWelcomeText;
    return HouseLevels::welcomeText;
}

bool HouseManager::hidesIcons() const {
    // Only a stretched divider pushes icons off; a hidden one or a marker pushes nothing.
    for (const auto& divider : dividers_)
        if (divider->isVisible() && divider->length() >= HouseLevels::hidingLength) return true;
    return false;
}

SafetyVerdict HouseManager::safetyVerdict() const {
    const auto screen = environment_.screen ? environment_.screen() : MenuBarScreen{};
    std::optional<ItemSpan> buttons;
    if (buttons_)
        if (auto window = buttons_->buttonWindow()) buttons = ItemSpan{window->minX(), window->maxX()};
    std::vector<std::optional<ItemSpan>> dividers;
    for (const auto& divider : dividers_) {
        std::optional<ItemSpan> span;
        if (divider->isVisible())
            if (auto window = divider->buttonWindow()) span = ItemSpan{window->minX(), window->maxX()};
        // A hidden divider still adds an empty entry, so positions in this list keep matching
        // houses_.
        dividers.push_back(span);
    }
    return Safety::verdict(buttons, dividers, screen.visibleMinX, screen.maxX);
}

std::string HouseManager::verdictText(const SafetyVerdict& verdict) { return HouseLevels::verdictText(verdict); }

void HouseManager::showSettings(const std::string& text) {
    // What the user is told, also in the log: the page may be closed before anyone reads it.
    housesLogger().notice("telling the user: %{public}s", text);
    if (onShowSettings) onShowSettings(text);
}

// Arranging look and house changes

void HouseManager::showDividersWhileArranging() {
    // Markers belong to the fully open level under an arrange hold. In any other state this does
    // nothing, so callers needn't test first.
    if (!arrangeHold_ || level_ != static_cast<int>(houses_.size())) return;
    for (std::size_t i = 0; i < dividers_.size() && i < houses_.size(); ++i) {
        auto& divider = *dividers_[i];
        if (divider.length() != markerLength) divider.setLength(markerLength);
        // The image doubles as the sign that the look is already set. endArranging clears it, so
        // the next arranging sets the image and tool tip afresh.
        if (auto* button = divider.button(); button && !button->image()) setMarkerLook(divider, houses_[i]);
        if (!divider.isVisible()) {
            restorePosition(dividerName(houses_[i]));
            divider.setVisible(true);
        }
    }
}

void HouseManager::endArranging() {
    for (std::size_t i = 0; i < dividers_.size() && i < houses_.size(); ++i) {
        // Leaves visibility and length alone; setLevel follows with applyLevel, which sets both. A
        // divider without a backup gets one here while it is still visible.
        if (dividers_[i]->isVisible()) backUpPosition(dividerName(houses_[i]));
        // Outside arranging a divider has neither image nor tool tip.
        if (auto* button = dividers_[i]->button()) {
            button->setImage(std::nullopt);
            button->setToolTip("");
        }
    }
}

void HouseManager::setMarkerLook(StatusItemHandle& divider, const House& house) {
    auto* button = divider.button();
    if (!button) return;
    button->setImage(HouseButtonsImage::statusItemImage(*HouseButtonsImage::marker()));
    button->setToolTip(HouseButtonsImage::markerToolTip(house.name));
}

// An empty result means that a house can be added. The limit is checked first, then whether the
// buttons have a window, then the room beside the notch, and the first failure supplies the text.
std::optional<std::string> HouseManager::addHouseProblem() const {
    if (houses_.size() >= static_cast<std::size_t>(maximumHouses))
        return "Kelvory has room for up to " + std::to_string(maximumHouses) + " houses.";
    std::optional<OwnWindow> window;
    if (buttons_) window = buttons_->buttonWindow();
    if (!window) return "The house buttons aren't in the menu bar right now.";
    const auto screen = environment_.screen ? environment_.screen() : MenuBarScreen{};
    // Compares the left edge the buttons would have after growing by one glyph with the visible
    // start of the bar plus a tolerance. The window must be present for this, hence the earlier
    // return.
    if (screen.visibleMinX + Safety::tolerance > window->minX() - glyphSpacing)
        return "Another house button would end up behind the notch. Make room first by ⌘-dragging an icon from the "
               "right of the houses to their left.";
    return std::nullopt;
}

std::optional<House> HouseManager::addHouse() {
    if (addHouseProblem()) return std::nullopt;
    static constexpr const char* symbols[] = {"tray.full", "archivebox", "shippingbox", "folder",
                                              "star",      "bolt",       "leaf",        "moon"};
    // The first symbol no house uses is taken; when all eight are in use, this default stays.
    std::string symbol = symbols[0];
    for (const char* candidate : symbols) {
        if (std::none_of(houses_.begin(), houses_.end(), [&](const House& h) { return h.symbol == candidate; })) {
            symbol = candidate;
            break;
        }
    }
    House house{UUID::random(), "House " + std::to_string(houses_.size() + 1), symbol};

    const double buttons = savedValue(buttonsName).value_or(0);
    // Larger saved values lie further left. With the buttons at 300 and dividers at 340 and 380,
    // the new divider gets 420; with no saved dividers, it gets 340.
    double leftmost = buttons;
    const auto dividerValues = dividerSavedValues();
    if (!dividerValues.empty()) {
        leftmost = dividerValues.begin()->second;
        for (const auto& [number, value] : dividerValues) leftmost = std::max(leftmost, value);
    }
    auto divider = createMarker(dividerName(house), std::max(buttons, leftmost) + 40);

    // Tested before the house is added: if arranging was to end with everything open, say 2 of 2,
    // it now ends at 3 of 3. A lower level to return to keeps its number.
    if (arrangeHold_ && arrangeHold_->restoreLevel == static_cast<int>(houses_.size())) ++arrangeHold_->restoreLevel;
    houses_.push_back(house);
    dividers_.push_back(std::move(divider));
    store_.save(houses_);
    // Opening everything hides nothing, so this neither ends an arrange hold nor runs the safety
    // check.
    setLevel(static_cast<int>(houses_.size()));
    return house;
}

void HouseManager::removeHouse(int number) {
    const int count = static_cast<int>(houses_.size());
    // The last remaining house can't be removed, and the number has to fit both houses_ and
    // dividers_.
    if (count < 2 || number < 1 || number > count || number > dividerCount()) return;
    const auto index = static_cast<std::size_t>(number - 1);
    // Copied before the house is erased, because the saved position and backup are dropped under
    // this name afterwards.
    const auto name = dividerName(houses_[index]);
    environment_.statusItems->remove(*dividers_[index]);
    dividers_.erase(dividers_.begin() + static_cast<std::ptrdiff_t>(index));
    houses_.erase(houses_.begin() + static_cast<std::ptrdiff_t>(index));
    environment_.statusItems->forget(name);
    environment_.defaults->removeObject(StatusItems::backupKey(name));
    store_.save(houses_);

    const int remaining = static_cast<int>(houses_.size());
    // Keeps the same remaining houses open. Removing house 2 of 3 turns level 3 into 2 and level 2
    // into 1, while level 1 stays 1.
    auto shifted = [&](int level) { return std::min(remaining, level >= number ? level - 1 : level); };
    if (arrangeHold_) {
        // While arranging, the bar stays fully open and just the level to return to is shifted;
        // otherwise the shifted level applies at once and may run the safety check.
        arrangeHold_->restoreLevel = shifted(arrangeHold_->restoreLevel);
        setLevel(remaining);
    } else {
        setLevel(shifted(level_));
    }
}

void HouseManager::rename(const UUID& id, const std::string& name) {
    auto house = std::find_if(houses_.begin(), houses_.end(), [&](const House& h) { return h.id == id; });
    if (house == houses_.end()) return;
    house->name = name;
    store_.save(houses_);
    const auto index = static_cast<std::size_t>(house - houses_.begin());
    // Tool tips show outside arranging on no divider, so the new name reaches the marker only
    // under a hold. The next arranging reads it from houses_.
    if (arrangeHold_ && index < dividers_.size())
        if (auto* button = dividers_[index]->button()) button->setToolTip(HouseButtonsImage::markerToolTip(name));
}

void HouseManager::setSymbol(const UUID& id, const std::string& symbol) {
    auto house = std::find_if(houses_.begin(), houses_.end(), [&](const House& h) { return h.id == id; });
    // A name the system has no symbol for would leave the buttons without a glyph.
    if (house == houses_.end() || !ui::SystemSymbols::exists(symbol)) return;
    house->symbol = symbol;
    store_.save(houses_);
    // Drawn at once instead of waiting for the bar to move. A glyph flip still pending drops out,
    // because the symbols it was started with no longer match.
    if (buttons_)
        if (auto* button = buttons_->button()) button->setImage(buttonsImage(symbols(), level_));
}

void HouseManager::setLevel(int wanted) {
    const int count = static_cast<int>(houses_.size());
    std::optional<HouseLevels::ArrangeHoldState> hold;
    if (arrangeHold_) hold = HouseLevels::ArrangeHoldState{arrangeHold_->placing};
    std::optional<SafetyVerdict> verdict;
    // The lambda also keeps the verdict, so it stays empty when nothing would be hidden and
    // lastVerdict_ then keeps its earlier value.
    const auto change = HouseLevels::setLevel(wanted, count, hold, [&] { return *(verdict = safetyVerdict()); });
    using Kind = HouseLevels::LevelChange::Kind;
    if (change.kind == Kind::refused) {
        if (environment_.beep) environment_.beep();
        return;
    }
    if (change.endsArranging) {
        // The hold has to go before applyLevel runs, or the dividers would be shown as markers
        // again.
        arrangeHold_.reset();
        endArranging();
    }
    if (verdict) lastVerdict_ = *verdict;
    // Taken before applyLevel moves anything, as the state the follower compares against. A
    // refused or unsafe change, an unchanged level, or arranging takes no snapshot.
    if (change.kind == Kind::applied && change.level != level_ && !arrangeHold_)
        menuBarBeforeChange_ = glyphFollower_->snapshot();
    // For an unsafe change this is the number of houses, so everything is opened before the user
    // is told why.
    level_ = change.level;
    applyLevel();
    showDividersWhileArranging();
    if (change.kind == Kind::unsafe) {
        showSettings(verdictText(lastVerdict_));
        return;
    }
    if (change.checksHidden) scheduleCheckHidden(0);
}

void HouseManager::scheduleCheckHidden(int attempt) {
    // Holds the manager weakly, so a check still waiting when the manager goes away does nothing.
    environment_.mainQueue->asyncAfter(HouseLevels::checkInterval, [weak = weak_from_this(), attempt] {
        if (auto self = weak.lock()) self->checkHidden(attempt);
    });
}

void HouseManager::checkHidden(int attempt) {
    const int count = static_cast<int>(houses_.size());
    auto index = HouseLevels::hidingDivider(level_, count);
    // The level is read afresh on each turn. If everything was opened in the meantime, no divider
    // hides and the checks end.
    if (!index || *index >= dividerCount()) return;
    std::optional<ItemSpan> span;
    if (auto window = dividers_[static_cast<std::size_t>(*index)]->buttonWindow())
        span = ItemSpan{window->minX(), window->maxX()};
    const bool settled = HouseLevels::dividerSettled(span);
    // Turns 0 to 12 come 0.25 s apart, so a divider that never settles is given up about 3.25 s
    // after hiding. The verdict isn't computed while waiting.
    if (!settled && attempt < HouseLevels::lastHiddenCheck) {
        scheduleCheckHidden(attempt + 1);
        return;
    }
    const auto verdict = safetyVerdict();
    if (HouseLevels::checkHidden(attempt, settled, verdict) == HouseLevels::HiddenCheck::keep) return;
    lastVerdict_ = verdict;
    // Opens everything directly instead of through setLevel, so no new check is started and
    // lastVerdict_ keeps the failed verdict.
    level_ = count;
    applyLevel();
    showSettings(settled ? verdictText(verdict) : HouseLevels::notSettledText);
}

void HouseManager::settleCheck(int attempt, std::vector<std::optional<ItemSpan>> previous) {
    auto current = ownSpans();
    const auto verdict = safetyVerdict();
    switch (HouseLevels::settleCheck(attempt, current, previous, verdict)) {
    // Under an arrange hold nothing may be hidden yet, so the closed level is stored as the one to
    // return to.
    case HouseLevels::SettleCheck::close:
        if (arrangeHold_)
            arrangeHold_->restoreLevel = 0;
        else
            setLevel(0);
        return;
    // The level isn't changed here. A verdict that is ok means the positions kept moving, which
    // calls for the text about settling.
    case HouseLevels::SettleCheck::giveUp:
        lastVerdict_ = verdict;
        showSettings(verdict == SafetyVerdict::ok() ? HouseLevels::notSettledText : verdictText(verdict));
        return;
    case HouseLevels::SettleCheck::wait:
        environment_.mainQueue->asyncAfter(HouseLevels::checkInterval,
                                           [weak = weak_from_this(), attempt, current = std::move(current)] {
                                               // This turn's spans become the next turn's earlier
                                               // reading. With turn 0 run at once and turns 0.25 s
                                               // apart, turn 24 comes after about 6 s.
                                               if (auto self = weak.lock()) self->settleCheck(attempt + 1, current);
                                           });
        return;
    }
}

// Start-up

// The buttons

std::vector<std::string> HouseManager::symbols() const {
    std::vector<std::string> symbols;
    for (const auto& house : houses_) symbols.push_back(house.symbol);
    return symbols;
}

// An environment without this callback counts as having no update pending.
bool HouseManager::updatePending() const { return environment_.updatePending && environment_.updatePending(); }

std::optional<StatusItemImage> HouseManager::buttonsImage(const std::vector<std::string>& symbols, int openCount) const {
    auto image = KelvoryMainMenu::updateDotImage(HouseButtonsImage::make(symbols, openCount), updatePending());
    return HouseButtonsImage::statusItemImage(*image);
}

// Returns the image the buttons should show now, which may be the old one while a flip is pending.
// shownGlyph_ records what has been drawn, and so can lag behind level_.
std::optional<StatusItemImage> HouseManager::updateButtonsImage() {
    auto symbols = this->symbols();
    const int level = level_;
    auto before = std::move(menuBarBeforeChange_);
    // Moving from an optional leaves it holding a moved-out value, so it is reset explicitly; one
    // snapshot serves one change.
    menuBarBeforeChange_.reset();
    StatusBarButton* button = buttons_ ? buttons_->button() : nullptr;
    // Waits only when the open count alone changed and an image is already there. Changed symbols,
    // arranging or a missing snapshot draw at once.
    if (before && shownGlyph_ && level != shownGlyph_->openCount && symbols == shownGlyph_->symbols && !arrangeHold_ &&
        button && button->image()) {
        const int shownOpenCount = shownGlyph_->openCount;
        glyphFollower_->follow(std::move(*before), [weak = weak_from_this(), level, symbols, shownOpenCount](
                                                       bool changed, double elapsed) {
            if (auto self = weak.lock()) self->flipGlyph(changed, level, symbols, shownOpenCount, elapsed);
        });
        // The glyph keeps its old state until the bar has moved.
        return button->image();
    }
    // An older follow is stopped, or it could draw its image over the one returned here.
    glyphFollower_->cancel();
    shownGlyph_ = ShownGlyph{level, symbols};
    return buttonsImage(symbols, level);
}

void HouseManager::flipGlyph(bool changed, int level, const std::vector<std::string>& symbols, int shownOpenCount,
                             double elapsed) {
    // A newer change has drawn, or will draw, its own image.
    if (level_ != level || this->symbols() != symbols) return;
    if (buttons_)
        if (auto* button = buttons_->button()) button->setImage(buttonsImage(symbols, level));
    // Updated after drawing, so the next change is compared with what is on screen.
    shownGlyph_ = ShownGlyph{level, symbols};
    housesLogger().info("house glyph flipped %ld ms after %{public}s to level %ld (%{public}s)",
                        static_cast<long>(elapsed * 1000), shownOpenCount < level ? "opening" : "closing",
                        static_cast<long>(level), changed ? "icons moved" : "nothing visible changed");
}

void HouseManager::refreshUpdateDot() {
    if (!buttons_) return;
    // Uses the open count on screen: if level_ is already 1 but the glyph still shows 0,
    // refreshing the dot mustn't flip the glyph early.
    if (auto* button = buttons_->button())
        button->setImage(buttonsImage(symbols(), shownGlyph_ ? shownGlyph_->openCount : level_));
}

// A click without event details can't name a house, so it toggles everything. A secondary click
// opens the menu, and any other click is matched to a glyph by its position.
void HouseManager::handleClick(const std::optional<StatusClickEvent>& event) {
    if (!event) {
        toggleAll();
        return;
    }
    if (event->isSecondaryClick()) {
        showMenu();
        return;
    }
    auto* button = buttons_ ? buttons_->button() : nullptr;
    if (!button || !button->image()) return;
    // With the window at x 1000, a 60-point button and a 40-point image, a click at 1025 falls 15
    // points into the image: 25 minus the margin of 10.
    const auto window = button->window();
    const auto bounds = button->bounds();
    if (!window || !bounds) return;
    // The image is centred in the button, which fills its window.
    const double x = (event->x - window->x) - (bounds->width - button->image()->width) / 2;
    // Index 0 is house 1: at level 2 a click on it gives level 1, and at level 1 it gives level 0.
    // A click that hits no glyph changes nothing.
    if (auto index = HouseButtonsImage::glyphIndex(static_cast<int>(houses_.size()), x))
        setLevel(level_ == *index + 1 ? 0 : *index + 1);
}

std::vector<StatusMenuItem> HouseManager::menuItems() {
    std::vector<StatusMenuItem> menu;
    if (environment_.updateMenuItems)
        for (auto& item : environment_.updateMenuItems()) menu.push_back(std::move(item));
    const auto weak = weak_from_this();
    // Wraps a member function so that a menu item that outlives the manager does nothing when
    // chosen.
    auto on = [weak](void (HouseManager::*action)()) {
        return [weak, action] {
            if (auto self = weak.lock()) ((*self).*action)();
        };
    };
    menu.push_back({.title = "Settings…", .keyEquivalent = ",", .action = on(&HouseManager::openSettings)});
    auto utilities = utilityMenuItems();
    // Both separators are tied to the utility items, so an empty list doesn't leave two in a row.
    if (!utilities.empty()) {
        menu.push_back(StatusMenuItem::separatorItem());
        for (auto& item : utilities) menu.push_back(std::move(item));
        menu.push_back(StatusMenuItem::separatorItem());
    }
    const bool allOpen = level_ == static_cast<int>(houses_.size());
    menu.push_back({.title = allOpen ? "Close All Houses" : "Open All Houses", .action = on(&HouseManager::toggleAll)});
    menu.push_back(StatusMenuItem::separatorItem());
    menu.push_back({.title = "Quit Kelvory", .keyEquivalent = "q", .action = on(&HouseManager::quit)});
    return menu;
}

void HouseManager::showMenu() {
    auto* button = buttons_ ? buttons_->button() : nullptr;
    if (!button || !environment_.popUpMenu) return;
    const auto window = button->window();
    if (!window) return;
    // 4 points below the button's bottom-left corner: window frames are in screen coordinates
    // with y growing upward, so below is less.
    environment_.popUpMenu(menuItems(), window->x, window->y - 4);
}

void HouseManager::openSettings() {
    // No text means the page opens without a message, and nothing is written to the log.
    if (onShowSettings) onShowSettings(std::nullopt);
}

void HouseManager::toggleAll() {
    const int count = static_cast<int>(houses_.size());
    // A partly open bar opens fully first: level 1 of 3 goes to 3, and the next toggle goes to 0.
    setLevel(level_ == count ? 0 : count);
}

void HouseManager::quit() {
    if (environment_.terminate) environment_.terminate();
}

bool HouseManager::placementDone() const { return environment_.defaults->boolForKey(placementDoneKey); }
void HouseManager::setPlacementDone(bool done) { environment_.defaults->set(done, placementDoneKey); }

void HouseManager::placeFirstRun(const std::map<std::string, double>& plan) {
    // The plan is saved before the items are created. Existing items have to be removed by the
    // caller, since createStatusItems doesn't remove them.
    writePosition(plan);
    createStatusItems();
    level_ = static_cast<int>(houses_.size());
    applyLevel();
    // Set before the check of the landing, so the placement counts as done even if the app quits
    // while that check runs.
    setPlacementDone(true);
    if (!environment_.verifyFirstRun) {
        showSettings(welcome());
        return;
    }
    // The welcome waits until the check reports back, so its safety verdict reflects where the
    // items ended up.
    environment_.verifyFirstRun(shared_from_this(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->showSettings(self->welcome());
    });
}

void HouseManager::start() {
    if (store_.needsSave()) store_.save(houses_);
    const auto names = ownNames();
    // Runs before the loop below, because backUpPosition wouldn't replace an older backup of the
    // buttons with the place the user dragged them to.
    keepButtonsWhereTheUserPutThem();
    for (const auto& name : names) backUpPosition(name);
    // Asked after the backups, so a value macOS still has counts as saved. Losing one position
    // makes the first-run placement eligible again.
    if (placementDone() && placementLost()) setPlacementDone(false);
    for (const auto& name : names) restorePosition(name);

    // A missing callback counts as no access, which leads to the waiting path below.
    const auto trusted = [this] { return environment_.accessibilityTrusted && environment_.accessibilityTrusted(); };
    if (!placementDone() && trusted()) {
        std::optional<std::map<std::string, double>> plan;
        // No item has been created yet, so there are no spans of the app's own to pass.
        if (trusted() && environment_.firstRunPlan) plan = environment_.firstRunPlan({});
        if (plan) {
            placeFirstRun(*plan);
            return;
        }
        // Without a plan, the items are created wherever the system puts them, and the placement
        // still counts as done.
        createStatusItems();
        level_ = static_cast<int>(houses_.size());
        applyLevel();
        setPlacementDone(true);
        // No plan: no other application's icon could stand left of the buttons.
        iconsLeftOfButtons_ = 0;
        showSettings(welcome());
        return;
    }

    createStatusItems();
    level_ = static_cast<int>(houses_.size());
    applyLevel();
    if (placementDone()) {
        // The bar starts fully open and closes once two readings agree and the verdict is ok. The
        // empty first reading makes the check wait at least one turn.
        if (!environment_.stayOpen) settleCheck(0, {});
        return;
    }
    // Everything stays open while access is missing; the explanation is shown once and the polling
    // goes on quietly.
    showSettings(HouseLevels::accessibilityText);
    waitForAccessibility();
}

void HouseManager::waitForAccessibility() {
    const auto trusted = [this] { return environment_.accessibilityTrusted && environment_.accessibilityTrusted(); };
    if (!trusted()) {
        // Asks again every second with no limit on attempts, and ends when access is granted or
        // the manager is gone.
        environment_.mainQueue->asyncAfter(HouseLevels::accessibilityPollInterval, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->waitForAccessibility();
        });
        return;
    }
    // The app's items are already in the bar here, unlike in start, so their spans go to the
    // planner. Entries without a window are skipped because the planner takes plain spans.
    std::vector<ItemSpan> own;
    for (const auto& span : ownSpans())
        if (span) own.push_back(*span);
    // The buttons and dividers are covered by ownSpans, so they are excluded from the second
    // source.
    std::vector<std::shared_ptr<StatusItemHandle>> leftOut = dividers_;
    if (buttons_) leftOut.push_back(buttons_);
    for (const auto& item : environment_.statusItems->ownItemFrames(leftOut)) own.push_back(item.span);

    std::optional<std::map<std::string, double>> plan;
    if (trusted() && environment_.firstRunPlan) plan = environment_.firstRunPlan(own);
    if (!plan) {
        showSettings(HouseLevels::accessibilityText);
        return;
    }
    // The temporary items make way first, because placeFirstRun creates a full new set under the
    // same names.
    removeStatusItems();
    placeFirstRun(*plan);
}

}  // namespace kelvory
