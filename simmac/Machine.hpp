#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/Clock.hpp"
#include "simmac/Accessibility.hpp"
#include "simmac/MenuLayout.hpp"
#include "simmac/Popover.hpp"
#include "simmac/PreferenceDomains.hpp"
#include "simmac/PrivateSymbols.hpp"
#include "simmac/Screen.hpp"
#include "simmac/ServiceManagement.hpp"
#include "simmac/StatusBar.hpp"
#include "simmac/WindowServer.hpp"
#include "simmac/WindowSurfaces.hpp"

namespace kelvory::simmac {

// A request the machine refuses; the message goes back to the client as the reply's error.
class RequestError : public std::runtime_error {
public:
    explicit RequestError(const std::string& message, int code = 0) : std::runtime_error(message), code_(code) {}
    // A system error code the caller reports (0: none).
    int code() const { return code_; }

private:
    int code_;
};

// Who is on the other end of a connection (from the socket's peer credentials).
struct ClientInfo {
    int pid = 0;
    std::string executablePath;
    std::string name;
};

// Starting a real bundle's executable (the server spawns it; tests record it).
struct LaunchRequest {
    std::string bundlePath;
    std::string executablePath;
    std::vector<std::string> arguments;
    bool loginLaunch = false;
};
// Returns the new process's pid; throws RequestError when it cannot start.
using Launcher = std::function<int(const LaunchRequest&)>;

// launchd's part: starting a daemon's program as root with a clean environment, stopping
// it, and telling whether it still runs. The server spawns; tests record.
struct DaemonLauncher {
    std::function<int(const DaemonDefinition&)> start;  // the pid; throws RequestError
    std::function<void(int pid)> stop;
    std::function<bool(int pid)> alive;
    // Whether a path of a KeepAlive PathState exists on this Mac.
    std::function<bool(const std::string& path)> pathExists;
};

struct Permissions {
    bool accessibility = false;
    bool listenEvent = false;
    bool postEvent = false;
    bool screenCapture = false;
};

// The state of one Mac: screens, menu bar, applications and windows, services, power.
// Not thread-safe: the server and the in-process access serialise calls.
struct FocusCallLog;
class PowerSettings;
class Trackpad;
class HotKeys;
struct InputEvent;
class EventPipeline;
class SystemPower;
class PowerAssertions;
class UserNotifications;

class Machine {
public:
    explicit Machine(const Clock& clock);
    ~Machine();

    // Profiles are JSON files in simmac/profiles/ (see there). Throws RequestError on a bad profile.
    void loadProfile(const nlohmann::json& profile);
    static nlohmann::json readProfile(const std::string& nameOrPath);
    static std::string profileFolder();
    static std::string defaultProfileName() { return "laptop-14"; }

    // Defaults of real processes (files under the user's Library in the server).
    void setProcessDomains(std::shared_ptr<PreferenceDomains> domains);

    void setLauncher(Launcher launcher) { launcher_ = std::move(launcher); }
    void setDaemonLauncher(DaemonLauncher launcher) { daemonLauncher_ = std::move(launcher); }
    // launchd's look at the daemons it keeps alive: each enabled one whose KeepAlive holds and
    // that doesn't run is started again, no sooner than its throttle interval after its last
    // start. Whether any enabled daemon is kept alive (so this must be called again soon).
    bool keepDaemonsAlive();

    // Devices that later parts add (SMC, displays, ...) answer the ops the core does not
    // know: a handler returns nothing for an op that is not its own, throws RequestError
    // to refuse. Handlers run under the machine's serialisation, after the core's ops.
    using RequestHandler = std::function<std::optional<nlohmann::json>(const ClientInfo& caller, const std::string& op,
                                                                       const nlohmann::json& request)>;
    void addRequestHandler(RequestHandler handler) { handlers_.push_back(std::move(handler)); }
    // The few hot requests that also come in a binary form (simmac/BinaryFrame.hpp): the
    // handler of a kind takes the payload and returns the answer's; throws RequestError to refuse.
    using BinaryHandler = std::function<std::vector<std::uint8_t>(const ClientInfo& caller, std::span<const std::uint8_t> payload)>;
    void setBinaryHandler(std::uint8_t kind, BinaryHandler handler) { binaryHandlers_[kind] = std::move(handler); }
    // The answer's payload; none when no handler takes the kind. Throws RequestError.
    std::optional<std::vector<std::uint8_t>> handleBinary(int connection, std::uint8_t kind, std::span<const std::uint8_t> payload);
    // The profile the machine was loaded from (devices read their part of it).
    const nlohmann::json& profile() const { return *profile_; }

