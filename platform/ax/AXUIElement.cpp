/*
 * Implements an element as a thin client: its methods build a small JSON request, send it through
 * the shared context and decode the answer with AXWire. The messaging time-out and the pid are
 * answered from the handle without a message. Elements found in a reply are built on the same
 * context as the element that was asked.
 */
#include "platform/ax/AXUIElement.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/ax/AXElementImpl.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

// A call on the element: the reply's value, or the platform's error.
std::expected<json, AXError> send(const AXUIElement& element, json request) {
    // The effective time-out is read for each message, so a change applies from the next call on.
    const auto& impl = element.impl();
    request["element"] = AXWire::encode(impl.ref);
    return impl.context->call(std::move(request), element.effectiveMessagingTimeout());
}

// The maker holds the context by shared pointer, so decoded elements keep it alive. Each starts
// with its own time-out at 0 and so follows the global one.
AXWire::ElementMaker makerFor(const AXUIElement& element) {
    auto context = element.impl().context;
    return [context](const AXWire::ElementRef& ref) { return AXUIElement(std::make_shared<AXUIElement::Impl>(context, ref)); };
}

AXError resultOf(const std::expected<json, AXError>& reply) { return reply ? kAXErrorSuccess : reply.error(); }

}  // namespace

// The first positive value wins: own 0 and global 2 give 2, while 0 and 0 give the default of 6.
float AXUIElement::effectiveMessagingTimeout() const {
    const float own = impl_->timeout.load();
    if (own > 0) return own;
    const float global = impl_->context->globalTimeout.load();
    return global > 0 ? global : AXContext::defaultMessagingTimeout;
}

std::expected<CFType, AXError> AXUIElement::copyAttributeValue(const std::string& attribute) const {
    auto reply = send(*this, {{"call", "copy"}, {"attribute", attribute}});
    if (!reply) return std::unexpected(reply.error());
    return AXWire::decodeValue(*reply, makerFor(*this));
}

std::vector<std::expected<CFType, AXError>> AXUIElement::copyMultipleAttributeValues(
    const std::vector<std::string>& attributes) const {
    std::vector<json> requests;
    // The batch does not pass through `send`, so the element has to be put into each request here.
    for (const auto& attribute : attributes)
        requests.push_back({{"call", "copy"}, {"attribute", attribute}, {"element", AXWire::encode(impl_->ref)}});
    auto replies = impl_->context->callAll(std::move(requests), effectiveMessagingTimeout());
    std::vector<std::expected<CFType, AXError>> values;
    const auto maker = makerFor(*this);
    for (auto& reply : replies) {
        // A failure fills its own slot and leaves the other values intact.
        if (reply) values.push_back(AXWire::decodeValue(*reply, maker));
        else values.push_back(std::unexpected(reply.error()));
    }
    return values;
}

std::expected<std::vector<std::string>, AXError> AXUIElement::copyAttributeNames() const {
    auto reply = send(*this, {{"call", "names"}});
    if (!reply) return std::unexpected(reply.error());
    return AXWire::decodeNames(*reply);
}

AXError AXUIElement::setAttributeValue(const std::string& attribute, const CFType& value) const {
    return resultOf(send(*this, {{"call", "set"}, {"attribute", attribute}, {"value", AXWire::encode(value)}}));
}

std::expected<std::vector<std::string>, AXError> AXUIElement::copyActionNames() const {
    auto reply = send(*this, {{"call", "actions"}});
    if (!reply) return std::unexpected(reply.error());
    return AXWire::decodeNames(*reply);
}

AXError AXUIElement::performAction(const std::string& action) const {
    return resultOf(send(*this, {{"call", "perform"}, {"action", action}}));
}

std::expected<AXUIElement, AXError> AXUIElement::copyElementAtPosition(float x, float y) const {
    // Refused before sending, since JSON cannot express NaN or infinity.
    if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(kAXErrorIllegalArgument);
    auto reply = send(*this, {{"call", "hitTest"}, {"x", x}, {"y", y}});
    if (!reply) return std::unexpected(reply.error());
    auto value = AXWire::decodeValue(*reply, makerFor(*this));
    if (!value) return std::unexpected(value.error());
    // A reply that decodes to anything but an element is a failure; a null one has already
    // returned as kAXErrorNoValue.
    if (const auto* element = value->element()) return *element;
    return std::unexpected(kAXErrorFailure);
}

AXError AXUIElement::setMessagingTimeout(float seconds) const {
    if (!std::isfinite(seconds) || seconds < 0) return kAXErrorIllegalArgument;
    // 0 is accepted and clears the setting. Stored on the system-wide element, the value reaches
    // every element of this context that has no time-out of its own.
    if (impl_->isSystemWide())
        impl_->context->globalTimeout.store(seconds);
    else
        impl_->timeout.store(seconds);
    return kAXErrorSuccess;
}

std::expected<std::int32_t, AXError> AXUIElement::getPid() const {
    if (impl_->isSystemWide()) return std::unexpected(kAXErrorIllegalArgument);
    return impl_->ref.pid;
}

// Only the references count, so handles with different time-outs can be equal.
bool operator==(const AXUIElement& a, const AXUIElement& b) { return a.impl_->ref == b.impl_->ref; }

}  // namespace kelvory
