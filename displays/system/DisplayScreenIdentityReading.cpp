// Reading screen identities from CoreGraphics, CoreDisplay's info dictionary and AppKit's screens.
#include "displays/DisplayScreenIdentity.hpp"
#include "displays/system/DisplaySystem.hpp"
#include "platform/foundation/PropertyList.hpp"

namespace kelvory {

namespace {

// Takes a flag stored as a boolean, integer or real; a number other than zero counts as true, so 2
// gives true and 0.0 gives false. An absent entry or one of another type gives none, which the
// caller can tell apart from false.
std::optional<bool> numberAsBoolean(const PropertyList* value) {
    if (!value) return std::nullopt;
    if (const auto* b = value->boolean()) return *b;
    if (const auto* i = value->integer()) return *i != 0;
    if (const auto* d = value->real()) return *d != 0;
    return std::nullopt;
}

std::optional<std::int64_t> numberAsInteger(const PropertyList* value) {
    if (!value) return std::nullopt;
    if (const auto* i = value->integer()) return *i;
    if (const auto* b = value->boolean()) return *b ? 1 : 0;
    // Casting a double outside the 64-bit range is undefined, so the bounds admit -2^63 and stop
    // just below 2^63. NaN fails both comparisons and ends as none; 3.9 is cut to 3.
    if (const auto* d = value->real(); d && *d >= -9.2233720368547758e18 && *d < 9.2233720368547758e18) return static_cast<std::int64_t>(*d);
    return std::nullopt;
}

}  // namespace

std::vector<std::uint32_t> onlineDisplayIDs(DisplaySystem& system) {
    std::uint32_t count = 0;
    if (system.displays().getOnlineDisplayList(0, nullptr, &count) != kCGErrorSuccess || count == 0) return {};
    std::vector<std::uint32_t> ids(count);
    std::uint32_t filled = 0;
    if (system.displays().getOnlineDisplayList(count, ids.data(), &filled) != kCGErrorSuccess) return {};
    // The list can change between the two calls. If 3 displays were counted and 2 filled in, the
    // spare zero ID is dropped; the minimum keeps a larger filled count from adding zero IDs.
    ids.resize(std::min(filled, count));
    return ids;
}

DisplayScreenIdentity DisplayScreenIdentity::read(std::uint32_t displayID, DisplaySystem& system) {
    const auto info = system.api().infoDictionary(displayID);
    // Points into info, which therefore has to live until the last find.
    const auto* dictionary = info ? info->dictionary() : nullptr;
    auto find = [&](const char* key) { return dictionary ? dictionary->find(key) : nullptr; };
    DisplayScreenIdentity identity;
    identity.displayID = displayID;
    identity.name = displayName(displayID, system.screenName(displayID), info ? &*info : nullptr);
    identity.vendorID = system.displays().vendorNumber(displayID);
    identity.productID = system.displays().modelNumber(displayID);
    identity.serialNumber = system.displays().serialNumber(displayID);
    identity.isBuiltin = system.displays().isBuiltin(displayID);
    if (const auto* location = find("IODisplayLocation"); location && location->string()) identity.ioLocation = *location->string();
    // An optional equals true only when it holds true, so both a missing key and a stored false go
    // on to the AirPlay key.
    if (numberAsBoolean(find("kCGDisplayIsVirtualDevice")) == true) identity.isVirtual = true;
    else identity.isVirtual = numberAsBoolean(find("kCGDisplayIsAirPlay")).value_or(false);
    identity.hasNativeBrightness = system.api().hasNativeBrightness(displayID, system.displays());
    identity.coreDisplayTransportType = numberAsInteger(find("kDisplayTransportType"));
    return identity;
}

std::vector<DisplayScreenIdentity> DisplayScreenIdentity::readAll(DisplaySystem& system) {
    std::vector<DisplayScreenIdentity> identities;
    for (auto id : onlineDisplayIDs(system)) identities.push_back(read(id, system));
    return identities;
}

}  // namespace kelvory
