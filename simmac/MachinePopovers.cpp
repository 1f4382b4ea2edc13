// Popovers: transient panels an application shows beside its status item's button.
#include <cmath>

#include <nlohmann/json.hpp>

#include "simmac/Machine.hpp"
#include "simmac/MachineJSON.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// Inclusive limit. The message in sideField spells the number out, so the two must change
// together.
constexpr double kLargestSide = 4096;

// The order of the tests matters: get is reached only once the field is known to exist and to be a
// number.
double sideField(const json& size, const char* name) {
    const auto at = size.find(name);
    if (at == size.end() || !at->is_number() || !std::isfinite(at->get<double>()) || at->get<double>() <= 0 ||
        at->get<double>() > kLargestSide)
        throw RequestError(std::string("“size” needs “") + name + "”, a number of points above 0 and up to 4096");
    return at->get<double>();
}

}  // namespace

// The frame is looked up in the window server on each call, not kept in the popover, so it follows
// the window; it is null once the window is gone.
json Machine::popoverJSON(const Popover& popover) const {
    const auto* window = windows_.window(popover.window);
    return {{"popover", popover.id},
            {"owner", popover.owner},
            {"item", popover.item},
            {"window", popover.window},
            {"behavior", popover.transient ? "transient" : "applicationDefined"},
            {"edge", popoverEdgeName(popover.edge)},
            {"anchor", toJSON(popover.anchor)},
            {"frame", window ? toJSON(window->frame) : json(nullptr)}};
}

// An unknown id is ignored, so callers may work through a list of ids gathered earlier.
void Machine::closePopover(int id, const std::string& reason) {
    const auto at = popovers_.find(id);
    if (at == popovers_.end()) return;
    // A copy, because the erase below destroys the map's entry while its window, id and owner are
    // still needed.
    const Popover popover = at->second;
    popovers_.erase(at);
    windows_.close(popover.window);
    pruneImages();
    emit({{"event", "popover.closed"}, {"popover", popover.id}, {"owner", popover.owner}, {"reason", reason}});
}

void Machine::prunePopovers() {
    // Collected first and closed after the loop: closePopover erases from popovers_, which could
    // invalidate the iterator in use.
    std::vector<int> orphans;
    for (auto it = popovers_.begin(); it != popovers_.end();) {
        // Its window went with its process: nobody is left to tell.
        if (!windows_.window(it->second.window)) {
            it = popovers_.erase(it);
            continue;
        }
        if (!statusBar_.find(it->second.item)) orphans.push_back(it->first);
        ++it;
    }
    // The item it hung from left the bar: it closes with it.
    for (int id : orphans) closePopover(id, "itemRemoved");
}

// Without a point neither position test can spare a popover, so every transient one closes except
// those of clickedItem.
void Machine::closePopoversOutside(std::optional<Point> at, int clickedItem) {
    prunePopovers();
    // Ids are gathered first because closePopover changes the map being walked.
    std::vector<int> closing;
    for (const auto& [id, popover] : popovers_) {
        if (!popover.transient || popover.item == clickedItem) continue;
        const auto* window = windows_.window(popover.window);
        if (at && window && window->frame.contains(*at)) continue;
        // A click on the button it hangs from is the button's to handle (it toggles the popover).
        if (const auto button = statusBar_.frame(popover.item, time()); at && button && button->contains(*at)) continue;
        closing.push_back(id);
    }
    for (int id : closing) closePopover(id, "outsideClick");
}

