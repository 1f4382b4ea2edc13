/*
 * Turns the machine's "smc.*" requests into calls on the SMC device, and the device's results back
 * into JSON, text or bytes. Small readers at the top pull single fields out of a request and throw
 * BadRequest when one is missing or malformed; handleSMCRequest catches that and answers with a
 * sentence prefixed by the op. An IOReturn failure from the device is a normal answer with a
 * "status", not an error of the request. Nothing is kept here between requests, so a connection
 * number handed out by smc.open has to come back in the calls that follow.
 */
#include "simmac/smc/SMCDeviceRequests.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.hpp"
#include "simmac/BinaryFrame.hpp"
#include "simmac/Machine.hpp"
#include "simmac/smc/SMCDevice.hpp"
#include "smc/SMCCodec.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// More blocks than any reader sends at once (a sample of every fan and sensor) is a mistake.
constexpr std::size_t maximumBatch = 1024;

// Carries the sentence from a field reader up to handleSMCRequest, which puts the op in front.
// Messages therefore name only the field: “load” must lie in 0…1 becomes "smc.load: “load” must
// lie in 0…1".
struct BadRequest {
    std::string message;
};

// The reference points into the request, so it must not outlive it. A field holding null counts as
// present and fails later, at the caller's type check.
const json& field(const json& request, const char* name) {
    auto it = request.find(name);
    if (it == request.end()) throw BadRequest{fmt::format("missing “{}”", name)};
    return *it;
}

// Both limits are allowed values. The range is checked before callers cast to a narrower type, so
// 4294967296 is refused as a connection instead of turning into 0. A value written as 3.0 is a
// floating-point number to the JSON library and is refused as well.
std::int64_t integer(const json& request, const char* name, std::int64_t low, std::int64_t high) {
    const json& value = field(request, name);
    if (!value.is_number_integer()) throw BadRequest{fmt::format("“{}” must be a whole number", name)};
    auto n = value.get<std::int64_t>();
    if (n < low || n > high) throw BadRequest{fmt::format("“{}” must lie in {}…{}", name, low, high)};
    return n;
}

// Only an absent field gives the fallback; one that is present but of the wrong type or out of
// range is still an error.
std::int64_t integerOr(const json& request, const char* name, std::int64_t fallback, std::int64_t low,
                       std::int64_t high) {
    return request.contains(name) ? integer(request, name, low, high) : fallback;
}

// Takes whole numbers too. Callers can compare the result with limits directly, since NaN, which
// would slip through tests such as x < 0 || x > 1, never gets out of here.
double number(const json& request, const char* name) {
    const json& value = field(request, name);
    if (!value.is_number() || !std::isfinite(value.get<double>()))
        throw BadRequest{fmt::format("“{}” must be a finite number", name)};
    return value.get<double>();
}

bool flag(const json& request, const char* name) {
    const json& value = field(request, name);
    if (!value.is_boolean()) throw BadRequest{fmt::format("“{}” must be true or false", name)};
    return value.get<bool>();
}

// A value that isn't a string and a string that isn't a valid key give the same message.
SMCKey key(const json& request, const char* name = "key") {
    const json& value = field(request, name);
    if (value.is_string())
        if (auto k = SMCKey::from(value.get<std::string>())) return *k;
    throw BadRequest{fmt::format("“{}” must be four printable ASCII characters", name)};
}

std::vector<std::uint8_t> bytes(const json& request, const char* name) {
    const json& value = field(request, name);
    if (value.is_string())
        if (auto b = base64Decoded(value.get<std::string>())) return *b;
    throw BadRequest{fmt::format("“{}” must be base64", name)};
}

// Accepts a code in its signed or its unsigned spelling, hence the lopsided range: -1 and
// 4294967295 both end up as the same 32 bits.
IOReturn ioReturn(const json& request, const char* name) {
    return static_cast<IOReturn>(static_cast<std::uint32_t>(integer(request, name, INT32_MIN, UINT32_MAX)));
}

// The index is checked against the fans the configuration really has, not against the count it may
// claim in `fanCount`. With two fans, 0 and 1 pass. No fans at all needs its own message, because
// the range would otherwise read 0…-1.
int fan(SMCDevice& device, const json& request) {
    auto count = static_cast<std::int64_t>(device.configuration().fans.size());
    if (count == 0) throw BadRequest{"this Mac's SMC has no fans"};
    return static_cast<int>(integer(request, "fan", 0, count - 1));
}

