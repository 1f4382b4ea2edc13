/*
 * Builds DDC/CI messages, sends them through a transport and sorts the replies into values,
 * unsupported codes and failures. A read sends its request, pauses, fetches the reply and has
 * parseReply check it, repeating within the timing's attempts; a write ends once the transport
 * accepts it. Calls block for the pauses, which go through the injected sleep function. The two
 * predicates at the top let a caller tell a broken transport from a display that stays silent.
 */
#include "displays/DDCSession.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

namespace kelvory {

namespace {

// The display's address on the bus (0x37) shifted left, and the host's: both take part in
// every checksum, whatever chip address the transport uses.
constexpr std::uint8_t kDisplayAddress = 0x6E;
constexpr std::uint8_t kHostAddress = 0x51;
constexpr std::uint8_t kGetVCPReply = 0x02;

// A format with one conversion simply ignores b, and a longer text is cut to 63 characters.
std::string hex(const char* format, unsigned a, unsigned b = 0) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

DDCReply invalid(std::string reason) { return {DDCReply::Kind::invalid, {}, std::move(reason)}; }

std::string lengthReason(std::size_t count) { return "only " + std::to_string(count) + " bytes"; }

}  // namespace

bool containsTransportFailure(const DDCReadResults& results) {
    return std::any_of(results.begin(), results.end(), [](const auto& entry) {
        return !entry.second && entry.second.error().kind == DDCError::Kind::transport;
    });
}

bool nothingAnswered(const DDCReadResults& results) {
    // Unsupported counts as an answer, since the display had to reply to say so. An empty map is
    // not silence, so a read that was cancelled doesn't pass for one.
    return !results.empty() && std::all_of(results.begin(), results.end(), [](const auto& entry) {
        return !entry.second && entry.second.error().kind != DDCError::Kind::unsupported;
    });
}

DDCSession::DDCSession(std::shared_ptr<DDCTransport> transport, DDCTiming timing, Sleep sleep)
    : transport_(std::move(transport)), timing_(timing), sleep_(sleep ? std::move(sleep) : Sleep(defaultSleep)) {}

void DDCSession::defaultSleep(double seconds) {
    // Written as a negation so that NaN returns here too, along with zero and negative values.
    if (!(seconds > 0)) return;
    // The cap is the largest 32-bit count, about 71 minutes, and keeps the cast below in range.
    const double micros = std::min(seconds * 1e6, 4294967295.0);
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::uint32_t>(micros)));
}

std::vector<std::uint8_t> DDCSession::makeMessage(std::span<const std::uint8_t> payload) {
    // The length shares its byte with the 0x80 flag, so more than 127 would spill into that bit.
    assert(payload.size() <= 127);
    std::vector<std::uint8_t> message{kDisplayAddress, kHostAddress, static_cast<std::uint8_t>(0x80 | payload.size())};
    message.insert(message.end(), payload.begin(), payload.end());
    // The checksum is the XOR of all bytes before it, both addresses included. Asking for code
    // 0x10 gives 6E 51 82 01 10, whose XOR is AC.
    std::uint8_t checksum = 0;
    for (auto byte : message) checksum ^= byte;
    message.push_back(checksum);
    return message;
}

std::vector<std::uint8_t> DDCSession::setVCPMessage(VCPCode code, std::uint16_t value) {
    // The value goes high byte first: 300 is 0x012C and is sent as 01 2C.
    const std::uint8_t payload[] = {0x03, code.rawValue, static_cast<std::uint8_t>(value >> 8),
                                    static_cast<std::uint8_t>(value & 0xFF)};
    return makeMessage(payload);
}

std::vector<std::uint8_t> DDCSession::getVCPMessage(VCPCode code) {
    const std::uint8_t payload[] = {0x01, code.rawValue};
    return makeMessage(payload);
}

