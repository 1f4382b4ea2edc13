#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fan-control/RootOwnedRecordFile.hpp"
#include "platform/foundation/JSONCoding.hpp"
#include "platform/foundation/JSONEncoder.hpp"

namespace kelvory {

// What the fan helper holds: a speed per fan it took from macOS, and the speed limit when on.
// Persisted so a later helper can tell its own earlier work from another program's.
struct FanHoldRecord {
    struct Entry {
        double target = 0;
        std::optional<double> previous;
        std::optional<bool> givingBack;  // true while a give-back is unconfirmed; never written false
        bool operator==(const Entry&) const = default;
    };

    static constexpr double rewriteStep = 50;
    static constexpr double rewriteInterval = 60;
    static constexpr double matchTolerance = 60;

    std::int64_t version = 1;
    std::map<std::string, Entry> fans;  // keyed as stored; this system writes decimal indexes
    std::optional<double> limit;

    FanHoldRecord() = default;
    FanHoldRecord(const std::map<std::int64_t, Entry>& entries, std::optional<double> limit);

    // Looked up by parsed index, so an entry stored as "+3" or "03" is still fan 3's.
    std::optional<Entry> entry(std::int64_t fan) const;
    // Stores under the decimal key, dropping any other key naming the same fan; none removes them.
    void setEntry(std::int64_t fan, std::optional<Entry> entry);
    std::vector<std::int64_t> fanIndices() const;
    bool matches(std::int64_t fan, std::optional<double> rpm, bool includingGivingBack) const;
    bool matchesForAdoption(std::int64_t fan, std::optional<double> rpm) const { return matches(fan, rpm, false); }
    bool holdsAnything() const { return !fans.empty() || limit.has_value(); }

    Encoded<std::string> encoded() const;  // compact, sorted keys
    static Decoded<FanHoldRecord> decoding(std::string_view bytes);

    bool operator==(const FanHoldRecord&) const = default;
};

// Where the hold record is kept.
class FanHoldRecordStore {
public:
    struct Failure {
        std::string description;
        bool operator==(const Failure&) const = default;
    };

    virtual ~FanHoldRecordStore() = default;
    virtual std::expected<FanHoldRecord, Failure> load() = 0;
    virtual std::expected<void, Failure> save(const FanHoldRecord& record) = 0;
    virtual std::string statusText() const = 0;
};

// The record in a root-owned folder, read and replaced through RootOwnedFolder.
class FileFanHoldRecordStore final : public FanHoldRecordStore {
public:
    static constexpr std::string_view defaultFileName = "fan-helper-state.json";
    static constexpr std::int64_t maxBytes = 65536;
    // "/Library/Application Support/Kelvory" under the system root.
    static std::string defaultDirectory();

    FileFanHoldRecordStore(std::string directory, std::string fileName, uid_t owner);

    std::expected<FanHoldRecord, Failure> load() override;
    std::expected<void, Failure> save(const FanHoldRecord& record) override;
    std::string statusText() const override;

    std::string path() const { return file_.path(); }
    const std::optional<std::string>& lastError() const { return file_.lastError(); }

private:
    RootOwnedRecordFile file_;
};

}  // namespace kelvory
