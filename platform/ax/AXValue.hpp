/*
 * Wraps one geometry value or one error code in a variant. The position of the stored alternative
 * gives the type, and each accessor answers only when its own alternative is stored.
 */
#pragma once

#include <optional>
#include <variant>

#include "platform/ax/AXError.hpp"
#include "platform/ax/CGGeometry.hpp"

namespace kelvory {

enum class AXValueType { illegal = 0, cgPoint = 1, cgSize = 2, cgRect = 3, cfRange = 4, axError = 5 };

// An Accessibility value wrapping one geometry value (AXValueRef). Reading it as another
// type gives none, as AXValueGetValue answers false.
class AXValue {
public:
    explicit AXValue(CGPoint p) : value_(p) {}
    explicit AXValue(CGSize s) : value_(s) {}
    explicit AXValue(CGRect r) : value_(r) {}
    explicit AXValue(CFRange r) : value_(r) {}
    static AXValue error(AXError e) { return AXValue(Error{e}); }

    // Adding 1 skips `illegal`: a size is alternative 1 and becomes cgSize, 2. Reordering the
    // variant or the enum alone would break this.
    AXValueType type() const { return static_cast<AXValueType>(value_.index() + 1); }

    std::optional<CGPoint> point() const { return get<CGPoint>(); }
    std::optional<CGSize> size() const { return get<CGSize>(); }
    std::optional<CGRect> rect() const { return get<CGRect>(); }
    std::optional<CFRange> range() const { return get<CFRange>(); }
    std::optional<AXError> axError() const {
        auto e = get<Error>();
        return e ? std::optional(e->code) : std::nullopt;
    }

    // Values of different types are never equal, even with the same numbers inside.
    bool operator==(const AXValue&) const = default;

private:
    // A type of its own, so that an error code is built only through `error` and not from a bare
    // integer.
    struct Error {
        AXError code = 0;
        bool operator==(const Error&) const = default;
    };
    explicit AXValue(Error e) : value_(e) {}
    template <typename T>
    std::optional<T> get() const {
        if (const auto* v = std::get_if<T>(&value_)) return *v;
        return std::nullopt;
    }

    std::variant<CGPoint, CGSize, CGRect, CFRange, Error> value_;  // in AXValueType order
};

}  // namespace kelvory
