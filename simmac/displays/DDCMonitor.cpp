/*
 * Simulates the display end of a DDC/CI conversation over I2C. A written Get request is only
 * remembered, with its time, while a Set changes the control table at once. The next read passes
 * the remembered request to answer(), which builds a twelve-byte reply and forgets the request, so
 * a caller must write a Get before each read that is to return a value. Faults, set from the
 * profile or later, steer both directions, and both add to one log whatever the status.
 */
#include "simmac/displays/DDCMonitor.hpp"

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

using nlohmann::json;

namespace {

constexpr std::uint8_t kDisplay = 0x6E, kHost = 0x51;
constexpr std::size_t kLogLimit = 2000;
constexpr double kRelaxedReplyDelay = 0.08;

// Floats are refused even when whole, so 3.0 throws. Both bounds are allowed values, and callers
// rely on this check before they narrow the result to 8, 16 or 32 bits.
std::int64_t whole(const json& value, const std::string& what, std::int64_t low, std::int64_t high) {
    if (!value.is_number_integer()) throw std::invalid_argument(what + " is a whole number");
    const auto n = value.get<std::int64_t>();
    if (n < low || n > high) throw std::invalid_argument(what + " lies in " + std::to_string(low) + "…" + std::to_string(high));
    return n;
}

bool flag(const json& value, const std::string& what) {
    if (!value.is_boolean()) throw std::invalid_argument(what + " is true or false");
    return value.get<bool>();
}

// "0x10" or "16".
std::uint8_t codeFrom(const std::string& text) {
    // stoul stops at the first character it cannot read, so `used` must cover the whole text:
    // “16x” is refused. Its own exceptions, for no digits or a number too large, end in the same
    // error below.
    try {
        std::size_t used = 0;
        const auto n = std::stoul(text, &used, text.starts_with("0x") || text.starts_with("0X") ? 16 : 10);
        if (used == text.size() && n <= 0xFF) return static_cast<std::uint8_t>(n);
    } catch (const std::exception&) {
    }
    throw std::invalid_argument("“" + text + "” is not a VCP code");
}

// Takes an IOReturn signed or unsigned: 3758097088 and -536870208 both become 0xE00002C0, because
// the casts keep the low 32 bits.
std::int32_t status(const json& value, const std::string& what) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(whole(value, what, INT32_MIN, UINT32_MAX)));
}

}  // namespace

DDCMonitor::DDCMonitor(const json& spec, const Clock& clock) : clock_(clock) {
    if (!spec.is_object()) throw std::invalid_argument("a monitor is an object");
    if (spec.contains("chipAddress")) chipAddress_ = static_cast<std::uint8_t>(whole(spec["chipAddress"], "chipAddress", 0, 255));
    if (spec.contains("controls")) {
        if (!spec["controls"].is_object()) throw std::invalid_argument("controls is an object of VCP codes");
        for (const auto& [key, value] : spec["controls"].items()) {
            Control control;
            if (!value.is_object()) throw std::invalid_argument("a control is {current, maximum}");
            control.maximum = static_cast<std::uint16_t>(whole(value.value("maximum", json(100)), "maximum", 0, 65535));
            control.current = static_cast<std::uint16_t>(whole(value.value("current", json(0)), "current", 0, 65535));
            // Two keys can name one code, as “0x10” and “16” do; the one visited later replaces
            // the other.
            controls_[codeFrom(key)] = control;
        }
    }
    if (spec.contains("faults")) {
        if (!spec["faults"].is_object()) throw std::invalid_argument("faults is an object");
        for (const auto& [name, value] : spec["faults"].items()) setFault(name, value);
    }
}

