// The window server's reading of the status-item menu requests any process on simmac's socket
// can send: menus set on an item, clicks with their current event, pop-ups, choices and closes.
// Any request is answered or refused, never a crash; whatever menu is open afterwards can be
// shown and chosen from without one either; and the item's menu then still works as it should:
// set anew, it opens with what was set, and choosing from it closes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

using namespace kelvory;
using nlohmann::json;
using kelvory::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A request is one line on simmac's socket; menus of a few hundred items fit in this bound.
    if (size < 1 || fuzz::beyondBound(size)) return 0;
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

    (void)tool->request({{"op", "menu.close"}});
    auto set = app->request({{"op", "statusitem.setMenu"}, {"item", item}, {"menu", {{{"title", "Check"}}}}, {"delegate", false}});
    require(set.has_value(), "the item's menu can still be set", request.dump());
    auto opened = tool->request({{"op", "menu.open"}, {"item", item}});
    const json menu = opened.has_value() && opened->is_object() ? opened->value("menu", json()) : json();
    require(menu == json::array({{{"title", "Check"}}}) || (menu.is_array() && menu.size() == 1 && menu[0].is_object() &&
                                                            menu[0].value("title", json()) == "Check"),
            "the menu opens with what was set", request.dump());
    auto chosen = tool->request({{"op", "menu.choose"}, {"path", {0}}});
    require(chosen.has_value() && chosen->is_object() && chosen->value("chosen", json()) == json::array({0}),
            "its item can be chosen", request.dump());
    auto shown = tool->request({{"op", "menu.show"}});
    require(shown.has_value() && shown->is_null(), "choosing closed the menu", request.dump());
    return 0;
}
