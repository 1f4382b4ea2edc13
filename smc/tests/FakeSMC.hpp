/*
 * Lets code above SMCUserClient run against a table in memory. A test fills the table and sets
 * faults through the SMCBench calls and hands client() to the code under test; callStructMethod()
 * then decodes and logs each request, and handle() answers it from the table. The log and the
 * counters show afterwards what was asked of the driver. Key faults are checked before the table,
 * so they also work for keys the table doesn't hold.
 */
#pragma once

// An in-process SMC for tests: a key table in index order answering the four user-client
// commands with the SMC's result bytes, plus fault switches.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "smc/SMCCodec.hpp"
#include "smc/SMCParamBlock.hpp"
#include "smc/SMCUserClient.hpp"
#include "smc/tests/SMCBench.hpp"

namespace kelvory::testing {

// client() uses shared_from_this(), so the fake has to be owned by a std::shared_ptr; without one
// the call throws std::bad_weak_ptr.
class FakeSMC : public SMCUserClient, public SMCBench, public std::enable_shared_from_this<FakeSMC> {
public:
    struct Entry {
        SMCKey key;
        SMCDataType type;
        std::vector<std::uint8_t> bytes;
        std::optional<int> reportedSize;  // a size the key information claims instead of bytes.size()
        std::uint8_t attributes = 0xD0;
    };

    // With `once` the fault is dropped after its first hit and the next request gets the normal
    // answer; otherwise it stays.
    struct Fault {
        std::uint8_t result;
        bool once = false;
    };

    // One logged request. `index` is its data32 field, which the fake reads only for readIndex.
    struct Call {
        std::uint8_t command;
        SMCKey key;
        std::uint32_t index;
    };

    // Fault switches.
    bool serviceMissing = false;
    // While this is an error, open() returns it and neither sets a connection nor counts an open.
    IOReturn openResult = kIOReturnSuccess;
    // Fails the call itself, unlike the fault maps, which let the call succeed and put an error in
    // the answer's result byte.
    IOReturn callResult = kIOReturnSuccess;
    bool shortAnswer = false;  // the driver answers with fewer than 80 bytes
    std::map<std::uint32_t, Fault> readFaults;   // key code → result byte of readBytes
    std::map<std::uint32_t, Fault> infoFaults;   // key code → result byte of readKeyInfo
    std::map<std::uint32_t, Fault> writeFaults;  // key code → result byte of writeBytes

    // What reached the driver, in order.
    std::vector<Call> calls;

    // SMCBench
    std::shared_ptr<SMCUserClient> client() override { return shared_from_this(); }
    // An existing key keeps its index, attributes and reported size; only type and bytes change. A
    // new key goes to the end of the table, so earlier indexes stay valid.
    void set(SMCKey key, SMCDataType type, std::vector<std::uint8_t> bytes) override {
        if (auto* e = find(key)) {
            e->type = type;
            e->bytes = std::move(bytes);
        } else {
            table_.push_back(Entry{key, type, std::move(bytes), std::nullopt});
        }
    }
    // Keys after the removed one move down by one index.
    void remove(SMCKey key) override {
        std::erase_if(table_, [&](const Entry& e) { return e.key == key; });
    }
    // Call set() for the key first: the size is attached to an existing entry.
    void setReportedSize(SMCKey key, int size) override { find(key)->reportedSize = size; }
    // Looks only at the table, so the computed "#KEY" answer isn't visible here.
    std::optional<std::vector<std::uint8_t>> bytes(SMCKey key) const override {
        if (auto* e = entry(key)) return e->bytes;
        return std::nullopt;
    }
    std::optional<SMCDataType> type(SMCKey key) const override {
        if (auto* e = entry(key)) return e->type;
        return std::nullopt;
    }
    // A second fault for the same key and command replaces the first.
    void failRead(SMCKey key, std::uint8_t result, bool once) override { readFaults[key.code()] = {result, once}; }
    void failKeyInfo(SMCKey key, std::uint8_t result, bool once) override { infoFaults[key.code()] = {result, once}; }
    void failWrite(SMCKey key, std::uint8_t result, bool once) override { writeFaults[key.code()] = {result, once}; }
    void setServiceMissing(bool missing) override { serviceMissing = missing; }
    void setOpenResult(IOReturn result) override { openResult = result; }
    void setCallResult(IOReturn result) override { callResult = result; }
    void setShortAnswers(bool on) override { shortAnswer = on; }
    int commandCount(SMCParamBlock::Command command) const override {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) {
            return c.command == static_cast<std::uint8_t>(command);
        }));
    }
    int callCount() const override { return static_cast<int>(calls.size()); }
    int opens() const override { return opens_; }
    int closes() const override { return closes_; }
    int serviceReleases() const override { return releases_; }

    const Entry* entry(SMCKey key) const {
        auto it = std::find_if(table_.begin(), table_.end(), [&](const Entry& e) { return e.key == key; });
        return it == table_.end() ? nullptr : &*it;
    }

    // SMCUserClient
    Service matchingService(std::string_view className) override {
        // Any non-zero number would do as the service, since 0 means none.
        return serviceMissing || className != "AppleSMC" ? 0 : 7;
    }
    // Only user client type 0 is accepted, and only successful opens are counted. The connection
    // number matters: callStructMethod() refuses every other one.
    IOReturn open(Service, std::uint32_t type, Connection& connection) override {
        if (openResult != kIOReturnSuccess) return openResult;
        if (type != 0) return kIOReturnError;
        ++opens_;
        connection = 42;
        return kIOReturnSuccess;
    }
    void release(Service) override { ++releases_; }
    void close(Connection) override { ++closes_; }
    std::optional<std::string> message(IOReturn code) const override {
        if (code == kIOReturnError) return "(iokit/common) general error";
        if (code == static_cast<IOReturn>(0xE00002C1u)) return "(iokit/common) not privileged";
        return std::nullopt;
    }

    IOReturn callStructMethod(Connection connection, std::uint32_t selector, std::span<const std::uint8_t> input,
                              std::span<std::uint8_t> output, std::size_t& outputSize) override {
        if (connection != 42 || selector != SMCParamBlock::userClientSelector) return kIOReturnError;
        auto request = SMCParamBlock::decoding(input);
        if (!request || output.size() < 80) return kIOReturnError;
        // Logged before callResult is applied, so a call made to fail still counts. Calls with a
        // wrong connection, selector or buffer return earlier and leave no trace.
        calls.push_back(Call{request->command, SMCKey(request->key), request->data32});
        if (callResult != kIOReturnSuccess) return callResult;
        SMCParamBlock answer = handle(*request);
        auto bytes = answer.encoded();
        std::copy(bytes.begin(), bytes.end(), output.begin());
        // The full block is copied either way; a short answer differs only in the size it reports,
        // so the caller has to check that size to notice.
        outputSize = shortAnswer ? 79 : 80;
        return kIOReturnSuccess;
    }