// Sets handled to false for an op it does not know and never sets it to true, so the caller must
// pass it in as true. Pruning comes before the op is looked at, so no answer lists a popover whose
// window or status item has gone.
json Machine::handlePopovers(int connection, const std::string& op, const json& request, bool& handled) {
    prunePopovers();
    if (op == "popovers") {
        json list = json::array();
        for (const auto& [id, popover] : popovers_) list.push_back(popoverJSON(popover));
        return list;
    }
    const int caller = connections_.at(connection).client.pid;
    // Each check that can refuse the request comes before a window number is taken or a popover
    // changed, so a refused show leaves no half-made popover.
    if (op == "popover.show") {
        const auto& item = itemFor(request);
        if (item.owner != caller) throw RequestError("status item " + std::to_string(item.id) + " belongs to another process");
        const auto button = statusBar_.frame(item.id, time());
        if (!button) throw RequestError("status item " + std::to_string(item.id) + " is hidden: a popover has nowhere to show from");
        // Fetched as json, not as a string, so that a value of the wrong type gets the
        // RequestError below instead of a type error from the library.
        const auto edgeName = request.value("edge", json("minY"));
        const auto edge = edgeName.is_string() ? popoverEdgeNamed(edgeName.get<std::string>()) : std::nullopt;
        if (!edge) throw RequestError("“edge” is minX, minY, maxX or maxY");
        const auto behavior = request.value("behavior", json("transient"));
        if (behavior != "transient" && behavior != "applicationDefined") throw RequestError("“behavior” is transient or applicationDefined");
        const auto size = request.value("size", json(nullptr));
        if (!size.is_object()) throw RequestError("missing “size” {\"width\", \"height\"}");
        const double width = sideField(size, "width"), height = sideField(size, "height");
        // The positioning rectangle is in the button's own space (origin at its bottom left).
        Rect rect{0, 0, button->width, button->height};
        if (request.contains("rect")) rect = rectFromJSON(request["rect"]);
        // The rectangle may lie outside the button, with negative offsets too, and may have no
        // size; only its magnitude is limited.
        if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) || !std::isfinite(rect.height) ||
            rect.width < 0 || rect.height < 0 || std::abs(rect.x) > 1e5 || std::abs(rect.y) > 1e5 || rect.width > 1e5 || rect.height > 1e5)
            throw RequestError("“rect” is a rectangle of finite numbers within the button's reach");
        // Moved from the button's space to the screen's: a button at x 1200 with a rect at x 4
        // gives an anchor at x 1204.
        const Rect anchor{button->x + rect.x, button->y + rect.y, rect.width, rect.height};
        // The first screen's frame is used whichever screen the button is on, so screens_ must not
        // be empty.
        const Rect frame = popoverFrame(anchor, *edge, width, height, screens_.front().frame);

        // Shown again: the same popover moves, as NSPopover does when shown while shown.
        Popover* shown = nullptr;
        if (auto named = request.find("popover"); named != request.end() && !named->is_null()) {
            if (!named->is_number_integer()) throw RequestError("“popover” is a whole number");
            auto at = popovers_.find(named->get<int>());
            // An id that is gone or belongs to another process is no error: a new popover is made
            // with its own id, so the client has to take the id from the reply.
            if (at != popovers_.end() && at->second.owner == caller) shown = &at->second;
        }
        if (!shown) {
            Window window;
            window.number = newWindowNumber();
            window.owner = caller;
            window.className = "_NSPopoverWindow";
            window.level = kPopUpMenuWindowLevel;
            window.style = {};
            window.frame = frame;
            windows_.open(window);
            Popover popover{.id = nextPopover_++, .owner = caller, .window = window.number, .item = item.id};
            // Points at the map's entry, not the local copy, so the assignments below are kept.
            shown = &popovers_.emplace(popover.id, popover).first->second;
        }
        // Runs for new and moved popovers alike. A repeated show that omits behavior or edge
        // therefore goes back to the defaults, transient and minY, not to the earlier choice.
        shown->transient = behavior == "transient";
        shown->anchor = anchor;
        shown->edge = *edge;
        shown->item = item.id;
        // This is what moves a popover already on screen; for a new one it repeats the frame it
        // was opened with.
        if (auto* window = windows_.window(shown->window)) window->frame = frame;
        // Built after the updates so that the reply and the event both carry the new anchor and
        // frame.
        json reply = popoverJSON(*shown);
        json event = reply;
        event["event"] = "popover.shown";
        emit(event);
        return reply;
    }
    if (op == "popover.close") {
        // The application closes its own popover; a closed one stays closed.
        const auto id = request.value("popover", json(nullptr));
        if (!id.is_number_integer()) throw RequestError("missing whole number “popover”");
        const auto at = popovers_.find(id.get<int>());
        // A popover whose status item has just gone was already closed by the pruning above, so
        // its owner gets false here and not an error.
        if (at == popovers_.end()) return {{"closed", false}};
        if (at->second.owner != caller) throw RequestError("popover " + id.dump() + " belongs to another process");
        // Erases the entry, so the iterator must not be used afterwards.
        closePopover(at->first, "application");
        return {{"closed", true}};
    }
    handled = false;
    return nullptr;
}

}  // namespace kelvory::simmac
