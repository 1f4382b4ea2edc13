// Reading the registry snapshot from the live I/O registry.
#include <set>

#include "displays/DisplayProxyPairing.hpp"
#include "displays/DisplayRegistrySnapshot.hpp"
#include "platform/foundation/UTF8Repair.hpp"
#include "platform/iokit/IORegistry.hpp"

namespace kelvory {

namespace {

// The bytes before the first zero, as UTF-8 with ill-formed sequences replaced.
template <std::size_t N>
std::string bufferText(const char (&buffer)[N]) {
    // The length is tested before the byte, so a buffer without a zero is read up to N bytes and
    // not past its end.
    std::size_t length = 0;
    while (length < N && buffer[length] != 0) ++length;
    return repairedUTF8(std::string_view(buffer, length));
}

// Only a string property counts; a number gives nothing rather than its digits.
std::optional<std::string> text(const std::optional<PropertyList>& value) {
    if (value && value->string()) return *value->string();
    return std::nullopt;
}

// A boolean counts as 1 or 0, and a real number loses its fraction towards zero: 2.9 gives 2 and
// -2.9 gives -2. Other types give nothing.
std::optional<std::int64_t> integer(const std::optional<PropertyList>& value) {
    if (!value) return std::nullopt;
    if (const auto* i = value->integer()) return *i;
    if (const auto* b = value->boolean()) return *b ? 1 : 0;
    if (const auto* d = value->real()) {
        // The bounds are -2^63, which fits, and 2^63, which doesn't, hence >= on one side and < on
        // the other. Converting a value outside them would be undefined behaviour. The test is
        // written as a negation so that NaN, for which both comparisons are false, is turned away
        // too.
        if (!(*d >= -9.2233720368547758e18 && *d < 9.2233720368547758e18)) return std::nullopt;
        return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

// Absent and false can't be told apart in the result. A string gives false whatever it says.
bool boolean(const std::optional<PropertyList>& value) {
    if (!value) return false;
    if (const auto* b = value->boolean()) return *b;
    if (const auto* i = value->integer()) return *i != 0;
    if (const auto* d = value->real()) return *d != 0;
    return false;
}

// A Bool property: a number's Boolean value, false when absent or not a number.
bool registryBool(const IORegistryEntry& entry, const char* key) { return boolean(entry.createCFProperty(key)); }

std::optional<PropertyList::Dictionary> dictionary(const std::optional<PropertyList>& value) {
    if (value && value->dictionary()) return *value->dictionary();
    return std::nullopt;
}

// A missing dictionary gives the same empty result as a missing key, so nested lookups chain
// without checks in between.
std::optional<PropertyList> member(const std::optional<PropertyList::Dictionary>& d, const char* key) {
    if (!d) return std::nullopt;
    const auto* value = d->find(key);
    return value ? std::optional<PropertyList>(*value) : std::nullopt;
}

// An empty string means the path could not be read.
std::string registryPath(const IORegistryEntry& entry) {
    IOPath path{};
    return entry.getPath(kIOServicePlane, path) == kIOReturnSuccess ? bufferText(path) : std::string();
}

// Zero means the ID could not be read.
std::uint64_t registryEntryID(const IORegistryEntry& entry) {
    std::uint64_t id = 0;
    return entry.getRegistryEntryID(id) == kIOReturnSuccess ? id : 0;
}

std::string registryParentName(const IORegistryEntry& entry) {
    std::optional<IORegistryEntry> parent;
    // The parent has to be checked as well as the status, because it is dereferenced below.
    if (entry.getParentEntry(kIOServicePlane, parent) != kIOReturnSuccess || !parent) return {};
    IOName name{};
    return parent->getName(name) == kIOReturnSuccess ? bufferText(name) : std::string();
}

// Finds the parent in the same way as registryParentName, but a failure gives nothing instead of
// an empty string.
std::optional<PropertyList> registryParentProperty(const IORegistryEntry& entry, const char* key) {
    std::optional<IORegistryEntry> parent;
    if (entry.getParentEntry(kIOServicePlane, parent) != kIOReturnSuccess || !parent) return std::nullopt;
    return parent->createCFProperty(key);
}

// Classes are compared by exact name, so a subclass with another name is not picked up. The set is
// built once, on the first call.
const std::set<std::string>& framebufferClasses() {
    static const std::set<std::string> classes{"IOMobileFramebufferShim", "AppleCLCD2"};
    return classes;
}

}  // namespace

DisplayRegistryNode DisplayRegistryNode::readFramebuffer(const IORegistryEntry& entry) {
    DisplayRegistryNode node;
    node.kind = Kind::framebuffer;
    // The product fields sit two dictionaries deep. If either level is missing or is not a
    // dictionary, attributes is empty and the five fields read from it stay unset, while the rest
    // of the node is still filled.
    const auto product = member(dictionary(entry.createCFProperty("DisplayAttributes")), "ProductAttributes");
    const auto attributes = dictionary(product);
    const auto transport = dictionary(entry.createCFProperty("Transport"));
    node.path = registryPath(entry);
    node.registryID = registryEntryID(entry);
    node.parentName = registryParentName(entry);
    node.isExternal = registryBool(entry, "external");
    node.edidUUID = text(entry.createCFProperty("EDID UUID"));
    node.productName = text(member(attributes, "ProductName"));
    node.vendorID = integer(member(attributes, "LegacyManufacturerID"));
    node.productID = integer(member(attributes, "ProductID"));
    node.serialNumber = integer(member(attributes, "SerialNumber"));
    node.alphanumericSerial = text(member(attributes, "AlphanumericSerialNumber"));
    node.transportUpstream = text(member(transport, "Upstream"));
    node.transportDownstream = text(member(transport, "Downstream"));
    return node;
}

DisplayRegistryNode DisplayRegistryNode::readProxy(const IORegistryEntry& entry) {
    DisplayRegistryNode node;
    node.kind = Kind::avServiceProxy;
    node.path = registryPath(entry);
    node.registryID = registryEntryID(entry);
    node.parentName = registryParentName(entry);
    node.location = text(entry.createCFProperty("Location"));
    // This property is read from the parent entry; the others come from the proxy or identify it.
    node.epicProviderClass = text(registryParentProperty(entry, "EPICProviderClass"));
    return node;
}

// A missing port number or sink count stays empty, which keeps it apart from 0, whereas a missing
// flag becomes false and a missing type becomes a question mark.
DisplayPhysicalPort DisplayPhysicalPort::read(const IORegistryEntry& entry) {
    DisplayPhysicalPort port;
    port.portType = text(entry.createCFProperty("ParentPortTypeDescription")).value_or("?");
    port.portNumber = integer(entry.createCFProperty("ParentPortNumber"));
    port.isBuiltIn = registryBool(entry, "ParentPortBuiltIn");
    port.isActive = registryBool(entry, "Active");
    port.isTunneled = registryBool(entry, "Tunneled");
    port.linkRate = text(entry.createCFProperty("LinkRateDescription"));
    port.sinkCount = integer(entry.createCFProperty("SinkCount"));
    return port;
}

DisplayRegistrySnapshot DisplayRegistrySnapshot::read(IORegistry& registry) {
    auto iterator = registry.createRecursiveIterator(kIOServicePlane);
    // No port list at all means the registry could not be walked; an empty list means it was
    // walked and no port was found.
    if (!iterator) return {{}, std::nullopt};
    // The port list has to exist before the loop, which dereferences it to add a port.
    DisplayRegistrySnapshot snapshot{{}, std::vector<DisplayPhysicalPort>{}};
    for (const auto& entry : *iterator) {
        IOName className{};
        // An entry whose class can't be read is skipped, and the walk goes on with the next one.
        if (entry.getClass(className) != kIOReturnSuccess) continue;
        const auto name = bufferText(className);
        // Framebuffers and proxies share one list in the order the walk meets them and are told
        // apart by their kind. Ports go to their own list, and entries of other classes are
        // dropped.
        if (framebufferClasses().contains(name)) snapshot.nodes.push_back(DisplayRegistryNode::readFramebuffer(entry));
        else if (name == "DCPAVServiceProxy") snapshot.nodes.push_back(DisplayRegistryNode::readProxy(entry));
        else if (name == "IOPortTransportStateDisplayPort") snapshot.ports->push_back(DisplayPhysicalPort::read(entry));
    }
    return snapshot;
}

// Walks the whole registry anew on each call. A caller that already has a snapshot can pass it to
// the other overload and avoid that.
std::optional<DisplayRegistryNode> DisplayProxyPairing::currentProxy(const std::string& framebufferPath, IORegistry& registry) {
    return currentProxy(framebufferPath, DisplayRegistrySnapshot::read(registry));
}

}  // namespace kelvory
