// simmac's binary frames as any process on its socket could send them, and the SMC call a frame
// carries: the frames read from a stream encode back to their bytes, and a call's payload gets
// an answer or a refusal, never a crash.

#include "fuzz/FuzzCheck.hpp"
#include "simmac/BinaryFrame.hpp"
#include "simmac/Machine.hpp"
#include "simmac/smc/SMCDevice.hpp"
#include "simmac/smc/SMCDeviceRequests.hpp"

using namespace kelvory;
using kelvory::fuzz::require;
using kelvory::simmac::BinaryFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (fuzz::beyondBound(size, 4 * BinaryFrame::maximumPayload)) return 0;
    static auto device = [] {
        auto d = std::make_shared<simmac::SMCDevice>(simmac::SMCDeviceConfiguration::laptop14(), nullptr);
        std::uint32_t connection = 0;
        d->open(0, connection);
        return d;
    }();
    std::string_view rest = fuzz::text(data, size);
    while (BinaryFrame::startsFrame(rest)) {
        std::size_t used = 0;
        bool tooLong = false;
        auto frame = BinaryFrame::decoding(rest, used, tooLong);
        if (!frame) break;
        require(used >= BinaryFrame::headerSize && used <= rest.size(), "a frame takes its header and payload");
        require(frame->encoded() == rest.substr(0, used), "a frame encodes back to its bytes");
        if (frame->kind == simmac::binary::smcCall) {
            try {
                const auto answer = simmac::smcCallBinary(*device, frame->payload);
                require(answer.size() >= 4, "an SMC answer starts with its status");
            } catch (const simmac::RequestError&) {
                require(frame->payload.size() < 8, "only a payload without connection and selector is refused");
            }
        }
        rest.remove_prefix(used);
    }
    return 0;
}
