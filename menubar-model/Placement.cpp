/*
 * Computes position values for new items, adjusts spans and coordinates for layout changes, and
 * judges whether the buttons and dividers stand where hiding needs them. Values run against x, so
 * the left neighbour supplies the high end of an interval. The functions keep no state and work
 * from their arguments alone.
 */
#include "menubar-model/Placement.hpp"

#include <algorithm>

namespace kelvory {

double Placement::valueBetween(std::optional<double> leftX, std::optional<double> rightX, double screenMaxX) {
    // On a screen ending at 1000, neighbours at 600 and 700 have the values 383 and 283, which
    // gives 333. With the left one alone it is 353, with the right one alone 313.
    if (leftX && rightX) return (value(*leftX, screenMaxX) + value(*rightX, screenMaxX)) / 2;
    if (leftX) return value(*leftX, screenMaxX) - neighbourStep;
    if (rightX) return value(*rightX, screenMaxX) + neighbourStep;
    return 200;
}

std::vector<double> Placement::valuesBetween(int count, std::optional<double> leftX, std::optional<double> rightX,
                                             double screenMaxX) {
    if (count <= 0) return {};
    double low = 340, high = 400;
    if (leftX && rightX) {
        high = value(*leftX, screenMaxX);
        low = value(*rightX, screenMaxX);
    } else if (leftX) {
        high = value(*leftX, screenMaxX);
        low = high - 60;
    } else if (rightX) {
        low = value(*rightX, screenMaxX);
        high = low + 60;
    }
    // Dividing by count + 1 keeps the values off both ends: two items right of x 600 on that
    // screen get 363 and 343 between 383 and 323.
    const double step = (high - low) / (count + 1);
    std::vector<double> values;
    for (int k = 1; k <= count; ++k) values.push_back(high - k * step);
    return values;
}

int Placement::countBelow(const std::vector<double>& values, double value) {
    return static_cast<int>(std::count_if(values.begin(), values.end(), [value](double v) { return v < value; }));
}

double Placement::adjustedX(double x, const std::vector<ItemSpan>& spans) {
    double added = 0;
    // The test uses the original x, so the order of the spans does not matter.
    for (const auto& span : spans)
        if (span.minX >= x) added += span.maxX - span.minX;
    return x + added;
}

std::vector<ItemSpan> Placement::spreading(const std::vector<ItemSpan>& spans, const std::vector<ItemSpan>& otherSpans) {
    std::vector<ItemSpan> result;
    result.reserve(spans.size());
    for (const auto& s : spans) {
        std::optional<double> leftEnd;
        auto consider = [&](const ItemSpan& n) {
            if (n == s || !(n.midX() < s.midX())) return;
            leftEnd = std::max(leftEnd.value_or(n.maxX), n.maxX);
        };
        for (const auto& n : spans) consider(n);
        for (const auto& n : otherSpans) consider(n);
        if (!leftEnd) {
            result.push_back(s);
            continue;
        }
        const double w = s.maxX - s.minX;
        // The right edge stays put. A span 500–520 whose left neighbour ends at 490 becomes
        // 490–520; with the neighbour ending at 400 the limit stops it at 476. An overlapping
        // neighbour never shrinks it.
        result.push_back({s.maxX - std::min(w + spreadLimit, std::max(w, s.maxX - *leftEnd)), s.maxX});
    }
    return result;
}

SafetyVerdict Safety::verdict(std::optional<ItemSpan> buttons, const std::vector<std::optional<ItemSpan>>& dividers,
                              double visibleMinX, double screenMaxX) {
    using Kind = SafetyVerdict::Kind;
    // Comes first because the later checks read the buttons' edges; an empty span counts as
    // missing.
    if (!buttons || !(buttons->minX < buttons->maxX)) return {Kind::buttonsMissing};
    if (buttons->minX < 0 || buttons->maxX > screenMaxX + tolerance) return {Kind::buttonsOffScreen};
    if (buttons->minX < visibleMinX - tolerance) return {Kind::buttonsBehindNotch};
    for (std::size_t i = 0; i < dividers.size(); ++i) {
        if (dividers[i] && dividers[i]->maxX > buttons->minX + tolerance)
            return SafetyVerdict::dividerRightOfButtons(static_cast<int>(i) + 1);
    }
    return SafetyVerdict::ok();
}

bool Safety::dividersPlaced(const std::vector<std::optional<ItemSpan>>& frames) {
    // all_of is true for an empty list, which must not count as placed.
    if (frames.empty()) return false;
    return std::all_of(frames.begin(), frames.end(), [](const auto& f) { return f && f->minX >= onScreenMinX; });
}

}  // namespace kelvory