// Two digits for each byte, so that the bytes 5 and 220 give "05dc" and the boundaries stay
// readable.
std::string hex(const std::vector<std::uint8_t>& data) {
    std::string out;
    for (auto b : data) out += fmt::format("{:02x}", b);
    return out;
}

// The bytes appear here as hex for reading, whereas requests take theirs as base64; a logged value
// can't be pasted into smc.set unchanged.
json operationJSON(const SMCDevice::Operation& op) {
    return {{"time", op.time},
            {"op", op.kind == SMCDevice::Operation::Kind::read ? "read" : "write"},
            {"key", op.key.string()},
            {"bytes", hex(op.bytes)},
            {"result", op.result},
            {"writer", op.writer}};
}

// Dispatches on the fault's name and reads only the fields that this fault needs. Where a call
// reads several fields as its arguments, C++ leaves their order open, so with two bad fields
// either one may be the one reported.
json fault(SMCDevice& device, const json& request) {
    const json& name = field(request, "fault");
    if (!name.is_string()) throw BadRequest{"“fault” must be a text"};
    const std::string f = name.get<std::string>();
    // Lambdas, so that “result” and “once” are required or checked only in the branches that call
    // them. A missing “once” means false.
    auto resultByte = [&] { return static_cast<std::uint8_t>(integer(request, "result", 0, 255)); };
    auto once = [&] { return request.contains("once") && flag(request, "once"); };
    if (f == "serviceMissing") device.setServiceMissing(flag(request, "on"));
    else if (f == "openResult") device.setOpenResult(ioReturn(request, "code"));
    else if (f == "callResult") device.setCallResult(ioReturn(request, "code"));
    else if (f == "shortAnswers") device.setShortAnswers(flag(request, "on"));
    else if (f == "read") device.failRead(key(request), resultByte(), once());
    else if (f == "write") device.failWrite(key(request), resultByte(), once());
    else if (f == "keyInfo") device.failKeyInfo(key(request), resultByte(), once());
    else if (f == "clear") device.clearFaults(key(request));
    else if (f == "zeroModeIgnored") device.setZeroModeIgnored(fan(device, request), flag(request, "on"));
    else if (f == "stuck") device.setStuck(key(request), flag(request, "on"));
    else if (f == "placeholder") device.setPlaceholder(key(request), number(request, "value"));
    else if (f == "reportedLimits")
        device.setReportedLimits(fan(device, request), number(request, "min"), number(request, "max"));
    else if (f == "takeBack") device.takeBack(fan(device, request));
    else if (f == "removeKey") device.remove(key(request));
    else if (f == "otherWriter") {
        // A write under another writer's name, given as raw bytes or as a number. If both are
        // present, “bytes” wins and “value” isn't looked at.
        SMCKey k = key(request);
        std::string writer = request.value("writer", std::string("other"));
        std::vector<std::uint8_t> data;
        if (request.contains("bytes")) {
            data = bytes(request, "bytes");
        } else {
            // A number can be encoded only with the key's data type and size, so the key has to
            // exist before the write is tried. Raw bytes skip this lookup and leave the decision
            // to writeAsOther.
            auto entry = device.key(k);
            if (!entry) throw BadRequest{fmt::format("no key “{}”", k.string())};
            auto encoded = SMCCodec::encode(number(request, "value"), entry->type, static_cast<int>(entry->bytes.size()));
            if (!encoded) throw BadRequest{fmt::format("the value doesn't fit “{}”", k.string())};
            data = *encoded;
        }
        if (!device.writeAsOther(k, data, writer))
            throw BadRequest{fmt::format("“{}” can't take that value", k.string())};
    } else {
        throw BadRequest{fmt::format("unknown SMC fault “{}”", f)};
    }
    // Reached by every fault that was applied; the failures above have thrown by now.
    return json::object();
}

}  // namespace

