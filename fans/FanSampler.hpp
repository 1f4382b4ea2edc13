#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"
#include "smc/FanLimits.hpp"
#include "smc/FanSensorReader.hpp"
#include "smc/SMCError.hpp"
#include "smc/SensorCatalog.hpp"

namespace kelvory {

class SMCConnection;

// The Fans utility's reads of the SMC, read-only, on a queue of their own; results reach
// the main queue as values.
class FanSampling {
public:
    struct Sample {
        std::vector<FanReading> fans;
        TemperatureMap temperatures;
        std::vector<SMCKey> requested;
        std::optional<std::uint8_t> unlockFlag;
        std::optional<std::string> error;
    };
    struct Discovery {
        std::string model;
        std::optional<SensorCatalog> catalog;
        std::optional<std::string> error;
    };

    virtual ~FanSampling() = default;
    // Both return at once; the completion runs later on the main queue.
    virtual void sample(std::vector<SMCKey> keys, std::function<void(Sample)> completion) = 0;
    virtual void discover(std::function<void(Discovery)> completion) = 0;
};

class FanSampler final : public FanSampling, public std::enable_shared_from_this<FanSampler> {
public:
    using OpenSMC = std::function<std::expected<std::shared_ptr<SMCConnection>, SMCError>()>;
    static constexpr const char* queueLabel = "com.pomerind.kelvory.fans.sampler";

    // `host` tells the model and the processor family; `queue` is the sampler's own.
    FanSampler(DispatchQueuePtr queue, DispatchQueuePtr mainQueue, OpenSMC open, HostFacts host);

    void sample(std::vector<SMCKey> keys, std::function<void(Sample)> completion) override;
    void discover(std::function<void(Discovery)> completion) override;

private:
    // On the queue: the open reader, opening it first when there is none.
    FanSensorReader* reader();

    DispatchQueuePtr queue_;
    DispatchQueuePtr main_;
    OpenSMC open_;
    HostFacts host_;
    // On the queue only.
    std::optional<FanSensorReader> reader_;
    std::optional<std::string> openError_;
};

}  // namespace kelvory
