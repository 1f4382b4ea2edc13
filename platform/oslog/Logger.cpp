#include "platform/oslog/Logger.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/dispatch/Clock.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/oslog/LogStore.hpp"

namespace kelvory {

namespace {

std::atomic<const Clock*> stampClock{nullptr};

LogLevel storeLevel() {
    const char* name = std::getenv("KELVORY_LOG_LEVEL");
    if (name && *name)
        if (auto level = logLevelNamed(name)) return *level;
    return LogLevel::info;
}

// The process's store, opened again when $KELVORY_LOG_STORE or HOME points elsewhere. It
// lives until exit, never destroyed with the statics: a queue's thread let go of by its
// owners may still be logging while the process exits.
void store(const LogRecord& record) {
    static auto* mutex = new std::mutex;
    static auto* current = new std::shared_ptr<LogStore>;
    std::shared_ptr<LogStore> target;
    {
        auto folder = LogStore::defaultFolder();
        std::lock_guard lock(*mutex);
        if (!*current || (*current)->folder() != folder) *current = std::make_shared<LogStore>(folder);
        target = *current;
    }
    target->append(record);
}

void mirror(const LogRecord& record) {
    auto seconds = std::chrono::system_clock::to_time_t(record.time);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    auto line = fmt::format("{}.{:03} {}[{}] <{}> [{}:{}] {}\n", clock, millis, record.process, record.pid,
                            logLevelName(record.level), record.subsystem, record.category, record.message);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::useClock(const Clock* clock) { stampClock.store(clock); }

void Logger::emit(LogLevel level, std::string message) const {
    LogRecord record;
    const Clock* clock = stampClock.load();
    record.time = clock ? clock->now() : std::chrono::system_clock::now();
    record.pid = logProcessID();
    record.processStart = logProcessStart();
    record.process = logProcessName();
    record.subsystem = subsystem_;
    record.category = category_;
    record.level = level;
    record.message = std::move(message);
    try {
        LogCapture::deliver(record);
        if (level >= storeLevel()) store(record);
        if (const char* echo = std::getenv("KELVORY_LOG_STDERR"); echo && *echo && *echo != '0') mirror(record);
    } catch (...) {
        // Logging never fails the caller (an allocation failure loses the entry).
    }
}

}  // namespace kelvory
