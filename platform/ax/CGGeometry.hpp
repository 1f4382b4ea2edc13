#pragma once

namespace kelvory {

// The platform's geometry values: points with y growing downwards from the top of the
// main screen where Accessibility and the window list use them.
struct CGPoint {
    double x = 0, y = 0;
    bool operator==(const CGPoint&) const = default;
};

struct CGSize {
    double width = 0, height = 0;
    bool operator==(const CGSize&) const = default;
};

struct CGRect {
    CGPoint origin;
    CGSize size;
    bool operator==(const CGRect&) const = default;
};

struct CFRange {
    long location = 0, length = 0;
    bool operator==(const CFRange&) const = default;
};

}  // namespace kelvory
