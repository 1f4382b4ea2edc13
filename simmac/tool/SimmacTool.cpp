// simmac: serves the simulated Mac, and is the user's hand on it.
#include <cctype>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "simmac/BinaryFrame.hpp"
#include "simmac/Connection.hpp"
#include "simmac/Machine.hpp"
#include "simmac/PreferenceDomains.hpp"
#include "simmac/Screenshot.hpp"
#include "simmac/Server.hpp"
#include "simmac/Viewer.hpp"
#include "simmac/SocketPath.hpp"
#include "simmac/tool/InputCommands.hpp"
#include "simmac/tool/TrackpadCommands.hpp"
#include "simmac/SystemPower.hpp"
#include "platform/dispatch/SystemClock.hpp"
#ifdef SIMMAC_HAS_DISPLAYS
#include "simmac/displays/DisplayDevice.hpp"
#endif
#ifdef SIMMAC_HAS_SMC
#include "simmac/smc/SMCDevice.hpp"
#include "simmac/smc/SMCDeviceRequests.hpp"
#endif
#ifdef SIMMAC_HAS_USER_DEFAULTS
#include "simmac/UserDefaultsDomains.hpp"
#endif

using namespace kelvory;
using namespace kelvory::simmac;
using nlohmann::json;

namespace {

// Runs the simulated Mac as a server, or sends requests to one that is running. main wraps run and
// turns exceptions into exit statuses: 64 for a wrongly worded command, 1 for a failure. run takes
// out --socket, offers the words to the input and trackpad commands, then sorts them with
// Arguments::parse and picks a branch by the first word. `serve` builds a Machine with its devices
// and stays in the server's loop; the other branches build JSON requests with an "op" field and
// send them through a Client that connects on first use. Replies go to standard output, errors to
// standard error.
constexpr int kUsage = 64;

// run completes this text before printing it: it replaces the %INPUT% marker with the help of the
// input and trackpad commands, and appends the default socket path to the last line, which is why
// that line breaks off after "else". Keep both when editing.
const char* kHelp = R"(usage: simmac [--socket PATH] COMMAND ...

  serve [--profile NAME|FILE] [--viewer-port N | --no-viewer]
                                       serve the simulated Mac (profiles: simmac/profiles), with a
                                       live view of its screens in a browser on 127.0.0.1
  viewer url                           the address of the running simmac's viewer page (with its token)
  show [AREA] [--json]                 machine, screens, menubar, apps, windows, services, permissions, private,
                                       session, prompts, popovers, clock, ddc, registry, gamma, audio,
                                       opened, all
  show ax [--app APP] [--json]         the Accessibility tree: applications, windows, menu extras, behaviours
  statusitem add OWNER NAME [--title T] [--length L] [--label L] [--image W]
  statusitem move NAME VALUE [--owner OWNER]
  statusitem hide|show|remove NAME [--owner OWNER]
  app launch BUNDLE|PATH.app [--login] [ARGUMENT...] | quit OWNER | activate OWNER
  app APP behave BEHAVIOUR...          how APP (name, bundle identifier or pid) answers Accessibility:
         hangs | answers [SECONDS] | misses-focus | takes-focus | raises-itself SECONDS | stays-put
         | refuses-activation | accepts-activation | refuses-quit | accepts-quit
         | frame-lag SECONDS | frame-offset DX DY | normal
  sleep [--idle] [--no-wait]            the lid closes (idle: the Mac asks first); waits until it sleeps
  wake [--dark]                        a full wake, or a dark wake (the display and screens stay off)
  reboot                               starts the Mac again: new boot time, uptime from zero, daemons stopped
  power show | wrangler on|off | registration ok|fail | allowance SECONDS
  screens sleep|wake                   the displays alone
  session resign|activate              another user takes the console, or this one gets it back
  lock | unlock                        lock the screen ("com.apple.screenIsLocked"/"...Unlocked")
  screensaver start|stop
  notify NAME [OBJECT]                 post a distributed notification as the system
  clock set SECONDS | zone ZONE        set the clock by SECONDS (may be negative) or choose a time zone;
                                       processes hear NSSystemClock/TimeZoneDidChangeNotification
  trust [EXECUTABLE|all] on|off
  permission accessibility|listenEvent|postEvent|screenCapture [EXECUTABLE|all] on|off
  login status|approve|disapprove|settings
  login fail register|unregister [CODE [MESSAGE]]
  daemon PLIST status|approve|disapprove|start|stop|register|unregister [--bundle APP]   (register needs the bundle)
  daemon SERVICE lookup                look up a mach service (starts its daemon)
  daemon PLIST fail register|unregister [CODE [MESSAGE]]
  defaults read DOMAIN [KEY] | write DOMAIN KEY JSON | delete DOMAIN KEY
  menu show | open NAME [--owner OWNER] [--right] [--modifiers control,option,...] | choose TITLE [SUBTITLE...] | close
  alert list | answer [BUTTON] [--alert ID] [--text TEXT]   TEXT goes into the alert's text field
  ax press WINDOW ID                   AXPress on a control an application published for its window
                                       (`show ax --json` lists them); its owner presses it
  openpanel list | answer PATH... [--panel ID] | cancel [--panel ID]
  screen add [NAME] [--size WxH] [--scale S] [--id DISPLAYID] | remove NAME|DISPLAYID
  update publish VERSION [DISPLAY] | withdraw [VERSION] | feed   the update server's feed
  update found|notFound|willInstall|willRelaunch|aborted|downloadFailed|cancelled|cycleError [CODE]
         [--version V] [--display D] [--message M] [--owner OWNER]
  appearance light|dark
  private NAME|LIBRARY-PATH on|off     a private function or framework the Mac has or lacks
  power sleep-disabled on|off          the system power setting "SleepDisabled"
  power adapter on|off                 plug the power adapter in or out
  power battery CURRENT [MAX] [--present on|off]   the internal battery's capacity
  power assertion-fault none|STATUS    power assertions fail to be created with STATUS (0xE00002C2)
  notifications show | authorize BUNDLE authorized|denied|notDetermined | answer authorized|denied
                                       the notification centre: delivered notices, authorisations, prompts
  lid open|close                       a closed lid sleeps the Mac unless "SleepDisabled" is on
  power fault none|set-fails [STATUS]|set-not-kept|read-fails|key-missing|number|not-dictionary
  ddc MONITOR fault NAME [VALUE]       how a monitor misbehaves on DDC/CI (silent, writeOnly, busy N, nullReplies,
                                       badChecksum, wrongCode CODE, resultCode N, readError STATUS, writeError
                                       STATUS, vanished, needsRelaxedTiming; clear); ddc MONITOR set CODE VALUE
                                       (the monitor's own buttons); ddc MONITOR log; ddc MONITOR replace-proxy;
                                       ddc MONITOR unplug DISPLAYID, ddc MONITOR plug (the cable out and back in:
                                       registry and screen)
  registry fail on|off                 the I/O registry's iterator cannot be created
                                       how the power-settings calls misbehave (STATUS like 0xE00002C1)
  hotkey press|hold|release KEYCODE [MODIFIERS] [--name N]
                                       press a global hot key (its holder gets it), or make the system
                                       hold or let go of one; MODIFIERS: a Carbon mask or
                                       command+shift+option+control
  screenshot --out FILE.png
%INPUT%  request JSON...                      send raw requests in order on one connection

OWNER is a bundle identifier or a pid. The socket is $SIMMAC_SOCKET, else )";

// Thrown for a wrongly worded command. It doesn't derive from std::exception, so main needs a
// handler of its own for it.
struct Usage {
    std::string message;
};

// Gives 1, which callers return as the exit status; 64 is kept for mistakes in the wording.
int fail(const std::string& message) {
    std::cerr << "simmac: " << message << "\n";
    return 1;
}

// Digits alone mean a pid, other text a bundle identifier: "412" gives owner 412,
// "com.example.demo" gives bundleIdentifier. Empty text gives an empty object, so callers can pass
// a missing --owner straight in and add their own fields to the result.
json ownerField(const std::string& owner) {
    json field = json::object();
    if (!owner.empty() && owner.find_first_not_of("0123456789") == std::string::npos)
        field["owner"] = std::stoi(owner);
    else if (!owner.empty())
        field["bundleIdentifier"] = owner;
    return field;
}

// Options of the form --name VALUE out of the arguments; the rest stay positional.
struct Arguments {
    // The command itself is positional[0], so its first operand is at index 1.
    std::vector<std::string> positional;
    // Keyed with the leading dashes, as in "--title". A repeated option keeps its last value.
    std::map<std::string, std::string> options;
    std::set<std::string> flags;

