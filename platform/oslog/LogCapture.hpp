#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/oslog/LogRecord.hpp"

namespace kelvory {

// Collects every entry this process logs, at every level, while it exists. For tests.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    std::vector<std::string> messages() const;
    // Whether some captured message contains the text.
    bool contains(std::string_view text) const;
    void clear();

    // Hands an entry to every live capture (the logger calls this).
    static void deliver(const LogRecord& record);

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

}  // namespace kelvory
