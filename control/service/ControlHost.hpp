#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/oslog/LogStore.hpp"
#include "platform/ui/Color.hpp"

namespace kelvory {

class LaunchAtLogin;
class UtilityRegistry;

// One of the application's own windows as the window list reports it.
struct ControlWindow {
    std::int64_t number = 0;
    std::string className;   // the window object's runtime class
    bool isSettings = false; // hosts the Settings root view
    bool isPanel = false;
    std::string title;
    bool visible = false;
    bool key = false;
    bool minimized = false;
    bool countsForDock = false;
    double x = 0, y = 0, width = 0, height = 0;  // screen points, origin bottom left
};

// A rendered window: PNG bytes with the image's size in pixels.
struct ControlPNG {
    std::vector<std::uint8_t> data;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

struct ControlPermissions {
    bool accessibility = false;
    bool inputMonitoring = false;
    bool postEvents = false;
    bool screenRecording = false;
};

// What `status` reads of the application, taken together.
struct ControlApplicationState {
    bool regularDockMode = false;
    std::optional<std::string> menuBarOwnerName;
    bool active = false;
    ControlPermissions permissions;
    std::vector<ControlWindow> windows;
    std::string settingsSelection;
};

// A read of what `status` needs from outside the application, begun away from the main thread
// as soon as the request has been read, while the peer's answer to its challenge is awaited and
// confirmed. The application keeps its own kind; the core commands only hand it back.
class ControlStateRead {
public:
    virtual ~ControlStateRead() = default;
};

// What the application itself provides to the core commands. The lifecycle implements it
// holding itself weakly: once it is gone every action does nothing.
class ControlApplication {
public:
    virtual ~ControlApplication() = default;

    virtual bool isRegularDockMode() const = 0;
    virtual std::optional<std::string> menuBarOwnerName() const = 0;
    virtual bool isActive() const = 0;
    // Checks that never prompt.
    virtual ControlPermissions permissions() const = 0;

    // The application's window list, in its order: hidden windows, panels and status-bar
    // windows included.
    virtual std::vector<ControlWindow> windows() const = 0;
    virtual std::string settingsSelection() const = 0;
    // All of the above at once. This default asks each in turn; an application whose answers
    // come from one place gathers them in one exchange.
    virtual ControlApplicationState state() const;
    // Starts reading ahead what state() would ask of the system; called off the main queue.
    // `whenRead` is called with the read, on any thread, once it has ended (failed too), so
    // the state can be finished without waiting. None: nothing to read ahead, and `whenRead`
    // is never called.
    virtual std::shared_ptr<ControlStateRead> beginStateRead(
        std::function<void(std::shared_ptr<ControlStateRead>)> whenRead) {
        (void)whenRead;
        return nullptr;
    }
    // state(), finishing a read begun for the same request (none: state() itself).
    virtual ControlApplicationState finishStateRead(const std::shared_ptr<ControlStateRead>& begun) const {
        (void)begun;
        return state();
    }
    // Opens Settings at the page (none keeps the current one) with no banner message.
    virtual void showSettings(std::optional<std::string> page) = 0;
    // Closes Settings through its normal close path; nothing when it isn't open.
    virtual void closeSettings() = 0;
    // The Settings window with its title bar at the window's backing scale, in the given
    // appearance (none: as it is now); none when it can't be rendered.
    virtual std::optional<ControlPNG> renderSettings(std::optional<ui::Appearance> appearance) = 0;
    // Any window by number, as it is on screen; none when it can't be rendered.
    virtual std::optional<ControlPNG> renderWindow(std::int64_t number) = 0;
    // The orderly quit: every utility stops first.
    virtual void quit() = 0;
};

// Reads the log store's entries; the default reads the process's own store folder.
using ControlLogReader = std::function<std::expected<std::vector<LogRecord>, LogStoreError>(const LogQuery&)>;

// What the service and the core commands may reach. Copied freely.
struct ControlHost {
    UtilityRegistry* registry = nullptr;              // required
    LaunchAtLogin* launchAtLogin = nullptr;           // none: reported as unavailable
    std::shared_ptr<ControlApplication> application;  // none: no windows, actions do nothing
    DispatchQueuePtr mainQueue;                       // where commands run and quit is scheduled
    DispatchQueuePtr logQueue;                        // where the log store is read (none: main)
    ControlLogReader readLog;                         // none: the default store
};

}  // namespace kelvory
