#include "platform/oslog/LogRecord.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace kelvory {

std::string_view logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "default";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
    }
    return "default";
}

std::optional<LogLevel> logLevelNamed(std::string_view name) {
    if (name == "debug") return LogLevel::debug;
    if (name == "info") return LogLevel::info;
    if (name == "default" || name == "notice") return LogLevel::notice;
    if (name == "error") return LogLevel::error;
    if (name == "fault") return LogLevel::fault;
    return std::nullopt;
}

std::string LogRecord::jsonLine() const {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    nlohmann::ordered_json object;
    // Seconds with a fraction; a double holds today's microseconds exactly enough to round back.
    object["time"] = static_cast<double>(micros) / 1e6;
    object["pid"] = pid;
    object["processStart"] = processStart;
    object["process"] = process;
    object["subsystem"] = subsystem;
    object["category"] = category;
    object["level"] = logLevelName(level);
    object["message"] = message;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<LogRecord> LogRecord::fromJSONLine(std::string_view line) {
    auto json = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> const std::string* {
        auto found = json.find(key);
        return found != json.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
    };
    auto time = json.find("time");
    auto pid = json.find("pid");
    if (time == json.end() || !time->is_number() || pid == json.end() || !pid->is_number_integer()) return std::nullopt;
    // A pid this store wrote fits 32 bits; a larger number is a foreign line, never cut down to one.
    bool pidFits = pid->is_number_unsigned()
                       ? pid->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                       : pid->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                             pid->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (!pidFits) return std::nullopt;
    auto* subsystem = text("subsystem");
    auto* category = text("category");
    auto* message = text("message");
    auto* levelName = text("level");
    if (!subsystem || !category || !message || !levelName) return std::nullopt;
    auto level = logLevelNamed(*levelName);
    if (!level) return std::nullopt;

    LogRecord record;
    // Below 2^33 s (about 272 years either side of 1970) a double's steps are finer than a
    // microsecond, so the microseconds written read back exactly (the product is taken in long
    // double so it adds no rounding of its own); a time beyond is a foreign line, not a clock overflow.
    double seconds = time->get<double>();
    if (!(std::fabs(seconds) < 8589934592.0)) return std::nullopt;
    auto micros = static_cast<std::int64_t>(std::llroundl(static_cast<long double>(seconds) * 1e6L));
    record.time = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::microseconds(micros)));
    record.pid = pid->get<std::int32_t>();
    if (auto start = json.find("processStart"); start != json.end() && start->is_number_integer())
        record.processStart = start->get<std::int64_t>();
    if (auto* process = text("process")) record.process = *process;
    record.subsystem = *subsystem;
    record.category = *category;
    record.level = *level;
    record.message = *message;
    return record;
}

}  // namespace kelvory
