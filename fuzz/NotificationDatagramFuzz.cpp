// Distributed-notification datagrams: any process of the user can send one to every listener.

#include "fuzz/FuzzCheck.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    auto received = DistributedNotificationCenter::fromDatagram(fuzz::text(data, size));
    if (!received) return 0;
    // A notification read from a datagram is sent on unchanged.
    auto datagram = DistributedNotificationCenter::datagram(received->name, received->object);
    auto again = DistributedNotificationCenter::fromDatagram(datagram);
    require(again.has_value(), "a datagram sent reads back", datagram);
    require(again->name == received->name && again->object == received->object,
            "a notification sent on reads back the same", datagram);
    return 0;
}
