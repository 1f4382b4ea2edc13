#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvory::simmac {

// What the viewer page sends: a JSON list of the person's input, in order, each turned into the
// very request the `simmac` tool sends for it, so the machine cannot tell the page from the tool:
//   {"kind":"pointer","x":X,"y":Y}                        simmac pointer X Y
//   {"kind":"button","button":"left|right|other","phase":"down|up","x":X,"y":Y,"count":1..3}
//                                                        simmac click X Y --down|--up [--right] --count N
//   {"kind":"scroll","dy":DY,"dx":DX,"continuous":BOOL}   simmac scroll DY DX [--continuous]
//   {"kind":"key","key":CHORD,"phase":"press|down|up"}    simmac key CHORD [--down|--up]
//   {"kind":"trust","on":BOOL}                           simmac trust all on|off
//   {"kind":"lid","closed":BOOL}                         simmac lid close|open
//   {"kind":"sleep"} {"kind":"wake"}                     simmac sleep --no-wait, simmac wake
//   {"kind":"screen.add"} {"kind":"screen.remove","displayID":N}   simmac screen add|remove
//   {"kind":"touch","script":ID,"time":SECONDS,"contacts":[{"id":N,"x":0..1,"y":0..1,"size":S,
//    "pressure":P,"density":D,"state":0..7}]}            one contact frame of simmac touch
// Points are global, y down from the top of the menu-bar screen. Anything else is refused whole,
// with the reason, before any of it reaches the machine.
struct ViewerInput {
    static constexpr std::size_t maxBodyBytes = 256 * 1024;
    static constexpr std::size_t maxMessages = 512;

    static std::expected<std::vector<nlohmann::json>, std::string> requests(std::string_view body);
};

}  // namespace kelvory::simmac
