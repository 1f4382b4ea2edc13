#pragma once

// A Mac's fans for fan-core tests: the in-process FakeSMC behind a real SMCConnection and
// SMCWriter, wrapped in an access that plays macOS (which may refuse to hand a fan over until
// "Ftst" is 1), another program writing keys, and a log of every write.

#include <map>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "smc/SMCConnection.hpp"
#include "smc/SMCWriter.hpp"
#include "smc/tests/FakeSMC.hpp"

namespace kelvory::testing {

class MacSMC final : public SMCAccess {
public:
    struct Write {
        SMCKey key;
        std::vector<std::uint8_t> bytes;
    };

    MacSMC(FakeSMC& fake, std::shared_ptr<SMCConnection> connection) : fake_(fake), writer_(std::move(connection)) {}

    // macOS keeps its fans until "Ftst" reads 1: a mode write of 1 before that changes nothing.
    bool macOSHoldsFans = false;
    // Mode keys whose writes change nothing (a fan macOS keeps in manual mode).
    std::set<std::uint32_t> stuckKeys;
    // Keys that read back without bytes.
    std::set<std::uint32_t> emptyKeys;
    // The SMC stores a target this far off what was written.
    std::map<int, double> targetOffset;
    // The writing process is gone: writes reach nothing.
    bool frozen = false;
    std::vector<Write> writes;
    std::vector<SMCKey> reads;

    std::expected<SMCValue, SMCError> read(SMCKey key) override {
        reads.push_back(key);
        if (emptyKeys.contains(key.code())) {
            auto value = writer_.read(key);
            if (value) value->bytes.clear();
            return value;
        }
        return writer_.read(key);
    }

    std::expected<void, SMCError> write(SMCKey key, std::span<const std::uint8_t> bytes) override {
        if (frozen) return {};
        writes.push_back({key, {bytes.begin(), bytes.end()}});
        if (stuckKeys.contains(key.code())) return {};
        bool modeKey = key.string()[0] == 'F' && (key.string().substr(2) == "Md" || key.string().substr(2) == "md");
        if (modeKey && macOSHoldsFans && !bytes.empty() && bytes[0] == 1 &&
            fake_.bytes(SMCKey::fanUnlock) != std::vector<std::uint8_t>{1})
            return {};
        if (key.string().substr(2) == "Tg") {
            int fan = key.string()[1] - '0';
            if (auto offset = targetOffset.find(fan); offset != targetOffset.end()) {
                auto type = *fake_.type(key);
                auto value = SMCCodec::decode(type, bytes);
                auto shifted = SMCCodec::encode(*value + offset->second, type, static_cast<int>(bytes.size()));
                return writer_.write(key, *shifted);
            }
        }
        return writer_.write(key, bytes);
    }

    int writesTo(SMCKey key) const {
        int n = 0;
        for (const auto& w : writes) n += w.key == key;
        return n;
    }
    int readsOf(SMCKey key) const {
        int n = 0;
        for (const auto& k : reads) n += k == key;
        return n;
    }
    void clearLog() {
        writes.clear();
        reads.clear();
    }

private:
    FakeSMC& fake_;
    SMCWriter writer_;
};

// A Mac with `count` fans (mode keys "F<i>Md", float targets, 1200...6000 rpm) and "Ftst".
struct FanRig {
    std::shared_ptr<FakeSMC> fake = std::make_shared<FakeSMC>();
    std::shared_ptr<SMCConnection> connection;
    std::unique_ptr<MacSMC> smc;

    explicit FanRig(int count = 2, bool unlockKey = true) {
        fake->set(SMCKey::fanCount, SMCDataType::ui8, {static_cast<std::uint8_t>(count)});
        for (int i = 0; i < std::min(count, 10); ++i) fake->addFan(i, 1500, 1500, 1200, 6000, 0);
        if (unlockKey) fake->set(SMCKey::fanUnlock, SMCDataType::ui8, {0});
        connection = SMCConnection::open(fake).value();
        smc = std::make_unique<MacSMC>(*fake, connection);
    }

    std::uint8_t mode(int i) const { return fake->bytes(FanKey::mode(i))->at(0); }
    void setMode(int i, std::uint8_t byte) { fake->set(FanKey::mode(i), SMCDataType::ui8, {byte}); }
    double target(int i) const { return *fake->number(FanKey::target(i)); }
    void setTarget(int i, double rpm) { fake->setNumber(FanKey::target(i), SMCDataType::flt, 4, rpm); }
    std::uint8_t unlock() const { return fake->bytes(SMCKey::fanUnlock)->at(0); }
    void setUnlock(std::uint8_t byte) { fake->set(SMCKey::fanUnlock, SMCDataType::ui8, {byte}); }
    void failRead(SMCKey key, bool fail = true) {
        if (fail)
            fake->failRead(key, 0x84, false);
        else
            fake->readFaults.erase(key.code());
    }
};

}  // namespace kelvory::testing
