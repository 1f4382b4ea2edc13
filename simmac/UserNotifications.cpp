/*
 * Answers applications' notification requests, and the requests that steer them, from one
 * in-memory state. The op picks a branch of handle, which reads its fields through text and
 * statusName; a bad field throws RequestError before anything changes. Authorisation decides
 * whether an added notice is kept, and toJSON gives the whole state, which the ops that alter
 * settings also return.
 */
#include "simmac/UserNotifications.hpp"

#include "simmac/Machine.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

std::string text(const json& request, const char* key, bool required = true) {
    auto at = request.find(key);
    // An explicit null counts as absent; a value of another type is refused even when the field is
    // optional.
    if (at == request.end() || at->is_null()) {
        if (required) throw RequestError(std::string("missing text “") + key + "”");
        return {};
    }
    if (!at->is_string()) throw RequestError(std::string("“") + key + "” is text");
    return at->get<std::string>();
}

std::string statusName(const std::string& name) {
    if (name != "authorized" && name != "denied" && name != "notDetermined")
        throw RequestError("an authorisation is authorized, denied or notDetermined, not “" + name + "”");
    return name;
}

}  // namespace

json UserNotifications::handle(const std::string& app, const std::string& op, const json& request, bool& handled) {
    handled = true;
    auto statusOf = [&](const std::string& who) {
        auto at = status_.find(who);
        // Applications without an entry are the undecided ones; the map never stores
        // “notDetermined”.
        return at == status_.end() ? std::string("notDetermined") : at->second;
    };
    if (op == "notifications.settings") return {{"authorizationStatus", statusOf(app)}};
    if (op == "notifications.requestAuthorization") {
        // Only an application that has not been answered yet is asked.
        if (statusOf(app) == "notDetermined") {
            // With the answer “denied”, the first request raises prompts_ to 1 and stores the
            // refusal, and a second leaves the count alone. With “notDetermined” nothing is
            // stored, so each request prompts again.
            ++prompts_;
            if (answer_ != "notDetermined") status_[app] = answer_;
        }
        return {{"granted", statusOf(app) == "authorized"}};
    }
    if (op == "notifications.add") {
        json notice = {{"identifier", text(request, "identifier")}, {"title", text(request, "title", false)},
                       {"body", text(request, "body", false)}};
        if (statusOf(app) != "authorized") return {{"shown", false}};
        auto& list = delivered_[app];
        // The replacement goes to the end: with a and b delivered, adding a again leaves b, a.
        std::erase_if(list, [&](const json& old) { return old["identifier"] == notice["identifier"]; });
        list.push_back(std::move(notice));
        return {{"shown", true}};
    }
    if (op == "notifications.show") return toJSON();
    if (op == "notifications.delivered") {
        const auto who = request.contains("app") ? text(request, "app") : app;
        auto at = delivered_.find(who);
        return {{"notices", at == delivered_.end() ? json::array() : json(at->second)}};
    }
    if (op == "notifications.authorize") {
        const auto who = text(request, "app");
        const auto status = statusName(text(request, "status"));
        // Forgetting the entry makes the next request prompt again; notices already delivered
        // stay.
        if (status == "notDetermined") status_.erase(who);
        else status_[who] = status;
        return toJSON();
    }
    if (op == "notifications.answer") {
        answer_ = statusName(text(request, "status"));
        return toJSON();
    }
    handled = false;
    return nullptr;
}

json UserNotifications::toJSON() const {
    return {{"authorization", status_}, {"delivered", delivered_}, {"promptAnswer", answer_}, {"prompts", prompts_}};
}

}  // namespace kelvory::simmac
