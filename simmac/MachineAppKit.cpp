// The application-facing parts of the window server: status-item menus, alerts,
// appearance and the update framework's events.
#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "simmac/AlertLayout.hpp"
#include "simmac/MachineJSON.hpp"
#include "simmac/Machine.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// A PNG handed over as base64: the standard alphabet, padded, starting with the PNG signature.
std::string pngField(const json& request) {
    // The text is only checked, never decoded: each test below works on the base64 characters, and
    // the same string is returned for storing. A missing, non-text or malformed value ends the
    // request with a RequestError.
    auto at = request.find("png");
    if (at == request.end() || !at->is_string()) throw RequestError("missing text “png” (a base64 PNG)");
    const auto& text = at->get_ref<const std::string&>();
    // The limit counts base64 characters, four for every three bytes of image: 64 MiB of text,
    // 67108864 characters, holds at most 50331648 bytes, the 48 MB named in the error.
    constexpr std::size_t kMaxBytes = 64u << 20;
    if (text.size() > kMaxBytes) throw RequestError("the image is larger than 48 MB");
    const bool alphabet = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    });
    const auto padding = text.find('=');
    // Padded base64 comes in groups of four, and the first “=” may stand only in the last two
    // places. In a text of 8 characters, “=” at index 6 passes (6 + 2 is not below 8) while index
    // 5 is refused.
    if (!alphabet || text.size() % 4 != 0 || (padding != std::string::npos && padding + 2 < text.size()) ||
        !text.starts_with("iVBORw0KGgo"))  // the PNG signature, 89 50 4E 47 0D 0A 1A 0A
        throw RequestError("“png” is not a base64 PNG");
    return text;
}

// A menu entry: {"title", "keyEquivalent", "modifiers", "state" (0 off, 1 on, -1 mixed),
// "enabled", "separator", "submenu": [...]}; missing fields take their usual values.
json normalisedMenu(const json& entries) {
    // Builds a fresh list and copies over only the fields known here, so an unknown key in a
    // request never reaches the stored menu. The first bad entry throws, and since callers assign
    // the result only afterwards, the menu they held before stays as it was.
    if (!entries.is_array()) throw RequestError("a menu is a list of items");
    json menu = json::array();
    for (const auto& entry : entries) {
        if (!entry.is_object()) throw RequestError("a menu item is an object");
        // These six fields are present in every normalised item. choose and the key search read
        // “title”, “separator” and “enabled” by plain indexing on const JSON, which must not meet
        // a missing key, so a menu has to pass through here before it reaches them.
        json item = {{"title", entry.value("title", "")},
                     {"keyEquivalent", entry.value("keyEquivalent", "")},
                     {"state", wholeValue(entry, "state", 0)},
                     {"enabled", entry.value("enabled", true)},
                     {"separator", entry.value("separator", false)},
                     {"tag", wholeValue(entry, "tag", 0)}};
        // A status menu's item may carry a second line and a tooltip.
        if (auto subtitle = entry.find("subtitle"); subtitle != entry.end() && subtitle->is_string()) item["subtitle"] = *subtitle;
        // The optional texts are left out when absent or not a text, without an error. Readers
        // therefore have to ask for them with contains or value instead of indexing.
        if (auto tip = entry.find("toolTip"); tip != entry.end() && tip->is_string()) item["toolTip"] = *tip;
        // Main-menu items: the responder-chain action ("terminate:") and the Window menu's mark.
        if (auto action = entry.find("action"); action != entry.end() && action->is_string()) item["action"] = *action;
        if (entry.value("windowsMenu", false)) item["windowsMenu"] = true;
        // A missing list stays missing, which the key search reads as Command alone. An empty list
        // is kept and means something else: the key with no modifier at all.
        if (auto modifiers = entry.find("modifiers"); modifiers != entry.end()) {
            if (!modifiers->is_array()) throw RequestError("“modifiers” is a list of texts (command, shift, option, control)");
            item["modifiers"] = *modifiers;
        }
        // A status menu's item may show a symbol or an application's icon, be indented, or head a section.
        if (auto symbol = entry.find("symbol"); symbol != entry.end() && symbol->is_string() && !symbol->get_ref<const std::string&>().empty())
            item["symbol"] = *symbol;
        // The icon is wrapped in an object of its own so that pngField can apply the same size,
        // alphabet and signature checks as for a window's picture. A null icon counts as none.
        if (auto icon = entry.find("icon"); icon != entry.end() && !icon->is_null()) item["icon"] = pngField(json{{"png", *icon}});
        if (auto level = entry.find("indentationLevel"); level != entry.end()) {
            // The range is tested on the 64-bit value before the narrower read below, so a huge
            // number is refused here and cannot wrap into the range.
            if (!level->is_number_integer() || level->get<long long>() < 0 || level->get<long long>() > 15)
                throw RequestError("“indentationLevel” is a whole number from 0 to 15");
            // Level 0 is the same as no indentation and is not stored, so a stored
            // “indentationLevel” is between 1 and 15.
            if (level->get<int>() != 0) item["indentationLevel"] = *level;
        }
        if (entry.value("sectionHeader", false)) item["sectionHeader"] = true;
        // Submenus go through the same checks at each depth. Only the presence of the key counts:
        // an empty list still makes the item a submenu, while null is refused as not being a list.
        if (entry.contains("submenu")) item["submenu"] = normalisedMenu(entry["submenu"]);
        menu.push_back(item);
    }
    return menu;
}

