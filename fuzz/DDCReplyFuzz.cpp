// A display's DDC/CI reply as the I2C bus hands it over: any bytes in, a verdict out, never a
// crash. The first byte picks the code that was asked; a value verdict must carry the reply's
// own bytes, and a reply whose checksum is spoiled never gives a value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/FuzzCheck.hpp"
#include "displays/DDCSession.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    if (size == 0) return 0;
    const VCPCode asked{data[0]};
    const std::span<const std::uint8_t> reply(data + 1, size - 1);
    const auto verdict = DDCSession::parseReply(reply, asked);
    if (verdict.kind == DDCReply::Kind::value) {
        if (reply.size() < 11 || reply[4] != asked.rawValue) std::abort();
        if (verdict.value.current != (reply[8] << 8 | reply[9]) || verdict.value.maximum != (reply[6] << 8 | reply[7])) std::abort();
        std::vector<std::uint8_t> spoiled(reply.begin(), reply.end());
        spoiled[10] ^= 0x01;
        if (DDCSession::parseReply(spoiled, asked).kind == DDCReply::Kind::value) std::abort();
    }
    if (verdict.kind == DDCReply::Kind::invalid && verdict.reason.empty()) std::abort();
    return 0;
}
