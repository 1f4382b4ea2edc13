#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "displays/DisplayRegistrySnapshot.hpp"
#include "displays/DisplayScreenIdentity.hpp"

namespace kelvory {

// Which framebuffer shows a screen.
struct DisplayScreenMatch {
    enum class Kind { ioLocation, edid, ambiguous, none };
    Kind kind = Kind::none;
    std::optional<DisplayRegistryNode> node;  // ioLocation, edid
    int count = 0;                            // ambiguous

    static DisplayScreenMatch byLocation(DisplayRegistryNode n) { return {Kind::ioLocation, std::move(n), 0}; }
    static DisplayScreenMatch byEDID(DisplayRegistryNode n) { return {Kind::edid, std::move(n), 0}; }
    static DisplayScreenMatch ambiguous(int n) { return {Kind::ambiguous, std::nullopt, n}; }
    static DisplayScreenMatch none() { return {}; }

    // The matched framebuffer: the node of `ioLocation` and `edid`.
    const DisplayRegistryNode* framebuffer() const { return node ? &*node : nullptr; }

    static DisplayScreenMatch match(const DisplayScreenIdentity& identity, const std::vector<DisplayRegistryNode>& framebuffers);
    // Every screen at once: no two screens keep the same framebuffer.
    static std::map<std::uint32_t, DisplayScreenMatch> matchAll(const std::vector<DisplayScreenIdentity>& identities,
                                                                const std::vector<DisplayRegistryNode>& framebuffers);

    // "edid (dispext0@F000000)", "ambiguous (2)", "none": how the commands and the report print it.
    std::string description() const;

    friend bool operator==(const DisplayScreenMatch&, const DisplayScreenMatch&) = default;
};

// Which external AV service proxy belongs to an external framebuffer.
struct DisplayProxyPairing {
    enum class Kind { nodeName, order, ambiguous, none };
    Kind kind = Kind::none;
    std::optional<DisplayRegistryNode> node;  // nodeName, order
    int count = 0;                            // ambiguous

    static DisplayProxyPairing byName(DisplayRegistryNode n) { return {Kind::nodeName, std::move(n), 0}; }
    static DisplayProxyPairing byOrder(DisplayRegistryNode n) { return {Kind::order, std::move(n), 0}; }
    static DisplayProxyPairing ambiguous(int n) { return {Kind::ambiguous, std::nullopt, n}; }
    static DisplayProxyPairing none() { return {}; }

    const DisplayRegistryNode* proxy() const { return node ? &*node : nullptr; }

    // framebuffer path → pairing, for every external framebuffer of the node list.
    static std::map<std::string, DisplayProxyPairing> pairAll(const std::vector<DisplayRegistryNode>& nodes);
    // Walks the registry afresh and returns the proxy paired by name or order with the framebuffer.
    static std::optional<DisplayRegistryNode> currentProxy(const std::string& framebufferPath, IORegistry& registry);
    static std::optional<DisplayRegistryNode> currentProxy(const std::string& framebufferPath, const DisplayRegistrySnapshot& snapshot);

    std::string description() const;

    friend bool operator==(const DisplayProxyPairing&, const DisplayProxyPairing&) = default;
};

std::vector<DisplayRegistryNode> framebufferNodes(const std::vector<DisplayRegistryNode>& nodes);
std::vector<DisplayRegistryNode> externalProxies(const std::vector<DisplayRegistryNode>& nodes);
std::string registryBaseName(const std::string& name);
// Vendor (big-endian bytes 0, 1) and product (little-endian bytes 2, 3) of an EDID UUID.
std::optional<std::pair<std::uint16_t, std::uint16_t>> decodeEDIDUUID(const std::string& uuid);

}  // namespace kelvory
