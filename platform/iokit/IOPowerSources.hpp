#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/PropertyList.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
class Subscription;
}

// IOKit's power sources and Darwin's notification of their changes, over the simulated Mac.
class IOPowerSources {
public:
    static constexpr const char* timeRemainingNotification = "com.apple.system.powersources.timeremaining";

    explicit IOPowerSources(std::shared_ptr<simmac::MachineAccess> machine);
    ~IOPowerSources();

    // IOPSCopyPowerSourcesInfo: the blob the other calls read; none when there is none.
    std::optional<PropertyList> copyPowerSourcesInfo() const;
    // The blob in simmac's reply: none unless the reply is a dictionary.
    static std::optional<PropertyList> powerSourcesInfoFromReply(const nlohmann::json& reply);
    // IOPSGetProvidingPowerSourceType: "AC Power" or "Battery Power"; none when unreadable.
    static std::optional<std::string> providingPowerSourceType(const PropertyList& info);
    // IOPSCopyPowerSourcesList: the sources (each is its own description here); none when absent.
    static std::optional<PropertyList> powerSourcesList(const PropertyList& info);
    // IOPSGetPowerSourceDescription: the description dictionary of one source.
    static const PropertyList::Dictionary* powerSourceDescription(const PropertyList& source);

    // notify_register_dispatch for the power-source notification: the handler runs on the
    // queue for each change until notify_cancel. Returns the token, or -1 when it failed.
    int notifyRegisterDispatch(DispatchQueuePtr queue, std::function<void()> handler);
    void notifyCancel(int token);

private:
    std::shared_ptr<simmac::MachineAccess> machine_;
    std::mutex mutex_;
    struct Registration {
        std::shared_ptr<simmac::Subscription> subscription;
        std::shared_ptr<std::atomic<bool>> alive;
    };
    std::map<int, Registration> registrations_;
    int nextToken_ = 1;
};

}  // namespace kelvory
