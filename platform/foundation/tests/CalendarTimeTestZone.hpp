#pragma once

#include "platform/foundation/CalendarTime.hpp"
#include "platform/foundation/DateText.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kelvory {

// Runs a test under TZ=<zone> and puts the process's TZ back afterwards.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        set(zone);
    }
    ~ScopedTZ() {
        if (saved_) {
            set(saved_->c_str());
        } else {
            unsetenv("TZ");
            CalendarTime::refreshTimeZone();
        }
    }
    ScopedTZ(const ScopedTZ&) = delete;
    ScopedTZ& operator=(const ScopedTZ&) = delete;

    static void set(const char* zone) {
        setenv("TZ", zone, 1);
        CalendarTime::refreshTimeZone();
    }

private:
    std::optional<std::string> saved_;
};

// A moment written as an ISO 8601 text with its offset; the test fails on a typo.
inline WallTime at(const char* text) {
    auto parsed = DateText::parseISO8601(text, ISO8601Fraction::allowed);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(WallTime{});
}

}  // namespace kelvory