    // One connection: its process's items and windows end when its last connection closes.
    int connect(const ClientInfo& client);
    void disconnect(int connection);

    // {"op":..., ...} → the reply's result; throws RequestError. A descriptor passed beside the
    // request (a window's surface) is the machine's to close, used or not.
    nlohmann::json handle(int connection, const nlohmann::json& request, int descriptor = -1);
    // Windows' shared pixel surfaces (what their owners drew, as composited).
    const WindowSurfaces& surfaces() const { return surfaces_; }
    // How many requests carried a picture: a window's (PNG, surface or damage) or a status item's image.
    std::uint64_t pictureRequests() const { return pictureRequests_; }
    // How many requests the machine has answered or refused, JSON and binary, by each process's
    // pid (what an idle process costs simmac).
    const std::map<int, std::uint64_t>& requestsByProcess() const { return requestsByProcess_; }

    // Pushed events ({"event":name, ...}); the server and the in-process access fan them out.
    void setEventSink(std::function<void(const nlohmann::json&)> sink);
    // Pushes an event to every subscriber (the devices added beside the machine use it).
    void publish(const nlohmann::json& event) { emit(event); }
    // screen.add and screen.remove for a device that plugs a display in or out.
    nlohmann::json changeScreens(const std::string& op, const nlohmann::json& request) {
        bool handled = true;
        return handleScreens(op, request, handled);
    }
    // Events for one connection only (an event tap's events and notices, a monitor's events).
    void setConnectionSink(std::function<void(int connection, const nlohmann::json&)> sink);

    // The input pipeline: event taps, posting, monitors, pointer and session state.
    EventPipeline& input() { return *input_; }
    // Disables the taps that did not answer in time; the server calls it at the next deadline
    // (machine time, seconds), every request calls it too.
    void settleInput();
    std::optional<double> nextInputDeadline() const;

    // Time on the machine: uptime stops while asleep; `time` (for settling) keeps counting.
    double uptime() const;
    double time() const;
    bool asleep() const;
    // System sleep: the screens sleep first (when they were awake), then the system, once every
    // power registration allowed it.
    void sleep();
    // A full wake (from sleep or from a dark wake): the system, then its screens.
    void wake();
    // The system powers on with its screens off (a dark wake): no full-wake notification yet.
    void wakeDark();
    bool inDarkWake() const;
    // The screens alone sleep or wake while the system stays up; waking them from system sleep
    // or a dark wake is a full wake.
    void setScreensAsleep(bool asleep);
    // A distributed notification the system posts: each process's centre posts it locally, so
    // receivers see it whatever user simmac runs as.
    void postDistributed(const std::string& name, const std::optional<std::string>& object = std::nullopt);

    const std::vector<Screen>& screens() const { return screens_; }
    StatusBar& statusBar() { return statusBar_; }
    const StatusBar& statusBar() const { return statusBar_; }
    WindowServer& windowServer() { return windows_; }
    const WindowServer& windowServer() const { return windows_; }
    InMemoryPreferenceDomains& fixtureDomains() { return fixtureDomains_; }
    // Where a domain's current-host keys are kept (beside the domain, as the ByHost folder does).
    static std::string currentHostDomain(const std::string& domain) { return "ByHost." + domain; }
    ServiceManagement& services() { return services_; }
    PrivateSymbols& privateSymbols() { return privateSymbols_; }
    PowerSettings& powerSettings() { return *powerSettings_; }
    // The built-in trackpad, when the build has it (none without the platform's foundation).
    Trackpad* trackpad() { return trackpad_.get(); }
    HotKeys& hotKeys() { return *hotKeys_; }
    SystemPower& power() { return *power_; }
    AccessibilityState& accessibility() { return ax_; }
    const AccessibilityState& accessibility() const { return ax_; }
    // The window becomes its application's key and main window without moving in the order,
    // as a focus request from another process does; the owner's behaviour applies (it may
    // miss the focus, or raise the window itself a little later). False when it missed.
    bool focusWindow(int number);
    // Runs what falls due by now: applications raising their own windows.
    void settleAccessibility();
    // The Accessibility tree of one running application, or of all (`simmac show ax`).
    nlohmann::json accessibilityTreeJSON(std::optional<int> pid) const;
    DomainRef domainOf(int pid);
    const std::string& profileName() const { return profileName_; }

