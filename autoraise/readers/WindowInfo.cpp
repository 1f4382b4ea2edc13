/*
 * Converts the JSON form of the window list into WindowInfo records, keeping their order.
 * entriesOf first checks the shape of the whole list, then passes each entry to entryOf, which
 * reads the fields through the small number and rectangle parsers. Owner pid, layer and bounds are
 * required and their absence drops the entry, while number, alpha and owner name are optional.
 */
#include "autoraise/readers/WindowInfo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace kelvory::AccessibilityReaders {
namespace {

using nlohmann::json;

// A number of any kind read into a whole number of N bits the way a CFNumber is copied
// out: integers keep their low bits, fractions are cut towards zero. Anything else (a
// Boolean, a text, a non-finite value) is not a number.
std::optional<std::int64_t> wholeNumber(const json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        constexpr double limit = 9.2e18;  // inside the 64-bit range, so the cut is defined
        // The cast cuts towards zero, so 2.7 gives 2 and -2.7 gives -2; 1e300 is first clamped to
        // 9.2e18.
        return static_cast<std::int64_t>(std::clamp(d, -limit, limit));
    }
    return std::nullopt;
}

// Integers are accepted too and converted to double; Booleans and texts are not numbers here.
std::optional<double> realNumber(const json& value) {
    if (!value.is_number()) return std::nullopt;
    const double d = value.get<double>();
    return std::isfinite(d) ? std::optional(d) : std::nullopt;
}

// The pointer refers into the entry itself, so it must not outlive it.
const json* field(const json& entry, const char* key) {
    const auto at = entry.find(key);
    return at == entry.end() ? nullptr : &*at;
}

// CGRectMakeWithDictionaryRepresentation: all four keys, each a number.
std::optional<CGRect> rectangle(const json& value) {
    if (!value.is_object()) return std::nullopt;
    double parts[4];
    const char* keys[4] = {"X", "Y", "Width", "Height"};
    for (int i = 0; i < 4; ++i) {
        const auto* part = field(value, keys[i]);
        auto number = part ? realNumber(*part) : std::nullopt;
        if (!number) return std::nullopt;
        parts[i] = *number;
    }
    // Negative sizes pass through unchanged; code that needs edges has to normalise them.
    return CGRect{{parts[0], parts[1]}, {parts[2], parts[3]}};
}

std::optional<WindowInfo> entryOf(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    WindowInfo info;
    const auto* pid = field(entry, "kCGWindowOwnerPID");
    const auto owner = pid ? wholeNumber(*pid) : std::nullopt;
    if (!owner) return std::nullopt;
    // Only the low 32 bits are kept, so 4294967301 becomes 5.
    info.pid = static_cast<std::int32_t>(static_cast<std::uint32_t>(*owner));
    const auto* layer = field(entry, "kCGWindowLayer");
    const auto level = layer ? wholeNumber(*layer) : std::nullopt;
    if (!level) return std::nullopt;
    // Clamped, not cut like the pid: with the low bits alone, a level of 4294967296 would turn
    // into 0 and pass for an ordinary window in windowAt.
    info.layer = static_cast<int>(std::clamp<std::int64_t>(*level, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    const auto* bounds = field(entry, "kCGWindowBounds");
    const auto rect = bounds ? rectangle(*bounds) : std::nullopt;
    if (!rect) return std::nullopt;
    info.bounds = *rect;
    // A missing or unreadable number or alpha leaves the member's default value and does not
    // reject the entry.
    if (const auto* number = field(entry, "kCGWindowNumber"))
        if (auto n = wholeNumber(*number)) info.number = static_cast<std::uint32_t>(*n);
    if (const auto* alpha = field(entry, "kCGWindowAlpha"))
        if (auto a = realNumber(*alpha)) info.alpha = *a;
    const auto* name = field(entry, "kCGWindowOwnerName");
    // The fallback uses the pid read above, giving for example "pid 512", so it must come after
    // that step.
    info.ownerName = name && name->is_string() ? name->get<std::string>() : "pid " + std::to_string(info.pid);
    return info;
}

}  // namespace

std::vector<WindowInfo> WindowInfo::entriesOf(const json& list) {
    std::vector<WindowInfo> entries;
    if (!list.is_array()) return entries;
    // One element that is not an object empties the whole result, whereas an object lacking a
    // required field is merely skipped in the second loop. Checking everything first means no
    // partial list is returned in that case.
    for (const auto& entry : list)
        if (!entry.is_object()) return {};
    for (const auto& entry : list)
        if (auto info = entryOf(entry)) entries.push_back(std::move(*info));
    return entries;
}

}  // namespace kelvory::AccessibilityReaders
