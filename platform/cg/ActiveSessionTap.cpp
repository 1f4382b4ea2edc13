/*
 * Builds the tap in two steps, first the port and then a run-loop source from it, and hands out
 * both together or nothing.
 */
#include "platform/cg/ActiveSessionTap.hpp"

namespace kelvory {

std::optional<ActiveSessionTap> ActiveSessionTap::create(QuartzEventServices& events, CGEventMask mask,
                                                         CGEventTapCallBack callback) {
    // The default option, unlike listen-only, lets the callback change or drop events.
    auto port = events.tapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, mask, std::move(callback),
                                 nullptr);
    if (!port) return std::nullopt;
    auto source = port->createRunLoopSource();
    if (!source) {
        port->invalidate();
        return std::nullopt;
    }
    return ActiveSessionTap{std::move(port), std::move(source)};
}

}  // namespace kelvory