// Follows titles (or indexes) through submenus; returns the index path of the chosen item.
json choose(const json& menu, const json& path) {
    // Walks down one level per step and checks each item it passes. In a menu of “Open”, a
    // separator and “Recent” with the items “a” and “b”, the path [“Recent”, “b”] returns [2, 1].
    if (!path.is_array() || path.empty()) throw RequestError("choose a menu item by its title, or a list of titles for a submenu");
    json indexes = json::array();
    const json* level = &menu;
    for (std::size_t step = 0; step < path.size(); ++step) {
        const auto& want = path[step];
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < level->size(); ++i) {
            const auto& item = (*level)[i];
            // Titles and indexes may be mixed within one path. Of several items with the same
            // title the first is taken, even if it then proves disabled. A negative index turns
            // into a huge unsigned number, matches nothing and ends in the “no item” error.
            if ((want.is_string() && item["title"] == want) || (want.is_number_integer() && want.get<std::size_t>() == i)) {
                found = i;
                break;
            }
        }
        if (!found) throw RequestError("the open menu has no item “" + (want.is_string() ? want.get<std::string>() : want.dump()) + "”");
        const auto& item = (*level)[*found];
        if (item["separator"].get<bool>()) throw RequestError("a separator cannot be chosen");
        if (item.value("sectionHeader", false)) throw RequestError("“" + item["title"].get<std::string>() + "” is a section header");
        // This applies to the parents on the way down too, so nothing inside a disabled submenu
        // can be chosen.
        if (!item["enabled"].get<bool>()) throw RequestError("“" + item["title"].get<std::string>() + "” is disabled");
        indexes.push_back(*found);
        // Every step but the last must lead into a submenu, and the last must not. The returned
        // path therefore ends at an item that can really be triggered.
        if (step + 1 < path.size()) {
            if (!item.contains("submenu")) throw RequestError("“" + item["title"].get<std::string>() + "” has no submenu");
            level = &item["submenu"];
        } else if (item.contains("submenu")) {
            throw RequestError("“" + item["title"].get<std::string>() + "” opens a submenu; choose one of its items");
        }
    }
    // The result is made of indexes even when titles were given, so a receiver can follow it
    // without comparing titles, and two items of the same name stay distinct.
    return indexes;
}

const std::set<std::string> kUpdateEvents = {"found", "willInstall", "willRelaunch", "aborted", "downloadFailed", "cancelled", "cycleError", "notFound"};

// A version of the update feed: non-empty text without control characters.
std::string updateVersionField(const json& request, const char* name) {
    auto at = request.find(name);
    if (at == request.end() || !at->is_string() || at->get_ref<const std::string&>().empty())
        throw RequestError(std::string("missing text “") + name + "”");
    const auto& text = at->get_ref<const std::string&>();
    // The cast matters where char is signed: the bytes of non-ASCII UTF-8 text, such as 0xC3,
    // would otherwise be negative, fall below 0x20 and be refused as control characters.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        throw RequestError(std::string("“") + name + "” has control characters");
    return text;
}

// Takes a version off the feed; false when it wasn't there.
bool removeUpdate(json& feed, const std::string& version) {
    bool removed = false;
    // Runs from the back because erasing shifts the later entries down, and those have been
    // visited by then. It doesn't stop at the first hit, so every entry of that version goes. An
    // empty feed is left at once, as the test comes before the decrement takes effect.
    for (std::size_t i = feed.size(); i-- > 0;)
        if (feed[i].is_object() && feed[i].value("version", "") == version) {
            feed.erase(i);
            removed = true;
        }
    return removed;
}

// An alert's text fields: [{"placeholder", "value"}], a text standing for its value.
json alertTextFields(const json& request) {
    // The order of the list is kept because alert.answer pairs typed texts with fields by
    // position. The text “abc” becomes an empty placeholder with the value “abc”, so both accepted
    // forms end in the same shape.
    json fields = json::array();
    const auto given = request.value("textFields", json::array());
    if (!given.is_array()) throw RequestError("“textFields” is a list");
    for (const auto& field : given) {
        if (field.is_string()) fields.push_back({{"placeholder", ""}, {"value", field}});
        else if (field.is_object())
            fields.push_back({{"placeholder", field.value("placeholder", "")}, {"value", field.value("value", "")}});
        else throw RequestError("a text field is a text or {\"placeholder\", \"value\"}");
    }
    return fields;
}

}  // namespace

// Contents of windows and items that are gone are dropped.
void Machine::pruneImages() {
    // The predicate names the windows that still exist. Surfaces are pruned along with the stored
    // pictures because a window's content may be held in either place.
    surfaces_.prune([&](int number) { return windows_.window(number) != nullptr; });
    auto& windows = (*images_)["windows"];
    // Erasing hands back the next valid iterator, so the loop advances either by that or by
    // std::next, never from an erased entry. The keys are window numbers written with
    // std::to_string, which is what lets std::stoi read them back.
    for (auto it = windows.begin(); it != windows.end();)
        it = windows_.window(std::stoi(it.key())) ? std::next(it) : windows.erase(it);
    auto& items = (*images_)["statusItems"];
    for (auto it = items.begin(); it != items.end();)
        it = statusBar_.find(std::stoi(it.key())) ? std::next(it) : items.erase(it);
}

