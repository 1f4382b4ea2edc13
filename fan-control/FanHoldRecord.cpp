/*
 * Turns the record of held fans and the speed limit into JSON and back, and decides whether a
 * speed found on a fan is one the record explains. Fans are stored under text keys but found by
 * the number a key parses to, so differently spelled keys can name the same fan. The file store
 * moves these bytes to and from a record file and returns failures as values. An empty record is
 * saved as no bytes, and a load that yields no record gives an empty one.
 */
#include "fan-control/FanHoldRecord.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/foundation/Paths.hpp"

namespace kelvory {

FanHoldRecord::FanHoldRecord(const std::map<std::int64_t, Entry>& entries, std::optional<double> limit)
    : limit(limit) {
    for (const auto& [fan, entry] : entries) fans[std::to_string(fan)] = entry;
}

std::optional<FanHoldRecord::Entry> FanHoldRecord::entry(std::int64_t fan) const {
    // The plain decimal key wins: with both "3" and "03" stored, entry(3) returns the one under
    // "3". Otherwise the scan returns the first match in the map's text order.
    if (auto it = fans.find(std::to_string(fan)); it != fans.end()) return it->second;
    for (const auto& [key, value] : fans)
        if (parseIntegerKey(key) == fan) return value;
    return std::nullopt;
}

void FanHoldRecord::setEntry(std::int64_t fan, std::optional<Entry> entry) {
    // Compares parsed numbers, not text. Erasing just "3" would leave a stored "03", and entry(3)
    // would still find the fan after its removal.
    std::erase_if(fans, [&](const auto& member) { return parseIntegerKey(member.first) == fan; });
    if (entry) fans[std::to_string(fan)] = *entry;
}

std::vector<std::int64_t> FanHoldRecord::fanIndices() const {
    std::vector<std::int64_t> indexes;
    for (const auto& [key, value] : fans)
        if (auto index = parseIntegerKey(key)) indexes.push_back(*index);
    // unique drops only neighbouring repeats, so the sort must come first: keys "03", "12" and "3"
    // give 3, 12, 3, then 3, 3, 12, then 3, 12. Keys that don't parse were left out above but
    // remain in fans.
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    return indexes;
}

bool FanHoldRecord::matches(std::int64_t fan, std::optional<double> rpm, bool includingGivingBack) const {
    if (!rpm || !std::isfinite(*rpm)) return false;
    auto e = entry(fan);
    if (!e) return false;
    if (e->givingBack == true && !includingGivingBack) return false;
    if (std::fabs(e->target - *rpm) <= matchTolerance) return true;
    // Covers a new target that was saved but hasn't reached the fan. With target 2400 and previous
    // 2000, a reading of 2050 matches through previous, while 2200 matches neither.
    return e->previous && std::fabs(*e->previous - *rpm) <= matchTolerance;
}

Encoded<std::string> FanHoldRecord::encoded() const {
    nlohmann::json fansObject = nlohmann::json::object();
    for (const auto& [key, e] : fans) {
        nlohmann::json member = {{"target", e.target}};
        if (e.previous) member["previous"] = *e.previous;
        if (e.givingBack) member["givingBack"] = *e.givingBack;
        fansObject[key] = std::move(member);
    }
    nlohmann::json document = {{"version", version}, {"fans", std::move(fansObject)}};
    if (limit) document["limit"] = *limit;
    return encodeSorted(document);
}

Decoded<FanHoldRecord> FanHoldRecord::decoding(std::string_view bytes) {
    return decodeJSON(bytes, [](const JSONReader& reader) -> Decoded<FanHoldRecord> {
        auto object = reader.objectValue();
        if (!object) return std::unexpected(object.error());
        FanHoldRecord record;
        auto version = object->required<std::int64_t>("version");
        if (!version) return std::unexpected(version.error());
        record.version = *version;
        auto limit = object->optional<double>("limit");
        if (!limit) return std::unexpected(limit.error());
        record.limit = *limit;
        auto fans = object->required<JSONObjectReader>("fans");
        if (!fans) return std::unexpected(fans.error());
        // One bad member rejects the whole record, so a caller gets no partly filled one. Keys are
        // kept as spelled.
        for (const auto& key : fans->keys()) {
            auto member = fans->required<JSONObjectReader>(key);
            if (!member) return std::unexpected(member.error());
            Entry entry;
            auto target = member->required<double>("target");
            if (!target) return std::unexpected(target.error());
            entry.target = *target;
            auto previous = member->optional<double>("previous");
            if (!previous) return std::unexpected(previous.error());
            entry.previous = *previous;
            auto givingBack = member->optional<bool>("givingBack");
            if (!givingBack) return std::unexpected(givingBack.error());
            entry.givingBack = *givingBack;
            record.fans[key] = entry;
        }
        return record;
    });
}

std::string FileFanHoldRecordStore::defaultDirectory() { return Paths::systemApplicationSupport() + "/Kelvory"; }

FileFanHoldRecordStore::FileFanHoldRecordStore(std::string directory, std::string fileName, uid_t owner)
    : file_(std::move(directory), std::move(fileName), owner, maxBytes) {}

std::expected<FanHoldRecord, FanHoldRecordStore::Failure> FileFanHoldRecordStore::load() {
    auto record = file_.load([](std::string_view bytes) { return FanHoldRecord::decoding(bytes); });
    if (!record) return std::unexpected(Failure{std::move(record.error())});
    return record->value_or(FanHoldRecord{});
}

std::expected<void, FanHoldRecordStore::Failure> FileFanHoldRecordStore::save(const FanHoldRecord& record) {
    // Owns the text that the view given to replace points into, so it must live until that call
    // returns.
    std::optional<std::string> bytes;
    if (record.holdsAnything()) {
        auto encoded = record.encoded();
        if (!encoded) return std::unexpected(Failure{encoded.error().description()});
        bytes = std::move(*encoded);
    }
    auto result = file_.replace(bytes ? std::optional<std::string_view>(*bytes) : std::nullopt);
    if (!result) return std::unexpected(Failure{std::move(result.error())});
    return {};
}

std::string FileFanHoldRecordStore::statusText() const { return file_.statusText(); }

}  // namespace kelvory
