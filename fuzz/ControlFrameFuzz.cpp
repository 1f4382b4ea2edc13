// The control service's frame reader and request decoder: what any local program can send to
// Kelvory's control socket, and the reply (or challenge) a client reads back.

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include "control/ControlChallenge.hpp"
#include "control/ControlFraming.hpp"
#include "control/ControlReply.hpp"
#include "control/ControlRequest.hpp"
#include "fuzz/FuzzCheck.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

namespace {

// The bytes as a peer's stream: a pipe holding them (they fit its 64 KiB), its writing end closed.
ControlWireResult<ControlRequest> receiveFromPipe(std::string_view bytes) {
    int ends[2];
    require(pipe2(ends, O_CLOEXEC) == 0, "a pipe opens");
    auto written = writeAll(bytes, ends[1]);
    close(ends[1]);
    require(written.has_value(), "the input fits the pipe");
    auto request = receiveRequest(ends[0]);
    close(ends[0]);
    return request;
}

template <class Record>
void requireRecordRoundTrip(std::string_view body) {
    fuzz::requireRoundTrip(
        body, [](std::string_view text) { return Record::decoding(text); },
        [](const Record& record) {
            auto encoded = record.encoded();
            require(encoded.has_value(), "a decoded record encodes");
            return *encoded;
        });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    auto bytes = fuzz::text(data, size);

    // The reader over a stream agrees with the pure reader of the same bytes.
    auto body = controlFrameBody(bytes, kControlRequestLimit);
    if (size <= 65536) {
        auto received = receiveFromPipe(bytes);
        if (body) {
            auto decoded = ControlRequest::decoding(*body);
            require(received.has_value() == decoded.has_value(), "stream and buffer decode alike");
            if (decoded) require(*received == *decoded, "stream and buffer decode the same request");
        } else {
            require(!received.has_value(), "a frame the buffer refuses is refused on the stream");
        }
    }

    // The whole input as a body: requests and replies encode back to what they were.
    requireRecordRoundTrip<ControlRequest>(bytes);
    requireRecordRoundTrip<ControlReply>(bytes);
    requireRecordRoundTrip<ControlChallenge>(bytes);
    requireRecordRoundTrip<ControlChallengeAnswer>(bytes);
    // A challenge reads as a reply too (for clients of older builds), never as a success.
    if (auto challenge = ControlChallenge::decoding(bytes)) {
        auto asReply = ControlReply::decoding(*challenge->encoded());
        require(asReply.has_value() && !asReply->ok && !asReply->refused, "a challenge reads as a failed reply");
    }

    // Any body frames and reads back whole.
    if (auto framed = controlFrame(bytes)) {
        auto back = controlFrameBody(*framed, std::numeric_limits<std::uint32_t>::max());
        require(back.has_value() && *back == bytes, "a framed body reads back unchanged");
    }
    return 0;
}
