#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kelvory {

// One argument of a log message, kept with its type so the format string can never
// read it as something else. Text arguments are held as views: build one only for the
// call that formats it.
class LogArgument {
public:
    using Value = std::variant<std::int64_t, std::uint64_t, double, bool, std::string_view, std::string>;

    LogArgument(bool value) : value_(value) {}
    template <std::signed_integral I>
    LogArgument(I value) : value_(static_cast<std::int64_t>(value)) {}
    template <std::unsigned_integral U>
        requires(!std::same_as<U, bool>)
    LogArgument(U value) : value_(static_cast<std::uint64_t>(value)) {}
    template <std::floating_point F>
    LogArgument(F value) : value_(static_cast<double>(value)) {}
    template <class E>
        requires std::is_enum_v<E>
    LogArgument(E value) : LogArgument(static_cast<std::underlying_type_t<E>>(value)) {}
    LogArgument(const char* value) : value_(std::string_view(value ? value : "(null)")) {}
    LogArgument(std::string_view value) : value_(value) {}
    LogArgument(const std::string& value) : value_(std::string_view(value)) {}
    LogArgument(const void* pointer) : value_(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer))) {}
    // Objects print their description, as "%@" does.
    template <class T>
        requires requires(const T& t) {
            { t.description() } -> std::convertible_to<std::string>;
        }
    LogArgument(const T& value) : value_(std::string(value.description())) {}

    const Value& value() const { return value_; }

private:
    Value value_;
};

// Composes a message from the platform's format string, as the log store shows it:
// - Conversions %d %i %u %o %x %X %c %f %F %e %E %g %G %a %A %s %@ %p with flags, width,
//   precision ("*" takes an argument) and length modifiers (hh h l ll q j z t L, ignored:
//   arguments carry their own types); "%%" is a percent sign.
// - Annotations in braces after the "%": "public" shows the value, "private" and
//   "sensitive" hide it as "<private>"; strings and objects (%s %@) are private unless
//   marked public, numbers are public unless marked private. "bool" prints true/false,
//   "BOOL" YES/NO, "errno" "[code: message]".
// - A missing argument prints "<missing>", extra arguments are ignored, a malformed
//   conversion is copied as it stands. Numbers use the C locale.
std::string formatLogMessage(std::string_view format, std::span<const LogArgument> arguments);

}  // namespace kelvory
