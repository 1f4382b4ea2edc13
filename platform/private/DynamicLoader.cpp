/*
 * Carries out library opening, symbol lookup and function calls as JSON requests to one machine.
 * `open` gives a library handle, `symbol` on it gives a function, and `call` on that sends the
 * arguments. Handles and functions share ownership of the machine, so they stay usable after the
 * loader is gone. Failed opens and lookups leave their text in one slot shared by the loader and
 * its handles, where a later failure overwrites an earlier one.
 */
#include "platform/private/DynamicLoader.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

namespace kelvory {

using nlohmann::json;

// dlerror's one pending text, shared by a loader and the handles it gave out.
struct PrivateLibrary::Errors {
    std::mutex mutex;
    std::string last;

    void record(std::string text) {
        std::lock_guard lock(mutex);
        last = std::move(text);
    }
    // Reads and clears under one lock, so a text recorded by another thread can't be wiped unread
    // between the two steps.
    std::string take() {
        std::lock_guard lock(mutex);
        return std::exchange(last, std::string());
    }
};

// A failure comes back in the `expected` and does not touch the shared error text, which covers
// only opens and lookups.
std::expected<json, simmac::SimmacError> PrivateFunction::call(const json& arguments) const {
    return machine_->request({{"op", "private.call"}, {"library", library_}, {"name", name_}, {"arguments", arguments}});
}

std::optional<PrivateFunction> PrivateLibrary::symbol(const std::string& name) const {
    // With a known export list the answer is local, whether yes or no; without one, the machine is
    // asked for each name.
    if (symbols_) {
        if (symbols_->contains(name)) return PrivateFunction(machine_, path_, name);
        // dlsym's own wording, as the Mac gives it for a name the image lacks.
        errors_->record("dlsym(" + path_ + ", " + name + "): symbol not found");
        return std::nullopt;
    }
    json request = {{"op", "private.symbol"}, {"name", name}};
    // The key is left out for the default namespace, whose path is empty. The reply may then name
    // the library that has the symbol, and the function keeps that name for its later calls.
    if (!path_.empty()) request["library"] = path_;
    auto reply = machine_->request(request);
    if (!reply) {
        errors_->record(reply.error().message);
        return std::nullopt;
    }
    return PrivateFunction(machine_, reply->value("library", path_), name);
}

DynamicLoader::DynamicLoader(std::shared_ptr<simmac::MachineAccess> machine)
    : machine_(std::move(machine)), errors_(std::make_shared<PrivateLibrary::Errors>()) {}

std::optional<PrivateLibrary> DynamicLoader::open(const std::string& path, int) {
    auto reply = machine_->request({{"op", "private.open"}, {"path", path}});
    if (!reply) {
        errors_->record(reply.error().message);
        return std::nullopt;
    }
    return PrivateLibrary(machine_, errors_, path, exportedSymbols(*reply));
}

// Null and an empty set mean different things to `symbol`: null makes it ask the machine for each
// name, while an empty set makes every lookup fail without asking.
std::shared_ptr<const std::set<std::string>> exportedSymbols(const json& openReply) {
    const auto exported = openReply.is_object() ? openReply.find("symbols") : openReply.end();
    if (!openReply.is_object() || exported == openReply.end() || !exported->is_array()) return nullptr;
    auto names = std::make_shared<std::set<std::string>>();
    for (const auto& name : *exported)
        if (name.is_string()) names->insert(name.get<std::string>());
    return names;
}

PrivateLibrary DynamicLoader::defaultNamespace() { return PrivateLibrary(machine_, errors_, ""); }

std::string DynamicLoader::error() { return errors_->take(); }

}  // namespace kelvory
