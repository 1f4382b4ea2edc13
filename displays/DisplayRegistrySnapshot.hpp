#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvory {

class IORegistry;
class IORegistryEntry;

// A framebuffer or AV service proxy entry of the I/O registry, as plain data.
struct DisplayRegistryNode {
    enum class Kind { framebuffer, avServiceProxy };

    Kind kind = Kind::framebuffer;
    std::string path;
    std::uint64_t registryID = 0;
    std::string parentName;
    std::optional<std::string> location;
    bool isExternal = false;
    std::optional<std::string> edidUUID;
    std::optional<std::string> productName;
    std::optional<std::int64_t> vendorID;
    std::optional<std::int64_t> productID;
    std::optional<std::int64_t> serialNumber;
    std::optional<std::string> alphanumericSerial;
    std::optional<std::string> transportUpstream;
    std::optional<std::string> transportDownstream;
    std::optional<std::string> epicProviderClass;

    // Build one node from a registry entry (the caller keeps the entry).
    static DisplayRegistryNode readFramebuffer(const IORegistryEntry& entry);
    static DisplayRegistryNode readProxy(const IORegistryEntry& entry);

    friend bool operator==(const DisplayRegistryNode&, const DisplayRegistryNode&) = default;
};

std::string toString(DisplayRegistryNode::Kind kind);

// A DisplayPort transport port of the registry.
struct DisplayPhysicalPort {
    std::string portType = "?";
    std::optional<std::int64_t> portNumber;
    bool isBuiltIn = false;
    bool isActive = false;
    bool isTunneled = false;
    std::optional<std::string> linkRate;
    std::optional<std::int64_t> sinkCount;

    static DisplayPhysicalPort read(const IORegistryEntry& entry);

    friend bool operator==(const DisplayPhysicalPort&, const DisplayPhysicalPort&) = default;
};

// What one walk of the IOService plane found, framebuffers and proxies interleaved in walk order.
struct DisplayRegistrySnapshot {
    std::vector<DisplayRegistryNode> nodes;
    // Absent only when the walk could not start.
    std::optional<std::vector<DisplayPhysicalPort>> ports;

    // One recursive walk of the live registry; never fails.
    static DisplayRegistrySnapshot read(IORegistry& registry);

    // The keyed JSON form the report prints (absent optionals left out).
    nlohmann::json toJSON() const;
    // Pretty-printed with sorted keys and escaped slashes.
    std::string jsonText() const;
    static std::expected<DisplayRegistrySnapshot, std::string> fromJSON(const nlohmann::json& json);

    friend bool operator==(const DisplayRegistrySnapshot&, const DisplayRegistrySnapshot&) = default;
};

nlohmann::json toJSON(const DisplayRegistryNode& node);
nlohmann::json toJSON(const DisplayPhysicalPort& port);

}  // namespace kelvory