// The main menu as the user sees it: the Window menu lists the owner's titled windows
// after its own items (checked: the key window), each entry carrying its "window".
json Machine::mainMenuOf(int pid) const {
    // Menus are keyed by the pid as text, since JSON object keys are strings. An application that
    // has set no menu gets an empty list, not an error.
    auto at = mainMenus_->find(std::to_string(pid));
    if (at == mainMenus_->end()) return json::array();
    // Works on a copy: the window entries are made anew for each call and never written back, so
    // they cannot pile up in the stored menu or outlive their windows.
    json menu = *at;
    for (auto& top : menu) {
        if (!top.value("windowsMenu", false)) continue;
        // Indexing creates the key when the Window menu came without a submenu, and the null it
        // then holds is turned into a list that can take the windows.
        auto& entries = top["submenu"];
        if (!entries.is_array()) entries = json::array();
        bool first = true;
        for (int number : windows_.windowsOf(pid)) {
            const auto* w = windows_.window(number);
            // Sheets, untitled windows and the status bar's own windows are left out before the
            // separator is considered, so a separator is added only when a window follows it.
            if (!w || !w->hasStyle("titled") || w->sheet || w->className.find("StatusBarWindow") != std::string::npos) continue;
            // The separator comes once, before the first window, and only below entries of the
            // menu's own. “Minimize” and “Zoom” with two windows give five entries, the windows at
            // indexes 3 and 4.
            if (first && !entries.empty()) entries.push_back(normalisedMenu(json::array({{{"separator", true}}}))[0]);
            first = false;
            // Going through normalisedMenu gives the entry the same default fields as any other
            // item, which choose and the key search depend on.
            auto entry = normalisedMenu(json::array({{{"title", w->title}, {"state", w->isKey ? 1 : 0}}}))[0];
            // Added after normalising, which would drop the key. For the same reason an
            // application cannot set “window” through mainmenu.set, so an item that carries it was
            // made here and names a window that was present at that moment.
            entry["window"] = number;
            entry["miniaturized"] = w->miniaturized;
            entries.push_back(entry);
        }
    }
    return menu;
}

json Machine::handleMainMenu(int connection, const std::string& op, const json& request, bool& handled) {
    if (op == "mainmenu.set") {
        // The reply is read back through mainMenuOf, so it also shows the window entries that are
        // not part of the stored menu. Leaving out “menu” stores an empty one.
        const int owner = ownerFor(connection, request);
        (*mainMenus_)[std::to_string(owner)] = normalisedMenu(request.value("menu", json::array()));
        return {{"owner", owner}, {"menu", mainMenuOf(owner)}};
    }
    // The user's side reads and chooses in the menu bar's owner unless told which application.
    auto menuOwner = [&]() -> int {
        if (request.contains("pid") || request.contains("owner") || request.contains("bundleIdentifier")) {
            json target = request;
            // The pid is copied over “owner” in a private copy of the request, so it takes
            // precedence when both are given, and ownerFor does the resolving.
            if (target.contains("pid")) target["owner"] = target["pid"];
            return ownerFor(connection, target);
        }
        const auto owner = windows_.menuBarOwner(time());
        if (!owner) throw RequestError("no application owns the menu bar");
        return *owner;
    };
    if (op == "mainmenu.get") {
        const int owner = menuOwner();
        return {{"owner", owner}, {"menu", mainMenuOf(owner)}};
    }
    if (op == "mainmenu.choose" || op == "mainmenu.key") {
        const int owner = menuOwner();
        // Finding the item and following its index path both use this one snapshot. The positions
        // of window entries depend on the windows of the moment, so a path taken from one copy
        // should not be applied to another.
        const json menu = mainMenuOf(owner);
        json path;
        if (op == "mainmenu.choose") {
            // A bare title counts as a path of one step and is looked for at the top level only;
            // an item inside a submenu needs the whole “path”.
            path = choose(menu, request.contains("path") ? request["path"] : json::array({request.value("title", "")}));
        } else {
            // A key equivalent with its modifiers (Command alone unless told): the first enabled
            // item bound to exactly that, searched depth first. An item names no modifiers when it
            // has AppKit's default, Command.
            const auto key = request.value("key", "");
            // Items without a key equivalent store an empty text, so an empty key would match the
            // first such item if it were let through.
            if (key.empty()) throw RequestError("missing text “key”");
            // Comparing sets makes order and repetition irrelevant: [“shift”, “command”] equals
            // [“command”, “shift”, “shift”]. The match is still exact, so Command-Shift does not
            // trigger an item bound to Command alone.
            const auto modifierSet = [](const json& names) {
                std::set<std::string> set;
                for (const auto& name : names) {
                    if (!name.is_string()) throw RequestError("“modifiers” is a list of texts (command, shift, option, control)");
                    set.insert(name.get<std::string>());
                }
                return set;
            };
            const auto pressed = modifierSet(request.value("modifiers", json::array({"command"})));
            // The trail works as a stack: an index is pushed before an item is tried and taken off
            // again if it fails, so on success it holds the full path. A match at the fourth item
            // of the second menu leaves [1, 3]. It is a std::function because a lambda held in
            // auto cannot call itself by name.
            std::function<bool(const json&, json&)> find = [&](const json& level, json& trail) {
                for (std::size_t i = 0; i < level.size(); ++i) {
                    trail.push_back(i);
                    const auto& item = level[i];
                    const auto bound = [&] {
                        if (!item["enabled"].get<bool>() || item.value("keyEquivalent", "") != key) return false;
                        return modifierSet(item.value("modifiers", json::array({"command"}))) == pressed;
                    };
                    // An item with a submenu is only searched through, and its own key equivalent
                    // is not compared. This agrees with choose, which refuses to end a path on
                    // such an item.
                    if (item.contains("submenu") ? find(item["submenu"], trail) : bound())
                        return true;
                    trail.erase(trail.size() - 1);
                }
                return false;
            };
            json trail = json::array();
            if (!find(menu, trail)) throw RequestError("no menu item has the key equivalent “" + key + "”");
            // The search looks at the enabled state of the bound item but not of its parents.
            // Sending the trail through choose applies the remaining rules, so a match under a
            // disabled menu is refused.
            path = choose(menu, trail);
        }
        const json* item = &menu;
        // The first index applies to the menu list itself and each later one to the “submenu” of
        // the item reached so far: [1, 3] is menu[1], then its submenu's entry 3. The pointer
        // leads into the local menu, which has to outlive it.
        for (std::size_t i = 0; i < path.size(); ++i) item = i == 0 ? &(*item)[path[i].get<std::size_t>()] : &(*item)["submenu"][path[i].get<std::size_t>()];
        json chosen = {{"event", "mainmenu.chosen"}, {"owner", owner}, {"path", path}, {"title", (*item)["title"]},
                       {"tag", (*item)["tag"]}, {"action", item->value("action", "")}};
        // For a window entry the choice is carried out here, and “mainmenu.chosen” is only
        // returned to the caller, not emitted.
        if (item->contains("window")) {
            // A Window-menu entry brings its window back and makes it key, as AppKit does.
            const int number = (*item)["window"].get<int>();
            // The pointer is used without a test because mainMenuOf took the number from a window
            // it had just looked up, earlier in this same request.
            if (windows_.window(number)->miniaturized) {
                windows_.setMiniaturized(number, false);
                emit({{"event", "window.deminiaturized"}, {"number", number}, {"owner", owner}});
            }
            makeWindowKey(number);
            chosen["window"] = number;
        } else {
            // The owner's responder chain handles the action ("terminate:" runs its termination steps).
            emit(chosen);
        }
        return chosen;
    }
    // Clearing the flag tells the caller that this handler doesn't know the operation; the null
    // returned with it is no answer. A recognised operation leaves the flag as it came.
    handled = false;
    return nullptr;
}

