/*
 * Runs four groups of SMC reads in order and prints each outcome through the caller's callback.
 * The groups share one connection and one ok flag: a failed check clears the flag but the run goes
 * on, so a single run lists every problem it meets. Only a failed open ends it early, since the
 * later steps need the connection. The FanWriter built in the second step is asked again after the
 * temperature scan and supplies the mode keys for the repeated reads.
 */
#include "fan-control/SMCSelfTest.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <vector>

#include <fmt/core.h>

#include "fan-control/FanWriter.hpp"
#include "platform/foundation/WholeNumber.hpp"
#include "smc/PresetLibrary.hpp"

namespace kelvory::SMCSelfTest {

namespace {

// The steady clock keeps the measured time right when the wall clock is set during a scan.
double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The switch has no default, so a compiler can warn about a new kind. The unreadable case breaks
// out to the last return, which gives every path a value and is the one text that carries the
// reason.
std::string releaseText(const FanWriter::ReleaseState& state) {
    switch (state.kind) {
    case FanWriter::ReleaseState::Kind::clean: return "clean";
    case FanWriter::ReleaseState::Kind::taken: return "taken";
    case FanWriter::ReleaseState::Kind::unreadable: break;
    }
    return "unreadable(\"" + state.reason + "\")";
}

}  // namespace

bool run(const std::shared_ptr<SMCUserClient>& client, const HostFacts& host, int rounds,
         const std::function<void(const std::string&)>& print) {
    bool ok = true;
    auto fail = [&](const std::string& text) {
        ok = false;
        print("  FAIL " + text);
    };
    print("SMC self-test (read-only: no key is ever written)");
    print(fmt::format("  uid {}, euid {}, pid {}, model {}, macOS {}", ::getuid(), ::geteuid(), ::getpid(),
                      FanSensorReader::hardwareModel(host), host.osVersion));
    // This is the one early return: it prints its own FAIL line, and no "Result:" line follows.
    auto opened = SMCConnection::open(client);
    if (!opened) {
        print("  FAIL open AppleSMC: " + opened.error().description());
        return false;
    }
    auto connection = *opened;
    print("  open AppleSMC: ok");

    // Looks up the key's info first and reads the value only if that worked. A lookup error is
    // carried into value, so both kinds of failure are reported by the same branches below.
    auto check = [&](SMCKey key, bool optional) {
        auto info = connection->keyInfo(key);
        std::expected<SMCValue, SMCError> value =
            info ? connection->read(key) : std::expected<SMCValue, SMCError>(std::unexpected(info.error()));
        if (value) {
            // A value with no numeric form is still a successful read: it shows a dash beside its
            // raw bytes. Each byte takes two hex digits, so 0x0a and 0xff print as "0aff".
            auto number = value->number();
            std::string raw;
            for (auto b : value->bytes) raw += fmt::format("{:02x}", b);
            // Reading info->size is valid here because a value exists only when the info lookup
            // succeeded.
            print(fmt::format("  {} [{} {} B] = {}   raw {}", key.string(), value->type.description(), info->size,
                              number ? fmt::format("{:.2f}", *number) : "–", raw));
        } else if (optional && value.error().kind == SMCError::Kind::keyNotFound) {
            print("  " + key.string() + ": not present (fine)");
        } else {
            fail(key.string() + ": " + value.error().description());
        }
    };

    print("");
    print("1. Fan keys");
    check(SMCKey::keyCount, false);
    check(SMCKey::fanCount, false);
    // A failed read counts as zero fans. The check above has already reported it, and the loop
    // below then asks for no fan keys.
    auto fanCount = connection->number(SMCKey::fanCount).value_or(0);
    // NaN or infinity would make the truncation and the fan count comparison further down
    // meaningless.
    if (!std::isfinite(fanCount)) fanCount = 0;
    // The key's value as the count it declares; beyond 64 bits it is still shown in full.
    const std::int64_t declared = WholeNumber::clampedTruncated(fanCount);
    // The cap bounds the loop when the key declares an absurd count, and keeps the cast to int in
    // range.
    for (std::int64_t i = 0; i < std::min<std::int64_t>(declared, FanWriter::maximumFans); ++i) {
        int fan = static_cast<int>(i);
        for (SMCKey key : {FanKey::actual(fan), FanKey::minimum(fan), FanKey::maximum(fan), FanKey::target(fan),
                           FanKey::mode(fan)})
            check(key, false);
        check(FanKey::modeLowercase(fan), true);
    }
    check(SMCKey::fanUnlock, true);

    print("");
    print("2. Fan writer discovery (as the helper does at start)");
    // The writer gets this access instead of the connection, so a write it tries is refused and
    // listed in refusedWrites(), which the end of the run turns into a failure.
    ReadOnlySMCAccess access(connection);
    FanWriter writer(access);
    std::string fans;
    for (const auto& f : writer.fans()) {
        if (!fans.empty()) fans += "; ";
        fans += fmt::format("{}: {}, {}", f.index, f.modeKey.string(), RPMFormat::range(f.limits));
    }
    print("  fans: " + fans);
    print(std::string("  unlock key (Ftst): ") + (writer.hasUnlockKey() ? "present" : "absent"));
    print("  state: " + writer.smcStateText());
    auto release = writer.releaseState();
    print("  release state: " + releaseText(release));
    // Only an unreadable state fails the run; "taken" is printed and accepted.
    if (release.kind == FanWriter::ReleaseState::Kind::unreadable) ok = false;
    // Compares with the declared count cut to a whole number, not with the capped loop bound, so
    // fans beyond the cap also show up as a mismatch.
    if (static_cast<double>(writer.fans().size()) != std::trunc(fanCount))
        fail(fmt::format("FanWriter found {} of {} fans", writer.fans().size(), WholeNumber::truncatedText(fanCount)));

    print("");
    print("3. Temperature scan (as the helper does at start)");
    // The time covers building the reader as well as the scan.
    auto start = std::chrono::steady_clock::now();
    FanSensorReader reader(connection, host);
    auto catalog = reader.discoverSensors();
    print(fmt::format("  {} sensors in {:.0f} ms, profile {}, {} CPU/GPU die keys", catalog.sensors().size(),
                      millisecondsSince(start), catalog.profile() ? catalog.profile()->name : "none",
                      catalog.dieKeys().size()));
    print("  state after the scan: " + writer.smcStateText());
    // Asked a second time, so a state that became unreadable during the scan fails the run even if
    // the second step passed.
    release = writer.releaseState();
    print("  release state after the scan: " + releaseText(release));
    if (release.kind == FanWriter::ReleaseState::Kind::unreadable) ok = false;

    print("");
    print(fmt::format("4. Repeated reads: {} rounds of the mode keys and Ftst", rounds));
    std::vector<SMCKey> keys;
    for (const auto& f : writer.fans()) keys.push_back(f.modeKey);
    if (writer.hasUnlockKey()) keys.push_back(SMCKey::fanUnlock);
    std::map<std::string, int> failures;
    int failed = 0;
    start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        for (SMCKey key : keys) {
            if (auto value = connection->read(key); !value) {
                // Failures are grouped by key and error text, so a key that fails the same way in
                // 40 rounds gives one line starting "40×", not 40 lines.
                ++failures[key.string() + ": " + value.error().description()];
                ++failed;
            }
        }
    }
    print(fmt::format("  {} reads in {:.0f} ms, {} failed", static_cast<long long>(rounds) * keys.size(),
                      millisecondsSince(start), failed));
    std::vector<std::pair<std::string, int>> sorted(failures.begin(), failures.end());
    // The map hands over its entries in text order and the stable sort keeps that order among
    // equal counts: A 2, B 5, C 2 becomes B, A, C.
    std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.second > b.second; });
    for (const auto& [text, count] : sorted) fail(fmt::format("{}× {}", count, text));

    if (!access.refusedWrites().empty()) {
        std::string refused;
        for (SMCKey key : access.refusedWrites()) refused += (refused.empty() ? "" : ", ") + key.string();
        fail("something tried to write " + refused + " (refused, nothing written)");
    }
    print("");
    print(ok ? "Result: OK: every read the fan helper needs works." : "Result: PROBLEMS: see the FAIL lines above.");
    return ok;
}

}  // namespace kelvory::SMCSelfTest
