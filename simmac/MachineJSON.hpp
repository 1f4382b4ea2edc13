#pragma once

#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "simmac/Screen.hpp"
#include "simmac/StatusBar.hpp"
#include "simmac/WindowServer.hpp"

namespace kelvory::simmac {

// JSON forms of the machine's values, as requests, replies and profiles carry them.
nlohmann::json toJSON(const Rect& rect);
// {"x","y","width","height"} or [x, y, width, height]; throws RequestError otherwise.
Rect rectFromJSON(const nlohmann::json& value);
// The same for a client reading a reply: none instead of an exception.
std::optional<Rect> rectInReply(const nlohmann::json& value);
nlohmann::json toJSON(const Screen& screen);
Screen screenFromJSON(const nlohmann::json& value, bool holdsMenuBar);
nlohmann::json toJSON(const Window& window);
Window windowFromJSON(const nlohmann::json& value);
// A status button's look: `base` with the fields a request carries (toolTip,
// accessibilityValue, imagePosition, monospacedDigits, imageTemplate); throws RequestError.
ButtonLook buttonLookFrom(const nlohmann::json& request, ButtonLook base);
nlohmann::json toJSON(const ButtonLook& look);

// Throws RequestError unless `value` is a number `T` can hold: a client's 1e300 must not become
// an integer by undefined conversion.
void requireWholeRange(double value, const char* key, double low, double high);
// `object.value(key, fallback)` for an integer field, refusing a floating-point number out of T's range.
template <class T>
T wholeValue(const nlohmann::json& object, const char* key, T fallback) {
    if (object.is_object())
        if (auto at = object.find(key); at != object.end() && at->is_number_float()) {
            const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
            requireWholeRange(at->template get<double>(), key, std::numeric_limits<T>::is_signed ? -upper : -1.0, upper);
        }
    return object.value(key, fallback);
}
// A field's value as an int: a whole number in int's range (a floating-point one is cut to its whole
// part, as before); throws RequestError for anything else, 1e300 and "7" included.
int wholeInt(const nlohmann::json& value, const char* key);

// The number the window list gives an open menu that has no window of its own (a status
// item's menu shown as its Accessibility child, a popped-up menu).
int openMenuWindowNumber(const nlohmann::json& open);

}  // namespace kelvory::simmac
