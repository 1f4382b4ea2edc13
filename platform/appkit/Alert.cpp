/*
 * Shows a modal alert by turning its fields into one request, running a modal session until the
 * answer comes, and reading that answer back into a response. Texts are matched to fields by
 * position.
 */
#include "platform/appkit/Alert.hpp"

#include <nlohmann/json.hpp>

#include "platform/appkit/ModalSession.hpp"
#include "platform/appkit/ReplyField.hpp"

namespace kelvory {

using nlohmann::json;

std::expected<AlertResponse, simmac::SimmacError> Alert::runModal(simmac::MachineAccess& machine) const {
    const char* style = alertStyle == AlertStyle::informational ? "informational"
                        : alertStyle == AlertStyle::critical    ? "critical"
                                                                : "warning";
    json fields = json::array();
    for (const auto& field : textFields) fields.push_back({{"placeholder", field.placeholder}, {"value", field.value}});
    const json show = {{"op", "alert.show"},
                       {"messageText", messageText},
                       {"informativeText", informativeText},
                       {"style", style},
                       {"buttons", buttons.empty() ? std::vector<std::string>{"OK"} : buttons},
                       {"textFields", fields}};
    // Blocks until the session reports the alert as answered; a failure goes to the caller
    // unchanged, with no half-filled response.
    auto answer = ModalSession::run(machine, show, "alert", "alert.answered");
    if (!answer) return std::unexpected(answer.error());
    AlertResponse response;
    response.response = replyField(*answer, "response", 0);
    response.button = replyText(*answer, "button");
    // An entry that isn't text becomes an empty string and is not skipped, as skipping would shift
    // later values to the wrong field. With three fields and two values, the third then gets the
    // value it was shown with.
    if (auto typed = answer->find("textFields"); typed != answer->end() && typed->is_array())
        for (const auto& text : *typed) response.textFieldValues.push_back(text.is_string() ? text.get<std::string>() : "");
    // An answer that lost a field still gives one value per field the alert showed.
    for (std::size_t i = response.textFieldValues.size(); i < textFields.size(); ++i)
        response.textFieldValues.push_back(textFields[i].value);
    return response;
}

}  // namespace kelvory