// Closes the open menu: the owner hears of the choice, if any, then of the close.
void Machine::closeMenu(const json& chosen) {
    // The copy is needed because the stored menu is cleared before the events go out, so whatever
    // looks at the open menu in response to them finds none. With no menu open the call does
    // nothing.
    const json open = *openMenu_;
    if (!open.is_object()) return;
    *openMenu_ = nullptr;
    // A menu that opened as a window of its own (pressed through Accessibility) closes with it.
    if (open.contains("window") && open["window"].is_number_integer()) windows_.close(open["window"].get<int>());
    // Both events share these fields. “popUp” is added for pop-up menus, whose “item” is 0 and
    // would not tell one from another.
    json about = {{"item", open["item"]}, {"owner", open["owner"]}};
    if (open.contains("popUp")) about["popUp"] = open["popUp"];
    // A null choice means the menu was dismissed or replaced, and then only “menu.closed” is sent.
    if (!chosen.is_null()) {
        json event = about;
        event["event"] = "menu.chosen";
        event["path"] = chosen;
        // The path consists of indexes, which mean something only for one state of the menu. Each
        // statusitem.setMenu gives out a new number, so the owner can tell which of its menus the
        // path belongs to.
        if (open.contains("menuNumber")) event["menuNumber"] = open["menuNumber"];
        emit(event);
    }
    json closed = about;
    closed["event"] = "menu.closed";
    emit(closed);
}

// Neither index is checked here: the caller must pass the position of a waiting alert and a valid
// index into its buttons, as alert.answer does.
json Machine::answerAlert(std::size_t position, std::size_t button, const json& typed) {
    // Copied, not referenced, because the entry is erased before the function is done. The erase
    // comes before the event, so by then the alert no longer counts as waiting.
    const json alert = (*alerts_)[position];
    // NSAlertFirstButtonReturn is 1000, the next 1001, ...
    const json answer = {{"event", "alert.answered"}, {"alert", alert["alert"]}, {"owner", alert["owner"]},
                         {"response", 1000 + static_cast<int>(button)}, {"button", alert["buttons"][button]}, {"textFields", typed}};
    alerts_->erase(alerts_->begin() + static_cast<std::ptrdiff_t>(position));
    emit(answer);
    return answer;
}

