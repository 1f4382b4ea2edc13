/*
 * Sorts each round of readings into believed and excluded ones. update() first notes which values
 * changed, for each key and its group, and only then judges them, so the order of keys within a
 * round doesn't matter. State carries over between rounds, so `now` has to come from one clock;
 * the exclusions describe the latest round only.
 */
#include "smc/SensorHealth.hpp"

#include "platform/foundation/NumberText.hpp"

namespace kelvory {

std::string SensorHealth::Exclusion::description() const {
    switch (kind) {
    case Kind::outOfRange: return formatted("reads %.1f °C", value);
    case Kind::placeholder: return formatted("reads the placeholder %.1f °C", value);
    case Kind::stuck: return formatted("stuck at %.2f °C for %.0f s", value, seconds);
    }
    return {};
}

SensorHealth::SensorHealth(const std::vector<std::vector<SMCKey>>& groups, double stuckAfter, double holdFor,
                           std::set<double> placeholders)
    : stuckAfter(stuckAfter), holdFor(holdFor), placeholders(std::move(placeholders)) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // A key alone in its group has no peers to be compared with, so it gets neither the
        // placeholder nor the stuck check.
        if (groups[g].size() < 2) continue;
        for (SMCKey key : groups[g]) groupOf_[key] = static_cast<int>(g);
    }
}

// The age counts from the last believed reading, and holding doesn't renew it, so a value can't be
// held beyond holdFor.
void SensorHealth::hold(SMCKey key, double now, TemperatureMap& result) const {
    auto it = lastBelieved_.find(key);
    if (it != lastBelieved_.end() && now - it->second.second <= holdFor) result[key] = it->second.first;
}

TemperatureMap SensorHealth::update(const TemperatureMap& readings, double now, const std::vector<SMCKey>& expected) {
    for (const auto& [key, value] : readings) {
        auto last = lastValue_.find(key);
        if (last != lastValue_.end() && last->second == value) continue;
        bool hadPrevious = last != lastValue_.end();
        lastValue_[key] = value;
        lastChange_[key] = now;
        // The first value ever seen for a key isn't movement, so it doesn't mark the group as
        // changed.
        if (auto group = groupOf_.find(key); hadPrevious && group != groupOf_.end())
            groupLastChange_[group->second] = now;
    }

    exclusions_.clear();
    TemperatureMap result;
    for (const auto& [key, value] : readings) {
        auto group = groupOf_.find(key);
        bool grouped = group != groupOf_.end();
        if (!TemperatureFilter::isPlausible(value)) {
            exclusions_[key] = {Exclusion::Kind::outOfRange, value, 0};
            hold(key, now, result);
            continue;
        }
        if (grouped && placeholders.contains(value)) {
            exclusions_[key] = {Exclusion::Kind::placeholder, value, 0};
            hold(key, now, result);
            continue;
        }
        if (grouped) {
            double changed = lastChange_.at(key);
            auto groupChange = groupLastChange_.find(group->second);
            // Stuck needs a peer that moved later. With a limit of 20 s, a key unchanged since 100
            // is excluded at 120 if its group changed at 105; when the whole group stands still,
            // nobody is.
            if (now - changed >= stuckAfter && groupChange != groupLastChange_.end() && groupChange->second > changed) {
                exclusions_[key] = {Exclusion::Kind::stuck, value, now - changed};
                // Forgotten, so that hold() can't bring the frozen value back in a later round.
                lastBelieved_.erase(key);
                continue;
            }
        }
        result[key] = value;
        lastBelieved_[key] = {value, now};
    }

    for (SMCKey key : expected)
        if (!readings.contains(key)) hold(key, now, result);
    return result;
}

std::optional<SensorHealth::Exclusion> SensorHealth::exclusion(SMCKey key) const {
    if (auto it = exclusions_.find(key); it != exclusions_.end()) return it->second;
    return std::nullopt;
}

void SensorHealth::reset() {
    lastValue_.clear();
    lastChange_.clear();
    groupLastChange_.clear();
    lastBelieved_.clear();
    exclusions_.clear();
}

}  // namespace kelvory
