#pragma once

// A test bench over an SMC user client: the key table and fault switches that the shared
// SMC tests (SMCClientConformance.hpp) drive. The in-process FakeSMC is one; the simulated
// Mac's SMC device can be another, so both answer the same tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "smc/SMCCodec.hpp"
#include "smc/SMCParamBlock.hpp"
#include "smc/SMCUserClient.hpp"

namespace kelvory::testing {

class SMCBench {
public:
    virtual ~SMCBench() = default;

    // The user client the code under test opens.
    virtual std::shared_ptr<SMCUserClient> client() = 0;

    // Key table, in index order; a new key goes to the end. "#KEY" answers the table's
    // length (as "ui32") unless the table sets it.
    virtual void set(SMCKey key, SMCDataType type, std::vector<std::uint8_t> bytes) = 0;
    virtual void remove(SMCKey key) = 0;
    // Key information claims this size instead of the value's length.
    virtual void setReportedSize(SMCKey key, int size) = 0;
    virtual std::optional<std::vector<std::uint8_t>> bytes(SMCKey key) const = 0;
    virtual std::optional<SMCDataType> type(SMCKey key) const = 0;

    // Faults: the SMC answers the command for the key with this result byte (once or always).
    virtual void failRead(SMCKey key, std::uint8_t result, bool once = false) = 0;
    virtual void failKeyInfo(SMCKey key, std::uint8_t result, bool once = false) = 0;
    virtual void failWrite(SMCKey key, std::uint8_t result, bool once = false) = 0;
    virtual void setServiceMissing(bool missing) = 0;
    virtual void setOpenResult(IOReturn result) = 0;
    virtual void setCallResult(IOReturn result) = 0;
    // The driver answers with fewer than 80 bytes.
    virtual void setShortAnswers(bool on) = 0;

    // What reached the driver.
    virtual int commandCount(SMCParamBlock::Command command) const = 0;
    virtual int callCount() const = 0;
    virtual int opens() const = 0;
    virtual int closes() const = 0;
    virtual int serviceReleases() const = 0;

    // Conveniences over the table.
    void setNumber(SMCKey key, SMCDataType type, int size, double value) {
        set(key, type, SMCCodec::encode(value, type, size).value());
    }
    std::optional<double> number(SMCKey key) const {
        auto b = bytes(key);
        auto t = type(key);
        return b && t ? SMCCodec::decode(*t, *b) : std::nullopt;
    }
    void addFan(int i, double actual, std::optional<double> target, double minimum, double maximum, std::uint8_t mode,
                SMCDataType speedType = SMCDataType::flt) {
        int size = speedType == SMCDataType::flt ? 4 : 2;
        setNumber(FanKey::actual(i), speedType, size, actual);
        if (target) setNumber(FanKey::target(i), speedType, size, *target);
        setNumber(FanKey::minimum(i), speedType, size, minimum);
        setNumber(FanKey::maximum(i), speedType, size, maximum);
        set(FanKey::mode(i), SMCDataType::ui8, {mode});
    }
    void addTemperature(SMCKey key, double celsius) { setNumber(key, SMCDataType::flt, 4, celsius); }
};

}  // namespace kelvory::testing
