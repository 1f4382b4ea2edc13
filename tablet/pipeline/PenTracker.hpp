#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tablet/pipeline/FixedVector.hpp"
#include "tablet/pipeline/RawValue.hpp"
#include "tablet/pipeline/TouchContact.hpp"

namespace kelvory {

// With `click` the pen draws only while its button is down; with `touch` whenever it touches.
enum class DrawTrigger { click, touch };

constexpr std::string_view rawValue(DrawTrigger trigger) {
    return trigger == DrawTrigger::click ? "click" : "touch";
}
template <>
inline constexpr std::array allCases<DrawTrigger>{DrawTrigger::click, DrawTrigger::touch};

struct TouchSample {
    enum class Phase { began, moved, stationary, ended, cancelled };

    int id = 0;
    Vec2 position;
    Phase phase = Phase::began;

    constexpr bool operator==(const TouchSample&) const = default;
};

enum class PenPhase { idle, hovering, drawing };

struct PenEvent {
    enum class Kind { strokeBegan, strokeMoved, strokeEnded };
    Kind kind = Kind::strokeEnded;
    Vec2 position;  // unused by strokeEnded

    static constexpr PenEvent strokeBegan(Vec2 p) { return {Kind::strokeBegan, p}; }
    static constexpr PenEvent strokeMoved(Vec2 p) { return {Kind::strokeMoved, p}; }
    static constexpr PenEvent strokeEnded() { return {Kind::strokeEnded, {}}; }
    constexpr bool operator==(const PenEvent&) const = default;
};

// A frame yields at most a stroke's end and the next one's start.
using PenEvents = FixedVector<PenEvent, 4>;

// Chooses which finger is the pen, follows it and turns its movement into strokes.
class PenTracker {
public:
    static constexpr double takeoverDistance = 0.035;

    explicit PenTracker(DrawTrigger trigger) : trigger(trigger) {}

    PenEvents update(std::span<const TouchSample> samples);
    PenEvents setButton(bool down);
    PenEvents setTrigger(DrawTrigger trigger);
    PenEvents reset();
    std::optional<Vec2> penPosition() const;

    DrawTrigger trigger;
    PenPhase phase = PenPhase::idle;
    std::optional<int> penID;
    bool isButtonDown = false;
    std::int64_t nextOrder = 0;

    struct Finger {
        int id = 0;
        Vec2 position;
        Vec2 anchor;
        std::int64_t order = 0;
        bool eligible = false;
    };
    // Room for a full frame of new fingers plus the last frame's, which end after them.
    static constexpr std::size_t fingerCapacity = 2 * maximumContacts;
    const FixedVector<Finger, fingerCapacity>& fingers() const { return fingers_; }

private:
    Finger* find(int id);
    void add(const TouchSample& sample, bool eligible);
    void releasePen(PenEvents& out);
    void choosePen(PenEvents& out);
    void switchPenIfTakenOver();

    FixedVector<Finger, fingerCapacity> fingers_;
};

}  // namespace kelvory
