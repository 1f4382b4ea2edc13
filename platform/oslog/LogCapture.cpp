/*
 * Keeps one process-wide list of live captures and copies a delivered entry into all of them.
 * Captures join and leave the list under the registry mutex, while a capture's own mutex guards
 * its records against readers in other threads.
 */
#include "platform/oslog/LogCapture.hpp"

#include <algorithm>
#include <atomic>

namespace kelvory {

namespace {

// Both live until exit: threads may still log while the process exits.
std::mutex& registryMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::vector<LogCapture*>& registry() {
    static auto* captures = new std::vector<LogCapture*>;
    return *captures;
}

std::atomic<int> liveCaptures{0};

}  // namespace

LogCapture::LogCapture() {
    std::lock_guard lock(registryMutex());
    registry().push_back(this);
    ++liveCaptures;
}

// deliver holds the registry mutex for its whole walk, so destruction waits until no delivery can
// still touch this capture.
LogCapture::~LogCapture() {
    std::lock_guard lock(registryMutex());
    std::erase(registry(), this);
    --liveCaptures;
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> messages;
    messages.reserve(records_.size());
    for (const auto& record : records_) messages.push_back(record.message);
    return messages;
}

bool LogCapture::contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(),
                       [&](const LogRecord& record) { return record.message.find(text) != std::string::npos; });
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

void LogCapture::deliver(const LogRecord& record) {
    // Spares logging the lock when nothing captures.
    if (liveCaptures.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(registryMutex());
    for (auto* capture : registry()) {
        // Lock order is registry first, then capture; taking them the other way round could
        // deadlock.
        std::lock_guard captureLock(capture->mutex_);
        capture->records_.push_back(record);
    }
}

}  // namespace kelvory
