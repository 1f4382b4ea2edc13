/*
 * These are the failure codes that the SMC transport returns and the tests compare against, with a
 * lookup from code to text. The values are written in unsigned hex and cast because, with the top
 * bit set, they lie beyond the positive range of a signed 32-bit IOReturn: 0xE00002BD is held as
 * -536870211.
 */
#pragma once

#include <optional>
#include <string>

#include "smc/SMCError.hpp"

namespace kelvory {

// IOKit's common return codes (sys_iokit, sub_iokit_common).
inline constexpr IOReturn kIOReturnNoMemory = static_cast<IOReturn>(0xE00002BDu);
// SimmacSMCTransport returns this when a reply arrived but could not be read;
// kIOReturnNotResponding covers the case of no reply.
inline constexpr IOReturn kIOReturnIPCError = static_cast<IOReturn>(0xE00002BFu);
inline constexpr IOReturn kIOReturnNoDevice = static_cast<IOReturn>(0xE00002C0u);
inline constexpr IOReturn kIOReturnNotPrivileged = static_cast<IOReturn>(0xE00002C1u);
inline constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xE00002C2u);
inline constexpr IOReturn kIOReturnExclusiveAccess = static_cast<IOReturn>(0xE00002C5u);
inline constexpr IOReturn kIOReturnUnsupported = static_cast<IOReturn>(0xE00002C7u);
inline constexpr IOReturn kIOReturnNotOpen = static_cast<IOReturn>(0xE00002CDu);
inline constexpr IOReturn kIOReturnBusy = static_cast<IOReturn>(0xE00002D5u);
inline constexpr IOReturn kIOReturnTimeout = static_cast<IOReturn>(0xE00002D6u);
inline constexpr IOReturn kIOReturnNotReady = static_cast<IOReturn>(0xE00002D8u);
inline constexpr IOReturn kIOReturnNotPermitted = static_cast<IOReturn>(0xE00002E2u);
inline constexpr IOReturn kIOReturnAborted = static_cast<IOReturn>(0xE00002EBu);
inline constexpr IOReturn kIOReturnNotResponding = static_cast<IOReturn>(0xE00002EDu);

// mach_error_string's text for a return code, for the codes that have one.
std::optional<std::string> ioReturnMessage(IOReturn code);

}  // namespace kelvory
