#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch/Clock.hpp"
#include "simmac/displays/DDCMonitor.hpp"

namespace kelvory::simmac {

class Machine;

// The simulated Mac's display hardware beyond its screens: the I/O registry plane with the
// displays' framebuffers, AV service proxies and transport ports; what CoreGraphics,
// CoreDisplay, DisplayServices and SkyLight tell about each online display; and the external
// monitors that answer DDC/CI through their proxy's AV service. Read from the profile's
// "displays" section (see simmac/README.md). Runs under the machine's serialisation.
class DisplayDevice {
public:
    DisplayDevice(Machine& machine, const nlohmann::json& section, const Clock& clock);

    // Answers the "display.*", "ioreg.*" and "ddc.*" requests; none for other ops. Throws RequestError.
    std::optional<nlohmann::json> handle(const std::string& op, const nlohmann::json& request);

    // The private calls of IOKit's AV service, CoreDisplay, DisplayServices and SkyLight.
    nlohmann::json createAVService(const nlohmann::json& arguments);
    nlohmann::json readI2C(const nlohmann::json& arguments);
    nlohmann::json writeI2C(const nlohmann::json& arguments);
    nlohmann::json infoDictionary(const nlohmann::json& arguments);
    nlohmann::json brightness(const nlohmann::json& arguments);
    nlohmann::json hdr(const nlohmann::json& arguments, const char* which);

    DDCMonitor& monitor(const std::string& name);

    struct Entry {
        std::uint64_t id = 0;
        std::string className;
        std::string name;
        std::string path;
        std::optional<std::uint64_t> parent;
        nlohmann::json properties = nlohmann::json::object();
        std::string monitor;  // an AV service proxy's monitor
    };

private:
    void addEntries(const nlohmann::json& list, std::optional<std::uint64_t> parent, const std::string& parentPath);
    nlohmann::json entryJSON(const Entry& entry) const;
    const Entry* entry(std::uint64_t id) const;
    nlohmann::json facts(std::uint32_t displayID) const;
    const nlohmann::json* displayFacts(std::uint32_t displayID) const;
    DDCMonitor* monitorBehind(const nlohmann::json& arguments, std::int32_t& status);

    Machine& machine_;
    const Clock& clock_;
    nlohmann::json displays_ = nlohmann::json::object();  // display ID (text) → facts
    std::vector<Entry> entries_;                           // walk order; entries_[0] is the root
    std::map<std::string, std::unique_ptr<DDCMonitor>> monitors_;
    std::map<std::uint64_t, std::uint64_t> services_;  // AV service handle → proxy entry ID
    std::uint64_t nextID_ = 0x100000200;
    std::uint64_t nextService_ = 1;
    bool iteratorFails_ = false;
    // Monitors unplugged: their proxy entries and the screen they showed, for plugging back.
    struct Unplugged {
        std::vector<std::pair<std::size_t, Entry>> proxies;  // each with its place in walk order
        nlohmann::json screen;
    };
    std::map<std::string, Unplugged> unplugged_;
};

// Adds the device for the machine's profile: its requests, and the private calls it carries out.
// Throws RequestError on a bad "displays" section.
std::shared_ptr<DisplayDevice> installDisplayDevice(Machine& machine, const Clock& clock);

}  // namespace kelvory::simmac
