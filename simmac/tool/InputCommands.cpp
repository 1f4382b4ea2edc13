// `simmac pointer|click|key|scroll|secure-input|event|tap|input` and `simmac show taps|events|input`.
#include "simmac/tool/InputCommands.hpp"

#include "simmac/KeyNames.hpp"

#include <cmath>
#include <iostream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelvory::simmac {

using nlohmann::json;

// Turns the words of an input command into JSON requests with an "op" field, hands them to a
// function the caller supplies and prints the replies. runInputCommand picks a branch by the first
// word; the branch sorts its words with parse, checks them with the small converters and builds
// the request. Mistakes in the wording leave as InputUsage exceptions, so the return value stays
// free to tell whether the command belonged here at all. No connection is opened here. The help
// text ends with its own newline because the tool's main help splices it in ahead of further
// lines.
const char* const kInputHelp = R"(  pointer X Y [--trackpad]            move the pointer (dragging while a button is down)
  click [X Y] [--right|--other] [--count N] [--down|--up] [--trackpad]
  key CHORD... [--down|--up] [--repeat N]   type chords in order; a chord is MODIFIER+...+KEY:
         modifiers cmd rcmd shift rshift opt ropt ctrl rctrl caps fn; a key is a US-layout name
         (a, 1, return, f5, left, brightness-up, ...), code:N for the key code N, or
         aux:volume-up|volume-down|brightness-up|brightness-down|mute (the button alone) or media:NAME
         (as a keyboard sends it: the brightness keys also as codes 144/145); "1" is the key labelled 1
  scroll DY [DX] [--continuous] [--trackpad]
  secure-input on|off                  secure keyboard entry
  event JSON                           any event from the devices ({"type":34,"stage":1,"pressure":0.5})
  tap ID disable [--timeout]           the system switches a tap off (user input, or a time-out)
  input refuse-taps|fail-events|refuse-posting|fail-monitors on|off
  input warp-error|associate-error|cursor-error CODE | tap-timeout SECONDS
  show taps | events [--last N] | input
)";

namespace {

// The words of one input command as parse sorted them. Flags and options keep their leading dashes
// as keys, so a lookup says "--count", not "count".
struct Parsed {
    std::vector<std::string> positional;
    std::set<std::string> flags;
    std::map<std::string, std::string> options;
};

// The scan starts at word 0, so positional[0] is the command itself and a command with two
// operands expects a size of 3. The caller names the options it takes; another word starting with
// two dashes is refused. A single dash passes as positional, which lets `scroll -3` carry a
// negative number.
Parsed parse(const std::vector<std::string>& args, const std::set<std::string>& valueless, const std::set<std::string>& valued) {
    Parsed p;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (valueless.contains(a)) p.flags.insert(a);
        else if (valued.contains(a)) {
            if (i + 1 >= args.size()) throw InputUsage(a + " needs a value");
            // The next word is taken as the value whatever it looks like, and ++i keeps it out of
            // the positional words. When an option is repeated, the last value stays.
            p.options[a] = args[++i];
        } else if (a.starts_with("--")) throw InputUsage("no option " + a + " for " + args[0]);
        else p.positional.push_back(a);
    }
    return p;
}

double numberFrom(const std::string& text, const char* what) {
    std::size_t used = 0;
    double value = 0;
    try {
        // stod stops at the first character it can't use and reports how far it came: "12px" gives
        // 12 with used at 2, which the length check below refuses.
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        // A failed conversion must not match the length, so used goes back to 0. Empty text has
        // length 0 and would match, hence its own test; "inf" and "nan" do convert and are stopped
        // by isfinite.
        used = 0;
    }
    if (used != text.size() || text.empty() || !std::isfinite(value)) throw InputUsage(fmt::format("“{}” is not a number ({})", text, what));
    return value;
}

