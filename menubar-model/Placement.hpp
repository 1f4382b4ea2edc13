#pragma once

#include <optional>
#include <vector>

#include "menubar-model/ItemSpan.hpp"

namespace kelvory {

// Preferred-position values: macOS's distance of a status item from the screen's right end, so
// a greater value stands further left. value = screenMaxX − x − 17.
namespace Placement {

inline constexpr double valueOffset = 17;
inline constexpr double neighbourStep = 30;
inline constexpr double spreadLimit = 24;

inline double value(double x, double screenMaxX) { return screenMaxX - x - valueOffset; }
// One new item between its neighbours' x positions (the left one has the greater value).
double valueBetween(std::optional<double> leftX, std::optional<double> rightX, double screenMaxX);
// Count new items spread evenly strictly inside the neighbours' interval, leftmost first.
std::vector<double> valuesBetween(int count, std::optional<double> leftX, std::optional<double> rightX,
                                  double screenMaxX);
int countBelow(const std::vector<double>& values, double value);
// x shifted right by the widths of the spans that start at or right of it.
double adjustedX(double x, const std::vector<ItemSpan>& spans);
// Each span of the first list widened to the left by the free room before it, at most 24 points.
std::vector<ItemSpan> spreading(const std::vector<ItemSpan>& spans, const std::vector<ItemSpan>& otherSpans);

}  // namespace Placement

// Why hiding is not safe yet.
struct SafetyVerdict {
    enum class Kind { ok, buttonsMissing, buttonsOffScreen, buttonsBehindNotch, dividerRightOfButtons };
    Kind kind = Kind::ok;
    int divider = 0;  // the house number, for dividerRightOfButtons

    static SafetyVerdict ok() { return {}; }
    static SafetyVerdict dividerRightOfButtons(int house) { return {Kind::dividerRightOfButtons, house}; }
    bool operator==(const SafetyVerdict&) const = default;
};

namespace Safety {

inline constexpr double tolerance = 4;
inline constexpr double onScreenMinX = 50;

// Whether the house buttons stand where the user reaches them and every divider left of them.
SafetyVerdict verdict(std::optional<ItemSpan> buttons, const std::vector<std::optional<ItemSpan>>& dividers,
                      double visibleMinX, double screenMaxX);
// Whether macOS put every given item on the visible bar; false for none.
bool dividersPlaced(const std::vector<std::optional<ItemSpan>>& frames);
inline bool dividersAllOff(const std::vector<std::optional<ItemSpan>>& frames) { return dividersPlaced(frames); }

}  // namespace Safety

}  // namespace kelvory
