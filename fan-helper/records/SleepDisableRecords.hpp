#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fan-helper/records/FanHelperIdentity.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/JSONCoding.hpp"
#include "platform/foundation/JSONEncoder.hpp"

namespace kelvory {

// Keep Awake's lid-closed exchange with the helper over "SleepDisabled", and the helper's
// record of having turned it on.

// The wire protocol's version that both sides of this exchange speak.
inline constexpr std::int64_t sleepDisableProtocolVersion = FanHelperIdentity::protocolVersion;

enum class SleepDisableState { sleepAllowed, disabledByKelvory, disabledElsewhere, turnedOffElsewhere, unknown };

std::string_view rawValue(SleepDisableState state);
// None for any text that is not one of the five raw values.
std::optional<SleepDisableState> sleepDisableState(std::string_view rawValue);

// The body of setSleepDisabled:withReply: from the application.
struct SleepDisableRequest {
    std::int64_t protocolVersion = 0;
    bool on = false;
    std::string appInstance;

    // The JSON of a new request; empty when it can't be encoded (the helper then answers with
    // its version error).
    static std::string encode(std::int64_t protocolVersion, bool on, const std::string& appInstance);
    // None on any decoding error; all three keys are required.
    static std::optional<SleepDisableRequest> decode(std::string_view data);

    bool operator==(const SleepDisableRequest&) const = default;
};

// The helper's answer to it.
struct SleepDisableReply {
    std::int64_t protocolVersion = 0;
    SleepDisableState state = SleepDisableState::unknown;
    bool callerOwns = false;
    std::optional<std::string> error;  // the key is left out when there is none

    static std::string encode(std::int64_t protocolVersion, SleepDisableState state, bool callerOwns,
                              const std::optional<std::string>& error);
    std::string encode() const { return encode(protocolVersion, state, callerOwns, error); }
    // None on any decoding error, an unknown state text included.
    static std::optional<SleepDisableReply> decode(std::string_view data);

    bool operator==(const SleepDisableReply&) const = default;
};

// What the helper writes before it turns "SleepDisabled" on, so that a later run knows the
// setting was its own and clears it.
struct SleepDisableRecord {
    std::int64_t version = 1;  // written as 1; not checked when loading
    bool setByKelvory = false;
    std::optional<bool> cleared;  // true: confirmed off but the file couldn't be removed
    std::optional<WallTime> setAt;
    std::optional<WallTime> bootTime;

    // One compact JSON object with sorted keys; dates in ISO 8601 UTC with whole seconds.
    Encoded<std::string> encoded() const;
    // Extra keys are ignored; a date with a fraction of a second fails.
    static Decoded<SleepDisableRecord> decoding(std::string_view bytes);

    bool operator==(const SleepDisableRecord&) const = default;
};

// Where the keeper keeps its record. Every failure is handed to the caller; none is retried.
class SleepDisableRecordStore {
public:
    struct Failure {
        std::string description;
        bool operator==(const Failure&) const = default;
    };

    virtual ~SleepDisableRecordStore() = default;
    virtual std::expected<std::optional<SleepDisableRecord>, Failure> load() = 0;
    // None removes the file.
    virtual std::expected<void, Failure> save(const std::optional<SleepDisableRecord>& record) = 0;
    // A one-line description for log lines and reply texts.
    virtual std::string statusText() const = 0;
};

}  // namespace kelvory
