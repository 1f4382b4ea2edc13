#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "simmac/InputEvent.hpp"

namespace kelvory::simmac {

// The Mac's one input pipeline: every event, from the devices or posted by a process, walks
// the event taps in order (HID-level taps, then session-level, then annotated-session; at
// each location the head-inserted taps newest first, then the tail-appended oldest first).
// A listen-only tap is shown the event as the taps before it passed it; an active tap holds
// the event until its process answers pass (maybe changed) or drop, or until its budget runs
// out, when the tap is disabled and told so and the event goes on unchanged. Events are
// handled one at a time, in order; waiting for a tap never blocks anything else. What gets
// through updates the session state and reaches the AppKit event monitors.
class EventPipeline {
public:
    struct Tap {
        int id = 0;
        int connection = 0;
        int pid = 0;
        int location = cgtap::session;
        bool head = true;
        bool listenOnly = false;
        std::uint64_t mask = 0;
        bool enabled = true;
        std::uint64_t seen = 0, dropped = 0, timeouts = 0;
    };
    struct Monitor {
        int id = 0;
        int connection = 0;
        int pid = 0;
        bool global = true;
        std::uint64_t mask = 0;
    };
    // What tests switch to see the callers' fallbacks.
    struct Switches {
        bool refuseTaps = false;          // a tap is refused even to a trusted process
        bool failEventCreation = false;   // creating an event gives none
        bool refusePosting = false;       // posting does nothing
        bool failMonitors = false;        // AppKit installs no monitor
        int warpError = 0;                // what warping the cursor answers (a CGError)
        int associateError = 0;           // what (dis)associating mouse and cursor answers
        int cursorError = 0;              // what hiding or showing the cursor answers
        double tapTimeout = 1.0;          // seconds an active tap has to answer
    };
    struct Hooks {
        std::function<void(int connection, const nlohmann::json& event)> push;  // to one connection
        std::function<double()> now;              // seconds, for budgets
        std::function<double()> uptime;           // seconds of uptime, for timestamps and the session state
        std::function<int()> frontmost;           // the application events go to (0: none)
        std::function<bool(int pid)> trusted;     // Accessibility, which global key monitors need
        std::function<bool(const InputEvent&)> hotKey;  // takes a key for a hot key: no application sees it
        std::function<void(const InputEvent&)> deliver;  // routes what got through to the applications
    };

    explicit EventPipeline(Hooks hooks);
    ~EventPipeline();

    Switches& switches() { return switches_; }
    const Switches& switches() const { return switches_; }

    const Tap& addTap(int connection, int pid, int location, bool head, bool listenOnly, std::uint64_t mask);
    Tap* tap(int id);
    void removeTap(int id);
    void setEnabled(int id, bool enabled);
    // The system switches a tap off and tells it why (one of the two disabled types).
    void disable(int id, std::uint32_t notice);

    // An event enters the pipeline at a tap location. `poster` is the posting process (its
    // pid goes into field 41), 0 for the devices. A process's post mutes the devices for its
    // source's suppression interval. Returns the event's sequence number.
    std::uint64_t enter(InputEvent event, int location, int poster, double suppressionInterval = 0);

    // A tap's answer for the event it holds: false when that event is no longer waiting for
    // it (it answered too late). Throws std::invalid_argument for a tap that is not the
    // connection's.
    bool answer(int connection, int tapId, std::uint64_t seq, bool drop, std::optional<InputEvent> changed);

    // Disables taps whose budget ran out; the server calls it at nextDeadline().
    void settle();
    std::optional<double> nextDeadline() const;

    const Monitor& addMonitor(int connection, int pid, bool global, std::uint64_t mask);
    void removeMonitor(int connection, int id);

    // A connection closed: its taps and monitors go.
    void removeConnection(int connection);

    // The pointer and the cursor.
    double pointerX() const { return pointerX_; }
    double pointerY() const { return pointerY_; }
    void warp(double x, double y);
    bool associated() const { return associated_; }
    // `pid` detaches or associates the pointer; 0 is the system itself.
    void setAssociated(bool associated, int pid = 0);
    // Hide counts nest, as the platform's do, and are kept per process, so a process that ends
    // takes its hides with it.
    void hideCursor(int pid = 0) { ++hides_[pid]; }
    void showCursor(int pid = 0);
    bool cursorHidden() const { return !hides_.empty(); }
    // A process ended: the cursor it hid shows again and the pointer it detached follows the
    // mouse again, as the window server does when an application dies.
    void processEnded(int pid);

    bool secureInput() const { return secureInput_; }
    void setSecureInput(bool on) { secureInput_ = on; }

    // The combined session state.
    std::uint64_t flags() const { return flags_; }
    bool buttonDown(int button) const { return button >= 0 && button < 32 && (buttons_ >> button) & 1; }
    // Seconds since the last event of the type got through (every input type for 0xFFFFFFFF);
    // since the machine started when there was none.
    double secondsSinceLastEvent(std::uint32_t type) const;

    nlohmann::json tapsJSON() const;
    nlohmann::json monitorsJSON() const;
    nlohmann::json eventsJSON(std::size_t last) const;
    nlohmann::json stateJSON() const;
    nlohmann::json switchesJSON() const;

private:
    struct InFlight {
        std::uint64_t seq = 0;
        InputEvent event;
        int location = cgtap::hid;
        int poster = 0;
        std::set<int> visited;
        std::vector<int> seenBy;
        int waitingOn = 0;
        double deadline = 0;
    };

    const Tap* nextTap(const InFlight& event) const;
    void pump();
    void finish(InFlight& event, const std::string& outcome, int droppedBy);
    void record(const InFlight& event, const std::string& outcome, int droppedBy);
    void deliverToMonitors(const InputEvent& event);
    void push(const Tap& tap, const InFlight& event, bool reply);

    Hooks hooks_;
    Switches switches_;
    std::vector<Tap> taps_;  // in pipeline order
    std::map<int, Monitor> monitors_;
    std::deque<InFlight> queue_;
    std::deque<nlohmann::json> log_;
    int nextTap_ = 1;
    int nextMonitor_ = 1;
    std::uint64_t nextSeq_ = 1;
    double pointerX_ = 0, pointerY_ = 0;
    bool associated_ = true;
    std::optional<int> detachedBy_;  // the process that detached the pointer
    std::map<int, int> hides_;       // hide counts by process
    bool secureInput_ = false;
    std::uint64_t flags_ = 0;
    std::uint32_t buttons_ = 0;
    std::map<std::uint32_t, double> lastEvent_;
    double suppressedUntil_ = 0;
    bool pumping_ = false;
};

}  // namespace kelvory::simmac
