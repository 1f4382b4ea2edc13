#pragma once

#include <atomic>
#include <memory>

#include "platform/ax/AXContext.hpp"
#include "platform/ax/AXWire.hpp"

namespace kelvory {

// What one element handle holds: the process's context, which element it is, and its own
// messaging time-out (0: the global one).
struct AXUIElement::Impl {
    std::shared_ptr<const AXContext::Shared> context;
    AXWire::ElementRef ref;
    mutable std::atomic<float> timeout{0};

    Impl(std::shared_ptr<const AXContext::Shared> c, AXWire::ElementRef r) : context(std::move(c)), ref(std::move(r)) {}
    bool isSystemWide() const { return ref.kind == "systemWide"; }
};

}  // namespace kelvory
