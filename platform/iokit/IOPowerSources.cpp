/*
 * Reads the machine's power sources and reports their changes. copyPowerSourcesInfo fetches one
 * snapshot, and the static readers pick it apart without another request. For changes, a machine
 * event queues the client's handler, and an alive flag shared by the registration and the queued
 * work decides whether it still runs.
 */
#include "platform/iokit/IOPowerSources.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "platform/iokit/IOPMAssertions.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

IOPowerSources::IOPowerSources(std::shared_ptr<simmac::MachineAccess> machine) : machine_(std::move(machine)) {}

IOPowerSources::~IOPowerSources() {
    std::map<int, Registration> registrations;
    {
        std::lock_guard lock(mutex_);
        // Swapping the map out lets the subscriptions end after mutex_ is released.
        registrations.swap(registrations_);
    }
    for (auto& [token, registration] : registrations) *registration.alive = false;
}

std::optional<PropertyList> IOPowerSources::copyPowerSourcesInfo() const {
    if (!machine_) return std::nullopt;
    auto reply = machine_->request({{"op", "power.sources"}});
    if (!reply) return std::nullopt;
    return powerSourcesInfoFromReply(*reply);
}

std::optional<PropertyList> IOPowerSources::powerSourcesInfoFromReply(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    return propertyListFromJSON(reply);
}

std::optional<std::string> IOPowerSources::providingPowerSourceType(const PropertyList& info) {
    const auto* dictionary = info.dictionary();
    if (!dictionary) return std::nullopt;
    return dictionary->string("providingType");
}

std::optional<PropertyList> IOPowerSources::powerSourcesList(const PropertyList& info) {
    const auto* dictionary = info.dictionary();
    if (!dictionary) return std::nullopt;
    const auto* list = dictionary->find("sources");
    if (!list) return std::nullopt;
    // Returned as found under "sources", without a check that it is a list.
    return *list;
}

const PropertyList::Dictionary* IOPowerSources::powerSourceDescription(const PropertyList& source) {
    return source.dictionary();
}

int IOPowerSources::notifyRegisterDispatch(DispatchQueuePtr queue, std::function<void()> handler) {
    if (!machine_ || !queue || !handler) return -1;
    // Shared ownership lets queued work read the flag after the registration is gone. A handler
    // that has already started is not interrupted by clearing it.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto subscription = std::make_shared<simmac::Subscription>(machine_->subscribe(
        "power.sources.changed", [queue, handler, alive](const nlohmann::json&) {
            queue->async([handler, alive] {
                if (*alive) handler();
            });
        }));
    std::lock_guard lock(mutex_);
    // Tokens count up from 1, which keeps them apart from the failure result -1.
    const int token = nextToken_++;
    registrations_[token] = Registration{std::move(subscription), std::move(alive)};
    return token;
}

void IOPowerSources::notifyCancel(int token) {
    Registration removed;
    {
        std::lock_guard lock(mutex_);
        auto at = registrations_.find(token);
        if (at == registrations_.end()) return;
        // Moved out so that the subscription is reset without holding mutex_.
        removed = std::move(at->second);
        registrations_.erase(at);
    }
    // Deliveries already on their way to the queue are dropped too.
    *removed.alive = false;
    removed.subscription->reset();
}

}  // namespace kelvory