// Goes through double, so "1e3" is accepted as 1000 while "2.5" is refused because its floor is 2.
// The bound of 1e9 keeps the cast within the range of int.
int wholeFrom(const std::string& text, const char* what) {
    const double value = numberFrom(text, what);
    if (value != std::floor(value) || std::fabs(value) > 1e9) throw InputUsage(fmt::format("“{}” is not a whole number ({})", text, what));
    return static_cast<int>(value);
}

bool onOffFrom(const std::string& word) {
    if (word == "on") return true;
    if (word == "off") return false;
    throw InputUsage("say on or off, not “" + word + "”");
}

// The word `whole` stands for an action with neither flag: callers pass "click" for the mouse and
// "press" for a key, meaning down and up together.
std::string phase(const Parsed& p, const char* whole) {
    if (p.flags.contains("--down") && p.flags.contains("--up")) throw InputUsage("--down or --up, not both");
    return p.flags.contains("--down") ? "down" : p.flags.contains("--up") ? "up" : whole;
}

// An entry with no location gives an empty string instead of an exception.
std::string locationText(const json& entry) { return entry.value("location", ""); }

// Expects the array that the "events" op returns. The keys read with [] must be present, since
// nlohmann's [] on a const object doesn't check for a missing key; the ones that may be absent are
// asked for with contains first.
void printEvents(const json& events) {
    for (const auto& e : events) {
        const auto& ev = e["cgEvent"];
        std::string fields;
        // dump keeps the JSON form, so a text value prints in quotes and a number without them.
        for (const auto& [key, value] : ev["fields"].items()) fields += fmt::format(" {}={}", key, value.dump());
        std::string outcome = e["outcome"].get<std::string>();
        if (e.contains("droppedBy")) outcome += fmt::format(" by tap {}", e["droppedBy"].get<int>());
        // An origin is either a text, printed as it is, or a number, printed as a pid. The subtype
        // and data1 are shown together, and the presence of data1 decides for both.
        std::cout << fmt::format("  #{} {} from {} at {}: type {} at ({:g}, {:g}) flags 0x{:x}{}{} seen by {}\n", e["seq"].get<std::uint64_t>(),
                                 outcome, e["origin"].is_string() ? e["origin"].get<std::string>() : "pid " + e["origin"].dump(),
                                 locationText(e), ev["type"].get<std::uint64_t>(), ev["location"][0].get<double>(),
                                 ev["location"][1].get<double>(), ev["flags"].get<std::uint64_t>(),
                                 ev.contains("data1") ? fmt::format(" subtype {} data1 0x{:x}", ev["subtype"].get<int>(), ev["data1"].get<std::int64_t>()) : "",
                                 fields, e["seenBy"].empty() ? "no tap" : "taps " + e["seenBy"].dump());
    }
}

// The reply of the "taps" op holds two lists. "no event taps" speaks of the first alone, so
// monitors may still follow it.
void printTaps(const json& state) {
    if (state["taps"].empty()) std::cout << "no event taps\n";
    for (const auto& t : state["taps"])
        std::cout << fmt::format("  tap {} of pid {}: {} {}, {}, mask 0x{:x}, {}; seen {}, dropped {}, timed out {}\n", t["tap"].get<int>(),
                                 t["pid"].get<int>(), t["location"].get<std::string>(), t["placement"].get<std::string>(),
                                 t["options"] == "listenOnly" ? "listen-only" : "active", t["mask"].get<std::uint64_t>(),
                                 t["enabled"] == true ? "enabled" : "disabled", t["seen"].get<std::uint64_t>(), t["dropped"].get<std::uint64_t>(),
                                 t["timeouts"].get<std::uint64_t>());
    for (const auto& m : state["monitors"])
        std::cout << fmt::format("  {} monitor {} of pid {}: mask 0x{:x}\n", m["kind"].get<std::string>(), m["monitor"].get<int>(),
                                 m["pid"].get<int>(), m["mask"].get<std::uint64_t>());
}

}  // namespace