    // Whole-state views the tool shows (also used by the requests of the same name).
    nlohmann::json screensJSON() const;
    nlohmann::json statusBarJSON() const;
    nlohmann::json statusItemJSON(const StatusItem& item) const;
    nlohmann::json applicationJSON(const RunningApplication& app) const;
    static nlohmann::json codeSignatureJSON(const RunningApplication& app);
    nlohmann::json applicationsJSON() const;
    nlohmann::json windowListJSON(bool onScreenOnly) const;
    // An open panel as the screen shows it: an alert's shape, with the path typed and its buttons.
    static nlohmann::json openPanelAsAlert(const nlohmann::json& panel);

private:
    friend class AccessibilityCalls;
    struct Connection {
        ClientInfo client;
        bool registered = false;  // said hello as an application
    };

    void emit(const nlohmann::json& event);
    // Runs what falls due with time, when something waits for its moment.
    void settleDue();
    void layoutBar();
    int newWindowNumber() { return nextWindowNumber_++; }
    RunningApplication& ensureApplication(int connection);
    int ownerFor(int connection, const nlohmann::json& request);
    const StatusItem& itemFor(const nlohmann::json& request) const;
    void closeMenu(const nlohmann::json& chosen);
    // A click on a status item's button: its menu opens, or its owner hears of the click
    // (`click`: the button, modifiers and location, or null).
    nlohmann::json pressStatusItem(const StatusItem& item, const nlohmann::json& click);
    // Answers the alert at `position` in the waiting list with a button and the fields' texts.
    nlohmann::json answerAlert(std::size_t position, std::size_t button, const nlohmann::json& typed);
    void closeWindow(int number);
    // Answers the open panel at `position` with the paths chosen, or cancels it; throws
    // RequestError for paths the panel doesn't let the user choose.
    nlohmann::json answerOpenPanel(std::size_t position, bool cancel, const nlohmann::json& paths);

    // A move or resize within the window's minimum and maximum sizes; its owner hears of it.
    void setWindowFrame(Window& window, Rect frame);
    // The application comes forward (its owner and the one it replaces hear of it).
    void activateApplication(int pid);

    // Routing what got through the event taps (MachineRouting.cpp). A press goes to the open
    // menu, the menu bar's status items, a waiting alert or the topmost window under the
    // pointer, which may activate its application; drags and the release follow the press;
    // the wheel goes to the window under the pointer; keys to the open menu, the active
    // application's alert or its key window. Owners hear `window.mouse`, `window.scroll` and
    // `window.key` in their window's content coordinates.
    void routeInput(const InputEvent& event);
    void routePress(const InputEvent& event, Point at, int button);
    void routeDrag(const InputEvent& event, Point at);
    void routeRelease(const InputEvent& event, Point at);
    void routeMove(const InputEvent& event, Point at);
    void routeScroll(const InputEvent& event, Point at);
    void routeKey(const InputEvent& event);
    bool menuTakesKey(const std::string& key);
    // Where the open menu and its expanded submenu stand (none without an open menu drawn by the bar).
    std::optional<std::pair<MenuLayout, std::optional<MenuLayout>>> openMenuLayouts() const;
    void openPanelTakesKey(std::size_t position, const std::string& key, const std::string& characters);
    bool alertTakesKey(std::size_t position, const std::string& key, const std::string& characters);
    // The topmost window that takes the pointer at a point (y down), skipping what ignores it.
    const Window* windowAt(Point at) const;
    void sendPointer(const Window& window, const char* type, Point at, const InputEvent& event, int button);
    void forgetInputOf(int pid);
    void endProcess(int pid);
    const StatusItem& addStatusItem(int owner, const nlohmann::json& spec, bool system);
    void launchFixture(const nlohmann::json& fixture, bool withItems);
    Permissions& permissionsFor(const std::string& executable);
    bool daemonRunning(Service& daemon);
    void startDaemon(const std::string& plist, Service& daemon);
    void stopDaemon(Service& daemon);
    nlohmann::json lookUpDaemon(const std::string& name);

