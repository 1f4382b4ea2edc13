/*
 * Handles the tool's trackpad commands by turning words into JSON requests for the call function
 * it is given and printing the answers as JSON. For touch, the words become a TrackpadScript whose
 * frames are sent one by one, each at its own time. The result is none for words that aren't a
 * trackpad command, and bad touch input is thrown as InputUsage before a frame is sent.
 */
#include "simmac/tool/TrackpadCommands.hpp"

#include <chrono>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "simmac/TrackpadScript.hpp"
#include "simmac/tool/InputCommands.hpp"

namespace kelvory::simmac {

using nlohmann::json;

const char* const kTrackpadHelp =
    "  touch tap X Y | hold X Y SECONDS | stroke X1 Y1 X2 Y2 [SIZE] | swipe | corrupt | SCRIPT\n"
    "                         play contact frames on the trackpad (positions 0...1, y up; SCRIPT is JSON)\n"
    "  show trackpad|feedback the trackpad and its actuator; the haptics and beeps played\n";

std::optional<int> runTrackpadCommand(const std::vector<std::string>& args, const std::function<json(const json&)>& call) {
    if (args.empty()) return std::nullopt;
    if (args[0] == "show" && args.size() > 1 && (args[1] == "trackpad" || args[1] == "feedback")) {
        json result = call({{"op", args[1] == "trackpad" ? "trackpad" : "feedback"}});
        if (args[1] == "trackpad") result["actuations"] = call({{"op", "trackpad.actuations"}});
        std::cout << result.dump(2) << "\n";
        return 0;
    }
    if (args[0] != "touch") return std::nullopt;
    const std::vector<std::string> words(args.begin() + 1, args.end());
    std::expected<TrackpadScript, std::string> script = std::unexpected(std::string());
    // A first word starting with a brace is taken as the whole script and later words are ignored;
    // anything else goes through shortForm, whose text meets the same parser.
    if (!words.empty() && !words[0].empty() && words[0][0] == '{') {
        script = TrackpadScript::parse(std::string_view(words[0]));
    } else {
        auto form = TrackpadScript::shortForm(words);
        if (!form) throw InputUsage(form.error());
        script = TrackpadScript::parse(*form);
    }
    if (!script) throw InputUsage(script.error());
    // Frames go out at their times, as the trackpad sends them.
    const auto start = std::chrono::steady_clock::now();
    const std::string id = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    int readers = 0;
    for (const auto& frame : script->frames) {
        // Waiting against the fixed start keeps the time spent in call from adding up: a frame at
        // 0.5 goes out half a second after start even if earlier calls were slow, and a late one
        // goes at once.
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(frame.at)));
        json request{{"op", "trackpad.frame"}, {"contacts", frame.contacts}, {"script", id}, {"scriptTime", frame.at}};
        if (!frame.corrupt.empty()) request["corrupt"] = frame.corrupt;
        if (frame.null) request["null"] = true;
        // Keeps the highest count any frame was answered with; an answer without readers counts as
        // 0.
        readers = std::max(readers, call(request).value("readers", 0));
    }
    std::cout << json{{"frames", script->frames.size()}, {"readers", readers}}.dump() << "\n";
    return 0;
}

}  // namespace kelvory::simmac