// The value is checked before it is stored, so a throw leaves the fault as it was.
void DDCMonitor::setFault(const std::string& name, const json& value) {
    if (name == "silent") faults_.silent = flag(value, name);
    else if (name == "writeOnly") faults_.writeOnly = flag(value, name);
    else if (name == "busy") faults_.busy = static_cast<int>(whole(value, name, 0, 1000000));
    else if (name == "nullReplies") faults_.nullReplies = flag(value, name);
    else if (name == "badChecksum") faults_.badChecksum = flag(value, name);
    else if (name == "wrongCode") {
        // 0 is a code like any other, so only null or false removes this fault.
        if (value.is_null() || value == false) faults_.wrongCode.reset();
        else faults_.wrongCode = static_cast<std::uint8_t>(whole(value, name, 0, 255));
    } else if (name == "resultCode") faults_.resultCode = static_cast<std::uint8_t>(whole(value, name, 0, 255));
    else if (name == "readError") faults_.readError = status(value, name);
    else if (name == "writeError") faults_.writeError = status(value, name);
    else if (name == "vanished") faults_.vanished = flag(value, name);
    else if (name == "needsRelaxedTiming") faults_.needsRelaxedTiming = flag(value, name);
    else throw std::invalid_argument("no monitor fault “" + name + "”");
}

double DDCMonitor::now() const { return std::chrono::duration<double>(clock_.uptime()).count(); }

std::int32_t DDCMonitor::write(std::uint32_t chipAddress, std::uint32_t dataAddress, std::span<const std::uint8_t> bytes) {
    Transfer transfer{now(), "write", chipAddress, {bytes.begin(), bytes.end()}, 0};
    // The first cause that applies decides the status. A frame that arrives but is malformed, or
    // that a silent monitor ignores, still returns 0: the caller cannot tell from the status
    // whether it had an effect.
    if (faults_.vanished) transfer.status = kIOReturnNoDeviceCode;
    else if (chipAddress != chipAddress_) transfer.status = kIOReturnNotRespondingCode;
    else if (faults_.writeError) transfer.status = faults_.writeError;
    else if (dataAddress == kHost && !faults_.silent && bytes.size() >= 2) {
        // Length byte, payload, checksum; the checksum starts from the display's address and the host's.
        const std::size_t n = bytes[0] & 0x7F;
        // Setting code 0x10 to 50 is 84 03 10 00 32 9A: n is 4, the size is 6, and
        // 6E^51^84^03^10^00^32 gives 9A.
        std::uint8_t sum = kDisplay ^ kHost;
        for (auto b : bytes.first(bytes.size() - 1)) sum ^= b;
        if ((bytes[0] & 0x80) && bytes.size() == n + 2 && sum == bytes.back()) {
            const auto payload = bytes.subspan(1, n);
            if (n == 2 && payload[0] == 0x01) {
                // A newer Get replaces one not yet answered and restarts its delay.
                asked_ = payload[1];
                askedAt_ = transfer.time;
            } else if (n == 4 && payload[0] == 0x03) {
                if (auto at = controls_.find(payload[1]); at != controls_.end()) {
                    const std::uint16_t value = static_cast<std::uint16_t>(payload[2] << 8 | payload[3]);
                    // A maximum of 0 means no limit; clamping to it would force every value to 0.
                    at->second.current = at->second.maximum ? std::min(value, at->second.maximum) : value;
                }
            }
        }
    }
    // Dropping the older half at once, 1000 of 2000, spares moving the whole log on each further
    // transfer.
    if (log_.size() >= kLogLimit) log_.erase(log_.begin(), log_.begin() + kLogLimit / 2);
    log_.push_back(transfer);
    return transfer.status;
}