    // An unknown option is not refused here: a word with two dashes that isn't in the valueless
    // list takes the next word as its value. A new flag without a value must therefore be added to
    // the list, or it swallows the word after it. Words with a single dash stay positional, so
    // negative numbers work as operands.
    static Arguments parse(const std::vector<std::string>& raw) {
        static const std::set<std::string> valueless = {"--json", "--login", "--right", "--idle", "--dark", "--no-wait", "--no-viewer"};
        Arguments a;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i].starts_with("--")) {
                if (valueless.contains(raw[i])) {
                    a.flags.insert(raw[i]);
                } else {
                    if (i + 1 >= raw.size()) throw Usage{raw[i] + " needs a value"};
                    a.options[raw[i]] = raw[i + 1];
                    ++i;
                }
            } else {
                a.positional.push_back(raw[i]);
            }
        }
        return a;
    }
    // Fetches a required word, or ends the command with a "missing ..." message built from `what`.
    // Some callers ignore the result and use it just for that check.
    std::string at(std::size_t i, const char* what) const {
        if (i >= positional.size()) throw Usage{std::string("missing ") + what};
        return positional[i];
    }
    // Returns a copy, or nullopt when the option wasn't given, which lets callers leave the field
    // out of a request instead of sending a default.
    std::optional<std::string> option(const std::string& name) const {
        auto at = options.find(name);
        return at == options.end() ? std::nullopt : std::optional(at->second);
    }
};

// A whole number of the tool's arguments (decimal, or hexadecimal after 0x).
std::uint32_t wholeNumber(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
        // Base 0 lets the prefix choose the base, so "31" and "0x1F" give the same number. A
        // leading minus is turned away first, because stoull would accept "-1" and wrap it round
        // to a huge value.
        if (!text.empty() && text[0] != '-') value = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    // A used of 0 covers empty text, a minus and a failed conversion; a used shorter than the text
    // covers trailing characters, as in "12x". The upper bound makes the cast to 32 bits lossless.
    if (used == 0 || used != text.size() || value > 0xFFFFFFFFull) throw Usage{what + " is a whole number, not “" + text + "”"};
    return static_cast<std::uint32_t>(value);
}

// Carbon's modifier mask of a hot key: a number, or names joined by "+".
std::uint32_t hotKeyModifiers(const std::string& text) {
    // A first digit marks a numeric mask. Empty text goes the same way, so that wholeNumber
    // refuses it with a proper message.
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) return wholeNumber(text, "a modifier mask");
    static const std::map<std::string, std::uint32_t> bits = {
        {"command", 0x0100}, {"cmd", 0x0100}, {"shift", 0x0200}, {"option", 0x0800}, {"opt", 0x0800}, {"alt", 0x0800},
        {"control", 0x1000}, {"ctrl", 0x1000}, {"none", 0}};
    std::uint32_t mask = 0;
    std::size_t from = 0;
    // The comparison is <= so that an empty last piece is still looked up: "cmd+" fails on its
    // empty name instead of passing as "cmd". For "cmd+shift" the pieces start at 0 and 4, the
    // masks 0x0100 and 0x0200 join to 0x0300, and from then becomes 10, past the length of 9,
    // which ends the loop.
    while (from <= text.size()) {
        const auto end = std::min(text.find('+', from), text.size());
        auto at = bits.find(text.substr(from, end - from));
        if (at == bits.end()) throw Usage{"modifiers are command, shift, option and control joined by +, not “" + text + "”"};
        mask |= at->second;
        from = end + 1;
    }
    return mask;
}

// Accepts yes/no and true/false beside on/off, in lower case.
bool onOff(const std::string& word) {
    if (word == "on" || word == "yes" || word == "true") return true;
    if (word == "off" || word == "no" || word == "false") return false;
    throw Usage{"say on or off, not “" + word + "”"};
}

// Builds the machine, attaches its devices and handlers, and then serves until the server's loop
// returns. Wrong option values leave as Usage, a RequestError while setting up or serving becomes
// status 1, and other exceptions go on to main.
int serve(const Arguments& args, const std::string& socket) {
    int viewerPort = 0;  // a free one
    if (auto asked = args.option("--viewer-port")) {
        // A value beyond int's range turns negative in the cast and fails the range check with the
        // rest. An explicit 0 is refused too, since 0 is the default that stands for a free port.
        viewerPort = static_cast<int>(wholeNumber(*asked, "the viewer's port"));
        if (viewerPort < 1 || viewerPort > 65535) throw Usage{"the viewer's port is 1 to 65535"};
    }
    // The machine and the devices below are given this clock, so it is declared first and
    // destroyed last.
    SystemClock clock;
    Machine machine(clock);
    try {
        // The profile must be loaded before the devices are set up: the SMC's configuration below
        // is read from it.
        machine.loadProfile(Machine::readProfile(args.option("--profile").value_or("default")));
#ifdef SIMMAC_HAS_USER_DEFAULTS
        // The build decides where processes' preferences come from: the user defaults library when
        // it is compiled in, otherwise preference files in the user's folder.
        machine.setProcessDomains(std::make_shared<UserDefaultsDomains>());
#else
        machine.setProcessDomains(std::make_shared<FilePreferenceDomains>(FilePreferenceDomains::userFolder()));
#endif
        Server server(machine, socket);
        // The socket is set up here, but the requests are served by run at the end, after the
        // handlers below have been added.
        server.listen();
        // Both launchers are given the socket path this server listens on, including one chosen
        // with --socket.
        machine.setLauncher(Server::processLauncher(socket));
        machine.setDaemonLauncher(Server::daemonLauncher(socket));
        // The machine's `open` command is the tool built beside this one.
        machine.addRequestHandler([](const ClientInfo&, const std::string& op, const json&) -> std::optional<json> {
            // Returning nullopt says the op isn't this handler's; the handlers added below keep to
            // the same rule. A RequestError is how a handler refuses an op that is its own.
            if (op != "system.openCommand") return std::nullopt;
            std::error_code error;
            // On Linux /proc/self/exe links to the running program, so its folder is found
            // wherever the tool was started from. If the link can't be read, error is set and is
            // tested below before is_regular_file uses the same variable again.
            const auto open = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "open";
            if (error || !std::filesystem::is_regular_file(open, error)) throw RequestError("this machine has no open command");
            return json{{"path", open.string()}};
        });
#ifdef SIMMAC_HAS_SMC
        // The SMC: the profile's "smc" section, else the configuration named like the profile.
        std::optional<SMCDeviceConfiguration> smcConfiguration;
        // A faulty section ends the start with status 1; it doesn't fall back to a named
        // configuration, which would hide the mistake.
        if (machine.profile().contains("smc")) {
            auto parsed = SMCDeviceConfiguration::fromJSON(machine.profile()["smc"]);
            if (!parsed) return fail("bad smc section in the profile: " + parsed.error());
            smcConfiguration = *parsed;
        } else {
            // A profile that names a "basedOn" is looked up under that name first, then under its
            // own. Without "basedOn" both lookups use the profile's own name. If neither finds
            // one, the device gets a default-constructed configuration.
            smcConfiguration = SMCDeviceConfiguration::named(machine.profile().value("basedOn", machine.profileName()));
            if (!smcConfiguration) smcConfiguration = SMCDeviceConfiguration::named(machine.profileName());
        }
        // Shared, because the request handler, the binary handler and the power snapshot below
        // each keep a copy of the pointer and work on the same device state.
        auto smc = std::make_shared<SMCDevice>(smcConfiguration.value_or(SMCDeviceConfiguration{}), &clock);
        machine.addRequestHandler([smc](const ClientInfo&, const std::string& op, const json& request) -> std::optional<json> {
            // The prefix is a quick filter. Whether the op is known is reported through `handled`,
            // so an unknown "smc." op still goes on as not handled here.
            if (!op.starts_with("smc.")) return std::nullopt;
            bool handled = false;
            auto reply = handleSMCRequest(*smc, op, request, handled);
            if (!handled) return std::nullopt;
            // The order matters: a reply counts as an error only once the op is known to have been
            // handled.
            if (!reply) throw RequestError(reply.error());
            return *reply;
        });
        // smc.call in its binary form: the hot path of every fan and sensor read.
        machine.setBinaryHandler(binary::smcCall, [smc](const ClientInfo&, std::span<const std::uint8_t> payload) {
            return smcCallBinary(*smc, payload);
        });
        // What the fans were doing when the Mac went to sleep (`simmac power show`).
        machine.power().addSnapshot("smc", [smc] { return smcStateJSON(*smc); });
#endif
#ifdef SIMMAC_HAS_DISPLAYS
        // Registry entries, display facts and the monitors that answer DDC/CI.
        installDisplayDevice(machine, clock);
#endif
        // The viewer page, unless asked not to; a port asked for that can't be had ends the start.
        std::unique_ptr<Viewer> viewer;
        if (!args.flags.contains("--no-viewer")) {
            // The viewer is built on the machine and the server. Being declared after them, it is
            // destroyed before them when this block ends.
            viewer = std::make_unique<Viewer>(machine, server, viewerPort);
        } else {
            // Without a viewer the op still gets an answer of its own, which tells the user of
            // `viewer url` why there is no address.
            machine.addRequestHandler([](const ClientInfo&, const std::string& op, const json&) -> std::optional<json> {
                if (op == "viewer.url") throw RequestError("this simmac serves no viewer (it was started with --no-viewer)");
                return std::nullopt;
            });
        }
        // These notices go to standard error, and the second appears when there is a viewer, which
        // by then knows its port.
        std::cerr << fmt::format("simmac: serving profile {} at {}\n", machine.profileName(), socket);
        if (viewer) std::cerr << fmt::format("simmac: the screens are at {}\n", viewer->url());
        server.run();
    } catch (const RequestError& e) {
        return fail(e.what());
    }
    return 0;
}

