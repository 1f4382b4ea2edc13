#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>

namespace kelvory {

// A fan's speed range in rpm as the hardware reports it.
struct FanLimits {
    double minimum = 0;
    double maximum = 0;

    static constexpr double absoluteFloor = 500;
    static constexpr double absoluteCeiling = 15000;

    // Both finite and 500 <= minimum < maximum <= 15000.
    bool isSane() const;
    // A finite speed lands in [max(minimum, 500), maximum]; +inf gives maximum, -inf and NaN minimum.
    double clamp(double rpm) const;
    // Where the speed lies in the range, 0...1.
    double fraction(double rpm) const;

    friend bool operator==(const FanLimits&, const FanLimits&) = default;
};

// What a fan's mode key says.
struct FanHardwareMode {
    enum class Kind : std::uint8_t { automatic, manual, system, unknown };
    Kind kind = Kind::automatic;
    std::uint8_t raw = 0;  // the byte, meaningful for unknown

    static FanHardwareMode fromRaw(std::uint8_t byte);
    static FanHardwareMode automatic() { return {Kind::automatic, 0}; }
    static FanHardwareMode manual() { return {Kind::manual, 0}; }
    static FanHardwareMode system() { return {Kind::system, 0}; }
    static FanHardwareMode unknown(std::uint8_t byte) { return {Kind::unknown, byte}; }

    bool isManual() const { return kind == Kind::manual; }

    friend bool operator==(const FanHardwareMode& a, const FanHardwareMode& b) {
        return a.kind == b.kind && (a.kind != Kind::unknown || a.raw == b.raw);
    }
};

// One fan as read at one moment.
struct FanReading {
    int index = 0;
    double actualRPM = 0;
    std::optional<double> targetRPM;
    FanLimits limits;
    FanHardwareMode mode;

    friend bool operator==(const FanReading&, const FanReading&) = default;
};

}  // namespace kelvory

template <>
struct std::hash<kelvory::FanHardwareMode> {
    // The case's position, and the byte for unknown.
    std::size_t operator()(const kelvory::FanHardwareMode& m) const noexcept {
        std::size_t h = static_cast<std::size_t>(m.kind);
        return m.kind == kelvory::FanHardwareMode::Kind::unknown ? h * 257 + m.raw : h;
    }
};

template <>
struct std::hash<kelvory::FanLimits> {
    std::size_t operator()(const kelvory::FanLimits& l) const noexcept {
        return std::hash<double>{}(l.minimum) * 31 + std::hash<double>{}(l.maximum);
    }
};
