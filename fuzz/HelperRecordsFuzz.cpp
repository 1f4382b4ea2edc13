// The fan helper's wire records: requests any client may send the root helper, and the replies
// and status the application reads back. The first byte picks the record, the rest is its JSON.

#include <nlohmann/json.hpp>

#include "fan-helper/records/FanLimitRequest.hpp"
#include "fan-helper/records/HeartbeatRequest.hpp"
#include "fan-helper/records/HelperFanStatus.hpp"
#include "fan-helper/records/HelperLimitStatus.hpp"
#include "fan-helper/records/HelperReply.hpp"
#include "fan-helper/records/HelperStatus.hpp"
#include "fan-helper/records/ResetEvent.hpp"
#include "fuzz/FuzzCheck.hpp"
#include "platform/foundation/JSONEncoder.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

namespace {

// A record read from JSON text writes back to JSON that reads as the same record.
template <class Record>
void requireJSONRoundTrip(std::string_view body) {
    fuzz::requireRoundTrip(
        body,
        [](std::string_view text) {
            return decodeJSON(text, [](const JSONReader& reader) { return Record::decoding(reader); });
        },
        [](const Record& record) {
            auto text = encodeSorted(record.encoded());
            require(text.has_value(), "a decoded record encodes");
            return *text;
        });
}

// The same through the body form the helper's connection reads and writes.
template <class Record>
void requireBodyRoundTrip(std::string_view body) {
    fuzz::requireRoundTrip(
        body, [](std::string_view text) { return Record::decode(text); },
        [](const Record& record) {
            auto text = record.encode();
            require(text.has_value(), "a decoded record encodes as a body");
            return *text;
        });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    if (size == 0) return 0;
    auto body = fuzz::text(data + 1, size - 1);
    switch (data[0] % 7) {
    case 0:
        requireJSONRoundTrip<FanLimitRequest>(body);
        requireBodyRoundTrip<FanLimitRequest>(body);
        break;
    case 1:
        requireJSONRoundTrip<HeartbeatRequest>(body);
        requireBodyRoundTrip<HeartbeatRequest>(body);
        break;
    case 2:
        requireJSONRoundTrip<HelperReply>(body);
        requireBodyRoundTrip<HelperReply>(body);
        break;
    case 3: requireJSONRoundTrip<HelperStatus>(body); break;
    case 4: requireJSONRoundTrip<HelperFanStatus>(body); break;
    case 5: requireJSONRoundTrip<HelperLimitStatus>(body); break;
    case 6: requireJSONRoundTrip<ResetEvent>(body); break;
    }
    return 0;
}
