// The window server's reading of the status-item menu requests any process on simmac's socket
// can send: menus set on an item, clicks with their current event, pop-ups, choices and closes.
// Any request is answered or refused, never a crash; whatever menu is open afterwards can be
// shown and chosen from without one either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

using namespace kelvory;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const ops[] = {"statusitem.setMenu", "menu.open", "menu.popUp", "menu.updated", "menu.choose", "menu.close"};
    const char* op = ops[data[0] % std::size(ops)];
    auto request = json::parse(data + 1, data + size, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return 0;

    VirtualClock clock;
    simmac::LocalMachine machine(clock);
    auto app = machine.connect({.pid = 4300, .name = "Kelvory"});
    auto tool = machine.connect({.pid = 900, .name = "simmac"});
    (void)app->request({{"op", "hello"}, {"bundleIdentifier", "com.pomerind.kelvory"}, {"name", "Kelvory"}});
    auto created = app->request({{"op", "statusitem.create"}, {"autosaveName", "probe"}});
    if (!created) std::abort();
    const int item = (*created)["item"].get<int>();
    (void)app->request({{"op", "statusitem.setMenu"}, {"item", item}, {"menu", {{{"title", "Say Hello"}}}}, {"delegate", true}});

    request["op"] = op;
    if (!request.contains("item")) request["item"] = item;
    (void)app->request(request);
    (void)tool->request(request);
    // Whatever is open now shows, and its first item can be asked for.
    (void)tool->request({{"op", "menu.show"}});
    (void)app->request({{"op", "menu.updated"}, {"item", item}});
    (void)tool->request({{"op", "menu.choose"}, {"path", {0}}});
    return 0;
}
