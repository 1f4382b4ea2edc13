// The kernel's socket tables as the Servers scan reads them: the first byte picks the table
// (tcp, tcp6, udp, udp6), the rest is its text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/libproc/ProcNetTable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto transport = (data[0] & 1) ? kelvory::ProcNetSocket::Transport::udp : kelvory::ProcNetSocket::Transport::tcp;
    const bool ipv6 = (data[0] & 2) != 0;
    kelvory::ProcNetTable table;
    table.addTable(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), transport, ipv6);
    (void)table.socket(0);
    return 0;
}
