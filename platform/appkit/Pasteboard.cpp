/*
 * Reads and writes the pasteboard's text with one request each, keeping no copy; without a machine
 * both calls fail quietly.
 */
#include "platform/appkit/Pasteboard.hpp"

#include <nlohmann/json.hpp>

namespace kelvory {

std::optional<std::string> Pasteboard::read() {
    if (!machine_) return std::nullopt;
    auto reply = machine_->request({{"op", "pasteboard.read"}});
    if (!reply || !reply->is_object()) return std::nullopt;
    auto found = reply->find("string");
    // An empty text passes this test and is returned as such, distinct from none.
    if (found == reply->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool Pasteboard::write(const std::string& text) {
    if (!machine_) return false;
    // The request is made inside the try because the exception comes from serialising it.
    try {
        return machine_->request({{"op", "pasteboard.write"}, {"string", text}}).has_value();
    } catch (const nlohmann::json::exception&) {
        return false;  // text that isn't UTF-8 can't go on the wire
    }
}

}  // namespace kelvory
