/*
 * Links a screen to its framebuffer, and an external framebuffer to its AV service proxy, from a
 * flat list of registry nodes. Screens are matched by exact path and then by EDID numbers, and
 * matchAll withdraws a framebuffer that several screens claim. Proxies are paired by parent name
 * and then by position, so the list must keep its registry order. A result that does not single
 * out one node carries no node, and framebuffer() or proxy() then gives null.
 */
#include "displays/DisplayProxyPairing.hpp"

#include <algorithm>

namespace kelvory {

namespace {

constexpr const char* kExternalLocation = "External";

bool isExternalProxy(const DisplayRegistryNode& node) {
    return node.kind == DisplayRegistryNode::Kind::avServiceProxy && node.location == kExternalLocation;
}

// The UUID takes precedence; the separate numbers serve when it is missing or does not decode.
// Both must then be present and fit 32 unsigned bits, as half a pair identifies nothing.
std::optional<std::pair<std::int64_t, std::int64_t>> edidNumbers(const DisplayRegistryNode& node) {
    if (node.edidUUID)
        if (auto decoded = decodeEDIDUUID(*node.edidUUID)) return std::pair<std::int64_t, std::int64_t>(decoded->first, decoded->second);
    auto fits = [](const std::optional<std::int64_t>& v) { return v && *v >= 0 && *v <= 4294967295LL; };
    if (fits(node.vendorID) && fits(node.productID)) return std::pair(*node.vendorID, *node.productID);
    return std::nullopt;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::vector<DisplayRegistryNode> framebufferNodes(const std::vector<DisplayRegistryNode>& nodes) {
    std::vector<DisplayRegistryNode> out;
    for (const auto& node : nodes)
        if (node.kind == DisplayRegistryNode::Kind::framebuffer) out.push_back(node);
    return out;
}

std::vector<DisplayRegistryNode> externalProxies(const std::vector<DisplayRegistryNode>& nodes) {
    std::vector<DisplayRegistryNode> out;
    for (const auto& node : nodes)
        if (isExternalProxy(node)) out.push_back(node);
    return out;
}

// Cuts at the first colon, then at the first at sign: "dispext0@F000000" and "dispext0:1" both
// give "dispext0". A name without either comes back whole, and one that starts with either gives
// an empty base.
std::string registryBaseName(const std::string& name) {
    std::string base = name.substr(0, name.find(':'));
    return base.substr(0, base.find('@'));
}

// A UUID starting with 12345678 gives vendor 0x1234 (4660) and product 0x7856 (30806), since the
// two numbers differ in byte order. Dashes are dropped wherever they stand; what remains must be
// 32 hex digits.
std::optional<std::pair<std::uint16_t, std::uint16_t>> decodeEDIDUUID(const std::string& uuid) {
    std::string digits;
    for (char c : uuid)
        if (c != '-') digits.push_back(c);
    if (digits.size() != 32) return std::nullopt;
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) {
        const int high = hexDigit(digits[2 * i]), low = hexDigit(digits[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return std::pair<std::uint16_t, std::uint16_t>(static_cast<std::uint16_t>(bytes[0] * 256 + bytes[1]),
                                                   static_cast<std::uint16_t>(bytes[2] + bytes[3] * 256));
}

DisplayScreenMatch DisplayScreenMatch::match(const DisplayScreenIdentity& identity, const std::vector<DisplayRegistryNode>& framebuffers) {
    // An empty location is treated as missing, so it cannot match a node whose path is empty. A
    // location that no framebuffer has falls through to the EDID search.
    if (identity.ioLocation && !identity.ioLocation->empty()) {
        auto at = std::find_if(framebuffers.begin(), framebuffers.end(),
                               [&](const DisplayRegistryNode& node) { return node.path == *identity.ioLocation; });
        if (at != framebuffers.end()) return byLocation(*at);
    }
    std::vector<const DisplayRegistryNode*> candidates;
    for (const auto& node : framebuffers) {
        // Equal flags mean a contradiction here: an external framebuffer for a built-in screen, or
        // the reverse.
        if (node.isExternal == identity.isBuiltin) continue;
        const auto numbers = edidNumbers(node);
        if (!numbers || numbers->first != identity.vendorID || numbers->second != identity.productID) continue;
        // Serials can rule a node out only when both sides give a nonzero one. A node's serial is
        // compared by its low 32 bits, so a stored -1 equals 4294967295.
        const bool serialFits = !node.serialNumber || *node.serialNumber == 0 || identity.serialNumber == 0 ||
                                static_cast<std::uint32_t>(*node.serialNumber) == identity.serialNumber;
        if (serialFits) candidates.push_back(&node);
    }
    if (candidates.empty()) return none();
    if (candidates.size() == 1) return byEDID(*candidates.front());
    return ambiguous(static_cast<int>(candidates.size()));
}

std::map<std::uint32_t, DisplayScreenMatch> DisplayScreenMatch::matchAll(const std::vector<DisplayScreenIdentity>& identities,
                                                                         const std::vector<DisplayRegistryNode>& framebuffers) {
    std::map<std::uint32_t, DisplayScreenMatch> matches;
    std::map<std::string, std::vector<std::uint32_t>> byPath;
    for (const auto& identity : identities) {
        auto m = match(identity, framebuffers);
        if (m.framebuffer()) byPath[m.framebuffer()->path].push_back(identity.displayID);
        matches.insert_or_assign(identity.displayID, std::move(m));
    }
    // Conflicts show only after all screens are matched. If screens 1 and 2 both got one
    // framebuffer, both become ambiguous (2), even if one of them matched by location.
    for (const auto& [path, screens] : byPath)
        if (screens.size() > 1)
            for (auto id : screens) matches[id] = ambiguous(static_cast<int>(screens.size()));
    return matches;
}

std::map<std::string, DisplayProxyPairing> DisplayProxyPairing::pairAll(const std::vector<DisplayRegistryNode>& nodes) {
    const auto proxies = externalProxies(nodes);
    std::map<std::string, DisplayProxyPairing> pairings;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& framebuffer = nodes[i];
        // Framebuffers that are not external get no entry at all, so currentProxy returns nothing
        // for their paths.
        if (framebuffer.kind != DisplayRegistryNode::Kind::framebuffer || !framebuffer.isExternal) continue;
        std::optional<DisplayProxyPairing> result;
        const auto base = registryBaseName(framebuffer.parentName);
        // An empty base would equal that of any proxy without a usable parent name, so such
        // framebuffers go straight to the order search.
        if (!base.empty()) {
            std::vector<const DisplayRegistryNode*> named;
            for (const auto& proxy : proxies)
                if (registryBaseName(proxy.parentName) == base) named.push_back(&proxy);
            if (named.size() == 1) result = byName(*named.front());
            else if (named.size() > 1) result = ambiguous(static_cast<int>(named.size()));
        }
        if (!result) {
            std::vector<const DisplayRegistryNode*> kept;
            // Looks at the nodes after this framebuffer and stops at the next framebuffer of
            // either sort, whose own proxies may follow it.
            for (std::size_t j = i + 1; j < nodes.size() && nodes[j].kind != DisplayRegistryNode::Kind::framebuffer; ++j) {
                const auto& proxy = nodes[j];
                if (!isExternalProxy(proxy)) continue;
                const auto proxyBase = registryBaseName(proxy.parentName);
                // A proxy whose base name belongs to another framebuffer is left out, even when it
                // stands directly after this one; otherwise position would override a name.
                const bool claimed = std::any_of(nodes.begin(), nodes.end(), [&](const DisplayRegistryNode& other) {
                    return other.kind == DisplayRegistryNode::Kind::framebuffer && other.path != framebuffer.path &&
                           registryBaseName(other.parentName) == proxyBase;
                });
                if (!claimed) kept.push_back(&proxy);
            }
            if (kept.size() == 1) result = byOrder(*kept.front());
            else if (kept.size() > 1) result = ambiguous(static_cast<int>(kept.size()));
            else result = none();
        }
        pairings.insert_or_assign(framebuffer.path, std::move(*result));
    }
    return pairings;
}

std::optional<DisplayRegistryNode> DisplayProxyPairing::currentProxy(const std::string& framebufferPath,
                                                                     const DisplayRegistrySnapshot& snapshot) {
    const auto pairings = pairAll(snapshot.nodes);
    auto at = pairings.find(framebufferPath);
    if (at == pairings.end() || !at->second.proxy()) return std::nullopt;
    // Returned as a copy, since the pairings are local to this call.
    return *at->second.proxy();
}

namespace {
// The kind text is printed only when there is a node, so callers may pass either name for
// ambiguous and none.
std::string describe(const char* kind, const std::optional<DisplayRegistryNode>& node, int count, bool ambiguous) {
    if (node) return std::string(kind) + " (" + node->parentName + ")";
    if (ambiguous) return "ambiguous (" + std::to_string(count) + ")";
    return "none";
}
}  // namespace

std::string DisplayScreenMatch::description() const {
    return describe(kind == Kind::ioLocation ? "ioLocation" : "edid", node, count, kind == Kind::ambiguous);
}

std::string DisplayProxyPairing::description() const {
    return describe(kind == Kind::nodeName ? "nodeName" : "order", node, count, kind == Kind::ambiguous);
}

}  // namespace kelvory
