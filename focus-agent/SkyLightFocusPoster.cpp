/*
 * Moves the keyboard focus to a window by sending fixed-size byte records through three system
 * calls held as optional functions. One constructor resolves the calls by name and the other takes
 * them ready-made; both list the absent ones, and posting refuses to start unless all three exist.
 * Posting turns the process ID into a serial number, switches windows within the application if
 * asked, sets the front process and then sends two key records. A non-zero status at one stage
 * keeps the later stages from running.
 */
#include "focus-agent/SkyLightFocusPoster.hpp"

#include <dlfcn.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/private/DynamicLoader.hpp"

namespace kelvory {

using nlohmann::json;

namespace FocusRecords {

namespace {
// Shifting puts the low byte first whatever the host's byte order: 0x12345678 is stored at 0x3C to
// 0x3F as 78 56 34 12.
void putWindow(Record& record, std::uint32_t windowID) {
    for (int i = 0; i < 4; ++i) record[static_cast<std::size_t>(0x3C + i)] = static_cast<std::uint8_t>(windowID >> (8 * i));
}
}  // namespace

// The empty braces zero the whole record, so only the bytes that differ are set. The window is the
// one gaining or losing activation, not always the target of the post.
Record activationRecord(bool activate, std::uint32_t windowID) {
    Record record{};
    record[0x04] = 0xF8;
    record[0x08] = 0x0D;
    putWindow(record, windowID);
    record[0x8A] = activate ? 1 : 2;
    return record;
}

Record keyRecord(std::uint8_t type, std::uint32_t windowID) {
    Record record{};
    record[0x04] = 0xF8;
    record[0x08] = type;
    // This fill ends at 0x2F, below the byte at 0x3A and the window ID at 0x3C, so it overwrites
    // neither.
    for (std::size_t i = 0x20; i <= 0x2F; ++i) record[i] = 0xFF;
    record[0x3A] = 0x10;
    putWindow(record, windowID);
    return record;
}

}  // namespace FocusRecords

namespace {

// A status the simulated Mac could not give (unreachable, or the call refused).
constexpr std::int32_t kCallError = -1;
// Stands in when the process lookup gives no usable status; being non-zero, it makes post() answer
// noProcess.
constexpr std::int32_t kProcessNotFound = -600;

// A null pointer is sent as 0/0 instead of being dereferenced.
json psnJSON(const ProcessSerialNumber* psn) {
    return {{"high", psn ? psn->highLongOfPSN : 0u}, {"low", psn ? psn->lowLongOfPSN : 0u}};
}

// An error, a non-object reply and a missing or non-integer status all yield the fallback. Both
// fallbacks in use are non-zero, so a malformed reply cannot read as success.
std::int32_t statusOf(const std::expected<json, simmac::SimmacError>& reply, std::int32_t otherwise) {
    if (!reply || !reply->is_object()) return otherwise;
    const auto at = reply->find("status");
    return at != reply->end() && at->is_number_integer() ? at->get<std::int32_t>() : otherwise;
}

}  // namespace

SkyLightFocusPoster::SkyLightFocusPoster(DynamicLoader& loader, DispatchEnvironment& dispatch, std::int32_t ownPID)
    : dispatch_(dispatch), ownPID_(ownPID) {
    const auto skyLight = loader.open(skyLightPath, RTLD_LAZY);
    // Besides returning the function, this records each name it fails to find. If the framework
    // itself did not open, both names looked up through it end up in the list.
    const auto lookUp = [&](const char* name) -> std::optional<PrivateFunction> {
        if (auto function = skyLight ? skyLight->symbol(name) : std::nullopt) return function;
        missingSymbols_.emplace_back(name);
        return std::nullopt;
    };
    // Each function wrapped in the C signature the window server gives it.
    if (auto function = lookUp("_SLPSSetFrontProcessWithOptions")) {
        // The function is captured by value because the local optional ends with this if
        // statement, while the wrapper lives on in the member.
        setFrontProcess_ = [function = *function](const ProcessSerialNumber* psn, std::uint32_t window, std::uint32_t options) {
            return statusOf(function.call({{"psn", psnJSON(psn)}, {"window", window}, {"options", options}}), kCallError);
        };
    }
    if (auto function = lookUp("SLPSPostEventRecordTo")) {
        postEventRecord_ = [function = *function](const ProcessSerialNumber* psn, const std::uint8_t* record) {
            json bytes = json::array();
            // The pointer carries no length, so this count must match the size of
            // FocusRecords::Record.
            for (std::size_t i = 0; i < 248; ++i) bytes.push_back(record[i]);
            return statusOf(function.call({{"psn", psnJSON(psn)}, {"record", bytes}}), kCallError);
        };
    }
    // Comes from the default namespace, so it can resolve even when the SkyLight framework does
    // not open.
    if (auto function = loader.defaultNamespace().symbol("GetProcessForPID")) {
        getProcessSerialNumber_ = [function = *function](std::int32_t pid, ProcessSerialNumber* psn) {
            const auto reply = function.call({{"pid", pid}});
            const auto status = statusOf(reply, kProcessNotFound);
            // The serial number is written only on success. Status 0 can come only from a parsed
            // object, because the fallback is non-zero, so reading the reply here is valid.
            if (status == 0 && psn) {
                const auto serial = reply->value("psn", json::object());
                psn->highLongOfPSN = serial.value("high", 0u);
                psn->lowLongOfPSN = serial.value("low", 0u);
            }
            return status;
        };
    } else {
        missingSymbols_.emplace_back("GetProcessForPID");
    }
}

SkyLightFocusPoster::SkyLightFocusPoster(std::optional<SetFrontProcess> setFrontProcess,
                                         std::optional<PostEventRecord> postEventRecord,
                                         std::optional<GetProcessSerialNumber> getProcessSerialNumber,
                                         DispatchEnvironment& dispatch, std::int32_t ownPID)
    : setFrontProcess_(std::move(setFrontProcess)), postEventRecord_(std::move(postEventRecord)),
      getProcessSerialNumber_(std::move(getProcessSerialNumber)), dispatch_(dispatch), ownPID_(ownPID) {
    if (!setFrontProcess_) missingSymbols_.emplace_back("_SLPSSetFrontProcessWithOptions");
    if (!postEventRecord_) missingSymbols_.emplace_back("SLPSPostEventRecordTo");
    if (!getProcessSerialNumber_) missingSymbols_.emplace_back("GetProcessForPID");
}

FocusPostResult SkyLightFocusPoster::post(std::int32_t pid, std::uint32_t windowID,
                                          std::optional<std::uint32_t> sameAppFocusedWindow) {
    if (pid <= 0 || pid == ownPID_ || windowID == 0) return FocusPostResult::noProcess();
    // Checked together before the first call, so a missing function never leaves a half-sent
    // sequence.
    if (!setFrontProcess_ || !postEventRecord_ || !getProcessSerialNumber_) return FocusPostResult::unavailable();
    ProcessSerialNumber psn;
    if ((*getProcessSerialNumber_)(pid, &psn) != 0) return FocusPostResult::noProcess();

    // Both records go to the same serial number, so the old window must belong to the target
    // process. If it is already the target window, the switch is skipped.
    if (sameAppFocusedWindow && *sameAppFocusedWindow != windowID) {
        const auto deactivate = FocusRecords::activationRecord(false, *sameAppFocusedWindow);
        const auto r1 = (*postEventRecord_)(&psn, deactivate.data());
        dispatch_.blockFor(0.01);
        const auto activate = FocusRecords::activationRecord(true, windowID);
        // Sent even if the deactivation failed, so the message can show both results, such as
        // "activation records -1/0".
        const auto r2 = (*postEventRecord_)(&psn, activate.data());
        if (r1 != 0 || r2 != 0)
            return FocusPostResult::failed("activation records " + std::to_string(r1) + "/" + std::to_string(r2));
    }
    // A failure here returns before the key records, though an activation switch made above stays
    // in effect.
    if (const auto g = (*setFrontProcess_)(&psn, windowID, 0x200); g != 0)
        return FocusPostResult::failed("set front process " + std::to_string(g));
    // The records go out as type 1, then type 2, and the second is sent whatever the first
    // returned. Only two zero statuses count as posted.
    const auto first = FocusRecords::keyRecord(1, windowID);
    const auto k1 = (*postEventRecord_)(&psn, first.data());
    const auto second = FocusRecords::keyRecord(2, windowID);
    const auto k2 = (*postEventRecord_)(&psn, second.data());
    if (k1 == 0 && k2 == 0) return FocusPostResult::posted();
    return FocusPostResult::failed("make key " + std::to_string(k1) + "/" + std::to_string(k2));
}

}  // namespace kelvory
