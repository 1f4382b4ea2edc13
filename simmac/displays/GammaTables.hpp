#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

// The window server's transfer tables: one per online display, an identity ramp until an
// application sets another, all of them back to the colour profile on a restore (counted).
// A display can be told to have no table room (capacity 0) or to refuse reads.
class GammaTables {
public:
    static constexpr std::uint32_t defaultCapacity = 256;

    // gamma.capacity, gamma.get, gamma.set, gamma.restore, gamma.show, gamma.fault; none for other ops.
    std::optional<nlohmann::json> handle(const std::string& op, const nlohmann::json& request,
                                         const std::set<std::uint32_t>& onlineDisplays);

    struct Table {
        std::vector<double> red, green, blue;
    };
    // The table a display shows now: its own, else the identity ramp.
    Table current(std::uint32_t displayID) const;
    int restores() const { return restores_; }

private:
    std::uint32_t capacity(std::uint32_t displayID) const;

    std::map<std::uint32_t, Table> set_;
    std::map<std::uint32_t, std::uint32_t> capacities_;
    std::set<std::uint32_t> readFails_;
    int restores_ = 0;
};

}  // namespace kelvory::simmac
