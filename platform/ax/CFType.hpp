#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/ax/AXUIElement.hpp"
#include "platform/ax/AXValue.hpp"

namespace kelvory {

// One value an Accessibility attribute holds (a CFTypeRef): a string, a Boolean, a number,
// an AXValue, an element or an array of these. Readers check the type before use, as
// CFGetTypeID comparisons do; a value of another type reads as none.
class CFType {
public:
    using Array = std::vector<CFType>;

    CFType(const char* s) : value_(std::string(s)) {}
    CFType(std::string s) : value_(std::move(s)) {}
    CFType(bool b) : value_(b) {}
    CFType(double n) : value_(n) {}
    CFType(int n) : value_(static_cast<double>(n)) {}
    CFType(AXValue v) : value_(std::move(v)) {}
    CFType(AXUIElement e) : value_(std::move(e)) {}
    CFType(Array a) : value_(std::make_shared<const Array>(std::move(a))) {}

    const std::string* string() const { return std::get_if<std::string>(&value_); }
    std::optional<bool> boolean() const { return get<bool>(); }
    std::optional<double> number() const { return get<double>(); }
    const AXValue* axValue() const { return std::get_if<AXValue>(&value_); }
    const AXUIElement* element() const { return std::get_if<AXUIElement>(&value_); }
    const Array* array() const {
        auto* a = std::get_if<std::shared_ptr<const Array>>(&value_);
        return a ? a->get() : nullptr;
    }

    // CFEqual.
    friend bool operator==(const CFType& a, const CFType& b);

private:
    template <typename T>
    std::optional<T> get() const {
        if (const auto* v = std::get_if<T>(&value_)) return *v;
        return std::nullopt;
    }

    std::variant<std::string, bool, double, AXValue, AXUIElement, std::shared_ptr<const Array>> value_;
};

}  // namespace kelvory
