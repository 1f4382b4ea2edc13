#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Pasteboard.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

// The window server's general pasteboard, plain text only (pasteboard.read/write).
class Pasteboard : public ui::Pasteboard {
public:
    explicit Pasteboard(std::shared_ptr<simmac::MachineAccess> machine) : machine_(std::move(machine)) {}

    // None when the window server can't be reached or answers something unreadable.
    std::optional<std::string> read() override;
    // False when the window server didn't take the text.
    bool write(const std::string& text) override;

private:
    std::shared_ptr<simmac::MachineAccess> machine_;
};

}  // namespace kelvory
