#pragma once

#include <cstdint>

namespace kelvory {

// Flags of the code-signing calls, with the platform's values. The checks here have no
// page hashes or resource seals to skip, so the flags are accepted and change nothing.
using SecCSFlags = std::uint32_t;

inline constexpr SecCSFlags kSecCSDefaultFlags = 0;
inline constexpr SecCSFlags kSecCSCheckAllArchitectures = 1u << 0;
inline constexpr SecCSFlags kSecCSDoNotValidateExecutable = 1u << 1;
inline constexpr SecCSFlags kSecCSDoNotValidateResources = 1u << 2;
inline constexpr SecCSFlags kSecCSBasicValidateOnly = kSecCSDoNotValidateExecutable | kSecCSDoNotValidateResources;
inline constexpr SecCSFlags kSecCSCheckNestedCode = 1u << 3;
inline constexpr SecCSFlags kSecCSStrictValidate = 1u << 4;

// What SecCodeCopySigningInformation includes.
inline constexpr SecCSFlags kSecCSInternalInformation = 1u << 0;
inline constexpr SecCSFlags kSecCSSigningInformation = 1u << 1;
inline constexpr SecCSFlags kSecCSRequirementInformation = 1u << 2;  // brings the entitlements
inline constexpr SecCSFlags kSecCSDynamicInformation = 1u << 3;

}  // namespace kelvory