// Prints the reply of the "statusbar" op: a line for the bar, then one for each item, with a
// second, indented line for items whose button has something set.
void printMenuBar(const json& bar) {
    std::cout << fmt::format("menu bar: thickness {}, screen ends at x {}, right of the notch from x {}\n",
                             bar["thickness"].get<double>(), bar["screenMaxX"].get<double>(), bar["visibleMinX"].get<double>());
    for (const auto& item : bar["items"]) {
        // A null frame means the item isn't shown. Otherwise the span runs from the left edge to x
        // plus width: x 1200 with width 24 prints as 1200.0–1224.0.
        std::string where = item["frame"].is_null() ? "hidden" : fmt::format("x {:.1f}–{:.1f}", item["frame"]["x"].get<double>(),
                                                                              item["frame"]["x"].get<double>() + item["frame"]["width"].get<double>());
        std::cout << fmt::format("  {:<22} {:<28} {:<28} value {:<10} {}{}\n", where, item["ownerName"].get<std::string>(),
                                 item["autosaveName"].get<std::string>(), item["value"].get<double>(),
                                 item["accessibilityLabel"].get<std::string>(), item["system"].get<bool>() ? " (system)" : "");
        // What the owner set its button to, when it set anything.
        const auto& button = item.value("button", json::object());
        // Each part added below starts with its own space. If none applies, the text stays empty
        // and no second line is printed.
        std::string look;
        if (const auto title = item.value("title", ""); !title.empty())
            look += fmt::format(" title “{}”{}", title, button.value("monospacedDigits", false) ? " (monospaced digits)" : "");
        if (const auto tip = button.value("toolTip", ""); !tip.empty()) look += fmt::format(" tool tip “{}”", tip);
        if (const auto value = button.value("accessibilityValue", ""); !value.empty()) look += fmt::format(" value “{}”", value);
        // "imageLeading" stands for a position that was left alone, so it isn't printed.
        if (const auto position = button.value("imagePosition", "imageLeading"); position != "imageLeading") look += " " + position;
        // The image's width in points, and whether the bar draws it as a template.
        if (const double width = item.value("imageWidth", 0.0); width > 0)
            look += fmt::format(" image {} pt wide{}", width, button.value("imageTemplate", false) ? ", template" : "");
        else if (button.value("imageTemplate", false))
            look += " template image";
        if (!look.empty()) std::cout << "      " << look << "\n";
    }
}

// Expects an object with the applications and, beside them, the frontmost and the menu-bar owner.
// Those two are printed with dump, so they may be null as well as a value.
void printApps(const json& apps) {
    for (const auto& app : apps["applications"])
        std::cout << fmt::format("  {:>7} {:<36} {:<24} {:<10}{}{}\n", app["pid"].get<int>(), app["bundleIdentifier"].get<std::string>(),
                                 app["localizedName"].get<std::string>(), app["activationPolicy"].get<std::string>(),
                                 app["active"].get<bool>() ? " active" : "", app["hidden"].get<bool>() ? " hidden" : "");
    std::cout << fmt::format("  frontmost: {}, menu-bar owner: {}\n", apps["frontmost"].dump(), apps["menuBarOwner"].dump());
}

// Here the reply is the array itself, not an object around it. The keys are those of Core
// Graphics' window list, so the size and position sit in the bounds entry as Width, Height, X and
// Y.
void printWindows(const json& windows) {
    for (const auto& w : windows) {
        const auto& b = w["kCGWindowBounds"];
        std::cout << fmt::format("  {:>5} layer {:>3} {:<20} “{}” {}×{} at ({}, {}){}\n", w["kCGWindowNumber"].get<int>(),
                                 w["kCGWindowLayer"].get<int>(), w["kCGWindowOwnerName"].get<std::string>(),
                                 w["kCGWindowName"].get<std::string>(), b["Width"].get<double>(), b["Height"].get<double>(),
                                 b["X"].get<double>(), b["Y"].get<double>(), w["kCGWindowIsOnscreen"].get<bool>() ? "" : " off screen");
    }
}

// One connection to the simulated Mac, opened by the first call and used for the later ones, so
// the requests of one command travel in order on the same connection. Building a Client costs no
// connection, which run relies on.
class Client {
public:
    explicit Client(std::string socket) : socket_(std::move(socket)) {}
    // Blocks until the reply is in. A failed connection and a failed request both become a
    // runtime_error with the message, so callers handle good replies alone and main prints the
    // rest with status 1.
    json call(const json& request) {
        // connection_ is set once opening has succeeded, so a call after a failed one tries to
        // connect again.
        if (!connection_) {
            auto opened = Connection::open(socket_);
            if (!opened) throw std::runtime_error(opened.error().message);
            connection_ = std::move(*opened);
        }
        auto reply = connection_->request(request, 10);
        if (!reply) throw std::runtime_error(reply.error().message);
        return *reply;
    }

private:
    std::string socket_;
    std::unique_ptr<Connection> connection_;
};

// Reads with defaults: a fan without a field prints as 0 or "automatic" instead of throwing. A
// target that is absent or not a number prints as "none".
void printSMC(const json& state) {
    for (const auto& fan : state.value("fans", json::array())) {
        std::cout << fmt::format("fan {}: actual {:.0f} rpm, target {}, {}, range {:.0f}–{:.0f} rpm, macOS wants {:.0f} rpm\n",
                                 fan.value("index", 0), fan.value("actual", 0.0),
                                 fan.contains("target") && fan["target"].is_number()
                                     ? fmt::format("{:.0f} rpm", fan["target"].get<double>())
                                     : std::string("none"),
                                 fan.value("manual", false) ? "manual" : "automatic", fan.value("minimum", 0.0),
                                 fan.value("maximum", 0.0), fan.value("automaticTarget", 0.0));
    }
    // Kept in a variable because items() refers back to the object it was called on; on a
    // temporary, the loop would walk over a destroyed value.
    const json temperatures = state.value("temperatures", json::object());
    for (const auto& [key, celsius] : temperatures.items())
        std::cout << fmt::format("{}: {:.1f} °C\n", key, celsius.get<double>());
}

// A frame is an array of x, y, width and height in that order. The g format drops needless zeros,
// so 100.0 prints as 100.
std::string frameText(const json& f) {
    return fmt::format("at {:g}, {:g} size {:g} × {:g}", f[0].get<double>(), f[1].get<double>(), f[2].get<double>(), f[3].get<double>());
}