json Machine::pressStatusItem(const StatusItem& item, const json& click) {
    const auto key = std::to_string(item.id);
    // A click on a status item is a click outside every transient popover but its own.
    closePopoversOutside(std::nullopt, item.id);
    // An item without a menu only reports the click to its owner. The details of the click are
    // added when the caller supplied them, and the null “menu” in the reply says that nothing
    // opened.
    if (!menus_->contains(key)) {
        json clicked = {{"event", "statusitem.clicked"}, {"item", item.id}, {"owner", item.owner}};
        if (!click.is_null()) clicked["currentEvent"] = click;
        emit(clicked);
        return {{"menu", nullptr}};
    }
    // Only one menu is open at a time. The old one is closed first, without a choice, so its
    // “menu.closed” goes out before the events of the new one. Pressing the item whose menu is
    // already open closes that menu and opens it afresh.
    if (openMenu_->is_object()) closeMenu(json(nullptr));
    // A delegated menu starts out not ready, and its owner is asked to rebuild it. “menu.opened”
    // then waits for menu.updated, and menu.choose is refused until that arrives.
    const bool delegated = menuDelegates_.contains(item.id);
    *openMenu_ = {{"item", item.id}, {"owner", item.owner}, {"menu", (*menus_)[key]}, {"menuNumber", menuNumbers_[item.id]},
                  {"ready", !delegated}};
    if (delegated) emit({{"event", "menu.needsUpdate"}, {"item", item.id}, {"owner", item.owner}});
    else emit({{"event", "menu.opened"}, {"item", item.id}, {"owner", item.owner}});
    return *openMenu_;
}

