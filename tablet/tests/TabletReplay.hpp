#pragma once

// Scripted trackpad frames and a small driver that runs them through the pipeline the way
// the drawing session does: prefilter on the reader's thread, then clock mapping, edge swipe
// (toggling drawing mode) and, while drawing, frame gestures.

#include <vector>

#include "tablet/pipeline/DrawingMode.hpp"
#include "tablet/pipeline/EdgeSwipeDetector.hpp"
#include "tablet/pipeline/FrameClockMapping.hpp"
#include "tablet/pipeline/FrameGestureRecognizer.hpp"
#include "tablet/pipeline/TouchFramePrefilter.hpp"

namespace kelvory::replay {

struct ScriptFrame {
    double time = 0;  // device time; arrival is time + a fixed latency
    std::vector<TouchContact> contacts;
    bool buttonDown = false;
};

class FrameScript {
public:
    // One finger moving in a straight line, `rate` frames a second, then a lift frame.
    FrameScript& stroke(int id, Vec2 from, Vec2 to, double duration, double rate = 120) {
        const int steps = static_cast<int>(duration * rate + 0.5);
        for (int i = 0; i <= steps; ++i) {
            const double f = steps == 0 ? 1.0 : static_cast<double>(i) / steps;
            frames.push_back({now + duration * f, {{id, from.lerp(to, f)}}, false});
        }
        return lift(1 / rate);
    }
    // Several fingers holding still for a while, then lifting.
    FrameScript& hold(std::vector<TouchContact> contacts, double duration, double rate = 120) {
        const int steps = static_cast<int>(duration * rate + 0.5);
        for (int i = 0; i <= steps; ++i) frames.push_back({now + i / rate, contacts, false});
        now += duration;
        return lift(1 / rate);
    }
    FrameScript& lift(double after) {
        now = (frames.empty() ? now : frames.back().time) + after;
        frames.push_back({now, {}, false});
        now += 0.1;
        return *this;
    }

    std::vector<ScriptFrame> frames;
    double now = 10.0;
};

struct ReplayDriver {
    TouchFramePrefilter prefilter{0.12};
    FrameClockMapping clock{FrameClockMapping::Parameters()};
    EdgeSwipeDetector swipe{EdgeSwipeDetector::Thresholds()};
    FrameGestureRecognizer gestures;
    DrawingMode mode;
    double latency = 0.004;
    double hostOffset = -5.0;  // host uptime = device time + this

    int forwarded = 0;
    std::vector<std::size_t> toggles;  // indices of the frames that toggled drawing mode

    void run(const std::vector<ScriptFrame>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i) feed(frames[i], i);
    }

    void feed(const ScriptFrame& frame, std::size_t index) {
        std::vector<Vec2> positions;
        for (const auto& c : frame.contacts) positions.push_back(c.position);
        if (!prefilter.shouldForward(positions)) return;
        ++forwarded;
        clock.observe(frame.time, frame.time + hostOffset + latency);
        if (swipe.update(frame.contacts, frame.buttonDown, frame.time)) {
            toggles.push_back(index);
            if (mode.isOn) {
                mode.exit(DrawingMode::Exit::edgeSwipe);
                prefilter.setForwardAll(false);
            } else {
                mode.enter({true, true, true, true});
                prefilter.setForwardAll(true);
            }
            swipe.reset(!frame.contacts.empty());
        }
        if (mode.isOn) gestures.update(frame.contacts, frame.buttonDown);
    }
};

}  // namespace kelvory::replay
