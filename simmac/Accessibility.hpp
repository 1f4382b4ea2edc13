#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "simmac/ControlElements.hpp"
#include "simmac/Geometry.hpp"

namespace kelvory::simmac {

// The platform's Accessibility result codes.
namespace ax {
inline constexpr int success = 0;
inline constexpr int failure = -25200;
inline constexpr int illegalArgument = -25201;
inline constexpr int invalidElement = -25202;
inline constexpr int cannotComplete = -25204;
inline constexpr int attributeUnsupported = -25205;
inline constexpr int actionUnsupported = -25206;
inline constexpr int notImplemented = -25208;
inline constexpr int apiDisabled = -25211;
inline constexpr int noValue = -25212;
}  // namespace ax

// Which Accessibility element a client holds: what it stands for and whose process answers.
struct AXElementRef {
    enum class Kind {
        systemWide,   // the whole system (hit tests, the focused application)
        application,  // pid
        window,       // id: the window number
        content,      // id: the window number; the view that fills the window
        extrasBar,    // pid: the application's menu-bar extras
        extra,        // id: the status item
        menu,         // id: the status item whose menu is open as its child
        node,         // id: an element a test added (groups, chains, cycles)
    };
    Kind kind = Kind::systemWide;
    int pid = 0;
    int id = 0;
    bool operator==(const AXElementRef&) const = default;
};

std::string kindName(AXElementRef::Kind kind);
std::optional<AXElementRef::Kind> kindNamed(const std::string& name);

// How an application answers and behaves, as a test sets it.
struct AppBehaviour {
    bool hangs = false;                     // answers nothing: every caller times out
    double answerDelay = 0;                 // answers this many seconds late
    bool missesFocus = false;               // focus requests succeed and change nothing
    std::optional<double> raisesItselfAfter;  // orders a window front this long after it got the focus
    bool refusesActivation = false;         // declines to become the active application
    bool refusesTermination = false;        // declines a polite request to quit
    double frameLag = 0;                    // its menu extras' frames catch up this late
    Point frameOffset;                      // its windows' Accessibility frames are off by this
    bool operator==(const AppBehaviour&) const = default;
};

// What Accessibility says about one status item beyond the status bar's own record.
struct ExtraFacts {
    std::optional<std::string> description;  // "AXDescription"; none: the attribute has no value
    std::string identifier;                  // "AXIdentifier"; empty: no value
    std::vector<std::string> actions{"AXPress"};
    enum class Press { menu, window, none };
    Press press = Press::menu;          // AXPress opens an AXMenu child, or a window at the pop-up menu level
    std::optional<Rect> frame;          // Accessibility frame (y down) instead of the bar's: parked, off screen
};

// An element a test adds inside an application: any role, a parent of its choice (so chains
// may be deep or cyclic), optionally inside a window and with a frame (y down).
struct AXNode {
    int id = 0;
    int pid = 0;
    std::string role = "AXGroup";
    std::string subrole;
    std::string title;
    std::optional<AXElementRef> parent;
    std::optional<int> window;
    std::optional<Rect> frame;
    std::vector<std::string> actions;
    // Attributes the element does not answer (no value), and ones it answers with a text in
    // place of the value of their type.
    std::vector<std::string> withheld;
    std::vector<std::string> mistyped;
};

// Accessibility's own state in the machine: behaviours, extras, added elements, and what is
// due later (self-raises, frames catching up).
struct AccessibilityState {
    std::map<int, AppBehaviour> behaviours;  // by pid
    std::map<int, ExtraFacts> extras;        // by status item
    std::map<int, AXNode> nodes;
    int nextNode = 1;
    // The controls each application publishes for its own windows, by window number.
    std::map<int, ControlElements> controls;
    double globalTimeout = 0;

    struct PendingRaise {
        int window = 0;
        double at = 0;
    };
    std::vector<PendingRaise> pendingRaises;

    // A menu extra's Accessibility frame follows the bar after its application's lag.
    struct LaggedFrame {
        Rect reported;
        Rect target;
        double since = 0;
    };
    std::map<int, LaggedFrame> extraFrames;

    const AppBehaviour& behaviour(int pid) const {
        static const AppBehaviour none;
        auto at = behaviours.find(pid);
        return at == behaviours.end() ? none : at->second;
    }
};

}  // namespace kelvory::simmac
