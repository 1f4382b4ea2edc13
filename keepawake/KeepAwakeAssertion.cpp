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
    if (held_ && held_->spec == spec) return;

    double timeout = 0;
    std::optional<std::string> action;
    if (deadline) {
        const double left = std::chrono::duration<double>(*deadline - now).count() + timeoutMargin;
        timeout = std::max(left, 1.0);
        action = kIOPMAssertionTimeoutActionRelease;
    }
    const char* type = hold == KeepAwake::Hold::display ? kIOPMAssertionTypePreventUserIdleDisplaySleep
                                                        : kIOPMAssertionTypePreventUserIdleSystemSleep;
    IOPMAssertionID id = 0;
    const IOReturn status = power_.createWithDescription(type, assertionName, details, timeout, action, &id);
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
    if (power_.copyAssertionsByProcess(&byProcess) != 0) return {};
    return reportedFrom(byProcess, pid_);
}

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
        const auto* idValue = fields->find("AssertionId");
        if (!idValue || !idValue->integer()) continue;
        auto type = fields->string("AssertType");
        if (!type) continue;
        Reported reported;
        reported.id = static_cast<IOPMAssertionID>(static_cast<std::uint64_t>(*idValue->integer()) & 0xFFFFFFFFu);
        reported.type = *type;
        reported.name = assertionName;
        if (const auto* global = fields->find("GlobalUniqueID"); global && global->integer()) {
            char text[32];
            std::snprintf(text, sizeof text, "0x%016" PRIx64, static_cast<std::uint64_t>(*global->integer()));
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
