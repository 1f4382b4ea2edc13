#pragma once

#include <expected>
#include <string>
#include <vector>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

enum class AlertStyle { warning, informational, critical };

// How a modal alert ended: the button's return code (the first button 1000, the next 1001,
// ...), its title, and the text of each text field as the user left it.
struct AlertResponse {
    int response = 0;
    std::string button;
    std::vector<std::string> textFieldValues;
};

// A modal alert (NSAlert), optionally with text fields in its accessory view.
struct Alert {
    static constexpr int firstButtonReturn = 1000;
    static constexpr int secondButtonReturn = 1001;
    static constexpr int thirdButtonReturn = 1002;

    struct TextField {
        std::string placeholder;
        std::string value;
    };

    std::string messageText;
    std::string informativeText;
    AlertStyle alertStyle = AlertStyle::warning;
    std::vector<std::string> buttons;  // in the order added; none shows "OK"
    std::vector<TextField> textFields;

    // Shows the alert and blocks the calling thread until it is answered (simmac's `alert answer`).
    // An error when the window server refuses it or goes away meanwhile.
    std::expected<AlertResponse, simmac::SimmacError> runModal(simmac::MachineAccess& machine) const;
};

}  // namespace kelvory
