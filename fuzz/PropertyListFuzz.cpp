// The property-list reader: information lists embedded in executables a peer check reads, and
// launchd lists.

#include "fuzz/FuzzCheck.hpp"
#include "platform/foundation/PropertyList.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    auto first = PropertyList::fromXML(fuzz::text(data, size));
    if (!first) {
        require(!first.error().message.empty(), "a refusal says why");
        return 0;
    }
    // Compared as text, since a real that is NaN never equals itself.
    std::string xml = first->toXML();
    auto second = PropertyList::fromXML(xml);
    require(second.has_value(), "the XML written for a list reads back", xml);
    require(second->toXML() == xml, "a list read back writes the same XML", xml);
    return 0;
}