private:
    Entry* find(SMCKey key) {
        auto it = std::find_if(table_.begin(), table_.end(), [&](const Entry& e) { return e.key == key; });
        return it == table_.end() ? nullptr : &*it;
    }

    // Copies the result before erasing, because a one-time fault's entry is gone afterwards.
    static std::optional<std::uint8_t> fault(std::map<std::uint32_t, Fault>& faults, SMCKey key) {
        auto it = faults.find(key.code());
        if (it == faults.end()) return std::nullopt;
        std::uint8_t result = it->second.result;
        if (it->second.once) faults.erase(it);
        return result;
    }

    // "#KEY" answers the table's length unless the table sets it.
    std::optional<Entry> lookup(SMCKey key) {
        if (auto* e = find(key)) return *e;
        if (key == SMCKey::keyCount) {
            // The count is sent as four bytes, highest first: 300 entries give 0, 0, 1, 44. "#KEY"
            // itself isn't counted while it is computed here.
            auto n = static_cast<std::uint32_t>(table_.size());
            return Entry{key, SMCDataType::ui32,
                         {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                         std::nullopt};
        }
        return std::nullopt;
    }

    // Builds the answer from a fresh block that echoes the request's key. SMC errors travel in its
    // result byte while callStructMethod() still returns kIOReturnSuccess, so callers have two
    // places to check.
    SMCParamBlock handle(const SMCParamBlock& request) {
        SMCParamBlock answer;
        answer.key = request.key;
        SMCKey key(request.key);
        auto result = [&](SMCResult r) {
            answer.result = static_cast<std::uint8_t>(r);
            return answer;
        };
        switch (request.command) {
        case 9: {  // readKeyInfo
            // The comma expression stores the fault's byte and then returns the answer, with size,
            // type and attributes left at their defaults.
            if (auto f = fault(infoFaults, key)) return answer.result = *f, answer;
            auto e = lookup(key);
            if (!e) return result(SMCResult::keyNotFound);
            answer.dataSize = static_cast<std::uint32_t>(e->reportedSize.value_or(static_cast<int>(e->bytes.size())));
            answer.dataType = e->type.code();
            answer.dataAttributes = e->attributes;
            return answer;
        }
        case 5: {  // readBytes
            if (auto f = fault(readFaults, key)) return answer.result = *f, answer;
            auto e = lookup(key);
            if (!e) return result(SMCResult::keyNotFound);
            // The caller must ask for the entry's real size, unless a reported size is set. The
            // check is off then, so a test can carry a false size through to the data; at most 32
            // bytes are copied.
            if (request.dataSize != e->bytes.size() && !e->reportedSize) return result(SMCResult::keySizeMismatch);
            std::copy_n(e->bytes.begin(), std::min<std::size_t>(e->bytes.size(), 32), answer.bytes.begin());
            answer.dataSize = request.dataSize;
            return answer;
        }
        case 6: {  // writeBytes
            if (auto f = fault(writeFaults, key)) return answer.result = *f, answer;
            // Uses find() rather than lookup(), so a computed "#KEY" can be read but a write to it
            // answers keyNotFound.
            auto* e = find(key);
            if (!e) return result(SMCResult::keyNotFound);
            // Compares with the stored bytes, not the reported size, so a write never changes an
            // entry's length.
            if (request.dataSize != e->bytes.size()) return result(SMCResult::keySizeMismatch);
            std::copy_n(request.bytes.begin(), e->bytes.size(), e->bytes.begin());
            return answer;
        }
        case 8: {  // readIndex
            // With three entries, indexes 0 to 2 answer with a key and 3 is a range error.
            if (request.data32 >= table_.size()) return result(SMCResult::keyIndexRangeError);
            answer.key = table_[request.data32].key.code();
            return answer;
        }
        default: return result(SMCResult::badCommand);
        }
    }

    std::vector<Entry> table_;
    int opens_ = 0;
    int closes_ = 0;
    int releases_ = 0;
};

}  // namespace kelvory::testing