    nlohmann::json handleStatusItems(int connection, const std::string& op, const nlohmann::json& request, bool& handled);
    nlohmann::json handleApplications(int connection, const std::string& op, const nlohmann::json& request, bool& handled);
    nlohmann::json handleServices(int connection, const std::string& op, const nlohmann::json& request, bool& handled);
    nlohmann::json handleMainMenu(int connection, const std::string& op, const nlohmann::json& request, bool& handled);
    nlohmann::json mainMenuOf(int pid) const;
    void makeWindowKey(int number);
    std::pair<std::optional<int>, std::optional<int>> keyAndMainOf(int pid) const;
    void emitKeyAndMainChanges(int pid, std::pair<std::optional<int>, std::optional<int>> before);
    // Alpha, level, mouse and Spaces behaviour and colours a window.set request changes.
    static void setWindowAppearance(Window& window, const nlohmann::json& request);
    void pruneImages();
    // Screens added and removed while the machine runs (MachineScreens.cpp).
    nlohmann::json handleScreens(const std::string& op, const nlohmann::json& request, bool& handled);
    void setScreens(const nlohmann::json& specs);
    std::optional<nlohmann::json> handlePowerAssertions(const ClientInfo& caller, const std::string& op, const nlohmann::json& request);
    nlohmann::json handleOpenPanels(int connection, const std::string& op, const nlohmann::json& request, bool& handled);
    nlohmann::json handleAppKit(int connection, const std::string& op, const nlohmann::json& request, bool& handled);
    // The workspace's session, screens, locks, installed applications, prompts (MachineWorkspace.cpp).
    nlohmann::json handleWorkspace(int connection, const std::string& op, const nlohmann::json& request, bool& handled);
    void setPermission(const std::string& executable, const std::string& name, bool value);
    // Input and the private frameworks (MachineInput.cpp).
    nlohmann::json handleInput(int connection, const std::string& op, const nlohmann::json& request, bool& handled);
    void installInput();
    bool trustedForAccessibility(int pid);
    // The window server's private focus calls (MachineFocusCalls.cpp).
    void installFocusCalls();
    // Hot keys: registering, holding and pressing combinations (MachineHotKeys.cpp).
    std::optional<nlohmann::json> handleHotKeys(const ClientInfo& caller, const std::string& op, const nlohmann::json& request);
    // Whether a typed key that got through the taps is a hot key's, which its holder gets instead of any application.
    bool takeHotKey(const InputEvent& event);
    // Accessibility: elements, attributes, actions, hit tests, behaviours (MachineAccessibility.cpp).
    nlohmann::json handleAccessibility(int connection, const std::string& op, const nlohmann::json& request, bool& handled);
    // What Accessibility says of a status item made from `spec`; throws RequestError.
    static ExtraFacts extraFactsFrom(const nlohmann::json& spec);
    void setBehaviour(int pid, const nlohmann::json& fields, bool reset);
    // Popovers beside status-item buttons (MachinePopovers.cpp).
    nlohmann::json handlePopovers(int connection, const std::string& op, const nlohmann::json& request, bool& handled);
    nlohmann::json popoverJSON(const Popover& popover) const;
    void closePopover(int id, const std::string& reason);
    // Drops popovers whose process ended and closes those whose item left the bar.
    void prunePopovers();
    // A click (screen space) closes the transient popovers it lands outside of; a click on the
    // button a popover hangs from is left to that button's action.
    void closePopoversOutside(std::optional<Point> at, int clickedItem);

