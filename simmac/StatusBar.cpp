/*
 * Keeps the bar's items by id and computes their frames afresh from layout() when asked; the one
 * stored set of frames is settled_. Setters that can move or resize items call changing() before
 * they touch anything, because it captures the old layout that frames() goes on reporting until
 * the settle delay has passed. Values run against x: a larger value stands further left. Positions
 * and visibility are read from and written to the owner's defaults through a DomainRef, and a null
 * store skips that.
 */
#include "simmac/StatusBar.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <list>

namespace kelvory::simmac {

namespace {

// Values closer than this keep the items' creation order.
constexpr double kTieTolerance = 0.001;
// The conversion the menu-bar reader applies: value = screen right end − x − 17.
constexpr double kValueOffset = 17;

// Counts UTF-8 code points by leaving out continuation bytes (10xxxxxx), so “é” in two bytes
// counts as one character of width.
std::size_t codePoints(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

bool isImagePosition(const std::string& name) {
    static const char* const names[] = {"noImage",    "imageOnly",     "imageLeft",    "imageRight",   "imageBelow",
                                        "imageAbove", "imageOverlaps", "imageLeading", "imageTrailing"};
    return std::ranges::find(names, name) != std::end(names);
}

StatusBar::StatusBar(StatusBarConfig config) : config_(config) {}

void StatusBar::setGeometry(double screenMaxX, double barMinY, double barHeight, double now) {
    changing(now);
    screenMaxX_ = screenMaxX;
    barMinY_ = barMinY;
    barHeight_ = barHeight;
}

// A length of 0 or more is the whole width, without padding; a negative one other than
// kSquareLength means variable. With the default config, a five-letter title beside an image 16
// wide gives 16 + 5 × 7 + 3 = 54, and 64 with the padding on both sides.
double StatusBar::widthOf(const StatusItem& item) const {
    if (item.length == kSquareLength) return barHeight_;
    if (item.length >= 0) return item.length;
    double content = 0;
    // A given content width replaces the estimate only; the padding is still added below.
    if (item.contentWidth) {
        content = *item.contentWidth;
    } else {
        // What the image position leaves showing: one of the two, both side by side, or both
        // stacked or overlapping (as wide as the wider).
        const auto& position = item.look.imagePosition;
        const double image = position == "noImage" ? 0 : item.imageWidth;
        const double text = position == "imageOnly" ? 0 : static_cast<double>(codePoints(item.title)) * config_.characterWidth;
        if (position == "imageBelow" || position == "imageAbove" || position == "imageOverlaps")
            content = std::max(image, text);
        else
            content = image + text + (image > 0 && text > 0 ? config_.imageTitleGap : 0);
    }
    return content + 2 * config_.padding;
}

// Hidden items are left out of the result, so callers take a missing id to mean not shown. On a
// screen 1000 wide, a system item 50 wide gets x 950 and the next item, 30 wide, gets x 920.
std::map<int, Rect> StatusBar::layout() const {
    std::vector<const StatusItem*> system;
    std::list<const StatusItem*> ordered;  // right to left
    for (const auto& [id, item] : items_) {  // ids grow with creation, so this is creation order
        if (!item.visible) continue;
        if (item.system) {
            system.push_back(&item);
            continue;
        }
        // After every item it does not clearly stand left of: ties keep creation order.
        auto at = std::find_if(ordered.begin(), ordered.end(), [&](const StatusItem* other) {
            // With 50 and 100 already placed, a later 49.9995 goes between them: 50 is not more
            // than 0.001 above it, so the earlier item stays on the right.
            return other->value > item.value + kTieTolerance;
        });
        ordered.insert(at, &item);
    }
    std::map<int, Rect> frames;
    double right = screenMaxX_;
    // Once an item longer than the screen is wide has been placed, everything further left is
    // pushed off the screen unclipped (as a stretched divider does); before that, an item that
    // doesn't fit between the screen's left edge (the menu-bar screen stands at the origin)
    // and its neighbour is hidden by macOS, parked just off the left edge.
    bool pushed = false;
    // The right edge moves on even past a parked item, so nothing further left can fit again. With
    // 20 points left, an item 30 wide would start at −10; it is parked at −30, the edge becomes
    // −10 and the items after it are parked too.
    auto place = [&](const StatusItem* item) {
        const double width = widthOf(*item);
        const bool stretched = width > screenMaxX_;
        Rect frame{right - width, barMinY_, width, barHeight_};
        if (!pushed && !stretched && frame.x < 0) frame.x = -width;
        frames[item->id] = frame;
        right -= width;
        pushed = pushed || stretched;
    };
    for (const auto* item : system) place(item);
    for (const auto* item : ordered) place(item);
    return frames;
}

void StatusBar::changing(double now) {
    if (config_.settleDelay <= 0) return;
    const bool settling = changedAt_ && now < *changedAt_ + config_.settleDelay;
    if (!settling) settled_ = layout();
    changedAt_ = now;
}

std::optional<Rect> StatusBar::frame(int id, double now) const {
    const auto all = frames(now);
    const auto at = all.find(id);
    if (at == all.end()) return std::nullopt;
    return at->second;
}

std::map<int, Rect> StatusBar::frames(double now) const {
    std::map<int, Rect> all;
    if (config_.settleDelay > 0 && changedAt_ && now < *changedAt_ + config_.settleDelay) {
        // The snapshot is filtered by the items that still exist: a removed item disappears at
        // once, a new one has no frame until the bar settles, and one just hidden keeps its old
        // frame until then.
        for (const auto& [id, frame] : settled_)
            if (items_.contains(id)) all.emplace(id, frame);
    } else {
        all = layout();
    }
    // The shift runs from 0 to 78 points in 40 steps; at 1.0 s it is step 8, 16 points. An
    // infinite time can't be converted to an integer, so it skips the shift and gets the current
    // layout.
    if (config_.neverSettles && std::isfinite(now))
        for (auto& [id, frame] : all) frame.x += 2 * static_cast<double>(static_cast<long long>(std::floor(now * 8)) % 40);
    return all;
}

namespace {

// A value of the owner's defaults as read once, as PreferenceDomains reads it.
std::optional<double> savedNumber(const nlohmann::json& saved, const std::string& key) {
    const auto at = saved.find(key);
    return at == saved.end() ? std::nullopt : PreferenceDomains::numberOf(*at);
}

std::optional<bool> savedBoolean(const nlohmann::json& saved, const std::string& key) {
    const auto at = saved.find(key);
    return at == saved.end() ? std::nullopt : PreferenceDomains::booleanOf(*at);
}

}  // namespace

// An empty object stands for having no defaults, so the lookups that follow simply find nothing.
nlohmann::json StatusBar::savedDefaults(const StatusItem& item, const DomainRef& prefs) {
    return !item.system && prefs.store ? prefs.store->all(prefs.domain) : nlohmann::json::object();
}

// Needs the item to be in items_ and visible already. A saved value wins and is not written back;
// a value chosen here is stored, so the next placement finds it.
void StatusBar::placeFromDefaults(StatusItem& item, const DomainRef& prefs, const nlohmann::json& saved) {
    // System items are laid out in creation order and need no value.
    if (item.system) return;
    const auto key = positionKey(item.autosaveName);
    if (const auto position = savedNumber(saved, key)) {
        item.value = *position;
        return;
    }
    if (config_.defaultPosition) {
        item.value = *config_.defaultPosition;
    } else {
        // The left end: past every value in the bar, and where the item will stand.
        double leftEdge = screenMaxX_;
        double largest = 0;
        bool any = false;
        for (const auto& [id, other] : items_) {
            // The item itself is already among items_, and counting it would push its own place
            // one width too far left.
            if (!other.visible || other.id == item.id) continue;
            leftEdge -= widthOf(other);
            if (!other.system) {
                largest = any ? std::max(largest, other.value) : other.value;
                any = true;
            }
        }
        const double width = widthOf(item);
        const double geometric = screenMaxX_ - (leftEdge - width / 2) - kValueOffset;
        // The geometric value alone could fall short of a large saved one. With 1000 points of
        // screen, 80 taken and a new item 40 wide, the centre is 900 and the value 83; if another
        // item holds 500, the new one gets 501 and still lands leftmost.
        item.value = any ? std::max(geometric, largest + 1) : geometric;
    }
    // macOS keeps the spot it chose for next time.
    if (prefs.store) prefs.store->write(prefs.domain, key, item.value);
}

// The returned reference points into items_ and holds until the item is removed, since a map
// doesn't move its elements.
const StatusItem& StatusBar::create(const StatusItemSpec& spec, const DomainRef& prefs, double now) {
    changing(now);
    StatusItem item;
    item.id = nextID_++;
    item.owner = spec.owner;
    item.autosaveName = spec.autosaveName;
    // The count doesn't go down when an item is removed, so a living owner's “Item-0” is not
    // handed out twice.
    if (item.autosaveName.empty()) item.autosaveName = "Item-" + std::to_string(unnamedCounts_[spec.owner]++);
    item.length = spec.length;
    item.title = spec.title;
    item.imageWidth = spec.imageWidth;
    item.contentWidth = spec.contentWidth;
    item.accessibilityLabel = spec.accessibilityLabel;
    item.symbol = spec.symbol;
    item.look = spec.look;
    item.system = spec.system;
    item.sequence = nextSequence_++;
    item.windowNumber = spec.windowNumber;
    item.visible = spec.visible;
    // The owner's defaults are read once for both of the item's keys.
    const auto saved = savedDefaults(item, prefs);
    // Only a saved false counts: a missing key compares unequal to false, and a saved true doesn't
    // show an item that was asked for hidden.
    if (savedBoolean(saved, visibleKey(item.autosaveName)) == false) item.visible = false;
    auto& stored = items_[item.id] = item;
    // A hidden item neither reads nor writes a position; that waits until setVisible() shows it.
    if (stored.visible) placeFromDefaults(stored, prefs, saved);
    return stored;
}

void StatusBar::remove(int id, const DomainRef& prefs, double now) {
    auto at = items_.find(id);
    if (at == items_.end()) return;
    changing(now);
    if (!at->second.system && prefs.store && !config_.keepPositionOnRemoval)
        prefs.store->remove(prefs.domain, positionKey(at->second.autosaveName));
    items_.erase(at);
}

void StatusBar::valuesFromPositions(const std::function<DomainRef(int owner)>& prefsOf, double now) {
    // All values come from one layout taken before any is changed, and from the true positions
    // rather than the delayed ones frames() may report.
    const auto frames = layout();
    for (auto& [id, item] : items_) {
        const auto at = frames.find(id);
        if (item.system || !item.visible || at == frames.end()) continue;
        // An item at x 900, 40 wide, on a screen 1000 wide has its centre at 920 and gets 1000 −
        // 920 − 17 = 63.
        item.value = screenMaxX_ - (at->second.x + at->second.width / 2) - kValueOffset;
        const auto prefs = prefsOf(item.owner);
        if (prefs.store) prefs.store->write(prefs.domain, positionKey(item.autosaveName), item.value);
    }
    changing(now);
}

// The ids are collected first so that changing() still sees the items, and so that the settle
// delay is not restarted when the owner had none.
std::vector<int> StatusBar::removeOwnedBy(int owner, double now) {
    std::vector<int> removed;
    for (const auto& [id, item] : items_)
        if (item.owner == owner) removed.push_back(id);
    if (!removed.empty()) changing(now);
    for (int id : removed) items_.erase(id);
    // A later process with the same pid starts again at “Item-0”.
    unnamedCounts_.erase(owner);
    return removed;
}

StatusItem* StatusBar::mutableFind(int id) {
    auto at = items_.find(id);
    return at == items_.end() ? nullptr : &at->second;
}

const StatusItem* StatusBar::find(int id) const {
    auto at = items_.find(id);
    return at == items_.end() ? nullptr : &at->second;
}

std::vector<const StatusItem*> StatusBar::items() const {
    std::vector<const StatusItem*> all;
    for (const auto& [id, item] : items_) all.push_back(&item);
    return all;
}

void StatusBar::setVisible(int id, bool visible, const DomainRef& prefs, double now) {
    auto* item = mutableFind(id);
    if (!item || item->visible == visible) return;
    // This has to come before the item is hidden, because layout() leaves hidden items out and
    // would have no frame for it.
    if (!visible && config_.rewritePositionOnHide && !item->system && prefs.store) {
        const auto frames = layout();
        if (auto at = frames.find(id); at != frames.end())
            prefs.store->write(prefs.domain, positionKey(item->autosaveName),
                               screenMaxX_ - (at->second.x + at->second.width / 2) - kValueOffset);
    }
    changing(now);
    item->visible = visible;
    if (!item->system && prefs.store) prefs.store->write(prefs.domain, visibleKey(item->autosaveName), visible);
    if (visible) placeFromDefaults(*item, prefs, savedDefaults(*item, prefs));
}

// The keys saved under the old name stay in the defaults. An empty or unchanged name is ignored.
void StatusBar::setAutosaveName(int id, const std::string& name, const DomainRef& prefs, double now) {
    auto* item = mutableFind(id);
    if (!item || name.empty() || item->autosaveName == name) return;
    changing(now);
    item->autosaveName = name;
    if (item->system || !prefs.store) return;
    const auto saved = savedDefaults(*item, prefs);
    if (savedBoolean(saved, visibleKey(name)) == false) item->visible = false;
    // The new name's position is not needed while hidden; showing the item reads it.
    if (!item->visible) return;
    // A saved value of the new name moves the item there; without one the item keeps its spot.
    if (auto position = savedNumber(saved, positionKey(name)))
        item->value = *position;
    else
        prefs.store->write(prefs.domain, positionKey(name), item->value);
}

void StatusBar::setLength(int id, double length, double now) {
    auto* item = mutableFind(id);
    if (!item || item->length == length) return;
    changing(now);
    item->length = length;
}

// An empty outer contentWidth leaves the width alone; a present but empty inner one drops the
// override and returns to the estimate.
void StatusBar::setContent(int id, std::optional<std::string> title, std::optional<double> imageWidth,
                           std::optional<std::optional<double>> contentWidth, double now) {
    auto* item = mutableFind(id);
    if (!item) return;
    changing(now);
    if (title) item->title = *title;
    if (imageWidth) item->imageWidth = *imageWidth;
    if (contentWidth) item->contentWidth = *contentWidth;
}

void StatusBar::setAccessibilityLabel(int id, const std::string& label) {
    // The label takes no part in the width, so the frames need no settling.
    if (auto* item = mutableFind(id)) item->accessibilityLabel = label;
}

void StatusBar::setLook(int id, const ButtonLook& look, double now) {
    auto* item = mutableFind(id);
    if (!item || item->look == look) return;
    // Of the look, only the image position enters widthOf(); a new tool tip or accessibility value
    // leaves the frames settled.
    if (item->look.imagePosition != look.imagePosition) changing(now);
    item->look = look;
}

}  // namespace kelvory::simmac