// Optional values stay in the answer as null: “unlock” without an unlock flag, “target” for a fan
// that has none. Readers can count on the fields being there.
json smcStateJSON(SMCDevice& device) {
    json out;
    out["time"] = device.now();
    out["load"] = device.load();
    auto unlock = device.unlockFlag();
    out["unlock"] = unlock ? json(*unlock) : json(nullptr);
    // Set up front so that a device without fans gives [] rather than no field; “temperatures”
    // gets its empty object for the same reason.
    out["fans"] = json::array();
    for (const auto& f : device.fans())
        out["fans"].push_back({{"index", f.index},
                               {"actual", f.actual},
                               {"target", f.target ? json(*f.target) : json(nullptr)},
                               {"minimum", f.minimum},
                               {"maximum", f.maximum},
                               {"mode", f.mode},
                               {"manual", f.manual},
                               {"automaticTarget", f.automaticTarget}});
    out["temperatures"] = json::object();
    for (const auto& [k, celsius] : device.temperatures()) out["temperatures"][k.string()] = celsius;
    // The number of keys, not their names.
    out["keys"] = device.keys().size();
    return out;
}

// The same state for people: load as a percentage (0.1 prints as "10 %"), and words such as
// "absent" and "none" where the JSON has null.
std::string smcStateText(SMCDevice& device) {
    auto fans = device.fans();
    auto unlock = device.unlockFlag();
    std::string out = fmt::format("SMC at {:.2f} s, load {:.0f} %, Ftst {}\n", device.now(), device.load() * 100,
                                  unlock ? std::to_string(*unlock) : std::string("absent"));
    for (const auto& f : fans)
        out += fmt::format("fan {}: actual {:.0f} rpm, target {}, mode {} ({}), range {:.0f}–{:.0f} rpm, "
                           "macOS wants {:.0f} rpm\n",
                           f.index, f.actual, f.target ? fmt::format("{:.0f} rpm", *f.target) : std::string("none"),
                           f.mode, f.manual ? "manual" : "automatic", f.minimum, f.maximum, f.automaticTarget);
    auto temps = device.temperatures();
    // Without temperatures the whole line is dropped, heading and unit included.
    if (!temps.empty()) {
        out += "temperatures:";
        for (const auto& [k, celsius] : temps) out += fmt::format(" {} {:.1f}", k.string(), celsius);
        out += " °C\n";
    }
    return out;
}

// The payload is the connection (4 bytes), the selector (4 bytes) and then the block. The answer
// is the 4-byte status, followed by the device's output only on success; 80 bytes of output make
// an answer of 84, and a failed call one of exactly 4.
std::vector<std::uint8_t> smcCallBinary(SMCDevice& device, std::span<const std::uint8_t> payload) {
    // Guards the two reads and the subspan below. Exactly 8 bytes pass and hand the device an
    // empty block, which is for the device to judge.
    if (payload.size() < 8) throw RequestError("smc.call: a binary call starts with its connection and selector");
    std::vector<std::uint8_t> output;
    const IOReturn rc = device.call(BinaryFrame::read32(payload, 0), BinaryFrame::read32(payload, 4), payload.subspan(8), output);
    std::vector<std::uint8_t> answer;
    answer.reserve(4 + output.size());
    BinaryFrame::append32(answer, static_cast<std::uint32_t>(rc));
    if (rc == kIOReturnSuccess) answer.insert(answer.end(), output.begin(), output.end());
    return answer;
}