std::vector<std::uint8_t> DDCMonitor::answer() {
    std::vector<std::uint8_t> reply(12, 0);
    // These two faults return before the request is taken, so it stays pending and can be answered
    // once the fault is cleared.
    if (!asked_ || faults_.silent || faults_.writeOnly) return reply;
    // From here on the request is used up, even by a read that comes too early; another read then
    // gets zeros until a new Get is written.
    const auto asked = *std::exchange(asked_, std::nullopt);
    if (faults_.needsRelaxedTiming && now() - askedAt_ < kRelaxedReplyDelay) return reply;
    if (faults_.nullReplies) return {kDisplay, 0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Counts down only when a busy reply is really sent; reads without a request, too early, or
    // under nullReplies do not use it up.
    if (faults_.busy > 0) {
        --faults_.busy;
        return {kDisplay, 0x80, 0xBE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    }
    const std::uint8_t code = faults_.wrongCode.value_or(asked);
    auto at = controls_.find(code);
    const Control control = at == controls_.end() ? Control{0, 0} : at->second;
    // A code without a control answers with result 1 and zero values, and the resultCode fault
    // does not touch it.
    const std::uint8_t result = at == controls_.end() ? 1 : faults_.resultCode;
    reply = {kDisplay, 0x88, 0x02, result, code, 0x00,
             static_cast<std::uint8_t>(control.maximum >> 8), static_cast<std::uint8_t>(control.maximum),
             static_cast<std::uint8_t>(control.current >> 8), static_cast<std::uint8_t>(control.current), 0x50, 0x00};
    // reply[10] starts at 0x50 and takes in the ten bytes before it. For code 0x10 at 50 of 100
    // with result 0 it ends as F2.
    for (int i = 0; i < 10; ++i) reply[10] ^= reply[i];
    if (faults_.badChecksum) reply[10] ^= 0x01;
    return reply;
}

std::int32_t DDCMonitor::read(std::uint32_t chipAddress, std::uint32_t dataAddress, std::vector<std::uint8_t>& buffer) {
    Transfer transfer{now(), "read", chipAddress, {}, 0};
    if (faults_.vanished) transfer.status = kIOReturnNoDeviceCode;
    else if (chipAddress != chipAddress_) transfer.status = kIOReturnNotRespondingCode;
    else if (faults_.readError) transfer.status = faults_.readError;
    else if (dataAddress == kHost) {
        const auto reply = answer();
        // A shorter buffer gets the start of the reply; a longer one keeps its own bytes after the
        // twelfth.
        for (std::size_t i = 0; i < buffer.size() && i < reply.size(); ++i) buffer[i] = reply[i];
    }
    transfer.bytes = buffer;
    if (log_.size() >= kLogLimit) log_.erase(log_.begin(), log_.begin() + kLogLimit / 2);
    log_.push_back(transfer);
    return transfer.status;
}

json DDCMonitor::toJSON(const Transfer& t) {
    std::string hex;
    static const char* digits = "0123456789ABCDEF";
    for (auto b : t.bytes) {
        if (!hex.empty()) hex += ' ';
        hex += digits[b >> 4];
        hex += digits[b & 0xF];
    }
    return {{"time", t.time}, {"op", t.op}, {"chipAddress", t.chipAddress}, {"bytes", hex}, {"status", t.status}};
}

json DDCMonitor::toJSON() const {
    json controls = json::object();
    static const char* digits = "0123456789ABCDEF";
    // Keys are padded to two digits, such as “0x0A”, a form the constructor reads back.
    for (const auto& [code, control] : controls_)
        controls[std::string("0x") + digits[code >> 4] + digits[code & 0xF]] = {{"current", control.current}, {"maximum", control.maximum}};
    json faults = {{"silent", faults_.silent},
                   {"writeOnly", faults_.writeOnly},
                   {"busy", faults_.busy},
                   {"nullReplies", faults_.nullReplies},
                   {"badChecksum", faults_.badChecksum},
                   {"wrongCode", faults_.wrongCode ? json(*faults_.wrongCode) : json(nullptr)},
                   {"resultCode", faults_.resultCode},
                   {"readError", faults_.readError},
                   {"writeError", faults_.writeError},
                   {"vanished", faults_.vanished},
                   {"needsRelaxedTiming", faults_.needsRelaxedTiming}};
    // “transfers” counts the entries still in the log, so it falls when the log is trimmed.
    return {{"chipAddress", chipAddress_}, {"controls", controls}, {"faults", faults}, {"transfers", log_.size()}};
}

}  // namespace kelvory::simmac
