/*
 * Converts a registry snapshot, its nodes and optional ports, to JSON and back. Absent optional
 * values are left out when writing and accepted as missing or null when reading, so they survive
 * the round trip. The readers throw DecodeError at the first bad field, and fromJSON turns that
 * into an error text, so a caller gets a whole snapshot or none. A field added to a writer needs
 * its counterpart in the matching reader.
 */
#include "displays/DisplayRegistrySnapshot.hpp"

#include <nlohmann/json.hpp>

#include "platform/foundation/JSONEncoder.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

template <class T>
void put(json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

// Not derived from std::exception. fromJSON catches this type alone, so the readers check a
// value's type before calling get, whose own exceptions would escape.
struct DecodeError {
    std::string message;
};

// The reference points into the given object and lasts no longer than it. A null member counts as
// present and is refused by the caller's type check, unlike in the optional readers.
const json& member(const json& object, const char* key) {
    auto at = object.find(key);
    if (at == object.end()) throw DecodeError{std::string("missing “") + key + "”"};
    return *at;
}

std::string text(const json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_string()) throw DecodeError{std::string("“") + key + "” is not a text"};
    return value.get<std::string>();
}

bool boolean(const json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_boolean()) throw DecodeError{std::string("“") + key + "” is not a Boolean"};
    return value.get<bool>();
}

std::optional<std::string> optionalText(const json& object, const char* key) {
    auto at = object.find(key);
    if (at == object.end() || at->is_null()) return std::nullopt;
    if (!at->is_string()) throw DecodeError{std::string("“") + key + "” is not a text"};
    return at->get<std::string>();
}

std::optional<std::int64_t> optionalInteger(const json& object, const char* key) {
    auto at = object.find(key);
    if (at == object.end() || at->is_null()) return std::nullopt;
    // The parser keeps large positive numbers as unsigned, and 9223372036854775808 would turn
    // negative in an int64, so it is refused. A number written as 1.0 is a float and is refused
    // too.
    if (at->is_number_integer() && !(at->is_number_unsigned() && at->get<std::uint64_t>() > INT64_MAX))
        return at->get<std::int64_t>();
    throw DecodeError{std::string("“") + key + "” is not a whole number"};
}

// Keys not read here are ignored, so extra members do not make a node fail.
DisplayRegistryNode nodeFrom(const json& object) {
    if (!object.is_object()) throw DecodeError{"a node is an object"};
    DisplayRegistryNode node;
    const auto kind = text(object, "kind");
    if (kind == "framebuffer") node.kind = DisplayRegistryNode::Kind::framebuffer;
    else if (kind == "avServiceProxy") node.kind = DisplayRegistryNode::Kind::avServiceProxy;
    else throw DecodeError{"unknown kind “" + kind + "”"};
    node.path = text(object, "path");
    const auto& id = member(object, "registryID");
    // Parsed non-negative numbers are unsigned, but a value built in code from a signed integer is
    // not, so that form is accepted when it is zero or more. Unlike optionalInteger, this takes
    // the full unsigned 64-bit range.
    if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<std::int64_t>() >= 0))
        throw DecodeError{"“registryID” is not an unsigned whole number"};
    node.registryID = id.get<std::uint64_t>();
    node.parentName = text(object, "parentName");
    node.location = optionalText(object, "location");
    node.isExternal = boolean(object, "isExternal");
    node.edidUUID = optionalText(object, "edidUUID");
    node.productName = optionalText(object, "productName");
    node.vendorID = optionalInteger(object, "vendorID");
    node.productID = optionalInteger(object, "productID");
    node.serialNumber = optionalInteger(object, "serialNumber");
    node.alphanumericSerial = optionalText(object, "alphanumericSerial");
    node.transportUpstream = optionalText(object, "transportUpstream");
    node.transportDownstream = optionalText(object, "transportDownstream");
    node.epicProviderClass = optionalText(object, "epicProviderClass");
    return node;
}