// Prints one block for each application: its line with the behaviours that differ from normal,
// then its windows, the windows' controls, its menu extras and its other nodes.
void printAccessibility(const json& tree) {
    for (const auto& app : tree["applications"]) {
        std::vector<std::string> traits;
        const auto& b = app["behaviour"];
        // Comparing with true, where get<bool> could be called, makes null or another type count
        // as false and doesn't throw.
        if (b["hangs"] == true) traits.push_back("hangs");
        if (b["answerDelay"].get<double>() > 0) traits.push_back(fmt::format("answers after {:g} s", b["answerDelay"].get<double>()));
        if (b["missesFocus"] == true) traits.push_back("misses focus");
        // Null stands for an application that stays where it is, so the type is tested before the
        // number is read.
        if (b["raisesItselfAfter"].is_number()) traits.push_back(fmt::format("raises itself after {:g} s", b["raisesItselfAfter"].get<double>()));
        if (b["refusesActivation"] == true) traits.push_back("refuses activation");
        if (b["refusesTermination"] == true) traits.push_back("refuses to quit");
        if (b["frameLag"].get<double>() > 0) traits.push_back(fmt::format("frames lag {:g} s", b["frameLag"].get<double>()));
        // nlohmann compares whole and floating numbers by value, so an offset that arrives as [0,
        // 0] also counts as none.
        if (b["frameOffset"] != json::array({0.0, 0.0})) traits.push_back("frames off by " + b["frameOffset"].dump());
        // Tested last but put at the front, so that "frontmost" opens the list in the brackets.
        if (app["frontmost"] == true) traits.insert(traits.begin(), "frontmost");
        std::string joined;
        for (const auto& t : traits) joined += (joined.empty() ? "" : ", ") + t;
        std::cout << fmt::format("AXApplication “{}” pid {} {}{}\n", app["name"].get<std::string>(), app["pid"].get<int>(),
                                 app["bundleIdentifier"].get<std::string>().empty() ? "(no bundle identifier)" : app["bundleIdentifier"].get<std::string>(),
                                 joined.empty() ? "" : " [" + joined + "]");
        for (const auto& w : app["windows"])
            std::cout << fmt::format("  AXWindow {} “{}” level {} {}{}{}{}\n", w["number"].get<int>(), w["title"].get<std::string>(),
                                     w["level"].get<int>(), frameText(w["frame"]), w["main"] == true ? " main" : "",
                                     w["focused"] == true ? " focused" : "", w["minimized"] == true ? " minimized" : "");
        // The controls of each window, as its application published them, indented by depth.
        for (const auto& w : app["windows"])
            for (const auto& c : w.value("controls", json::array())) {
                // Four spaces put a top-level control under its window's line, and each level adds
                // two: depth 2 is indented by 8.
                const std::string indent(4 + 2 * static_cast<std::size_t>(c.value("depth", 0)), ' ');
                const std::string value = c.value("value", "");
                std::cout << fmt::format("{}{} “{}”{}{} {} id {} in window {}\n", indent, c.value("role", ""), c.value("title", ""),
                                         value.empty() ? "" : " value “" + value + "”", c.value("enabled", true) ? "" : " disabled",
                                         frameText(c["frame"]), c.value("id", ""), w["number"].get<int>());
            }
        // A description may be null, and the type test covers that; an empty identifier prints as
        // a dash so the columns stay readable.
        for (const auto& e : app["extras"]) {
            std::vector<std::string> actions = e["actions"].get<std::vector<std::string>>();
            std::string list;
            for (const auto& a : actions) list += (list.empty() ? "" : ", ") + a;
            std::cout << fmt::format("  AXMenuBarItem {} {} title “{}” id {} {} actions: {}{}\n", e["item"].get<int>(),
                                     e["description"].is_string() ? "“" + e["description"].get<std::string>() + "”" : "(no description)",
                                     e["title"].get<std::string>(), e["identifier"].get<std::string>().empty() ? "–" : e["identifier"].get<std::string>(),
                                     frameText(e["frame"]), list.empty() ? "none" : list, e["menuOpen"] == true ? " (menu open)" : "");
        }
        // A null parent means that the node hangs directly on its window; a null window leaves the
        // window out of the line.
        for (const auto& n : app["nodes"])
            std::cout << fmt::format("  {} {} “{}” parent {}{}\n", n["role"].get<std::string>(), n["node"].get<int>(), n["title"].get<std::string>(),
                                     n["parent"].is_null() ? "its window" : n["parent"].dump(),
                                     n["window"].is_null() ? "" : fmt::format(" in window {}", n["window"].get<int>()));
    }
}

// `app APP behave ...`: words to the fields of an Accessibility behaviour.
json behaviourRequest(const Arguments& args) {
    // The application is word 1 and "behave" word 2, so the behaviours start at word 3.
    json request = {{"op", "ax.behave"}, {"app", args.at(1, "an application")}};
    std::size_t i = 3;
    // Reads the next word as a number and moves i past it. It shares i with the loop below by
    // reference, so the loop goes on after the number.
    auto seconds = [&](const char* what) {
        const auto text = args.at(i++, what);
        try {
            return std::stod(text);
        } catch (const std::exception&) {
            throw Usage{"“" + text + "” is not a number of " + what};
        }
    };
    // Called for its check alone: without a behaviour it ends the command instead of sending a
    // request that changes nothing.
    args.at(i, "a behaviour");
    // Several behaviours may stand in one command and are gathered into one request. Where two set
    // the same field the later wins: "hangs answers" ends with hangs false.
    while (i < args.positional.size()) {
        const auto word = args.positional[i++];
        if (word == "hangs") request["hangs"] = true;
        else if (word == "answers") {
            request["hangs"] = false;
            // The delay is optional and is recognised by its first digit: "answers 2 takes-focus"
            // waits 2 seconds, while "answers takes-focus" sets 0 and leaves the second word to
            // the loop. Answering also clears hangs, set on the line before.
            request["answerDelay"] = i < args.positional.size() && std::isdigit(static_cast<unsigned char>(args.positional[i][0])) ? seconds("seconds") : 0.0;
        } else if (word == "misses-focus") request["missesFocus"] = true;
        else if (word == "takes-focus") request["missesFocus"] = false;
        else if (word == "raises-itself") request["raisesItselfAfter"] = seconds("seconds");
        else if (word == "stays-put") request["raisesItselfAfter"] = nullptr;
        else if (word == "refuses-activation") request["refusesActivation"] = true;
        else if (word == "accepts-activation") request["refusesActivation"] = false;
        else if (word == "refuses-quit") request["refusesTermination"] = true;
        else if (word == "accepts-quit") request["refusesTermination"] = false;
        else if (word == "frame-lag") request["frameLag"] = seconds("seconds");
        else if (word == "frame-offset") {
            // Declarators in one declaration are evaluated from left to right, so the first word
            // becomes dx and the second dy.
            const double dx = seconds("points"), dy = seconds("points");
            // Two plain numbers in braces become a JSON array, which is the form
            // printAccessibility compares and prints.
            request["frameOffset"] = {dx, dy};
        } else if (word == "normal") request["reset"] = true;
        else throw Usage{"behave " + word + "?"};
    }
    return request;
}

