/*
 * Keeps at most one power assertion in step with the hold it is asked for, and reads back what the
 * system lists for this process. A request is compared with the one already held, and only a
 * difference leads to a new assertion, with the old one released after it. The remembered id is
 * what release needs later, while the read-back takes its facts from the system's own table and
 * not from that memory.
 */
#include "keepawake/KeepAwakeAssertion.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace kelvory {

KeepAwakeAssertion::KeepAwakeAssertion(IOPMAssertions& power, std::int64_t pid) : power_(power), pid_(pid) {}

std::optional<IOPMAssertionID> KeepAwakeAssertion::heldID() const {
    if (!held_) return std::nullopt;
    return held_->id;
}

void KeepAwakeAssertion::hold(KeepAwake::Hold hold, const std::string& details, std::optional<WallTime> deadline,
                              WallTime now) {
    if (hold == KeepAwake::Hold::none) {
        release();
        return;
    }
    Spec spec{hold, details, deadline};
    // Only hold, details and deadline are compared, not the current time, so repeated calls with
    // the same request leave the assertion and its running timeout alone.
    if (held_ && held_->spec == spec) return;

    double timeout = 0;
    std::optional<std::string> action;
    if (deadline) {
        // The margin lets the timeout fall after the deadline: 600 seconds left asks for 720. With
        // a deadline 130 seconds past the sum is -10, and the floor makes it 1, because 0 means no
        // timeout.
        const double left = std::chrono::duration<double>(*deadline - now).count() + timeoutMargin;
        timeout = std::max(left, 1.0);
        action = kIOPMAssertionTimeoutActionRelease;
    }
    const char* type = hold == KeepAwake::Hold::display ? kIOPMAssertionTypePreventUserIdleDisplaySleep
                                                        : kIOPMAssertionTypePreventUserIdleSystemSleep;
    IOPMAssertionID id = 0;
    const IOReturn status = power_.createWithDescription(type, assertionName, details, timeout, action, &id);
    // On failure the earlier assertion, if there is one, stays held together with its old request,
    // so the same new request is tried again on the next call.
    if (status != 0) {
        lastError_ = status;
        return;
    }
    lastError_.reset();
    const auto previous = std::exchange(held_, Held{std::move(spec), id});
    if (previous) (void)power_.release(previous->id);
}

void KeepAwakeAssertion::release() {
    lastError_.reset();
    if (auto previous = std::exchange(held_, std::nullopt)) (void)power_.release(previous->id);
}

std::vector<KeepAwakeAssertion::Reported> KeepAwakeAssertion::reported() const {
    std::optional<PropertyList> byProcess;
    // A failed read gives the same empty list as having no assertions.
    if (power_.copyAssertionsByProcess(&byProcess) != 0) return {};
    return reportedFrom(byProcess, pid_);
}

namespace {

// A number of any kind as an unsigned 64-bit value, the way a number object gives its unsigned
// value: a real is cut toward zero (a non-finite one or one outside 64 bits is no number here).
std::optional<std::uint64_t> numberBits(const PropertyList* value) {
    if (!value) return std::nullopt;
    // A negative whole number wraps round: -1 becomes the value with all 64 bits set.
    if (auto whole = value->integer()) return static_cast<std::uint64_t>(*whole);
    // The limit lies just below 2 to the 63rd, which keeps the cast to a signed 64-bit value
    // defined.
    if (auto real = value->real(); real && std::isfinite(*real) && std::abs(*real) < 9.2e18)
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(*real));
    return std::nullopt;
}

}  // namespace

std::vector<KeepAwakeAssertion::Reported> KeepAwakeAssertion::reportedFrom(const std::optional<PropertyList>& byProcess,
                                                                           std::int64_t pid) {
    std::vector<Reported> result;
    const auto* processes = byProcess ? byProcess->dictionary() : nullptr;
    if (!processes) return result;
    const auto* list = processes->find(std::to_string(pid));
    if (!list || !list->array()) return result;
    for (const auto& entry : *list->array()) {
        const auto* fields = entry.dictionary();
        if (!fields) continue;
        auto name = fields->string("AssertName");
        if (!name || *name != assertionName) continue;
        const auto id = numberBits(fields->find("AssertionId"));
        if (!id) continue;
        auto type = fields->string("AssertType");
        if (!type) continue;
        Reported reported;
        // Assertion ids are 32 bits wide, so the upper half is dropped: 0x100000005 becomes 5.
        reported.id = static_cast<IOPMAssertionID>(*id & 0xFFFFFFFFu);
        reported.type = *type;
        reported.name = assertionName;
        if (const auto global = numberBits(fields->find("GlobalUniqueID"))) {
            char text[32];
            // Padded to 16 hex digits, so 255 reads 0x00000000000000ff; with the prefix and the
            // final zero that takes 19 of the 32 bytes.
            std::snprintf(text, sizeof text, "0x%016" PRIx64, *global);
            reported.globalID = text;
        }
        reported.details = fields->string("Details");
        if (const auto* left = fields->find("AssertTimeoutTimeLeft")) {
            if (left->integer()) reported.timeoutSecondsLeft = *left->integer();
            else if (left->real() && std::isfinite(*left->real()) && std::abs(*left->real()) < 9.0e18)
                reported.timeoutSecondsLeft = static_cast<std::int64_t>(*left->real());
        }
        result.push_back(std::move(reported));
    }
    return result;
}

}  // namespace kelvory