json Machine::handleAppKit(int connection, const std::string& op, const json& request, bool& handled) {
    // The pid comes from the connection, not from the request, so the ownership checks below don't
    // rest on what the client says about itself.
    const int caller = connections_.at(connection).client.pid;
    if (op.starts_with("mainmenu.")) return handleMainMenu(connection, op, request, handled);
    if (op == "window.content" || op == "window.surface" || op == "window.damage") {
        const auto& field = request.contains("window") ? request["window"] : request.value("number", json(nullptr));
        // Read as 64 bits and range-checked before narrowing: 4294967303 would otherwise wrap to 7
        // and name a different window. Anything that isn't a usable number becomes -1.
        const int number = field.is_number_integer() && field.get<std::int64_t>() >= INT32_MIN &&
                                   field.get<std::int64_t>() <= INT32_MAX
                               ? field.get<int>()
                               : -1;
        const auto* window = windows_.window(number);
        if (!window) throw RequestError("no window " + std::to_string(number));
        // Passing this check is required for all three operations, so a process can replace or
        // clear the content of its own windows only.
        if (window->owner != caller) throw RequestError("window " + std::to_string(number) + " belongs to another process");
        ++pictureRequests_;
        if (op == "window.surface") {
            // The owner's shared pixels become the window's content; they count once it names damage.
            const auto whole = [&](const char* key) {
                const auto at = request.find(key);
                if (at == request.end() || !at->is_number_integer() || at->get<std::int64_t>() < 0 ||
                    at->get<std::int64_t>() > INT32_MAX)
                    throw RequestError(std::string("“") + key + "” is a whole number of pixels");
                return at->get<int>();
            };
            const auto scale = request.find("scale");
            if (scale == request.end() || !scale->is_number()) throw RequestError("“scale” is the surface's pixels per point");
            WindowSurfaces::Geometry geometry{whole("width"), whole("height"), whole("stride"), scale->get<double>()};
            // The exchange gives the descriptor away and leaves -1 behind, so a later request
            // cannot attach the same one again. It happens after the geometry has been read, so a
            // request refused for a bad width or scale has not yet taken the descriptor. The
            // stored PNG is dropped next, since the surface now supplies the content.
            surfaces_.attach(number, std::exchange(passedDescriptor_, -1), geometry);
            (*images_)["windows"].erase(std::to_string(number));
            return {{"window", number}};
        }
        if (op == "window.damage") {
            const auto rects = request.find("rects");
            const auto copied = surfaces_.damage(number, rects == request.end() ? json(nullptr) : *rects);
            return {{"window", number}, {"pixels", copied}};
        }
        // The owner draws its window's content and hands the image over; null clears it.
        surfaces_.detach(number);
        // Only an explicit null clears the picture. Leaving “png” out goes on to pngField and is
        // an error.
        if (request.contains("png") && request["png"].is_null()) (*images_)["windows"].erase(std::to_string(number));
        else (*images_)["windows"][std::to_string(number)] = pngField(request);
        return {{"window", number}};
    }
    if (op == "statusitem.image") {
        const auto& item = itemFor(request);
        ++pictureRequests_;
        if (request.contains("png") && request["png"].is_null()) (*images_)["statusItems"].erase(std::to_string(item.id));
        else (*images_)["statusItems"][std::to_string(item.id)] = pngField(request);
        emit({{"event", "statusbar.changed"}});
        return {{"item", item.id}};
    }
    if (op == "screen.contents") {
        // Pruning comes before the copy, so the reply holds no pictures of windows or status items
        // that have gone.
        pruneImages();
        // Surfaces become pictures only here, for whoever draws the screen.
        json contents = *images_;
        // A surface's picture is written into the copy only. The stored images never hold a
        // rendering that later damage would make stale, and a window without a surface keeps the
        // PNG it handed over.
        for (const Window* w : windows_.orderedWindows())
            if (auto picture = surfaces_.pictureBase64(w->number)) contents["windows"][std::to_string(w->number)] = *picture;
        return contents;
    }
    if (op == "statusitem.setMenu") {
        const auto& item = itemFor(request);
        const auto key = std::to_string(item.id);
        if (request.contains("menu") && !request["menu"].is_null()) {
            (*menus_)[key] = normalisedMenu(request["menu"]);
            // Every new menu gets a fresh number, even when it replaces one on the same item. That
            // is how a later choice can be matched to the menu it was made in.
            menuNumbers_[item.id] = nextMenuNumber_++;
            // A menu with a delegate is rebuilt by its owner each time before it opens.
            if (request.value("delegate", false)) menuDelegates_.insert(item.id);
            else menuDelegates_.erase(item.id);
        } else {
            // The menu, its delegate mark and its number are removed together. A delegate mark
            // left behind would make the item's next menu wait for an update nobody promised.
            menus_->erase(key);
            menuDelegates_.erase(item.id);
            menuNumbers_.erase(item.id);
        }
        // The items of an open menu change in place (a live subtitle, say).
        auto& open = *openMenu_;
        // The open menu holds its own copy of the items, so a change has to be carried over to it
        // here. One that opened as a window of its own is left as it is.
        if (open.is_object() && wholeValue(open, "item", 0) == item.id && !open.contains("window")) {
            if (menus_->contains(key)) {
                open["menu"] = (*menus_)[key];
                open["menuNumber"] = menuNumbers_[item.id];
            } else {
                // The item lost its menu while that menu was open, so it is closed as if dismissed
                // and the owner gets “menu.closed” without a choice.
                closeMenu(json(nullptr));
            }
        }
        if (auto number = menuNumbers_.find(item.id); number != menuNumbers_.end()) return {{"menuNumber", number->second}};
        return json::object();
    }
    if (op == "menu.open") {
        // A click on the item: its menu opens (or the owner hears of the click when it has none).
        // The click is the owner's current event: which button, the modifiers held and where.
        const auto& item = itemFor(request);
        json click = nullptr;
        // Any one of the three details is enough to build a click, and the others take their
        // defaults: the left button, no modifiers, the middle of the item. With none given the
        // click stays null and the event carries no “currentEvent”.
        if (request.contains("button") || request.contains("modifiers") || request.contains("location")) {
            const auto button = request.value("button", "left");
            if (button != "left" && button != "right") throw RequestError("“button” is left or right");
            const auto modifiers = request.value("modifiers", json::array());
            if (!modifiers.is_array()) throw RequestError("“modifiers” is a list of texts (command, shift, option, control)");
            static const std::set<std::string> known = {"command", "shift", "option", "control"};
            for (const auto& name : modifiers)
                if (!name.is_string() || !known.contains(name.get<std::string>()))
                    throw RequestError("“modifiers” is a list of texts (command, shift, option, control)");
            json location = request.value("location", json(nullptr));
            // An explicit null counts as absent. An item at x 1200, y 0, 30 wide and 24 high gives
            // the point (1215, 12); an item with no frame gives (0, 0).
            if (location.is_null()) {
                // The middle of the item's button, in screen coordinates.
                if (auto frame = statusBar_.frame(item.id, time()))
                    location = {{"x", frame->x + frame->width / 2}, {"y", frame->y + frame->height / 2}};
                else
                    location = {{"x", 0}, {"y", 0}};
            } else if (!location.is_object() || !location.value("x", json()).is_number() || !location.value("y", json()).is_number()) {
                throw RequestError("“location” is {\"x\": number, \"y\": number}");
            }
            click = {{"button", button}, {"modifiers", modifiers}, {"location", location}};
        }
        return pressStatusItem(item, click);
    }
    if (op == "menu.updated") {
        // The owner has rebuilt the menu that is opening: it shows now.
        auto& open = *openMenu_;
        const int item = wholeValue(request, "item", 0);
        // The menu may have been closed or replaced while its owner was rebuilding it, so a late
        // update is answered with “open” false and not with an error. Only the owner of the open
        // menu gets past this line.
        if (!open.is_object() || wholeValue(open, "item", 0) != item || wholeValue(open, "owner", 0) != caller) return {{"open", false}};
        // “menu.opened” is sent on the first update only. Repeating the call returns the open menu
        // and announces nothing.
        if (!open.value("ready", true)) {
            open["ready"] = true;
            emit({{"event", "menu.opened"}, {"item", item}, {"owner", caller}});
        }
        return open;
    }
    if (op == "menu.popUp") {
        // The application pops a menu up at a point of the screen, owned by no status item.
        const auto& location = request.value("location", json(nullptr));
        if (!location.is_object() || !location.value("x", json()).is_number() || !location.value("y", json()).is_number())
            throw RequestError("“location” is {\"x\": number, \"y\": number}");
        // Normalised before the open menu is closed, so a malformed request leaves that menu
        // standing.
        json menu = normalisedMenu(request.value("menu", json::array()));
        if (openMenu_->is_object()) closeMenu(json(nullptr));
        // Pop-ups have a counter of their own, and their “item” is 0 because no status item stands
        // behind them. The number is what menu.close uses to name one.
        const int popUp = nextPopUp_++;
        // A test plays a fixture application's context menu by naming its owner.
        const int owner = request.contains("owner") ? ownerFor(connection, request) : caller;
        *openMenu_ = {{"item", 0}, {"popUp", popUp}, {"owner", owner}, {"menu", menu}, {"ready", true},
                      {"location", {{"x", location["x"]}, {"y", location["y"]}}}};
        emit({{"event", "menu.opened"}, {"item", 0}, {"popUp", popUp}, {"owner", owner}});
        return *openMenu_;
    }
    if (op == "menu.show") {
        // With where its rows stand on the screen (y down), for a hand that clicks them.
        json open = *openMenu_;
        // The layout goes into a copy, worked out for each request and not kept with the open
        // menu. A row is placed by its own top and height, while its x and width are those of the
        // whole menu.
        if (const auto layouts = openMenuLayouts()) {
            auto rows = [](const MenuLayout& layout) {
                json placed = json::array();
                for (const auto& row : layout.rows)
                    placed.push_back({{"index", row.index}, {"frame", {layout.frame.x, row.top, layout.frame.width, row.height}}});
                return placed;
            };
            open["layout"] = {{"frame", {layouts->first.frame.x, layouts->first.frame.y, layouts->first.frame.width, layouts->first.frame.height}},
                              {"rows", rows(layouts->first)}};
            if (layouts->second) open["layout"]["submenuRows"] = rows(*layouts->second);
        }
        return open;
    }
    if (op == "menu.close" || op == "menu.choose") {
        // An application cancels tracking of its own menu only: naming the item (or pop-up) it
        // opened, it leaves another's menu alone.
        if (op == "menu.close" && (request.contains("item") || request.contains("popUp"))) {
            const auto& open = *openMenu_;
            // With “popUp” given that number decides, otherwise the item does, and in both cases
            // the open menu must belong to the caller. Naming a menu that has already gone yields
            // “closed” false, not an error. A close that names neither skips this test and closes
            // whatever is open.
            const bool own = open.is_object() && wholeValue(open, "owner", 0) == caller &&
                             (request.contains("popUp") ? wholeValue(open, "popUp", 0) == wholeValue(request, "popUp", -1)
                                                        : wholeValue(open, "item", 0) == wholeValue(request, "item", -1));
            if (!own) return {{"closed", false}};
        }
        if (openMenu_->is_null()) throw RequestError("no menu is open");
        // Until the owner has finished, the items are those of the previous build and their
        // indexes may not fit the new one. Closing is still allowed in that state.
        if (op == "menu.choose" && !openMenu_->value("ready", true))
            throw RequestError("the menu is still being updated by its application");
        json chosen = nullptr;
        if (op == "menu.choose") {
            json path = request.contains("path") ? request["path"] : json::array({request.value("title", "")});
            // A path that cannot be chosen throws here, before closeMenu, so the menu stays open
            // and another choice can be tried.
            chosen = choose((*openMenu_)["menu"], path);
        }
        closeMenu(chosen);
        return {{"chosen", chosen}, {"closed", true}};
    }
    if (op == "alert.show") {
        json alert = {{"alert", nextAlert_++},
                      {"owner", caller},
                      {"messageText", request.value("messageText", "")},
                      {"informativeText", request.value("informativeText", "")},
                      {"style", request.value("style", "warning")},
                      {"buttons", request.value("buttons", std::vector<std::string>{"OK"})},
                      {"window", request.contains("window") ? request["window"] : json(nullptr)},
                      {"textFields", alertTextFields(request)}};
        // Appended at the end, which is what makes the last entry the newest for alert.answer. The
        // reply doesn't wait for the user: it carries the alert's number, and the response follows
        // later as “alert.answered”.
        alerts_->push_back(alert);
        emit({{"event", "alert.shown"}, {"alert", alert["alert"]}, {"owner", caller}});
        return alert;
    }
    if (op == "activity.begin") {
        // NSProcessInfo's beginActivity: recorded until the process ends it, or ends.
        static const std::set<std::string> known = {"userInitiated", "userInitiatedAllowingIdleSystemSleep", "background",
                                                    "latencyCritical", "idleSystemSleepDisabled", "idleDisplaySleepDisabled",
                                                    "suddenTerminationDisabled", "automaticTerminationDisabled"};
        const auto options = request.value("options", json::array());
        if (!options.is_array() || options.empty()) throw RequestError("“options” is a list of activity options");
        for (const auto& option : options)
            if (!option.is_string() || !known.contains(option.get<std::string>()))
                throw RequestError("unknown activity option " + option.dump());
        const auto reason = request.value("reason", json());
        if (!reason.is_string() || reason.get<std::string>().empty()) throw RequestError("an activity needs a reason");
        // The pid is stored with the number because activity.end requires both to match.
        json activity = {{"activity", nextActivity_++}, {"pid", caller}, {"options", options}, {"reason", reason}, {"began", uptime()}};
        activities_->push_back(activity);
        return activity;
    }
    if (op == "activity.end") {
        const auto& field = request.value("activity", json());
        const auto at = std::find_if(activities_->begin(), activities_->end(), [&](const json& a) {
            // The type test comes first because JSON numbers compare by value, so 3.0 would equal
            // 3. An activity of another process gives the same error as one that doesn't exist.
            return field.is_number_integer() && a["activity"] == field && a["pid"] == caller;
        });
        if (at == activities_->end()) throw RequestError("no activity " + field.dump() + " of this process");
        activities_->erase(at);
        return json::object();
    }
    if (op == "activities") return *activities_;
    if (op == "alerts") {
        // With where each alert's buttons and fields stand on the screen (y down).
        json list = *alerts_;
        auto frame = [](const Rect& r) { return json::array({r.x, r.y, r.width, r.height}); };
        for (auto& alert : list) {
            // Worked out for each request against the first screen's frame and added to the copied
            // list only, so the waiting alerts themselves carry no positions.
            const auto layout = AlertLayout::of(alert, screens_.front().frame);
            json buttons = json::array(), fields = json::array();
            for (const auto& r : layout.buttons) buttons.push_back(frame(r));
            for (const auto& r : layout.fields) fields.push_back(frame(r));
            alert["layout"] = {{"frame", frame(layout.frame)}, {"buttons", buttons}, {"fields", fields}};
        }
        return list;
    }
    if (op == "alert.answer") {
        // This has to come before the line below, which steps back from the end and is valid only
        // for a list that isn't empty.
        if (alerts_->empty()) throw RequestError("no alert is waiting for an answer");
        auto at = alerts_->end() - 1;  // the newest, unless one is named
        if (request.contains("alert")) {
            at = std::find_if(alerts_->begin(), alerts_->end(), [&](const json& a) { return a["alert"] == request["alert"]; });
            if (at == alerts_->end()) throw RequestError("no alert " + request["alert"].dump());
        }
        const auto& buttons = (*at)["buttons"];
        std::optional<std::size_t> index;
        // Without a “button” the answer is index 0, the first one.
        const auto& button = request.contains("button") ? request["button"] : json(0);
        // A negative index becomes a huge unsigned value and fails the bound, so -1 ends in the
        // “no button” error below.
        if (button.is_number_integer() && button.get<std::size_t>() < buttons.size()) index = button.get<std::size_t>();
        for (std::size_t i = 0; button.is_string() && i < buttons.size(); ++i)
            if (buttons[i] == button) index = i;
        if (!index) throw RequestError("the alert has no button " + button.dump());
        // What the user typed into the alert's fields: given values in order, the rest as shown.
        json typed = json::array();
        // Starts from the values the alert was shown with and overwrites them from the front.
        // Fields holding “a” and “b”, answered with [“x”], give [“x”, “b”].
        for (const auto& field : (*at)["textFields"]) typed.push_back(field["value"]);
        if (request.contains("textFields")) {
            const auto& given = request["textFields"];
            // Fewer texts than fields are fine, but more are refused, which keeps the copying loop
            // below within the list.
            if (!given.is_array() || given.size() > typed.size() ||
                !std::all_of(given.begin(), given.end(), [](const json& t) { return t.is_string(); }))
                throw RequestError("the alert has " + std::to_string(typed.size()) + " text fields; “textFields” is a list of texts");
            for (std::size_t i = 0; i < given.size(); ++i) typed[i] = given[i];
        }
        return answerAlert(static_cast<std::size_t>(at - alerts_->begin()), *index, typed);
    }
    if (op == "appearance") {
        if (request.contains("dark")) {
            // Giving “dark” sends the event even if the value doesn't change; leaving it out only
            // reads the state. A value that isn't a boolean throws before anything is altered.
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
        // Only the fields that were given are copied, so a receiver can tell a missing code from a
        // code of 0.
        for (const char* field : {"version", "displayVersion", "code", "message"})
            if (request.contains(field)) pushed[field] = request[field];
        if (pushed.contains("code") && !pushed["code"].is_number_integer()) throw RequestError("“code” is a whole number");
        // Addressed to one application, or to every updater when no owner is named.
        if (request.contains("owner") || request.contains("bundleIdentifier")) {
            const bool named = (request.contains("owner") && request["owner"].is_number_integer()) ||
                               (request.contains("bundleIdentifier") && request["bundleIdentifier"].is_string());
            // An address of the wrong type is refused outright. Ignoring it would turn an event
            // meant for one application into one for all of them.
            if (!named) throw RequestError("“owner” is a pid and “bundleIdentifier” a text");
            pushed["owner"] = ownerFor(connection, request);
        }
        emit(pushed);
        return pushed;
    }
    if (op == "update.publish" || op == "update.withdraw" || op == "update.feed") {
        // The update server's feed: what a check finds. Kept beside the profile, which may list
        // updates on offer from the start.
        auto& feed = (*profile_)["updates"];
        // The feed is edited in place inside the profile. A profile without a list of updates gets
        // an empty one here, even if the operation only reads.
        if (!feed.is_array()) feed = json::array();
        if (op == "update.publish") {
            const auto version = updateVersionField(request, "version");
            auto display = request.contains("displayVersion") ? updateVersionField(request, "displayVersion") : version;
            // Publishing a version again replaces its entry and moves it to the end, so the feed
            // never offers it twice. Both texts are checked beforehand, so a bad “displayVersion”
            // leaves the old entry in place.
            removeUpdate(feed, version);
            feed.push_back({{"version", version}, {"displayVersion", display}});
        } else if (op == "update.withdraw") {
            // One version, or everything on offer.
            if (request.contains("version")) {
                const auto version = updateVersionField(request, "version");
                // Withdrawing a version that isn't on offer is an error, while withdrawing
                // everything from an empty feed is not.
                if (!removeUpdate(feed, version)) throw RequestError("no update " + version + " is on offer");
            } else {
                feed = json::array();
            }
        }
        return {{"items", feed}};
    }
    if (op == "dock") {
        // The Dock shows an icon for every regular application.
        const int pid = request.value("pid", caller);
        const auto* app = windows_.application(pid);
        // An unknown pid is answered with “icon” false, as are a terminated application and one
        // whose activation policy isn't regular.
        return {{"pid", pid}, {"icon", app && !app->terminated && app->activationPolicy == ActivationPolicy::regular}};
    }
    handled = false;
    return nullptr;
}

}  // namespace kelvory::simmac
