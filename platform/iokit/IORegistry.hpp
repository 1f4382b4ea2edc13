#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/PropertyList.hpp"
#include "smc/SMCError.hpp"

namespace kelvory {
namespace simmac {
class MachineAccess;
}

inline constexpr const char* kIOServicePlane = "IOService";

// io_name_t and io_string_t: the fixed buffers names and paths are read into.
using IOName = char[128];
using IOPath = char[1024];

// A handle on one I/O registry entry (io_registry_entry_t). Copies share the entry; the last
// one gone releases it.
class IORegistryEntry {
public:
    struct Record;
    struct Plane;
    IORegistryEntry(std::shared_ptr<const Record> record, std::shared_ptr<Plane> plane);

    // IOObjectGetClass: the class name, cut to fit the buffer.
    IOReturn getClass(IOName& name) const;
    // IORegistryEntryGetName.
    IOReturn getName(IOName& name) const;
    // IORegistryEntryGetPath in the IOService plane; kIOReturnBadArgument when it does not fit.
    IOReturn getPath(const char* plane, IOPath& path) const;
    // IORegistryEntryGetRegistryEntryID.
    IOReturn getRegistryEntryID(std::uint64_t& id) const;
    // IORegistryEntryGetParentEntry; kIOReturnNoDevice at the root.
    IOReturn getParentEntry(const char* plane, std::optional<IORegistryEntry>& parent) const;
    // IORegistryEntryCreateCFProperty: the property as a CF value (string, number, Boolean,
    // dictionary, array, data), or none.
    std::optional<PropertyList> createCFProperty(const std::string& key) const;

private:
    std::shared_ptr<const Record> record_;
    std::shared_ptr<Plane> plane_;
};

// The I/O registry of the simulated Mac, reached through the process's machine connection.
class IORegistry {
public:
    explicit IORegistry(std::shared_ptr<simmac::MachineAccess> machine);

    // IORegistryEntryCreateIterator over the whole plane below the root, recursive, in walk
    // order (IORegistryGetRootEntry then the iterator); none when the iterator cannot be created.
    std::optional<std::vector<IORegistryEntry>> createRecursiveIterator(const char* plane);
    // IOServiceGetMatchingService(kIOMainPortDefault, IORegistryEntryIDMatching(id)): none when no entry has the ID.
    std::optional<IORegistryEntry> matchingServiceForRegistryID(std::uint64_t registryID);

private:
    std::shared_ptr<simmac::MachineAccess> machine_;
};

}  // namespace kelvory
