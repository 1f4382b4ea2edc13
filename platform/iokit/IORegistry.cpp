/*
 * Presents the machine's registry as entry handles that read from records already fetched. A walk
 * turns its JSON reply into records, and the entries it returns share one Plane, where
 * getParentEntry looks before it asks the machine. An entry found by its ID starts with a Plane
 * that holds no records, so its parent is requested. Properties stay as JSON until
 * createCFProperty converts the one asked for.
 */
#include "platform/iokit/IORegistry.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/foundation/PropertyList.hpp"
#include "platform/iokit/IOReturnCodes.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

using nlohmann::json;

// Handed out as const, so entries can share one record. An empty parent makes getParentEntry
// answer kIOReturnNoDevice.
struct IORegistryEntry::Record {
    std::uint64_t id = 0;
    std::string className;
    std::string name;
    std::string path;
    std::optional<std::uint64_t> parent;
    json properties;
};

// The entries one walk brought back, so parents are found without asking again.
struct IORegistryEntry::Plane {
    std::shared_ptr<simmac::MachineAccess> machine;
    std::map<std::uint64_t, std::shared_ptr<const Record>> records;
};

namespace {

// Gives null when the entry is not an object or lacks an unsigned id; other unreadable fields fall
// back to empty values.
std::shared_ptr<const IORegistryEntry::Record> recordFrom(const json& entry) {
    if (!entry.is_object()) return nullptr;
    auto record = std::make_shared<IORegistryEntry::Record>();
    auto text = [&](const char* key) {
        auto at = entry.find(key);
        return at != entry.end() && at->is_string() ? at->get<std::string>() : std::string();
    };
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_number_unsigned()) return nullptr;
    record->id = id->get<std::uint64_t>();
    record->className = text("class");
    record->name = text("name");
    record->path = text("path");
    if (auto parent = entry.find("parent"); parent != entry.end() && parent->is_number_unsigned()) record->parent = parent->get<std::uint64_t>();
    auto properties = entry.find("properties");
    // Falling back to an empty object lets createCFProperty search without testing the type first.
    record->properties = properties != entry.end() && properties->is_object() ? *properties : json::object();
    return record;
}

template <std::size_t N>
IOReturn copyInto(const std::string& text, char (&buffer)[N]) {
    // Zeroing the buffer and copying at most N - 1 bytes leaves a terminator: a 200-byte name in
    // an IOName becomes 127 bytes and a zero.
    std::memset(buffer, 0, N);
    std::memcpy(buffer, text.data(), std::min(text.size(), N - 1));
    return kIOReturnSuccess;
}

}  // namespace

IORegistryEntry::IORegistryEntry(std::shared_ptr<const Record> record, std::shared_ptr<Plane> plane)
    : record_(std::move(record)), plane_(std::move(plane)) {}

IOReturn IORegistryEntry::getClass(IOName& name) const { return copyInto(record_->className, name); }

IOReturn IORegistryEntry::getName(IOName& name) const { return copyInto(record_->name, name); }

IOReturn IORegistryEntry::getPath(const char* plane, IOPath& path) const {
    if (std::strcmp(plane, kIOServicePlane) != 0) return kIOReturnBadArgument;
    // Tested before copyInto, which would cut the path silently. A path of 1023 bytes fits with
    // its terminator; one of 1024 is refused.
    if (record_->path.size() >= sizeof(IOPath)) return kIOReturnBadArgument;
    return copyInto(record_->path, path);
}

IOReturn IORegistryEntry::getRegistryEntryID(std::uint64_t& id) const {
    id = record_->id;
    return kIOReturnSuccess;
}

IOReturn IORegistryEntry::getParentEntry(const char* plane, std::optional<IORegistryEntry>& parent) const {
    // Cleared first, so a failure never leaves an earlier entry in the output.
    parent.reset();
    if (std::strcmp(plane, kIOServicePlane) != 0 || !record_->parent) return kIOReturnNoDevice;
    if (auto at = plane_->records.find(*record_->parent); at != plane_->records.end()) {
        parent.emplace(at->second, plane_);
        return kIOReturnSuccess;
    }
    // Reached when the walk did not bring the parent back. The fetched record is not added to the
    // Plane, so asking again sends another request.
    auto reply = plane_->machine->request({{"op", "ioreg.entry"}, {"registryID", *record_->parent}});
    auto record = reply ? recordFrom(*reply) : nullptr;
    if (!record) return kIOReturnNoDevice;
    // The parent shares this entry's Plane, so climbing further can still use the walk's records.
    parent.emplace(record, plane_);
    return kIOReturnSuccess;
}

std::optional<PropertyList> IORegistryEntry::createCFProperty(const std::string& key) const {
    auto at = record_->properties.find(key);
    if (at == record_->properties.end()) return std::nullopt;
    return propertyListFromJSON(*at);
}

IORegistry::IORegistry(std::shared_ptr<simmac::MachineAccess> machine) : machine_(std::move(machine)) {}

std::optional<std::vector<IORegistryEntry>> IORegistry::createRecursiveIterator(const char* plane) {
    if (std::strcmp(plane, kIOServicePlane) != 0) return std::nullopt;
    auto reply = machine_->request({{"op", "ioreg.walk"}});
    if (!reply || !reply->is_object()) return std::nullopt;
    auto entries = reply->find("entries");
    // A missing or malformed list gives none, while an empty array gives an empty list.
    if (entries == reply->end() || !entries->is_array()) return std::nullopt;
    auto shared = std::make_shared<IORegistryEntry::Plane>();
    shared->machine = machine_;
    // The root is recorded but not listed, so entries directly below it find their parent without
    // a request.
    if (auto root = reply->find("root"); root != reply->end())
        if (auto record = recordFrom(*root)) shared->records[record->id] = record;
    std::vector<IORegistryEntry> list;
    for (const auto& entry : *entries) {
        auto record = recordFrom(entry);
        if (!record) continue;  // an entry that cannot be read is not returned
        // If an id occurs twice, the later record answers parent lookups, though both entries are
        // listed.
        shared->records[record->id] = record;
        list.emplace_back(record, shared);
    }
    return list;
}

std::optional<IORegistryEntry> IORegistry::matchingServiceForRegistryID(std::uint64_t registryID) {
    auto reply = machine_->request({{"op", "ioreg.entry"}, {"registryID", registryID}});
    auto record = reply ? recordFrom(*reply) : nullptr;
    if (!record) return std::nullopt;
    // Only the machine is filled in, which getParentEntry needs for its request.
    auto shared = std::make_shared<IORegistryEntry::Plane>();
    shared->machine = machine_;
    return IORegistryEntry(record, shared);
}

}  // namespace kelvory
