#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.hpp"
#include "simmac/smc/SMCDeviceConfiguration.hpp"
#include "smc/SMCError.hpp"
#include "smc/SMCParamBlock.hpp"

namespace kelvory::simmac {

// The simulated Mac's SMC, shared by every process: a key table in index order answering
// the user client's four commands, the fans and sensors behind it, macOS's automatic fan
// control, fault switches and a log of every read and write. Safe to use from several
// threads at once.
//
// Time: with a clock, the model catches up with the clock's uptime before every operation;
// without one it moves only through tick(now).
class SMCDevice {
public:
    struct Key {
        SMCKey key;
        SMCDataType type;
        std::vector<std::uint8_t> bytes;
        std::uint8_t attributes = attributesReadWrite;
        std::optional<int> reportedSize;  // what key information claims instead of bytes.size()
    };

    struct Operation {
        enum class Kind { read, write };
        TimeInterval time = 0;
        Kind kind = Kind::read;
        SMCKey key{0u};
        std::vector<std::uint8_t> bytes;  // what was written, or what the read answered
        std::uint8_t result = 0;          // the SMC's result byte
        std::string writer;               // "client", "macOS" or another writer's name
    };

    struct FanState {
        int index = 0;
        double actual = 0;
        std::optional<double> target;  // none without a target key
        double minimum = 0;            // the fan's real limits, whatever its keys say
        double maximum = 0;
        std::uint8_t mode = 0;
        bool manual = false;
        double automaticTarget = 0;  // what macOS would run the fan at
    };

    static constexpr std::uint8_t attributesReadOnly = 0x80;
    static constexpr std::uint8_t attributesReadWrite = 0xD0;
    static constexpr std::size_t operationLogLimit = 20000;

    explicit SMCDevice(SMCDeviceConfiguration configuration = {}, const Clock* clock = nullptr);

    const SMCDeviceConfiguration& configuration() const { return configuration_; }

    // The driver, as the user client reaches it.
    bool serviceAvailable();
    IOReturn open(std::uint32_t type, std::uint32_t& connection);
    void close(std::uint32_t connection);
    // One struct-method call: the 80-byte request in, the answer block out (79 bytes with short answers).
    IOReturn call(std::uint32_t connection, std::uint32_t selector, std::span<const std::uint8_t> input,
                  std::vector<std::uint8_t>& output);
    // One SMC command without the driver around it (faults of keys still apply).
    SMCParamBlock handle(const SMCParamBlock& request);

    // Time.
    void tick(TimeInterval now);  // never backwards
    TimeInterval now();

    // The work the Mac is doing, 0 (idle) to 1 (full); temperatures follow it.
    void setLoad(double load);
    double load();

    // The key table.
    std::vector<Key> keys();
    std::optional<Key> key(SMCKey key);
    // A new key goes to the end of the table; an existing one keeps its place and attributes.
    void set(SMCKey key, SMCDataType type, std::vector<std::uint8_t> bytes);
    // Keeps the key's type and size; false when the key is missing or the value doesn't fit.
    bool setNumber(SMCKey key, double value);
    std::optional<double> number(SMCKey key);
    void remove(SMCKey key);
    void setReportedSize(SMCKey key, int size);
    void setAttributes(SMCKey key, std::uint8_t attributes);

    // Fault switches of the driver.
    void setServiceMissing(bool missing);
    void setOpenResult(IOReturn result);
    void setCallResult(IOReturn result);
    void setShortAnswers(bool on);
    // A command on a key answers this result byte, once or until cleared.
    void failRead(SMCKey key, std::uint8_t result, bool once = false);
    void failKeyInfo(SMCKey key, std::uint8_t result, bool once = false);
    void failWrite(SMCKey key, std::uint8_t result, bool once = false);
    void clearFaults(SMCKey key);
    // Fault switches of the model.
    void setZeroModeIgnored(int fan, bool ignored);  // a write of 0 to the mode is accepted but doesn't stick
    void setStuck(SMCKey key, bool stuck);            // the key keeps its present value
    void setPlaceholder(SMCKey key, double value);    // the key reads a fixed value (setStuck(key, false) ends it)
    void setReportedLimits(int fan, double minimum, double maximum);  // what F<i>Mn/F<i>Mx say
    // macOS takes a manual fan back.
    void takeBack(int fan);
    // Someone other than the client writes a key (logged under `writer`); false when it doesn't fit.
    bool writeAsOther(SMCKey key, std::span<const std::uint8_t> bytes, const std::string& writer = "other");

    // What the model holds.
    std::vector<FanState> fans();
    std::optional<std::uint8_t> unlockFlag();
    std::map<SMCKey, double> temperatures();  // the configured temperature keys, ordered by key

    // The operation log (oldest first, at most operationLogLimit entries) and driver counters.
    std::vector<Operation> operations();
    void clearOperations();
    int opens();
    int closes();
    int callCount();
    int commandCount(SMCParamBlock::Command command);

private:
    struct Fault {
        std::uint8_t result = 0;
        bool once = false;
    };

    Key* find(SMCKey key);
    void sync();
    void advance(TimeInterval to);
    void step(TimeInterval dt);
    std::optional<double> read(SMCKey key);
    void store(SMCKey key, double value);
    SMCParamBlock answer(const SMCParamBlock& request);
    void applyWrite(Key& entry, const std::vector<std::uint8_t>& bytes);
    bool takeoverAllowed();
    bool isManual(int fan);
    void setMode(int fan, std::uint8_t value);
    double automaticTarget(int fan, double fan0);
    double controlTemperature();
    void log(Operation::Kind kind, SMCKey key, std::vector<std::uint8_t> bytes, std::uint8_t result,
             const std::string& writer);
    std::optional<std::uint8_t> fault(std::map<std::uint32_t, Fault>& faults, SMCKey key);
    std::optional<int> fanOfModeKey(SMCKey key) const;
    FanState fanState(int fan);

    std::mutex mutex_;
    SMCDeviceConfiguration configuration_;
    const Clock* clock_ = nullptr;
    TimeInterval now_ = 0;
    TimeInterval modelTime_ = 0;  // how far the model has stepped (at most now_)
    double load_ = 0;
    double phase_ = 0;  // drives the sensors' small wobble

    std::vector<Key> table_;
    std::set<std::uint32_t> frozen_;
    std::optional<TimeInterval> unlockedSince_;
    std::set<int> zeroModeIgnored_;

    bool serviceMissing_ = false;
    IOReturn openResult_ = kIOReturnSuccess;
    IOReturn callResult_ = kIOReturnSuccess;
    bool shortAnswers_ = false;
    std::map<std::uint32_t, Fault> readFaults_, infoFaults_, writeFaults_;

    std::set<std::uint32_t> connections_;
    std::uint32_t nextConnection_ = 0x1003;
    int opens_ = 0;
    int closes_ = 0;
    int calls_ = 0;
    std::map<std::uint8_t, int> commands_;
    std::vector<Operation> log_;
};

}  // namespace kelvory::simmac