// Returning nullopt means the words belong to another part of the tool, and the caller then goes
// on looking. A command that is recognised gives 0 or throws; errors thrown by `call` pass through
// untouched.
std::optional<int> runInputCommand(const std::vector<std::string>& args, const std::function<json(const json&)>& call) {
    static const std::set<std::string> commands = {"pointer", "click", "key", "scroll", "secure-input", "event", "tap", "input"};
    if (args.empty()) return std::nullopt;
    const auto& command = args[0];
    // Three areas of `show` are claimed here. For example, `show windows` gives nullopt and
    // reaches the tool's own show. The size test must come before args[1] is read.
    const bool show = command == "show" && args.size() > 1 && (args[1] == "taps" || args[1] == "events" || args[1] == "input");
    if (!commands.contains(command) && !show) return std::nullopt;
    auto done = [](const json& result) {
        std::cout << result.dump() << "\n";
        return 0;
    };

    if (show) {
        const auto p = parse(args, {"--json"}, {"--last"});
        const bool asJSON = p.flags.contains("--json");
        json result;
        if (args[1] == "taps") result = call({{"op", "taps"}});
        else if (args[1] == "input") result = call({{"op", "session.state"}});
        else {
            // Without --last, 20 events are asked for. Zero is allowed, a negative number is not.
            const int last = p.options.contains("--last") ? wholeFrom(p.options.at("--last"), "--last") : 20;
            if (last < 0) throw InputUsage("--last is 0 or more");
            result = call({{"op", "events"}, {"last", last}});
        }
        // The session state has no text layout, so `show input` prints JSON with or without
        // --json.
        if (asJSON || args[1] == "input") std::cout << result.dump(2) << "\n";
        else if (args[1] == "taps") printTaps(result);
        else printEvents(result);
        return 0;
    }
    if (command == "pointer") {
        const auto p = parse(args, {"--trackpad"}, {});
        // Three words: the command, X and Y.
        if (p.positional.size() != 3) throw InputUsage("pointer X Y");
        return done(call({{"op", "input.pointer"}, {"x", numberFrom(p.positional[1], "x")}, {"y", numberFrom(p.positional[2], "y")},
                          {"trackpad", p.flags.contains("--trackpad")}}));
    }
    if (command == "click") {
        const auto p = parse(args, {"--right", "--other", "--down", "--up", "--trackpad"}, {"--count"});
        json request = {{"op", "input.click"}, {"phase", phase(p, "click")}, {"trackpad", p.flags.contains("--trackpad")}};
        if (p.flags.contains("--right") && p.flags.contains("--other")) throw InputUsage("--right or --other, not both");
        request["button"] = p.flags.contains("--right") ? "right" : p.flags.contains("--other") ? "other" : "left";
        // Three words carry a position and one word none; then x and y are left out of the request
        // altogether. A lone X, as in `click 10`, is refused.
        if (p.positional.size() == 3) {
            request["x"] = numberFrom(p.positional[1], "x");
            request["y"] = numberFrom(p.positional[2], "y");
        } else if (p.positional.size() != 1) {
            throw InputUsage("click [X Y]");
        }
        if (p.options.contains("--count")) {
            const int count = wholeFrom(p.options.at("--count"), "--count");
            if (count < 1 || count > 3) throw InputUsage("--count is 1, 2 or 3");
            request["count"] = count;
        }
        return done(call(request));
    }
    if (command == "key") {
        const auto p = parse(args, {"--down", "--up"}, {"--repeat"});
        if (p.positional.size() < 2) throw InputUsage("key CHORD... (for example: key cmd+shift+a, key code:1)");
        int repeat = 0;
        if (p.options.contains("--repeat")) {
            repeat = wholeFrom(p.options.at("--repeat"), "--repeat");
            if (repeat < 0 || repeat > 100) throw InputUsage("--repeat is 0 to 100");
        }
        // The chords are checked in a pass of their own before the first is sent, so in `key cmd+a
        // bogus` the mistake in the second word stops the first from being typed.
        for (std::size_t i = 1; i < p.positional.size(); ++i)
            if (auto chord = KeyChord::parse(p.positional[i]); !chord) throw InputUsage(chord.error());
        json events = json::array();
        for (std::size_t i = 1; i < p.positional.size(); ++i) {
            // One request goes out for each chord, in the order written, and waits for its reply
            // before the next. The phase and the repeat count apply to every chord of the command.
            const auto result = call({{"op", "input.key"}, {"key", p.positional[i]}, {"phase", phase(p, "press")}, {"repeat", repeat}});
            // The event lists of the replies are joined into one, so the printed result covers the
            // whole command.
            for (const auto& seq : result["events"]) events.push_back(seq);
        }
        return done({{"events", events}});
    }
    if (command == "scroll") {
        const auto p = parse(args, {"--continuous", "--trackpad"}, {});
        if (p.positional.size() < 2 || p.positional.size() > 3) throw InputUsage("scroll DY [DX]");
        json request = {{"op", "input.scroll"}, {"dy", numberFrom(p.positional[1], "dy")}, {"continuous", p.flags.contains("--continuous")},
                        {"trackpad", p.flags.contains("--trackpad")}};
        if (p.positional.size() == 3) request["dx"] = numberFrom(p.positional[2], "dx");
        return done(call(request));
    }
    if (command == "secure-input") {
        // This command takes no options, so the raw words are counted without parse.
        if (args.size() != 2) throw InputUsage("secure-input on|off");
        return done(call({{"op", "secureInput.set"}, {"on", onOffFrom(args[1])}}));
    }
    if (command == "event") {
        const auto p = parse(args, {}, {});
        if (p.positional.size() != 2) throw InputUsage("event JSON");
        // With exceptions switched off, bad JSON comes back as a discarded value. It then becomes
        // a usage message with status 64, where a thrown JSON exception would end as a plain
        // failure.
        auto event = json::parse(p.positional[1], nullptr, false);
        if (event.is_discarded()) throw InputUsage("the event is not JSON");
        json request = {{"op", "input.event"}, {"cgEvent", event}};
        return done(call(request));
    }
    if (command == "tap") {
        const auto p = parse(args, {"--timeout"}, {});
        // `tap 3 disable` gives three positional words; the verb comes after the ID.
        if (p.positional.size() != 3 || p.positional[2] != "disable") throw InputUsage("tap ID disable [--timeout]");
        return done(call({{"op", "tap.disable"}, {"tap", wholeFrom(p.positional[1], "tap")},
                          {"reason", p.flags.contains("--timeout") ? "timeout" : "userInput"}}));
    }
    // input SWITCH VALUE
    if (args.size() != 3) throw InputUsage("input SWITCH VALUE");
    // Maps the spelling on the command line to the field in the request. The field's name also
    // chooses how the value is read below: tapTimeout takes a number, a name ending in "Error" a
    // whole number, the rest on or off. So `input warp-error 1001` sends warpError as 1001 and
    // `input refuse-taps on` sends refuseTaps as true. A new switch must follow this naming or get
    // its own case.
    static const std::map<std::string, std::string> switches = {
        {"refuse-taps", "refuseTaps"}, {"fail-events", "failEventCreation"}, {"refuse-posting", "refusePosting"},
        {"fail-monitors", "failMonitors"}, {"warp-error", "warpError"}, {"associate-error", "associateError"},
        {"cursor-error", "cursorError"}, {"tap-timeout", "tapTimeout"}};
    auto at = switches.find(args[1]);
    if (at == switches.end()) throw InputUsage("no input switch “" + args[1] + "”");
    json request = {{"op", "input.configure"}};
    if (at->second == "tapTimeout") request[at->second] = numberFrom(args[2], "seconds");
    else if (at->second.ends_with("Error")) request[at->second] = wholeFrom(args[2], "an error code");
    else request[at->second] = onOffFrom(args[2]);
    return done(call(request));
}

}  // namespace kelvory::simmac
