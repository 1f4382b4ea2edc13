// The application-facing parts of the window server: status-item menus, alerts,
// appearance and the update framework's events.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "simmac/Machine.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// A menu entry: {"title", "keyEquivalent", "state" (0 off, 1 on, -1 mixed), "enabled",
// "separator", "submenu": [...]}; missing fields take their usual values.
json normalisedMenu(const json& entries) {
    if (!entries.is_array()) throw RequestError("a menu is a list of items");
    json menu = json::array();
    for (const auto& entry : entries) {
        if (!entry.is_object()) throw RequestError("a menu item is an object");
        json item = {{"title", entry.value("title", "")},
                     {"keyEquivalent", entry.value("keyEquivalent", "")},
                     {"state", entry.value("state", 0)},
                     {"enabled", entry.value("enabled", true)},
                     {"separator", entry.value("separator", false)},
                     {"tag", entry.value("tag", 0)}};
        if (entry.contains("submenu")) item["submenu"] = normalisedMenu(entry["submenu"]);
        menu.push_back(item);
    }
    return menu;
}

// Follows titles (or indexes) through submenus; returns the index path of the chosen item.
json choose(const json& menu, const json& path) {
    if (!path.is_array() || path.empty()) throw RequestError("choose a menu item by its title, or a list of titles for a submenu");
    json indexes = json::array();
    const json* level = &menu;
    for (std::size_t step = 0; step < path.size(); ++step) {
        const auto& want = path[step];
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < level->size(); ++i) {
            const auto& item = (*level)[i];
            if ((want.is_string() && item["title"] == want) || (want.is_number_integer() && want.get<std::size_t>() == i)) {
                found = i;
                break;
            }
        }
        if (!found) throw RequestError("the open menu has no item “" + (want.is_string() ? want.get<std::string>() : want.dump()) + "”");
        const auto& item = (*level)[*found];
        if (item["separator"].get<bool>()) throw RequestError("a separator cannot be chosen");
        if (!item["enabled"].get<bool>()) throw RequestError("“" + item["title"].get<std::string>() + "” is disabled");
        indexes.push_back(*found);
        if (step + 1 < path.size()) {
            if (!item.contains("submenu")) throw RequestError("“" + item["title"].get<std::string>() + "” has no submenu");
            level = &item["submenu"];
        } else if (item.contains("submenu")) {
            throw RequestError("“" + item["title"].get<std::string>() + "” opens a submenu; choose one of its items");
        }
    }
    return indexes;
}

const std::set<std::string> kUpdateEvents = {"found", "willInstall", "willRelaunch", "aborted", "downloadFailed", "cancelled", "cycleError", "notFound"};

}  // namespace

json Machine::handleAppKit(int connection, const std::string& op, const json& request, bool& handled) {
    const int caller = connections_.at(connection).client.pid;
    if (op == "statusitem.setMenu") {
        const auto& item = itemFor(request);
        if (request.contains("menu") && !request["menu"].is_null())
            (*menus_)[std::to_string(item.id)] = normalisedMenu(request["menu"]);
        else
            menus_->erase(std::to_string(item.id));
        return json::object();
    }
    if (op == "menu.open") {
        // A click on the item: its menu opens (or the owner hears of the click when it has none).
        const auto& item = itemFor(request);
        const auto key = std::to_string(item.id);
        if (!menus_->contains(key)) {
            emit({{"event", "statusitem.clicked"}, {"item", item.id}, {"owner", item.owner}});
            return {{"menu", nullptr}};
        }
        *openMenu_ = {{"item", item.id}, {"owner", item.owner}, {"menu", (*menus_)[key]}};
        emit({{"event", "menu.opened"}, {"item", item.id}, {"owner", item.owner}});
        return *openMenu_;
    }
    if (op == "menu.show") return *openMenu_;
    if (op == "menu.close" || op == "menu.choose") {
        if (openMenu_->is_null()) throw RequestError("no menu is open");
        const json open = *openMenu_;
        json chosen = nullptr;
        if (op == "menu.choose") {
            json path = request.contains("path") ? request["path"] : json::array({request.value("title", "")});
            chosen = choose(open["menu"], path);
        }
        *openMenu_ = nullptr;
        if (!chosen.is_null()) emit({{"event", "menu.chosen"}, {"item", open["item"]}, {"owner", open["owner"]}, {"path", chosen}});
        emit({{"event", "menu.closed"}, {"item", open["item"]}, {"owner", open["owner"]}});
        return {{"chosen", chosen}};
    }
    if (op == "alert.show") {
        json alert = {{"alert", nextAlert_++},
                      {"owner", caller},
                      {"messageText", request.value("messageText", "")},
                      {"informativeText", request.value("informativeText", "")},
                      {"style", request.value("style", "warning")},
                      {"buttons", request.value("buttons", std::vector<std::string>{"OK"})},
                      {"window", request.contains("window") ? request["window"] : json(nullptr)}};
        alerts_->push_back(alert);
        emit({{"event", "alert.shown"}, {"alert", alert["alert"]}, {"owner", caller}});
        return alert;
    }
    if (op == "alerts") return *alerts_;
    if (op == "alert.answer") {
        if (alerts_->empty()) throw RequestError("no alert is waiting for an answer");
        auto at = alerts_->end() - 1;  // the newest, unless one is named
        if (request.contains("alert")) {
            at = std::find_if(alerts_->begin(), alerts_->end(), [&](const json& a) { return a["alert"] == request["alert"]; });
            if (at == alerts_->end()) throw RequestError("no alert " + request["alert"].dump());
        }
        const auto& buttons = (*at)["buttons"];
        std::optional<std::size_t> index;
        const auto& button = request.contains("button") ? request["button"] : json(0);
        if (button.is_number_integer() && button.get<std::size_t>() < buttons.size()) index = button.get<std::size_t>();
        for (std::size_t i = 0; button.is_string() && i < buttons.size(); ++i)
            if (buttons[i] == button) index = i;
        if (!index) throw RequestError("the alert has no button " + button.dump());
        // NSAlertFirstButtonReturn is 1000, the next 1001, ...
        const json answer = {{"event", "alert.answered"}, {"alert", (*at)["alert"]}, {"owner", (*at)["owner"]},
                             {"response", 1000 + static_cast<int>(*index)}, {"button", buttons[*index]}};
        alerts_->erase(at);
        emit(answer);
        return answer;
    }
    if (op == "appearance") {
        if (request.contains("dark")) {
            darkAppearance_ = request["dark"].get<bool>();
            emit({{"event", "appearance.changed"}, {"dark", darkAppearance_}});
        }
        return {{"dark", darkAppearance_}};
    }
    if (op == "update.deliver") {
        const auto event = request.value("event", "");
        if (!kUpdateEvents.contains(event))
            throw RequestError("update events: found, notFound, willInstall, willRelaunch, aborted, downloadFailed, cancelled, cycleError");
        json pushed = {{"event", "update." + event}};
        for (const char* field : {"version", "code", "message"})
            if (request.contains(field)) pushed[field] = request[field];
        emit(pushed);
        return pushed;
    }
    if (op == "dock") {
        // The Dock shows an icon for every regular application.
        const int pid = request.value("pid", caller);
        const auto* app = windows_.application(pid);
        return {{"pid", pid}, {"icon", app && !app->terminated && app->activationPolicy == ActivationPolicy::regular}};
    }
    handled = false;
    return nullptr;
}

}  // namespace kelvory::simmac
