// The workspace's reading of simmac's application records (lists, lookups and the records
// application events carry): any bytes in, a record with what could be read out, never a crash.
// Every field read is the record's own, and the record written back as simmac writes it reads
// the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/RunningApplicationInfo.hpp"

using namespace kelvory;
using kelvory::fuzz::require;
using nlohmann::json;

namespace {

json written(const RunningApplicationInfo& info) {
    json record{{"bundleIdentifier", info.bundleIdentifier},
                {"localizedName", info.localizedName},
                {"bundlePath", info.bundlePath},
                {"executablePath", info.executablePath},
                {"activationPolicy", Application::policyName(info.activationPolicy)},
                {"terminated", info.isTerminated},
                {"active", info.isActive},
                {"hidden", info.isHidden},
                {"fixture", info.isFixture}};
    if (info.pid > 0) record["pid"] = info.pid;
    if (info.launchDate)
        record["launchDate"] = std::chrono::duration<double>(info.launchDate->time_since_epoch()).count();
    return record;
}

void check(const json& record) {
    const auto info = RunningApplicationInfo::fromJSON(record);
    // Unreadable fields stay empty; an icon names a path the record gave.
    if (auto icon = info.icon(); icon && icon->path != info.bundlePath && icon->path != info.executablePath) std::abort();
    const auto textOf = [&](const char* key) {
        return record.is_object() && record.contains(key) && record[key].is_string() ? record[key].get<std::string>()
                                                                                   : std::string();
    };
    require(info.bundleIdentifier == textOf("bundleIdentifier") && info.localizedName == textOf("localizedName") &&
                info.bundlePath == textOf("bundlePath") && info.executablePath == textOf("executablePath"),
            "a text field is the record's own text, or empty");
    require(info.pid == 0 || (record.is_object() && record.contains("pid") && record["pid"] == info.pid),
            "a pid is the record's own");

    const auto again = RunningApplicationInfo::fromJSON(written(info));
    auto same = again;
    // A date goes through seconds as a double: it may move by a rounding step, never more.
    if (info.launchDate && again.launchDate) {
        const auto moved = *again.launchDate - *info.launchDate;
        require(moved < std::chrono::microseconds(1) && moved > -std::chrono::microseconds(1),
                "a launch date written back reads within a rounding step");
        same.launchDate = info.launchDate;
    }
    require(same.pid == info.pid && same.bundleIdentifier == info.bundleIdentifier &&
                same.localizedName == info.localizedName && same.bundlePath == info.bundlePath &&
                same.executablePath == info.executablePath && same.activationPolicy == info.activationPolicy &&
                same.launchDate == info.launchDate && same.isTerminated == info.isTerminated &&
                same.isActive == info.isActive && same.isHidden == info.isHidden && same.isFixture == info.isFixture,
            "the record written back reads the same", written(info).dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A list of every running application fits well within the bound.
    if (fuzz::beyondBound(size)) return 0;
    const auto record = json::parse(data, data + size, nullptr, false);
    if (record.is_discarded()) return 0;
    check(record);
    if (record.is_array())
        for (const auto& entry : record) check(entry);
    return 0;
}
