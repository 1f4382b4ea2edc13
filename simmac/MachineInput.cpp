// The machine's input requests: the private frameworks' symbol table so far.
#include <nlohmann/json.hpp>

#include "simmac/Machine.hpp"

namespace kelvory::simmac {

using nlohmann::json;

json Machine::handleInput(int connection, const std::string& op, const json& request, bool& handled) {
    const auto& caller = connections_.at(connection).client;
    if (op.starts_with("private.")) return privateSymbols_.handle(caller, op, request, handled);
    handled = false;
    return nullptr;
}

}  // namespace kelvory::simmac