int show(Client& client, const Arguments& args) {
    // `show` alone means everything. The areas taps, events and input don't get here, as run has
    // already offered the words to the input commands.
    const std::string area = args.positional.size() > 1 ? args.positional[1] : "all";
    const bool asJSON = args.flags.contains("--json");
    if (area == "ax") {
        // Handled apart from the table below because --app can narrow this request to one
        // application.
        json request = {{"op", "ax.tree"}};
        if (auto app = args.option("--app")) request["app"] = *app;
        const auto tree = client.call(request);
        if (asJSON) std::cout << tree.dump(2) << "\n";
        else printAccessibility(tree);
        return 0;
    }
    // An area added here also becomes part of `show all`, which walks the whole table. Without a
    // printer of its own it is shown as JSON.
    static const std::map<std::string, json> requests = {
        {"machine", {{"op", "machine"}}},   {"screens", {{"op", "screens"}}},  {"menubar", {{"op", "statusbar"}}},
        {"apps", {{"op", "apps"}}},         {"windows", {{"op", "windows.list"}}},
        {"services", {{"op", "login.status"}}}, {"daemons", {{"op", "daemons"}}}, {"permissions", {{"op", "permission.get"}, {"executable", "*"}}},
        {"smc", {{"op", "smc.show"}}}, {"private", {{"op", "private.symbols"}}},
        {"power", {{"op", "power.overview"}}}, {"hotkeys", {{"op", "hotkey.list"}}},
        {"session", {{"op", "workspace.session"}}}, {"prompts", {{"op", "permission.prompts"}}},
        {"popovers", {{"op", "popovers"}}}, {"clock", {{"op", "clock.state"}}},
        {"ddc", {{"op", "ddc.show"}}}, {"registry", {{"op", "ioreg.walk"}}}, {"gamma", {{"op", "gamma.show"}}},
        {"audio", {{"op", "audio.show"}}}};
    // Not in the table because the answer is put together from three requests, so `show all`
    // doesn't include it.
    if (area == "opened") {
        // What the workspace was asked to open or show: addresses, folders and files.
        const json opened = {{"urls", client.call({{"op", "urls.opened"}})["urls"]},
                             {"folders", client.call({{"op", "folders.revealed"}})["paths"]},
                             {"files", client.call({{"op", "files.revealed"}})["paths"]}};
        std::cout << opened.dump(2) << "\n";
        return 0;
    }
    if (area == "all") {
        json all = json::object();
        // The areas are all fetched before anything is printed, so one failing request ends the
        // command without partial output.
        for (const auto& [name, request] : requests) all[name] = client.call(request);
        if (asJSON) {
            std::cout << all.dump(2) << "\n";
        } else {
            // The text form shows the machine, screens, menu bar, applications and windows. The
            // other areas were fetched too, but appear with --json.
            std::cout << "machine: " << all["machine"].dump() << "\nscreens: " << all["screens"].dump() << "\n";
            printMenuBar(all["menubar"]);
            std::cout << "applications:\n";
            printApps(all["apps"]);
            std::cout << "windows:\n";
            printWindows(all["windows"]);
        }
        return 0;
    }
    auto at = requests.find(area);
    if (at == requests.end()) throw Usage{"no area “" + area + "”"};
    const auto result = client.call(at->second);
    // Areas with no printer among these end in the last branch, so --json makes no difference for
    // them.
    if (asJSON) std::cout << result.dump(2) << "\n";
    else if (area == "menubar") printMenuBar(result);
    else if (area == "apps") printApps(result);
    else if (area == "windows") printWindows(result);
    else if (area == "smc") printSMC(result);
    else std::cout << result.dump(2) << "\n";
    return 0;
}

// `from` is the index of the word register or unregister; a code and then a message may follow.
// For `login fail register 5 busy` it is 2, and the result holds the operation, code 5 and the
// message "busy". A message needs a code before it, since the words are told apart by position.
json failure(const Arguments& args, std::size_t from) {
    json request = {{"operation", args.at(from, "register or unregister")}};
    if (args.positional.size() > from + 1) request["code"] = std::stoi(args.positional[from + 1]);
    if (args.positional.size() > from + 2) request["message"] = args.positional[from + 2];
    return request;
}

// Sleep goes ahead once every power registration has allowed it (or the allowance timed out),
// so the tool waits for that unless told not to; the time-out is checked as the Mac is asked.
int power(Client& client, const Arguments& args) {
    // Either sleep, wake or reboot, which are commands of their own, or "power" with one of the
    // four verbs run lets through.
    const auto& command = args.positional[0];
    json result;
    if (command == "sleep") {
        result = client.call({{"op", "power.sleep"}, {"idle", args.flags.contains("--idle")}});
        // Measured on the steady clock, so a change to the host's wall clock can't lengthen or cut
        // the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // "awake" ends the wait as well as "asleep", so a sleep that doesn't go ahead isn't waited
        // for to the end. With --no-wait the first reply is printed as it is. When the deadline
        // passes, the last state seen is printed and the status is still 0, so a script should
        // read the phase.
        while (!args.flags.contains("--no-wait") && result.value("phase", "") != "asleep" && result.value("phase", "") != "awake" &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            result = client.call({{"op", "power.state"}});
        }
    } else if (command == "wake") {
        // `wake dark` is the older spelling of `wake --dark`.
        const bool dark = args.flags.contains("--dark") || (args.positional.size() > 1 && args.positional[1] == "dark");
        // Refuses a misspelt word after wake, which would otherwise bring a full wake where a dark
        // one was meant.
        if (args.positional.size() > 1 && !dark) throw Usage{"wake, or wake --dark"};
        result = client.call({{"op", "power.wake"}, {"dark", dark}});
    } else if (command == "reboot") {
        result = client.call({{"op", "power.reboot"}});
    } else {
        // run sends other `power` verbs to its own branches further down, so the last case here is
        // reached when `power` gets a verb that run lets through but this function doesn't know.
        const auto verb = args.at(1, "show, wrangler, registration or allowance");
        if (verb == "show") {
            result = client.call({{"op", "power.state"}});
        } else if (verb == "wrangler") {
            result = client.call({{"op", "power.set"}, {"settings", {{"displayWrangler", onOff(args.at(2, "on or off"))}}}});
        } else if (verb == "registration") {
            const auto how = args.at(2, "ok or fail");
            if (how != "ok" && how != "fail") throw Usage{"say ok or fail, not “" + how + "”"};
            result = client.call({{"op", "power.set"}, {"settings", {{"registrationFails", how == "fail"}}}});
        } else if (verb == "allowance") {
            // Text that isn't a number makes stod throw invalid_argument, which main reports as a
            // usage mistake.
            result = client.call({{"op", "power.set"}, {"settings", {{"allowanceTimeout", std::stod(args.at(2, "seconds"))}}}});
        } else {
            throw Usage{"no power command “" + verb + "”"};
        }
    }
    std::cout << result.dump(2) << "\n";
    return 0;
}