// A port without a number or sink count keeps them absent instead of reading them as 0.
DisplayPhysicalPort portFrom(const json& object) {
    if (!object.is_object()) throw DecodeError{"a port is an object"};
    DisplayPhysicalPort port;
    port.portType = text(object, "portType");
    port.portNumber = optionalInteger(object, "portNumber");
    port.isBuiltIn = boolean(object, "isBuiltIn");
    port.isActive = boolean(object, "isActive");
    port.isTunneled = boolean(object, "isTunneled");
    port.linkRate = optionalText(object, "linkRate");
    port.sinkCount = optionalInteger(object, "sinkCount");
    return port;
}

}  // namespace

// These texts are what nodeFrom compares against, so both places must change together.
std::string toString(DisplayRegistryNode::Kind kind) {
    return kind == DisplayRegistryNode::Kind::framebuffer ? "framebuffer" : "avServiceProxy";
}

// The members listed first are those nodeFrom demands; they are written even when empty, while the
// rest appear only when set.
json toJSON(const DisplayRegistryNode& node) {
    json object = {{"kind", toString(node.kind)},
                   {"path", node.path},
                   {"registryID", node.registryID},
                   {"parentName", node.parentName},
                   {"isExternal", node.isExternal}};
    put(object, "location", node.location);
    put(object, "edidUUID", node.edidUUID);
    put(object, "productName", node.productName);
    put(object, "vendorID", node.vendorID);
    put(object, "productID", node.productID);
    put(object, "serialNumber", node.serialNumber);
    put(object, "alphanumericSerial", node.alphanumericSerial);
    put(object, "transportUpstream", node.transportUpstream);
    put(object, "transportDownstream", node.transportDownstream);
    put(object, "epicProviderClass", node.epicProviderClass);
    return object;
}

json toJSON(const DisplayPhysicalPort& port) {
    json object = {{"portType", port.portType},
                   {"isBuiltIn", port.isBuiltIn},
                   {"isActive", port.isActive},
                   {"isTunneled", port.isTunneled}};
    put(object, "portNumber", port.portNumber);
    put(object, "linkRate", port.linkRate);
    put(object, "sinkCount", port.sinkCount);
    return object;
}

json DisplayRegistrySnapshot::toJSON() const {
    json nodeList = json::array();
    // The qualified name is needed because the member toJSON hides the free functions inside this
    // class.
    for (const auto& node : nodes) nodeList.push_back(kelvory::toJSON(node));
    json object = {{"nodes", nodeList}};
    // No ports and an empty list stay distinct: the first writes no "ports" key, the second writes
    // an empty array.
    if (ports) {
        json portList = json::array();
        for (const auto& port : *ports) portList.push_back(kelvory::toJSON(port));
        object["ports"] = portList;
    }
    return object;
}

std::string DisplayRegistrySnapshot::jsonText() const {
    // Sorted keys make equal snapshots give the same text, which keeps saved copies comparable.
    const JSONEncoder encoder({.prettyPrinted = true, .sortedKeys = true});
    // Registry texts are UTF-8 and integers never fail to encode.
    return encoder.encode(toJSON()).value_or(std::string());
}

std::expected<DisplayRegistrySnapshot, std::string> DisplayRegistrySnapshot::fromJSON(const json& object) {
    try {
        if (!object.is_object()) throw DecodeError{"the snapshot is an object"};
        DisplayRegistrySnapshot snapshot;
        const auto& nodeList = member(object, "nodes");
        if (!nodeList.is_array()) throw DecodeError{"“nodes” is not a list"};
        // List order is kept, and DisplayProxyPairing::pairAll depends on it when names do not
        // settle a pairing.
        for (const auto& node : nodeList) snapshot.nodes.push_back(nodeFrom(node));
        auto ports = object.find("ports");
        if (ports != object.end() && !ports->is_null()) {
            if (!ports->is_array()) throw DecodeError{"“ports” is not a list"};
            // Created before the loop so that an empty array reads back as an empty list and not
            // as absent ports.
            snapshot.ports.emplace();
            for (const auto& port : *ports) snapshot.ports->push_back(portFrom(port));
        }
        return snapshot;
    } catch (const DecodeError& error) {
        return std::unexpected(error.message);
    }
}

}  // namespace kelvory
