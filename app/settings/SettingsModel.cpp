/*
 * Keeps the selection, the message and the message's page as three observables, and mirrors only
 * the selection to the user defaults, from which the constructor reads it back.
 */
#include "app/settings/SettingsModel.hpp"

#include <memory>
#include <vector>

#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

SettingsModel::SettingsModel(UserDefaults& defaults)
    : defaults_(defaults), selection_(defaults.stringForKey(selectedPageKey).value_or("general")) {}

void SettingsModel::setSelection(std::string id) {
    // The observable takes a copy first, because the next line moves the id away.
    selection_.set(id);
    defaults_.set(UserDefaults::Value(std::move(id)), selectedPageKey);
}

void SettingsModel::setMessage(std::string message, std::string page) {
    message_.set(std::move(message));
    messagePage_.set(std::move(page));
}

void SettingsModel::clearMessage() {
    message_.set(std::nullopt);
    messagePage_.set(std::nullopt);
}

Subscription SettingsModel::observeChanges(std::function<void()> handler) {
    // All three observers call one shared handler, so setting message and page together can call
    // it twice.
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    auto a = selection_.observe([shared](const std::string&) { (*shared)(); });
    auto b = message_.observe([shared](const std::optional<std::string>&) { (*shared)(); });
    auto c = messagePage_.observe([shared](const std::optional<std::string>&) { (*shared)(); });
    // The returned subscription's closure owns the vector, so running it drops all three together.
    auto all = std::make_shared<std::vector<Subscription>>();
    all->push_back(std::move(a));
    all->push_back(std::move(b));
    all->push_back(std::move(c));
    return Subscription([all] { all->clear(); });
}

}  // namespace kelvory
