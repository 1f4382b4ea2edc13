#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "displays/DDCTransport.hpp"
#include "displays/VCPCode.hpp"

namespace kelvory {

// The pacing of one session, in seconds.
struct DDCTiming {
    int writeCycles = 2;
    double delayBeforeWrite = 0.01;
    double replyDelay = 0.05;
    int attempts = 5;
    double retryDelay = 0.04;
    double delayAfterSet = 0.05;

    static const DDCTiming standard;
    static const DDCTiming relaxed;

    friend bool operator==(const DDCTiming&, const DDCTiming&) = default;
};

inline constexpr DDCTiming DDCTiming::standard{2, 0.01, 0.05, 5, 0.04, 0.05};
inline constexpr DDCTiming DDCTiming::relaxed{2, 0.02, 0.1, 5, 0.08, 0.1};

struct DDCError {
    enum class Kind { transport, noValidReply, unsupported };
    Kind kind = Kind::transport;
    IOReturn status = 0;  // transport
    std::string reason;   // noValidReply

    static DDCError transport(IOReturn status) { return {Kind::transport, status, {}}; }
    static DDCError noValidReply(std::string reason) { return {Kind::noValidReply, 0, std::move(reason)}; }
    static DDCError unsupported() { return {Kind::unsupported, 0, {}}; }

    friend bool operator==(const DDCError&, const DDCError&) = default;
};

// The verdict on one reply.
struct DDCReply {
    enum class Kind { value, busy, unsupported, invalid };
    Kind kind = Kind::invalid;
    VCPValue value;      // value
    std::string reason;  // invalid

    friend bool operator==(const DDCReply&, const DDCReply&) = default;
};

using DDCReadOutcome = std::expected<VCPValue, DDCError>;
using DDCReadResults = std::map<VCPCode, DDCReadOutcome>;

// Some entry failed at the transfer level.
bool containsTransportFailure(const DDCReadResults& results);
// Not empty, and every entry failed with `transport` or `noValidReply`.
bool nothingAnswered(const DDCReadResults& results);

// DDC/CI over one transport: frames Get and Set VCP requests, checks replies, and repeats
// with fixed pauses until the display answers or the attempts run out. Used on one serial
// queue only; it blocks that queue while it sleeps.
class DDCSession {
public:
    using Sleep = std::function<void(double seconds)>;

    DDCSession(std::shared_ptr<DDCTransport> transport, DDCTiming timing, Sleep sleep = defaultSleep);

    // Sleeps the calling thread; negative values count as 0, whole microseconds by truncation.
    static void defaultSleep(double seconds);

    // 6E 51 (80|n) payload checksum: the whole frame; at most 127 payload bytes.
    static std::vector<std::uint8_t> makeMessage(std::span<const std::uint8_t> payload);
    static std::vector<std::uint8_t> setVCPMessage(VCPCode code, std::uint16_t value);
    static std::vector<std::uint8_t> getVCPMessage(VCPCode code);
    static DDCReply parseReply(std::span<const std::uint8_t> reply, VCPCode asked);

    DDCReadOutcome readVCP(VCPCode code);
    bool writeVCP(VCPCode code, std::uint16_t value);
    DDCReadResults readValues(const std::vector<VCPCode>& codes);

    const DDCTiming& timing() const { return timing_; }
    const std::shared_ptr<DDCTransport>& transport() const { return transport_; }

    // The session reads this many bytes for every reply.
    static constexpr std::size_t replyLength = 12;

private:
    std::shared_ptr<DDCTransport> transport_;
    DDCTiming timing_;
    Sleep sleep_;
};

}  // namespace kelvory