    const Clock& clock_;
    std::string profileName_;
    std::string modelIdentifier_;
    std::string chip_;
    bool appleSilicon_ = true;
    bool separateSpaces_ = true;
    std::vector<Screen> screens_;
    std::unique_ptr<nlohmann::json> screenSpecs_;  // what each screen was made from, in order
    StatusBar statusBar_;
    WindowServer windows_;
    ServiceManagement services_;
    PrivateSymbols privateSymbols_;
    AccessibilityState ax_;
    InMemoryPreferenceDomains fixtureDomains_;
    std::map<std::string, int> synchronizations_;  // CFPreferencesAppSynchronize calls by domain
    std::shared_ptr<PreferenceDomains> processDomains_;
    std::map<int, Connection> connections_;
    std::unique_ptr<nlohmann::json> profile_;           // fixtures that can be launched
    std::map<std::string, Permissions> permissions_;    // by executable; "*" for the rest
    std::function<void(const nlohmann::json&)> sink_;
    std::function<void(int, const nlohmann::json&)> connectionSink_;
    std::unique_ptr<EventPipeline> input_;
    int nextConnection_ = 1;
    int nextWindowNumber_ = 100;
    bool sessionActive_ = true;
    bool screenLocked_ = false;
    bool screensaverRunning_ = false;
    // How far the user has set the system clock, in seconds, and the time zone chosen in
    // System Settings (none: never changed, so the host's).
    double clockAdjustment_ = 0;
    std::optional<std::string> timeZone_;
    struct PermissionPrompt {
        std::string executable;
        std::string name;
        double at = 0;
    };
    std::vector<PermissionPrompt> prompts_;
    int activeSpace_ = 1;
    std::string pasteboard_;
    std::vector<std::string> openedURLs_;
    std::vector<std::string> revealedFolders_;
    std::vector<std::string> revealedFiles_;
    bool darkAppearance_ = false;
    // Per window number: keys its window-list entry leaves out (null) or gives another value,
    // as other window servers' entries may arrive.
    std::map<int, std::shared_ptr<const nlohmann::json>> listPatches_;
    std::unique_ptr<nlohmann::json> menus_;     // status item id (text) → its menu
    std::unique_ptr<nlohmann::json> openMenu_;  // {"item", "owner", "menu", "ready"} or null
    std::set<int> menuDelegates_;               // items whose owner rebuilds the menu before it opens
    // Each menu an item is given has a number of its own, so a choice names the menu it was
    // made in, as AppKit hands the chosen item itself to its action.
    std::map<int, int> menuNumbers_;            // status item id → the number of its menu
    int nextMenuNumber_ = 1;
    int nextPopUp_ = 1;
    std::map<int, Popover> popovers_;  // shown popovers by id
    int nextPopover_ = 1;
    std::unique_ptr<nlohmann::json> mainMenus_; // pid (text) → its main menu
    WindowSurfaces surfaces_;
    std::uint64_t pictureRequests_ = 0;
    std::map<int, std::uint64_t> requestsByProcess_;
    int passedDescriptor_ = -1;  // the descriptor beside the request being handled
    std::unique_ptr<nlohmann::json> images_;    // {"windows": {number: png}, "statusItems": {id: png}}, base64
    std::unique_ptr<nlohmann::json> alerts_;    // alerts waiting for an answer
    // What a press started, until its release: a window's content, a move by its title bar, a
    // resize at its edges, a press in the open menu or on an alert's button.
    struct PointerCapture {
        enum class Kind { content, move, resize, menu, alertButton, panelButton, consumed } kind = Kind::content;
        int window = 0;
        int button = 0;
        Point start;        // y down
        Rect startFrame;    // the window's frame when the press began (y up)
        unsigned edges = 0; // resize: 1 left, 2 right, 4 top, 8 bottom
        int alert = 0;
        std::size_t alertButton = 0;
    };
    std::optional<PointerCapture> capture_;
    std::unique_ptr<nlohmann::json> openPanels_;  // open panels waiting for an answer
    std::unique_ptr<nlohmann::json> activities_;  // process activities in progress (NSProcessInfo)
    int nextActivity_ = 1;
    int nextOpenPanel_ = 1;
    int nextAlert_ = 1;
    Launcher launcher_;
    DaemonLauncher daemonLauncher_;
    std::vector<RequestHandler> handlers_;
    std::map<std::uint8_t, BinaryHandler> binaryHandlers_;
    std::map<int, LaunchRequest> launches_;  // by pid, until the process says hello
    std::shared_ptr<FocusCallLog> focusCalls_;
    std::unique_ptr<PowerSettings> powerSettings_;
    std::unique_ptr<Trackpad> trackpad_;
    std::unique_ptr<HotKeys> hotKeys_;
    std::map<std::uint32_t, int> typedHotKeys_;  // a key code held down → the ref of the hot key it pressed
    std::unique_ptr<SystemPower> power_;  // sleep, wake, power notifications, boot
    std::unique_ptr<PowerAssertions> powerAssertions_;  // assertions, power sources, the lid
    std::unique_ptr<UserNotifications> notifications_;
};

}  // namespace kelvory::simmac