int run(const std::vector<std::string>& raw) {
    std::string socket = defaultSocketPath();
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // --socket is accepted anywhere among the words and is removed here, so the parsers below
        // don't see it. As the last word it has no value and stays in the list, to be refused as
        // an ordinary option.
        if (raw[i] == "--socket" && i + 1 < raw.size()) socket = raw[++i];
        else rest.push_back(raw[i]);
    }
    // The input commands read their own options.
    if (!rest.empty() && rest[0] != "serve") {
        // This Client connects when one of the two parsers makes a request. If neither claims the
        // command it goes away unused, and the branches below get their own.
        Client inputClient(socket);
        // These commands must see the raw words: Arguments::parse would treat their flags, such as
        // --down, as options with a value. An engaged result is the exit status; nullopt passes
        // the words on, first to the trackpad commands and then to the rest of this function.
        if (auto status = runInputCommand(rest, [&](const json& request) { return inputClient.call(request); })) return *status;
        if (auto status = runTrackpadCommand(rest, [&](const json& request) { return inputClient.call(request); })) return *status;
    }
    const auto args = Arguments::parse(rest);
    if (args.positional.empty() || args.positional[0] == "help" || args.positional[0] == "-h") {
        std::string help = kHelp;
        // 7 is the length of the %INPUT% marker; the two must change together.
        help.replace(help.find("%INPUT%"), 7, std::string(kInputHelp) + kTrackpadHelp);
        std::cout << help << "/tmp/kelvory-<uid>/simmac.sock.\n";
        // Asking for help is a success, while giving no command at all prints the same text with
        // the usage status.
        return args.positional.empty() ? kUsage : 0;
    }
    const auto& command = args.positional[0];
    // Decided before a Client is made, since this process becomes the server itself.
    if (command == "serve") return serve(args, socket);

    Client client(socket);
    // Returns 0 so that a branch can print its reply and finish in one statement.
    auto print = [](const json& result) {
        std::cout << result.dump(2) << "\n";
        return 0;
    };
    if (command == "show") return show(client, args);
    // `power sleep-disabled` and `power fault` are the power settings' (below); the rest is sleep's.
    const bool powerState = command == "power" && args.positional.size() > 1 &&
                            (args.positional[1] == "show" || args.positional[1] == "wrangler" ||
                             args.positional[1] == "registration" || args.positional[1] == "allowance");
    // The other `power` verbs go on to two branches below: first adapter, battery and
    // assertion-fault, then sleep-disabled and fault.
    if (command == "sleep" || command == "wake" || command == "reboot" || powerState) return power(client, args);
    if (command == "screens" || command == "session" || command == "screensaver") {
        // Outer key: the command; inner key: its verb; value: the op to send. The test above lets
        // through just these three commands, so verbs.at finds its entry.
        static const std::map<std::string, std::map<std::string, std::string>> verbs = {
            {"screens", {{"sleep", "screens.sleep"}, {"wake", "screens.wake"}}},
            {"session", {{"resign", "session.resign"}, {"activate", "session.activate"}}},
            {"screensaver", {{"start", "screensaver.start"}, {"stop", "screensaver.stop"}}}};
        const auto& known = verbs.at(command);
        const auto verb = args.at(1, "a verb");
        auto op = known.find(verb);
        if (op == known.end()) throw Usage{command + " " + verb + "?"};
        return print(client.call({{"op", op->second}}));
    }
    if (command == "viewer") {
        if (args.at(1, "url") != "url") throw Usage{"viewer url"};
        // Prints the bare address without JSON quotes.
        std::cout << client.call({{"op", "viewer.url"}}).value("url", "") << "\n";
        return 0;
    }
    if (command == "lock" || command == "unlock") return print(client.call({{"op", command == "lock" ? "screen.lock" : "screen.unlock"}}));
    if (command == "clock") {
        const auto verb = args.at(1, "set or zone");
        if (verb == "zone") return print(client.call({{"op", "clock.timeZone"}, {"timeZone", args.at(2, "a time zone")}}));
        if (verb != "set") throw Usage{"clock " + verb + "?"};
        // at returns a copy; binding it to a const reference keeps that copy alive to the end of
        // the block, which strtod's end pointer below depends on.
        const auto& text = args.at(2, "seconds");
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        // The end pointer must have reached the terminator, so "60s" is refused. Empty text would
        // meet that condition too and has its own test. A negative value such as -60 gets here as
        // a positional word and sets the clock back.
        if (text.empty() || *end != '\0') throw Usage{"clock set " + text + "? (seconds)"};
        return print(client.call({{"op", "clock.set"}, {"by", seconds}}));
    }
    if (command == "notify") {
        json request = {{"op", "distributed.post"}, {"name", args.at(1, "a notification name")}};
        if (args.positional.size() > 2) request["object"] = args.positional[2];
        return print(client.call(request));
    }
    if (command == "request") {
        // Several requests go out in order on one connection, as one process would send them.
        args.at(1, "a JSON request");
        // Each text is parsed just before it is sent, so when the second isn't valid JSON the
        // first has already taken effect.
        for (std::size_t i = 1; i < args.positional.size(); ++i) print(client.call(json::parse(args.positional[i])));
        return 0;
    }
    if (command == "statusitem") {
        const auto verb = args.at(1, "add, move, hide, show or remove");
        if (verb == "add") {
            // The owner is a required word for add. The other verbs take it from --owner and may
            // leave it out, so that the item is named by its autosave name alone.
            json request = ownerField(args.at(2, "the owner"));
            request["op"] = "statusitem.create";
            request["autosaveName"] = args.at(3, "the autosave name");
            if (auto v = args.option("--title")) request["title"] = *v;
            if (auto v = args.option("--label")) request["accessibilityLabel"] = *v;
            // The length and the image width are sent as numbers. Options that weren't given leave
            // their field out of the request.
            if (auto v = args.option("--length")) request["length"] = std::stod(*v);
            if (auto v = args.option("--image")) request["imageWidth"] = std::stod(*v);
            return print(client.call(request));
        }
        json request = ownerField(args.option("--owner").value_or(""));
        request["autosaveName"] = args.at(2, "the autosave name");
        if (verb == "move") {
            request["op"] = "statusitem.move";
            request["value"] = std::stod(args.at(3, "the preferred-position value"));
        } else if (verb == "hide" || verb == "show") {
            // One op serves both verbs; the flag tells them apart.
            request["op"] = "statusitem.set";
            request["visible"] = verb == "show";
        } else if (verb == "remove") {
            request["op"] = "statusitem.remove";
        } else {
            throw Usage{"statusitem " + verb + "?"};
        }
        return print(client.call(request));
    }
    if (command == "app") {
        // Here the application comes before the verb, so this form is tested first. `app quit
        // behave hangs` is thus read as a behaviour for an application called "quit".
        if (args.positional.size() > 2 && args.positional[2] == "behave") return print(client.call(behaviourRequest(args)));
        const auto verb = args.at(1, "launch, quit or activate");
        if (verb == "launch") {
            const auto what = args.at(2, "a bundle identifier or path");
            json request = {{"op", "app.launch"}};
            // A slash decides: "./Demo.app" is sent as a path, while "Demo.app" without one is
            // sent as a bundle identifier.
            request[what.find('/') != std::string::npos ? "bundlePath" : "bundleIdentifier"] = what;
            // at(2) above has made sure there are at least three words, so begin() + 3 is at most
            // the end and no further words gives an empty list.
            request["arguments"] = std::vector<std::string>(args.positional.begin() + 3, args.positional.end());
            request["loginLaunch"] = args.flags.contains("--login");
            return print(client.call(request));
        }
        json target = ownerField(args.at(2, "an application"));
        // ownerField puts a number under "owner", whereas the quit and activate ops are sent a
        // "pid". A bundle identifier keeps its name.
        if (target.contains("owner")) target = {{"pid", target["owner"]}};
        if (verb == "quit") target["op"] = "app.quit";
        else if (verb == "activate") target["op"] = "app.activate";
        else throw Usage{"app " + verb + "?"};
        return print(client.call(target));
    }
    if (command == "trust" || command == "permission") {
        std::size_t i = 1;
        // `trust` is `permission accessibility` in short. With `permission`, i moves past the
        // name; afterwards it points at the executable or, if there is none, at on or off.
        const std::string name = command == "trust" ? "accessibility" : args.at(i++, "a permission");
        std::string executable = "*";
        // An executable was given if two words remain. `trust on` has 2 words and i is 1, so the
        // executable stays "*"; `trust /bin/demo on` has 3, so word 1 is the executable and i
        // moves on to the value.
        if (args.positional.size() > i + 1) {
            executable = args.positional[i] == "all" ? "*" : args.positional[i];
            ++i;
        }
        const bool value = onOff(args.at(i, "on or off"));
        return print(client.call({{"op", "permission.set"}, {"executable", executable}, {"name", name}, {"value", value}}));
    }
    if (command == "login" || command == "daemon") {
        json request = json::object();
        std::size_t i = 1;
        // A daemon's plist stands before the verb, so the verb is word 2 for `daemon` and word 1
        // for `login`.
        if (command == "daemon") request["plist"] = args.at(i++, "the daemon's plist name");
        const auto verb = args.at(i, "a verb");
        // For lookup the word in the plist's place is the service's name, so it is sent as "name"
        // and the request begun above is dropped.
        if (command == "daemon" && verb == "lookup")
            return print(client.call({{"op", "daemon.lookup"}, {"name", request["plist"]}}));
        if (verb == "fail") {
            // Adds the operation, code and message to the fields already there, keeping the
            // daemon's plist. The op is then formed below like that of the other verbs.
            request.update(failure(args, i + 1));
        } else if (verb == "settings" && command == "login") {
            request["op"] = "login.openSettings";
            return print(client.call(request));
        } else if (verb != "status" && verb != "approve" && verb != "disapprove" && verb != "start" && (verb != "stop" || command != "daemon") && verb != "register" && verb != "unregister") {
            throw Usage{command + " " + verb + "?"};
        }
        // The op is made from the user's words, as in "daemon.start", so a new verb must first be
        // let through by the test above.
        request["op"] = command + "." + verb;
        // The bundle whose Contents/Library/LaunchDaemons holds the plist, as the app registers it.
        if (auto bundle = args.option("--bundle"); bundle && command == "daemon") request["bundlePath"] = *bundle;
        return print(client.call(request));
    }
    if (command == "defaults") {
        const auto verb = args.at(1, "read, write or delete");
        json request = {{"domain", args.at(2, "a domain")}};
        if (verb == "read") {
            request["op"] = "defaults.read";
            // Without a key the field is left out, and the request names the domain alone.
            if (args.positional.size() > 3) request["key"] = args.positional[3];
        } else if (verb == "write") {
            request["op"] = "defaults.write";
            request["key"] = args.at(3, "a key");
            const auto text = args.at(4, "a value");
            auto value = json::parse(text, nullptr, false);
            // Text that isn't JSON is kept as a string: 5 is written as a number and hello as the
            // text "hello". To write the text 5, the argument itself must contain the JSON quotes.
            request["value"] = value.is_discarded() ? json(text) : value;
        } else if (verb == "delete") {
            request["op"] = "defaults.remove";
            request["key"] = args.at(3, "a key");
        } else {
            throw Usage{"defaults " + verb + "?"};
        }
        return print(client.call(request));
    }
    if (command == "menu") {
        const auto verb = args.at(1, "show, open, choose or close");
        if (verb == "show") return print(client.call({{"op", "menu.show"}}));
        if (verb == "close") return print(client.call({{"op", "menu.close"}}));
        if (verb == "open") {
            json request = ownerField(args.option("--owner").value_or(""));
            request["op"] = "menu.open";
            request["autosaveName"] = args.at(2, "the status item's autosave name");
            // A click as the user makes it: a button and the modifiers held.
            request["button"] = args.flags.contains("--right") ? "right" : "left";
            json modifiers = json::array();
            if (auto held = args.option("--modifiers")) {
                std::size_t start = 0;
                // Splits at the commas and skips empty pieces, so "control,,option" gives two
                // modifiers and empty text none. For "control,option" the pieces start at 0 and 8;
                // the end is then clipped to the length 14, and start becomes 15, which ends the
                // loop.
                while (start <= held->size()) {
                    const auto comma = std::min(held->find(',', start), held->size());
                    if (comma > start) modifiers.push_back(held->substr(start, comma - start));
                    start = comma + 1;
                }
            }
            request["modifiers"] = modifiers;
            json opened = client.call(request);
            // A menu whose application rebuilds it before it opens shows once that is done.
            for (int waited = 0; opened.is_object() && !opened.value("ready", true) && waited < 300; ++waited) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // Asks for the state with menu.show; sending menu.open again would repeat the
                // click.
                opened = client.call({{"op", "menu.show"}});
            }
            // Tested again because the loop also ends when its rounds are used up.
            if (opened.is_object() && !opened.value("ready", true)) {
                std::cerr << "simmac: the menu's application didn't update it within 30 seconds\n";
                return 1;
            }
            return print(opened);
        }
        if (verb == "choose") {
            json path = json::array();
            // Each word is one level of the menu: `menu choose View Zoom` sends ["View", "Zoom"].
            // A title with spaces must be quoted in the shell to stay one word.
            for (std::size_t i = 2; i < args.positional.size(); ++i) path.push_back(args.positional[i]);
            if (path.empty()) throw Usage{"choose which item?"};
            return print(client.call({{"op", "menu.choose"}, {"path", path}}));
        }
        throw Usage{"menu " + verb + "?"};
    }
    if (command == "ax") {
        if (args.at(1, "press") != "press") throw Usage{"ax press WINDOW ID"};
        return print(client.call({{"op", "ax.press"}, {"window", std::stoi(args.at(2, "a window number"))}, {"id", args.at(3, "a control's id")}}));
    }
    if (command == "alert") {
        const auto verb = args.at(1, "list or answer");
        if (verb == "list") return print(client.call({{"op", "alerts"}}));
        if (verb != "answer") throw Usage{"alert " + verb + "?"};
        json request = {{"op", "alert.answer"}};
        // The button may be left out, and the request then names none.
        if (args.positional.size() > 2) {
            const auto& button = args.positional[2];
            // Digits alone are sent as a number and other text as a string, so the two ways of
            // naming a button differ by JSON type.
            if (!button.empty() && button.find_first_not_of("0123456789") == std::string::npos)
                request["button"] = std::stoi(button);
            else
                request["button"] = button;
        }
        if (auto id = args.option("--alert")) request["alert"] = std::stoi(*id);
        // The op takes a list of texts; the tool offers one, so the list has a single entry.
        if (auto text = args.option("--text")) request["textFields"] = json::array({*text});
        return print(client.call(request));
    }
    if (command == "openpanel") {
        const auto verb = args.at(1, "list, answer or cancel");
        if (verb == "list") return print(client.call({{"op", "openpanels"}}));
        // Answering and cancelling share this op and differ in whether "paths" or "cancel" is set.
        // Without --panel no panel is named in the request.
        json request = {{"op", "openpanel.answer"}};
        if (auto id = args.option("--panel")) request["panel"] = std::stoi(*id);
        if (verb == "cancel") {
            request["cancel"] = true;
        } else if (verb == "answer") {
            json paths = json::array();
            // The paths are made absolute here because the server doesn't know this process's
            // working directory. The items needn't exist for that.
            for (std::size_t i = 2; i < args.positional.size(); ++i)
                paths.push_back(std::filesystem::absolute(args.positional[i]).lexically_normal().string());
            if (paths.empty()) throw Usage{"answer with which items?"};
            request["paths"] = paths;
        } else {
            throw Usage{"openpanel " + verb + "?"};
        }
        return print(client.call(request));
    }
    if (command == "screen") {
        const auto verb = args.at(1, "add or remove");
        if (verb == "add") {
            json request = {{"op", "screen.add"}};
            if (args.positional.size() > 2) request["name"] = args.positional[2];
            if (auto size = args.option("--size")) {
                // The first x parts the two numbers: in "2560x1440" it is at index 4, which gives
                // width 2560 and height 1440.
                const auto x = size->find('x');
                if (x == std::string::npos) throw Usage{"--size is WIDTHxHEIGHT, for example 2560x1440"};
                request["width"] = std::stod(size->substr(0, x));
                request["height"] = std::stod(size->substr(x + 1));
            }
            if (auto scale = args.option("--scale")) request["backingScaleFactor"] = std::stod(*scale);
            if (auto id = args.option("--id")) request["displayID"] = std::stoll(*id);
            return print(client.call(request));
        }
        if (verb == "remove") {
            const auto which = args.at(2, "the screen's name or display ID");
            json request = {{"op", "screen.remove"}};
            // Up to ten digits are read as a display ID, enough for any 32-bit number. Longer runs
            // of digits count as a name, which also keeps stoll from overflowing.
            if (which.find_first_not_of("0123456789") == std::string::npos && which.size() < 11) request["displayID"] = std::stoll(which);
            else request["name"] = which;
            return print(client.call(request));
        }
        throw Usage{"screen " + verb + "?"};
    }
    if (command == "update") {
        const auto verb = args.at(1, "publish, withdraw, feed or an update event");
        if (verb == "publish") {
            json request = {{"op", "update.publish"}, {"version", args.at(2, "the version (CFBundleVersion) on offer")}};
            if (args.positional.size() > 3) request["displayVersion"] = args.positional[3];
            return print(client.call(request));
        }
        if (verb == "withdraw") {
            json request = {{"op", "update.withdraw"}};
            if (args.positional.size() > 2) request["version"] = args.positional[2];
            return print(client.call(request));
        }
        if (verb == "feed") return print(client.call({{"op", "update.feed"}}));
        // Any other verb is sent on as the name of an update event. It isn't checked here, so a
        // misspelt verb also takes this path.
        json request = ownerField(args.option("--owner").value_or(""));
        request["op"] = "update.deliver";
        request["event"] = verb;
        if (args.positional.size() > 2) {
            const auto& code = args.positional[2];
            const bool negative = code.starts_with('-');
            // Accepts an optional minus and then digits, at most ten characters with the sign. The
            // first test refuses an empty word and a lone "-".
            if (code.size() == (negative ? 1u : 0u) || code.size() > 10 ||
                code.find_first_not_of("0123456789", negative ? 1 : 0) != std::string::npos)
                throw Usage{"an update error code is a whole number, not “" + code + "”"};
            request["code"] = std::stol(code);
        }
        if (auto v = args.option("--version")) request["version"] = *v;
        if (auto v = args.option("--display")) request["displayVersion"] = *v;
        if (auto v = args.option("--message")) request["message"] = *v;
        return print(client.call(request));
    }
    if (command == "private") {
        const auto what = args.at(1, "a function name or a library path");
        json request = {{"op", "private.set"}, {"present", onOff(args.at(2, "on or off"))}};
        // A slash marks a library's path; without one the word is a function's name.
        request[what.find('/') != std::string::npos ? "library" : "name"] = what;
        // Prints nothing on success; a failed request leaves as an exception.
        client.call(request);
        return 0;
    }
    if (command == "ddc") {
        const auto monitor = args.at(1, "a monitor's name (simmac show ddc)");
        const auto verb = args.at(2, "fault, set, log, replace-proxy, unplug or plug");
        // Numbers as the tool takes them: 0x10, 16 or 0xE00002BC.
        auto number = [](const std::string& text) -> json {
            if (text == "on" || text == "true") return true;
            if (text == "off" || text == "false") return false;
            std::size_t used = 0;
            long long n = 0;
            try {
                n = std::stoll(text, &used, 0);
            } catch (const std::exception&) {
                used = 0;
            }
            // As in wholeNumber, a used of 0 means that nothing was converted, and a used shorter
            // than the text means characters were left over.
            if (used == 0 || used != text.size()) throw Usage{"“" + text + "” is not a number, on or off"};
            return n;
        };
        if (verb == "fault") {
            json request = {{"op", "ddc.fault"}, {"monitor", monitor}, {"fault", args.at(3, "a fault")}};
            // Some faults, such as silent, need no value, so the field is sent only when a word
            // was given.
            if (args.positional.size() > 4) request["value"] = number(args.positional[4]);
            return print(client.call(request));
        }
        if (verb == "set")
            return print(client.call({{"op", "ddc.control"}, {"monitor", monitor}, {"code", number(args.at(3, "a VCP code"))},
                                      {"current", number(args.at(4, "a value"))}}));
        if (verb == "log") return print(client.call({{"op", "ddc.log"}, {"monitor", monitor}}));
        // Replacing the proxy is a fault of the display's registry side, so it goes to
        // display.fault and not to a "ddc." op.
        if (verb == "replace-proxy") return print(client.call({{"op", "display.fault"}, {"fault", "proxyReplaced"}, {"monitor", monitor}}));
        // Unplugging needs the display's ID beside the monitor's name; plugging in again needs the
        // name alone.
        if (verb == "unplug")
            return print(client.call({{"op", "display.unplug"}, {"monitor", monitor}, {"displayID", number(args.at(3, "the display's ID"))}}));
        if (verb == "plug") return print(client.call({{"op", "display.plug"}, {"monitor", monitor}}));
        throw Usage{"ddc MONITOR fault|set|log|replace-proxy|unplug DISPLAYID|plug"};
    }
    if (command == "registry") {
        if (args.at(1, "fail") != "fail") throw Usage{"registry fail on|off"};
        return print(client.call({{"op", "display.fault"}, {"fault", "iteratorFails"}, {"on", onOff(args.at(2, "on or off"))}}));
    }
    if (command == "hotkey") {
        const auto what = args.at(1, "press, hold or release");
        if (what != "press" && what != "hold" && what != "release") throw Usage{"hotkey press, hold or release"};
        // The verb has been checked above, so it can safely become part of the op, as in
        // "hotkey.press".
        json request = {{"op", "hotkey." + what}, {"keyCode", wholeNumber(args.at(2, "a key code"), "a key code")}};
        // No modifiers are sent as 0, so the field is present in every request.
        request["modifiers"] = args.positional.size() > 3 ? hotKeyModifiers(args.positional[3]) : 0u;
        if (auto name = args.option("--name")) request["name"] = *name;
        return print(client.call(request));
    }
    if (command == "notifications") {
        const auto verb = args.at(1, "show, authorize or answer");
        if (verb == "show") return print(client.call({{"op", "notifications.show"}}));
        if (verb == "authorize")
            return print(client.call({{"op", "notifications.authorize"}, {"app", args.at(2, "a bundle identifier")},
                                      {"status", args.at(3, "authorized, denied or notDetermined")}}));
        if (verb == "answer")
            return print(client.call({{"op", "notifications.answer"}, {"status", args.at(2, "authorized or denied")}}));
        throw Usage{"notifications show | authorize BUNDLE STATUS | answer STATUS"};
    }
    if (command == "lid") {
        const auto state = args.at(1, "open or close");
        if (state != "open" && state != "close") throw Usage{"lid open or close"};
        // The command says "close", while the op expects the state "closed".
        return print(client.call({{"op", "power.lid"}, {"state", state == "open" ? "open" : "closed"}}));
    }
    // Must stand before the general `power` branch below, which refuses these three words as
    // unknown.
    if (command == "power" && args.positional.size() > 1 &&
        (args.positional[1] == "adapter" || args.positional[1] == "battery" || args.positional[1] == "assertion-fault")) {
        const auto& what = args.positional[1];
        if (what == "adapter") return print(client.call({{"op", "power.sources.set"}, {"adapter", onOff(args.at(2, "on or off"))}}));
        if (what == "battery") {
            // The current capacity is required. The maximum and --present are added when given, so
            // the request carries just what the user named.
            json battery = {{"current", wholeNumber(args.at(2, "a current capacity"), "a current capacity")}};
            if (args.positional.size() > 3) battery["max"] = wholeNumber(args.positional[3], "a maximum capacity");
            if (auto present = args.option("--present")) battery["present"] = onOff(*present);
            return print(client.call({{"op", "power.sources.set"}, {"battery", battery}}));
        }
        const auto code = args.at(2, "none or a status");
        // "none" leaves this at 0, which is sent to clear the fault.
        long long status = 0;
        if (code != "none") {
            std::size_t used = 0;
            try {
                // Read as a 64-bit number because a status like 0xE00002C2 is 3758097090, too
                // large for a signed 32-bit one. Base 0 accepts the 0x prefix.
                status = std::stoll(code, &used, 0);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || used != code.size()) throw Usage{"a status is a number like 0xE00002C2, not “" + code + "”"};
        }
        // The cast keeps the low 32 bits as a signed number, so 0xE00002C2 is sent as -536870206.
        return print(client.call({{"op", "power.assertion.fault"}, {"createFails", static_cast<std::int32_t>(status)}}));
    }
    if (command == "power") {
        const auto what = args.at(1, "sleep-disabled or fault");
        json request = {{"op", "power.settings.set"}};
        if (what == "sleep-disabled") {
            request["SleepDisabled"] = onOff(args.at(2, "on or off"));
        } else if (what == "fault") {
            request["fault"] = args.at(2, "a fault");
            if (args.positional.size() > 3) {
                // The status after a fault is optional. Left out, the request has no "status"
                // field.
                const auto& text = args.positional[3];
                std::size_t used = 0;
                long long status = 0;
                try {
                    status = std::stoll(text, &used, 0);
                } catch (const std::exception&) {
                    used = 0;
                }
                if (used == 0 || used != text.size()) throw Usage{"a status is a number like 0xE00002C1, not “" + text + "”"};
                // Sent at full width, without the cast used for assertion-fault: 0xE00002C1 goes
                // out as 3758097089.
                request["status"] = status;
            }
        } else {
            throw Usage{"power sleep-disabled on|off, or power fault FAULT [STATUS]"};
        }
        return print(client.call(request));
    }
    if (command == "appearance") {
        const auto mode = args.at(1, "light or dark");
        if (mode != "light" && mode != "dark") throw Usage{"appearance light or dark"};
        return print(client.call({{"op", "appearance"}, {"dark", mode == "dark"}}));
    }
    if (command == "screenshot") {
        const auto out = args.option("--out");
        if (!out) throw Usage{"screenshot needs --out FILE.png"};
        // screenViews makes its own requests through the function it is given, so they use this
        // command's connection. The screens' contents are then added to the same object for
        // drawing.
        json state = screenViews([&](const json& request) { return client.call(request); });
        state["contents"] = client.call({{"op", "screen.contents"}});
        // An empty text means that the picture was written. The path is printed after that, so a
        // script that reads it finds a finished file.
        if (auto error = drawScreenshot(state, *out); !error.empty()) return fail(error);
        std::cout << *out << "\n";
        return 0;
    }
    // Reached when no branch above has returned. The words were offered to the input and trackpad
    // commands first, so none of the parsers knew the command.
    throw Usage{"unknown command “" + command + "”"};
}

}  // namespace

// Turns what run throws into a message and an exit status. The order of the handlers matters:
// InputUsage, invalid_argument and json::exception all derive from std::exception, so the general
// handler must come last or it would catch them first.
int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Usage& usage) {
        std::cerr << "simmac: " << usage.message << " (see simmac help)\n";
        return kUsage;
    } catch (const InputUsage& usage) {
        std::cerr << "simmac: " << usage.what() << " (see simmac help)\n";
        return kUsage;
    } catch (const std::invalid_argument&) {
        // Comes from stoi, stod and the like when a text doesn't start with a number. Their own
        // message names a library function, so a plain sentence is printed instead.
        std::cerr << "simmac: a number was expected (see simmac help)\n";
        return kUsage;
    } catch (const json::exception& e) {
        // Covers text that can't be parsed, as in `request`, and replies whose fields have another
        // type than a printer expects. Both give status 1, not the usage status.
        return fail(std::string("bad JSON: ") + e.what());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
