/*
 * Answers the "gamma." requests with a transfer table per display, kept in memory. Requests are
 * checked in full before anything is stored, so one that throws leaves the earlier state as it
 * was. Only tables that were set are stored; for other displays the identity ramp is built afresh
 * from the capacity at each question. Faults are kept apart from the tables, so a restore clears
 * the tables and leaves the faults in force.
 */
#include "simmac/displays/GammaTables.hpp"

#include <algorithm>
#include <cmath>

#include "simmac/Machine.hpp"

namespace kelvory::simmac {

namespace {

using nlohmann::json;

std::uint32_t displayField(const json& request) {
    const auto at = request.find("displayID");
    // The range is checked in 64 bits before the cast, because a narrowing cast would turn -1 into
    // 4294967295, which is a valid display ID.
    if (at == request.end() || !at->is_number_integer() || at->get<std::int64_t>() < 0 || at->get<std::int64_t>() > UINT32_MAX)
        throw RequestError("“displayID” is a display ID");
    return static_cast<std::uint32_t>(at->get<std::int64_t>());
}

std::vector<double> channel(const json& request, const char* name, std::size_t limit) {
    const auto at = request.find(name);
    if (at == request.end() || !at->is_array()) throw RequestError(std::string("“") + name + "” is a list of numbers");
    // The count is checked before any sample is read. With a capacity of 0 every non-empty list
    // fails here, and empty lists fail later in "gamma.set", so such a display takes no table.
    if (at->size() > limit) throw RequestError(std::string("“") + name + "” has more samples than the table holds");
    std::vector<double> values;
    for (const auto& v : *at) {
        if (!v.is_number() || !std::isfinite(v.get<double>())) throw RequestError(std::string("“") + name + "” is a list of numbers");
        // Samples outside the range are pulled to its ends rather than refused: 1.5 is stored as 1
        // and -0.2 as 0.
        values.push_back(std::clamp(v.get<double>(), 0.0, 1.0));
    }
    return values;
}

json tableJSON(const GammaTables::Table& t) { return {{"red", t.red}, {"green", t.green}, {"blue", t.blue}}; }

}  // namespace

std::uint32_t GammaTables::capacity(std::uint32_t displayID) const {
    const auto at = capacities_.find(displayID);
    return at == capacities_.end() ? defaultCapacity : at->second;
}

GammaTables::Table GammaTables::current(std::uint32_t displayID) const {
    // A table that was set is returned at the length it was given, even if the capacity has been
    // changed since.
    if (const auto at = set_.find(displayID); at != set_.end()) return at->second;
    Table identity;
    const auto n = capacity(displayID);
    for (std::uint32_t i = 0; i < n; ++i) {
        // The ramp runs from 0 to 1 with both ends included: of 256 samples, number 51 is 51 / 255
        // = 0.2. A single sample is 1.0, which avoids dividing by zero, and a capacity of 0 gives
        // an empty table.
        const double v = n > 1 ? double(i) / (n - 1) : 1.0;
        identity.red.push_back(v);
        identity.green.push_back(v);
        identity.blue.push_back(v);
    }
    return identity;
}

std::optional<json> GammaTables::handle(const std::string& op, const json& request, const std::set<std::uint32_t>& online) {
    if (!op.starts_with("gamma.")) return std::nullopt;
    const auto known = [&](std::uint32_t id) {
        if (!online.contains(id)) throw RequestError("no display " + std::to_string(id), -1);
        return id;
    };
    // A display that isn't online has a capacity of 0 here, while get and set throw for it.
    if (op == "gamma.capacity") return json{{"capacity", online.contains(displayField(request)) ? capacity(displayField(request)) : 0}};
    if (op == "gamma.get") {
        const auto id = known(displayField(request));
        if (readFails_.contains(id) || capacity(id) == 0) throw RequestError("the display's transfer table can't be read", 1001);
        auto reply = tableJSON(current(id));
        reply["samples"] = current(id).red.size();
        return reply;
    }
    if (op == "gamma.set") {
        const auto id = known(displayField(request));
        const auto limit = capacity(id);
        Table t{channel(request, "red", limit), channel(request, "green", limit), channel(request, "blue", limit)};
        if (t.red.size() != t.green.size() || t.red.size() != t.blue.size() || t.red.empty())
            throw RequestError("the three tables need the same number of samples", 1001);
        set_[id] = std::move(t);
        return json::object();
    }
    if (op == "gamma.restore") {
        // This drops the tables of displays that are offline at the moment too, and counts even
        // when no table was set.
        set_.clear();
        ++restores_;
        return json{{"restores", restores_}};
    }
    if (op == "gamma.show") {
        json displays = json::object();
        for (const auto id : online) {
            const auto t = current(id);
            double peak = 0;
            // The peak is taken from the red channel alone.
            for (double v : t.red) peak = std::max(peak, v);
            displays[std::to_string(id)] = {{"capacity", capacity(id)}, {"custom", set_.contains(id)}, {"peak", peak},
                                            {"readFails", readFails_.contains(id)}};
        }
        return json{{"displays", displays}, {"restores", restores_}};
    }
    if (op == "gamma.fault") {
        // The display need not be online, so a fault can be planted before it appears.
        const auto id = displayField(request);
        const auto name = request.value("fault", std::string());
        if (name == "capacity") {
            const auto value = request.value("value", json(defaultCapacity));
            if (!value.is_number_integer() || value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 65536)
                throw RequestError("“value” is a capacity up to 65536");
            capacities_[id] = static_cast<std::uint32_t>(value.get<std::int64_t>());
        } else if (name == "readFails") {
            if (request.value("on", true)) readFails_.insert(id);
            else readFails_.erase(id);
        } else if (name == "clear") {
            // Clearing brings back the default capacity and allows reads again, but keeps a table
            // that was set.
            capacities_.erase(id);
            readFails_.erase(id);
        } else {
            throw RequestError("no gamma fault “" + name + "” (capacity, readFails, clear)");
        }
        return json::object();
    }
    throw RequestError("unknown gamma request “" + op + "”");
}

}  // namespace kelvory::simmac
