// The helper's sleep record, read back at every start, and the two bodies of the sleep exchange.

#include "fan-helper/records/SleepDisableRecords.hpp"
#include "fuzz/FuzzCheck.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

// Hands the same bytes to three decoders in turn, for the stored record, the request and the
// reply, with no byte spent on choosing one. Each decoder is paired with its encoder for the
// round-trip check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    auto bytes = fuzz::text(data, size);
    fuzz::requireRoundTrip(
        bytes, [](std::string_view text) { return SleepDisableRecord::decoding(text); },
        [](const SleepDisableRecord& record) {
            auto encoded = record.encoded();
            // Encoding a record can come back empty, so this check has to stand before the
            // dereference below.
            require(encoded.has_value(), "a decoded sleep record encodes");
            return *encoded;
        });
    fuzz::requireRoundTrip(
        bytes, [](std::string_view text) { return SleepDisableRequest::decode(text); },
        [](const SleepDisableRequest& request) {
            // The request is rebuilt from these three fields alone.
            return SleepDisableRequest::encode(request.protocolVersion, request.on, request.appInstance);
        });
    fuzz::requireRoundTrip(
        bytes, [](std::string_view text) { return SleepDisableReply::decode(text); },
        [](const SleepDisableReply& reply) { return reply.encode(); });
    return 0;
}
