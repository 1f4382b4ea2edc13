/*
 * Runs the shared SMC tests against the simulated device. Reads and writes under test go through
 * client(), and from there through AppleSMCClient and SMCDeviceTransport to the device. The
 * overrides that set keys, inject faults or read counters bypass that path and act on the device
 * directly, so preparing a test doesn't go through the client being tested.
 */
#pragma once

// The simulated Mac's SMC device behind the AppleSMC user client, as a bench for the shared
// SMC tests and for the device's own.

#include <memory>

#include "platform/iokit/AppleSMCClient.hpp"
#include "simmac/smc/SMCDevice.hpp"
#include "simmac/smc/SMCDeviceTransport.hpp"
#include "smc/tests/SMCBench.hpp"

namespace kelvory::simmac::testing {

class SMCDeviceBench final : public kelvory::testing::SMCBench {
public:
    // A test can pass in a device it has configured itself; by default it gets a fresh one. The
    // transport shares ownership of the same device, so changes made through the bench are what
    // the client sees.
    explicit SMCDeviceBench(std::shared_ptr<SMCDevice> device = std::make_shared<SMCDevice>())
        : device_(std::move(device)),
          client_(std::make_shared<AppleSMCClient>(std::make_shared<SMCDeviceTransport>(device_))) {}

    SMCDevice& device() { return *device_; }
    AppleSMCClient& appleSMC() { return *client_; }

    std::shared_ptr<SMCUserClient> client() override { return client_; }
    void set(SMCKey key, SMCDataType type, std::vector<std::uint8_t> bytes) override {
        device_->set(key, type, std::move(bytes));
    }
    void remove(SMCKey key) override { device_->remove(key); }
    void setReportedSize(SMCKey key, int size) override { device_->setReportedSize(key, size); }
    // Gives nothing for a key the device doesn't have, which keeps a missing key apart from one
    // with empty bytes.
    std::optional<std::vector<std::uint8_t>> bytes(SMCKey key) const override {
        if (auto k = device_->key(key)) return k->bytes;
        return std::nullopt;
    }
    std::optional<SMCDataType> type(SMCKey key) const override {
        if (auto k = device_->key(key)) return k->type;
        return std::nullopt;
    }
    void failRead(SMCKey key, std::uint8_t result, bool once) override { device_->failRead(key, result, once); }
    void failKeyInfo(SMCKey key, std::uint8_t result, bool once) override { device_->failKeyInfo(key, result, once); }
    void failWrite(SMCKey key, std::uint8_t result, bool once) override { device_->failWrite(key, result, once); }
    void setServiceMissing(bool missing) override { device_->setServiceMissing(missing); }
    void setOpenResult(IOReturn result) override { device_->setOpenResult(result); }
    void setCallResult(IOReturn result) override { device_->setCallResult(result); }
    void setShortAnswers(bool on) override { device_->setShortAnswers(on); }
    int commandCount(SMCParamBlock::Command command) const override { return device_->commandCount(command); }
    int callCount() const override { return device_->callCount(); }
    int opens() const override { return device_->opens(); }
    int closes() const override { return device_->closes(); }
    // The one counter taken from the client, not from the device.
    int serviceReleases() const override { return client_->releasedServices(); }

private:
    // Must stay declared before `client_`: members are initialised in this order, and the client's
    // transport is built from `device_`.
    std::shared_ptr<SMCDevice> device_;
    std::shared_ptr<AppleSMCClient> client_;
};

}  // namespace kelvory::simmac::testing