DDCReply DDCSession::parseReply(std::span<const std::uint8_t> r, VCPCode asked) {
    if (r.size() < 3) return invalid(lengthReason(r.size()));
    if (r[0] != kDisplayAddress) return invalid(hex("starts with 0x%02X, not 0x6E", r[0]));
    if (r[1] == 0x88) {
        // 0x88 announces 8 payload bytes, at indexes 2 to 9; with two bytes before them and the
        // checksum after, that makes 11.
        if (r.size() < 11) return invalid(lengthReason(r.size()));
        if (r[2] != kGetVCPReply) return invalid(hex("opcode 0x%02X, not a Get VCP reply", r[2]));
        std::uint8_t sum = 0;
        for (std::size_t i = 3; i <= 10; ++i) sum ^= r[i];
        // DDC/CI sums a reply with 0x50 as the host address. The loop leaves out the first three
        // bytes, already known to be 6E 88 02, and 50^6E^88^02 is B4, so the rest must XOR to B4.
        if (sum != 0xB4) return invalid("bad checksum");
        if (r[4] != asked.rawValue) return invalid(hex("reply is for 0x%02X, asked for 0x%02X", r[4], asked.rawValue));
        if (r[3] == 1) return {DDCReply::Kind::unsupported, {}, {}};
        if (r[3] != 0) return invalid(hex("result code 0x%02X", r[3]));
        // Current value first, then the maximum, though the reply carries them the other way
        // round: bytes 6 to 9 of 00 64 00 32 give 50 and 100.
        const VCPValue value{static_cast<std::uint16_t>(r[8] << 8 | r[9]), static_cast<std::uint16_t>(r[6] << 8 | r[7])};
        return {DDCReply::Kind::value, value, {}};
    }
    if (r[1] == 0x80) {
        // The checksum of an empty reply: 50^6E^80 is BE.
        if (r[2] == 0xBE) return {DDCReply::Kind::busy, {}, {}};
        return invalid("null message with a bad checksum");
    }
    return invalid(hex("length byte 0x%02X, not 0x88", r[1]));
}

DDCReadOutcome DDCSession::readVCP(VCPCode code) {
    const auto message = getVCPMessage(code);
    // The two address bytes count in the checksum but are not handed to the transport, so the
    // request for code 0x10 is 82 01 10 AC.
    const std::span<const std::uint8_t> request(message.begin() + 2, message.end());
    const int attempts = std::max(1, timing_.attempts), cycles = std::max(1, timing_.writeCycles);
    std::optional<std::string> reason;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (attempt > 1) sleep_(timing_.retryDelay);
        bool written = true;
        // Each cycle sends the same request again; the first failed write ends the attempt without
        // a reply being read.
        for (int cycle = 0; cycle < cycles && written; ++cycle) {
            sleep_(timing_.delayBeforeWrite);
            written = transport_->write(request) == 0;
        }
        if (!written) continue;
        sleep_(timing_.replyDelay);
        const auto read = transport_->read(replyLength);
        if (read.status != 0) continue;
        const auto reply = parseReply(read.bytes, code);
        switch (reply.kind) {
        case DDCReply::Kind::value: return reply.value;
        case DDCReply::Kind::unsupported: return std::unexpected(DDCError::unsupported());
        case DDCReply::Kind::busy: reason = "display busy (null message)"; break;
        case DDCReply::Kind::invalid: reason = reply.reason; break;
        }
    }
    // A bad or busy reply from any attempt outranks transport errors, even later ones, because it
    // shows that something came back. Transport is blamed only if no attempt got as far as
    // parsing.
    if (reason) return std::unexpected(DDCError::noValidReply(*reason));
    return std::unexpected(DDCError::transport(transport_->lastIOStatus()));
}

bool DDCSession::writeVCP(VCPCode code, std::uint16_t value) {
    const auto message = setVCPMessage(code, value);
    const std::span<const std::uint8_t> request(message.begin() + 2, message.end());
    const int attempts = std::max(1, timing_.attempts), cycles = std::max(1, timing_.writeCycles);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (attempt > 1) sleep_(timing_.retryDelay);
        bool written = true;
        for (int cycle = 0; cycle < cycles && written; ++cycle) {
            sleep_(timing_.delayBeforeWrite);
            written = transport_->write(request) == 0;
        }
        // True means the transport took the message, not that the display obeyed. The pause holds
        // back whatever is sent next.
        if (written) {
            sleep_(timing_.delayAfterSet);
            return true;
        }
    }
    return false;
}

DDCReadResults DDCSession::readValues(const std::vector<VCPCode>& codes) {
    DDCReadResults results;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        auto outcome = readVCP(codes[i]);
        // A transport error stops the series at any code, an invalid or missing reply only at the
        // first, which spares a silent display's remaining retries. Unsupported doesn't stop it.
        const bool stop = !outcome && (outcome.error().kind == DDCError::Kind::transport ||
                                       (i == 0 && outcome.error().kind == DDCError::Kind::noValidReply));
        results.insert_or_assign(codes[i], outcome);
        if (stop) {
            // Fills only codes without a result: if the second of three hits a transport error,
            // the first keeps its value and the third gets the same error.
            for (const auto& code : codes) results.try_emplace(code, outcome);
            break;
        }
    }
    return results;
}

}  // namespace kelvory
