#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "simmac/Geometry.hpp"
#include "simmac/PreferenceDomains.hpp"

namespace kelvory::simmac {

inline constexpr double kVariableLength = -1;
inline constexpr double kSquareLength = -2;
inline constexpr const char* kPreferredPositionPrefix = "NSStatusItem Preferred Position ";
inline constexpr const char* kVisiblePrefix = "NSStatusItem Visible ";

// The owner's defaults domain, where the bar reads and writes an item's keys.
struct DomainRef {
    PreferenceDomains* store = nullptr;
    std::string domain;
};

// How the owner's button shows its image and title, and what it tells the user besides.
struct ButtonLook {
    std::string toolTip;
    std::string accessibilityValue;
    // NSCellImagePosition by name: noImage, imageOnly, imageLeft, imageRight, imageBelow,
    // imageAbove, imageOverlaps, imageLeading, imageTrailing.
    std::string imagePosition = "imageLeading";
    bool monospacedDigits = false;  // the title's digits all take one width
    bool imageTemplate = false;     // drawn in the bar's text colour; false (as an image is unless marked): in its own colours
    bool operator==(const ButtonLook&) const = default;
};

// Whether a name is one of the image positions above.
bool isImagePosition(const std::string& name);

struct StatusItem {
    int id = 0;
    int owner = 0;  // pid
    std::string autosaveName;
    double length = kVariableLength;
    std::string title;
    double imageWidth = 0;
    std::optional<double> contentWidth;  // overrides the estimate from image and title
    std::string accessibilityLabel;
    std::string symbol;   // the symbol its image shows, for drawing another application's item
    bool visible = true;
    bool system = false;  // the system's own items (clock, Control Center), packed first
    double value = 0;     // the preferred position read when the item was made or last shown
    std::uint64_t sequence = 0;
    int windowNumber = 0;
    std::string className = "NSStatusBarWindow";
    ButtonLook look;
};

struct StatusBarConfig {
    // Where an item without a saved value goes: a preferred-position value, or nothing for
    // the left end of the items (where macOS puts new items).
    std::optional<double> defaultPosition;
    // How long frames keep their old values after a change.
    double settleDelay = 0;
    // Frames that never hold still, as a bar whose positions keep changing: every item is
    // reported 2 points further right each eighth of a second, back where it belongs every 5 s.
    bool neverSettles = false;
    double padding = 5;        // each side of a variable-length item's content
    double characterWidth = 7; // estimate of the menu-bar font's advance
    double imageTitleGap = 3;
    // Whether removing an item keeps its saved value (macOS releases differ); off: it is deleted.
    bool keepPositionOnRemoval = false;
    // Whether hiding an item rewrites its saved value with the one that belongs to where it
    // stood (value = screen maxX − centre − 17), as some macOS releases do.
    bool rewritePositionOnHide = false;
};

// What a creator asks for; the bar fills in the rest.
struct StatusItemSpec {
    int owner = 0;
    std::string autosaveName;  // empty: "Item-N" of the owner
    double length = kVariableLength;
    std::string title;
    double imageWidth = 0;
    std::optional<double> contentWidth;
    std::string accessibilityLabel;
    std::string symbol;
    bool visible = true;
    bool system = false;
    int windowNumber = 0;
    ButtonLook look;
};

// The one status bar of the menu-bar screen, every application's items in one model.
// Items are packed from the right end leftwards: the system's items first, then the
// others by preferred-position value (smaller values further right), adjacent and not
// clipped. An item that doesn't fit is parked just off the screen's left edge, unless an item
// longer than the screen is wide stands right of it: then it is pushed off with the rest. An item's value is read from its owner's defaults only when it is made,
// renamed or shown again.
class StatusBar {
public:
    explicit StatusBar(StatusBarConfig config = {});

    void setConfig(const StatusBarConfig& config) { config_ = config; }
    const StatusBarConfig& config() const { return config_; }

    // Geometry of the bar: right end of the screen, bottom of the bar and its height.
    void setGeometry(double screenMaxX, double barMinY, double barHeight, double now);
    double thickness() const { return barHeight_; }

    const StatusItem& create(const StatusItemSpec& spec, const DomainRef& prefs, double now);
    void remove(int id, const DomainRef& prefs, double now);
    // Items of a process that went away; their saved values stay.
    std::vector<int> removeOwnedBy(int owner, double now);

    void setVisible(int id, bool visible, const DomainRef& prefs, double now);
    void setAutosaveName(int id, const std::string& name, const DomainRef& prefs, double now);
    // Changes that only resize the item.
    void setLength(int id, double length, double now);
    void setContent(int id, std::optional<std::string> title, std::optional<double> imageWidth,
                    std::optional<std::optional<double>> contentWidth, double now);
    void setAccessibilityLabel(int id, const std::string& label);
    // The image position resizes a variable-length item.
    void setLook(int id, const ButtonLook& look, double now);

    // Gives every item of the other applications the value that belongs to where it stands now
    // (value = screen maxX − centre − 17), saved in its owner's defaults: a bar whose saved
    // values follow the placement rule exactly. The order does not change.
    void valuesFromPositions(const std::function<DomainRef(int owner)>& prefsOf, double now);

    const StatusItem* find(int id) const;
    // Every item, in creation order.
    std::vector<const StatusItem*> items() const;

    double widthOf(const StatusItem& item) const;
    // The item's window frame as reported now: none while hidden or before the bar settles.
    std::optional<Rect> frame(int id, double now) const;
    // Every shown item's frame, from one layout of the bar: for going through all items, where
    // asking `frame` of each would lay the bar out once an item.
    std::map<int, Rect> frames(double now) const;

    static std::string positionKey(const std::string& name) { return kPreferredPositionPrefix + name; }
    static std::string visibleKey(const std::string& name) { return kVisiblePrefix + name; }

private:
    std::map<int, Rect> layout() const;
    // Keeps the frames from before a change for the settle delay.
    void changing(double now);
    // The owner's defaults as the item reads them (none for a system item).
    static nlohmann::json savedDefaults(const StatusItem& item, const DomainRef& prefs);
    // Places the item where `saved` (its owner's defaults) puts it, else where macOS would.
    void placeFromDefaults(StatusItem& item, const DomainRef& prefs, const nlohmann::json& saved);
    StatusItem* mutableFind(int id);

    StatusBarConfig config_;
    double screenMaxX_ = 0;
    double barMinY_ = 0;
    double barHeight_ = 24;
    std::map<int, StatusItem> items_;
    std::map<int, int> unnamedCounts_;  // per owner
    int nextID_ = 1;
    std::uint64_t nextSequence_ = 1;
    std::map<int, Rect> settled_;
    std::optional<double> changedAt_;
};

}  // namespace kelvory::simmac
