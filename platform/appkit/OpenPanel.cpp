/*
 * Runs the panel as a modal session: the options become one request, ModalSession blocks until the
 * matching answer, and that answer is converted to a response code and paths.
 */
#include "platform/appkit/OpenPanel.hpp"

#include <nlohmann/json.hpp>

#include "platform/appkit/ModalSession.hpp"
#include "platform/appkit/ReplyField.hpp"

namespace kelvory {

using nlohmann::json;

std::expected<OpenPanelResponse, simmac::SimmacError> OpenPanel::runModal(simmac::MachineAccess& machine) const {
    const json show = {{"op", "openpanel.run"},
                       {"title", title},
                       {"prompt", prompt},
                       {"message", message},
                       {"allowedContentTypes", allowedContentTypes},
                       {"allowsMultipleSelection", allowsMultipleSelection},
                       {"canChooseDirectories", canChooseDirectories},
                       {"canChooseFiles", canChooseFiles},
                       {"directoryURL", directoryURL.string()}};
    // "panel" names the session's number both in the reply to the request and in the answering
    // event.
    auto answer = ModalSession::run(machine, show, "panel", "openpanel.answered");
    if (!answer) return std::unexpected(answer.error());
    OpenPanelResponse response;
    // Anything but 1 counts as cancel, including a missing field or a code such as 5.
    response.response = replyField(*answer, "response", cancel) == OK ? OK : cancel;
    // Paths are read only after OK, so a cancelled panel returns none even if the answer lists
    // some. Entries that aren't text are skipped: ["/a", 3, "/b"] gives two paths.
    if (response.response == OK)
        if (auto urls = answer->find("urls"); urls != answer->end() && urls->is_array())
            for (const auto& url : *urls)
                if (url.is_string()) response.urls.emplace_back(url.get<std::string>());
    return response;
}

}  // namespace kelvory