// `handled` is set before anything can fail. An unknown op that starts with "smc." therefore
// counts as handled and gives an error, while a foreign op gives a null value that the caller
// should ignore.
std::expected<json, std::string> handleSMCRequest(SMCDevice& device, const std::string& op, const json& request,
                                                  bool& handled) {
    handled = op.starts_with("smc.");
    if (!handled) return json();
    try {
        if (op == "smc.service") return json{{"present", device.serviceAvailable()}};
        if (op == "smc.open") {
            std::uint32_t connection = 0;
            auto type = static_cast<std::uint32_t>(integerOr(request, "type", 0, 0, UINT32_MAX));
            IOReturn rc = device.open(type, connection);
            json out{{"status", rc}};
            // Present only on success, so a caller must look at “status” first.
            if (rc == kIOReturnSuccess) out["connection"] = connection;
            return out;
        }
        if (op == "smc.call") {
            auto connection = static_cast<std::uint32_t>(integer(request, "connection", 0, UINT32_MAX));
            auto selector = static_cast<std::uint32_t>(
                integerOr(request, "selector", SMCParamBlock::userClientSelector, 0, UINT32_MAX));
            auto input = bytes(request, "block");
            std::vector<std::uint8_t> output;
            IOReturn rc = device.call(connection, selector, input, output);
            json out{{"status", rc}};
            if (rc == kIOReturnSuccess) out["block"] = base64Encoded(output);
            return out;
        }
        if (op == "smc.calls") {
            // The blocks in order, as if each came in its own smc.call.
            auto connection = static_cast<std::uint32_t>(integer(request, "connection", 0, UINT32_MAX));
            auto selector = static_cast<std::uint32_t>(
                integerOr(request, "selector", SMCParamBlock::userClientSelector, 0, UINT32_MAX));
            const json& blocks = field(request, "blocks");
            if (!blocks.is_array() || blocks.size() > maximumBatch)
                throw BadRequest{fmt::format("“blocks” must be a list of at most {} base64 blocks", maximumBatch)};
            // Every block is decoded before the first call is made. One bad block thus refuses the
            // whole batch without the device having seen any of it.
            std::vector<std::vector<std::uint8_t>> inputs;
            for (const auto& block : blocks) {
                auto decoded = block.is_string() ? base64Decoded(block.get<std::string>()) : std::nullopt;
                if (!decoded) throw BadRequest{"“blocks” must be a list of base64 blocks"};
                inputs.push_back(std::move(*decoded));
            }
            json answers = json::array();
            std::vector<std::uint8_t> output;
            // A call that fails records its status and the loop goes on, so the answers match the
            // blocks by index. `output` is reused, and is encoded only when the call that just ran
            // succeeded.
            for (const auto& input : inputs) {
                IOReturn rc = device.call(connection, selector, input, output);
                json answer{{"status", rc}};
                if (rc == kIOReturnSuccess) answer["block"] = base64Encoded(output);
                answers.push_back(std::move(answer));
            }
            return json{{"answers", std::move(answers)}};
        }
        if (op == "smc.close") {
            device.close(static_cast<std::uint32_t>(integer(request, "connection", 0, UINT32_MAX)));
            return json::object();
        }
        if (op == "smc.show") return smcStateJSON(device);
        if (op == "smc.log") {
            // Without “since” every operation passes. The bound is inclusive: asking again with
            // the time of the last operation seen returns that operation once more.
            double since = request.contains("since") ? number(request, "since") : -INFINITY;
            json list = json::array();
            for (const auto& o : device.operations())
                if (o.time >= since) list.push_back(operationJSON(o));
            return json{{"operations", list}};
        }
        if (op == "smc.load") {
            double load = number(request, "load");
            if (load < 0 || load > 1) throw BadRequest{"“load” must lie in 0…1"};
            device.setLoad(load);
            // Answers with the load the device now reports rather than echoing the request.
            return json{{"load", device.load()}};
        }
        // With “bytes” the request must also give the data type, and both replace what the key
        // holds. With “value” the device encodes the number itself, which fails if the key is
        // missing or can't hold it.
        if (op == "smc.set") {
            SMCKey k = key(request);
            if (request.contains("bytes")) {
                const json& type = field(request, "type");
                std::optional<SMCDataType> dataType;
                // Type codes are four characters, so shorter names are padded with spaces: "flt"
                // becomes "flt ". The length is checked first because resize would otherwise cut
                // "float" down to "floa".
                if (type.is_string() && type.get<std::string>().size() <= 4) {
                    std::string padded = type.get<std::string>();
                    padded.resize(4, ' ');
                    if (auto code = smcdetail::packFourCC(padded)) dataType = SMCDataType(*code);
                }
                if (!dataType) throw BadRequest{"“type” must be an SMC data type such as \"flt\""};
                auto data = bytes(request, "bytes");
                if (data.empty() || data.size() > 32) throw BadRequest{"“bytes” must hold 1 to 32 bytes"};
                device.set(k, *dataType, std::move(data));
            } else if (!device.setNumber(k, number(request, "value"))) {
                throw BadRequest{fmt::format("“{}” is missing or can't hold that value", k.string())};
            }
            return json::object();
        }
        if (op == "smc.fault") return fault(device, request);
        return std::unexpected(fmt::format("unknown request “{}”", op));
    } catch (const BadRequest& bad) {
        // Adds the op to the message, which the readers don't know.
        return std::unexpected(fmt::format("{}: {}", op, bad.message));
    }
}

}  // namespace kelvory::simmac
