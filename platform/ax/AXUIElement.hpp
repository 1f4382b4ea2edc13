#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/ax/AXError.hpp"

namespace kelvory {

class CFType;

// An Accessibility element of another application (AXUIElementRef): the system-wide
// element, an application, a window, a menu-bar extra, anything inside them. Copies share
// one element, messaging time-out included. Every call is a message to the application that
// owns the element and fails as the platform fails: -25211 when this process is not
// trusted, -25204 when the owner does not answer within the messaging time-out, -25202
// when the element is gone.
class AXUIElement {
public:
    // AXUIElementCopyAttributeValue: the value, or why there is none (-25212 no value,
    // -25205 no such attribute).
    std::expected<CFType, AXError> copyAttributeValue(const std::string& attribute) const;
    // AXUIElementCopyMultipleAttributeValues: each attribute's value or why there is none, in
    // order, asked in one message.
    std::vector<std::expected<CFType, AXError>> copyMultipleAttributeValues(const std::vector<std::string>& attributes) const;
    // AXUIElementCopyAttributeNames.
    std::expected<std::vector<std::string>, AXError> copyAttributeNames() const;
    // AXUIElementSetAttributeValue.
    AXError setAttributeValue(const std::string& attribute, const CFType& value) const;
    // AXUIElementCopyActionNames.
    std::expected<std::vector<std::string>, AXError> copyActionNames() const;
    // AXUIElementPerformAction.
    AXError performAction(const std::string& action) const;
    // AXUIElementCopyElementAtPosition, asked of the system-wide or an application element;
    // x and y are global points with y down from the top of the main screen.
    std::expected<AXUIElement, AXError> copyElementAtPosition(float x, float y) const;
    // AXUIElementSetMessagingTimeout: seconds this element waits for an answer; 0 returns
    // to the global time-out. Set on the system-wide element, it is the global time-out.
    // Answered locally; a negative or non-finite time-out is an illegal argument.
    AXError setMessagingTimeout(float seconds) const;
    // AXUIElementGetPid, answered locally; the system-wide element has none.
    std::expected<std::int32_t, AXError> getPid() const;

    // The messaging time-out a call on this element waits, in seconds.
    float effectiveMessagingTimeout() const;

    // CFEqual: the same element, whatever the handle.
    friend bool operator==(const AXUIElement& a, const AXUIElement& b);

    struct Impl;
    explicit AXUIElement(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    const Impl& impl() const { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelvory

#include "platform/ax/CFType.hpp"
