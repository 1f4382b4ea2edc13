/*
 * Reads fans and temperatures through the SMC on a background queue and delivers the results on
 * the main one. Both requests take the same path: a block on queue_ gets the reader from reader(),
 * which opens the connection on first need, fills a result or its error, and posts the completion
 * to main_. The reader and the last open error are touched only in those blocks, which is why they
 * have no lock; this relies on queue_ being serial.
 */
#include "fans/FanSampler.hpp"

#include "smc/SMCConnection.hpp"

namespace kelvory {

FanSampler::FanSampler(DispatchQueuePtr queue, DispatchQueuePtr mainQueue, OpenSMC open, HostFacts host)
    : queue_(std::move(queue)), main_(std::move(mainQueue)), open_(std::move(open)), host_(std::move(host)) {}

FanSensorReader* FanSampler::reader() {
    if (reader_) return &*reader_;
    // Starts out as a failure, so an empty open_ is reported like a missing service.
    std::expected<std::shared_ptr<SMCConnection>, SMCError> opened = std::unexpected(SMCError::serviceNotFound());
    if (open_) opened = open_();
    if (!opened) {
        // Nothing is kept: the next request tries to open again.
        openError_ = "Couldn't read the SMC: " + opened.error().description();
        return nullptr;
    }
    reader_.emplace(std::move(*opened), host_);
    return &*reader_;
}

void FanSampler::sample(std::vector<SMCKey> keys, std::function<void(Sample)> completion) {
    // The block owns the sampler until it has run, so the sampler must itself be held by a
    // shared_ptr.
    queue_->async([self = shared_from_this(), keys = std::move(keys), completion = std::move(completion)]() mutable {
        Sample result;
        if (auto* reader = self->reader()) {
            auto sample = reader->readSample(keys);
            result.fans = std::move(sample.fans);
            result.temperatures = std::move(sample.temperatures);
            result.unlockFlag = sample.unlockFlag;
            // Moved only now, because readSample() above still needed the keys.
            result.requested = std::move(keys);
        } else {
            result.error = self->openError_;
        }
        self->main_->async([completion = std::move(completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
    });
}

void FanSampler::discover(std::function<void(Discovery)> completion) {
    queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        Discovery result;
        if (auto* reader = self->reader()) {
            result.model = reader->model();
            result.catalog = reader->discoverSensors();
        } else {
            // The model name comes from the host facts here, so it is filled in even without a
            // connection.
            result.model = FanSensorReader::hardwareModel(self->host_);
            result.error = self->openError_;
        }
        self->main_->async([completion = std::move(completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
    });
}

}  // namespace kelvory
