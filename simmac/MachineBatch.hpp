#pragma once

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

class Machine;

// {"op":"batch","requests":[...]}: each request answered as if sent alone on the connection, in
// order, as {"ok":true,"result":...} or {"ok":false,"error":...[,"code":N]}. Throws RequestError
// for a batch that isn't one.
nlohmann::json handleBatch(Machine& machine, int connection, const nlohmann::json& request);

}  // namespace kelvory::simmac
