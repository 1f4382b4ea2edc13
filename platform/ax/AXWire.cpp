/*
 * Translates between the JSON of an ax.call and the typed values used by elements. For an incoming
 * reply, `decodeReply` first checks the outer fields, and then `decodeValue` or `decodeNames`
 * reads the value inside. Plain JSON stands for strings, booleans, numbers and arrays, while
 * elements and geometry travel as an object whose single key names the type. Encoding and decoding
 * must agree on those keys and on the order of the numbers.
 */
#include "platform/ax/AXWire.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/ax/AXElementImpl.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

// [a, b] or [a, b, c, d] of finite numbers.
std::optional<std::vector<double>> numbers(const json& value, std::size_t count) {
    // The count must match exactly: [1, 2, 3] is not accepted as a point.
    if (!value.is_array() || value.size() != count) return std::nullopt;
    std::vector<double> list;
    for (const auto& n : value) {
        if (!n.is_number()) return std::nullopt;
        const double d = n.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        list.push_back(d);
    }
    return list;
}

// Arrays recurse, and `depth` counts the arrays around the current value, so nesting beyond
// maxDepth fails instead of using up the stack. A null inside an array fails as well, unlike a
// null at the top, which means no value.
std::expected<CFType, AXError> decode(const json& value, const AXWire::ElementMaker& makeElement, int depth) {
    const auto failed = std::unexpected(kAXErrorFailure);
    if (value.is_string()) return CFType(value.get<std::string>());
    if (value.is_boolean()) return CFType(value.get<bool>());
    if (value.is_number()) {
        // Integers become doubles too, so whole numbers beyond 2^53 may lose their last digits.
        const double d = value.get<double>();
        if (!std::isfinite(d)) return failed;
        return CFType(d);
    }
    if (value.is_array()) {
        if (depth >= AXWire::maxDepth) return failed;
        CFType::Array items;
        items.reserve(value.size());
        for (const auto& item : value) {
            auto decoded = decode(item, makeElement, depth + 1);
            // One bad item fails the whole array; no partial list is returned.
            if (!decoded) return decoded;
            items.push_back(std::move(*decoded));
        }
        return CFType(std::move(items));
    }
    if (!value.is_object() || value.size() != 1) return failed;
    // Bound to the object's own iterator: items() hands out proxies that end with the statement.
    const auto first = value.begin();
    const std::string& key = first.key();
    const json& inner = first.value();
    if (key == "element") {
        auto ref = AXWire::decodeElementRef(inner);
        if (!ref) return failed;
        return CFType(makeElement(*ref));
    }
    if (key == "point") {
        auto n = numbers(inner, 2);
        if (!n) return failed;
        return CFType(AXValue(CGPoint{(*n)[0], (*n)[1]}));
    }
    if (key == "size") {
        auto n = numbers(inner, 2);
        if (!n) return failed;
        return CFType(AXValue(CGSize{(*n)[0], (*n)[1]}));
    }
    if (key == "rect") {
        auto n = numbers(inner, 4);
        if (!n) return failed;
        return CFType(AXValue(CGRect{{(*n)[0], (*n)[1]}, {(*n)[2], (*n)[3]}}));
    }
    if (key == "range") {
        auto n = numbers(inner, 2);
        // The bound lies just below 2^53, about 9.007e15, where a double still holds every whole
        // number exactly and the cast fits a 64-bit long. A fraction is cut off: 2.7 becomes 2.
        if (!n || std::fabs((*n)[0]) > 9e15 || std::fabs((*n)[1]) > 9e15) return failed;
        return CFType(AXValue(CFRange{static_cast<long>((*n)[0]), static_cast<long>((*n)[1])}));
    }
    return failed;
}

}  // namespace

json AXWire::encode(const ElementRef& ref) { return {{"kind", ref.kind}, {"pid", ref.pid}, {"id", ref.id}}; }

std::optional<AXWire::ElementRef> AXWire::decodeElementRef(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto kind = value.find("kind");
    auto pid = value.find("pid");
    auto id = value.find("id");
    if (kind == value.end() || !kind->is_string() || pid == value.end() || id == value.end()) return std::nullopt;
    // Whole numbers that fit: a pid or id out of range is malformed, never truncated.
    auto whole = [](const json& n) -> std::optional<int> {
        // Unsigned numbers are tested first because reading a huge one as signed would wrap:
        // 18446744073709551615 would turn into -1 and pass as a valid id. A number with a fraction
        // part, even 7.0, is refused further down.
        if (n.is_number_unsigned()) {
            const auto u = n.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
            return static_cast<int>(u);
        }
        if (!n.is_number_integer()) return std::nullopt;
        const auto i = n.get<std::int64_t>();
        if (i < INT32_MIN || i > INT32_MAX) return std::nullopt;
        return static_cast<int>(i);
    };
    auto p = whole(*pid);
    auto i = whole(*id);
    if (!p || !i) return std::nullopt;
    return ElementRef{kind->get<std::string>(), *p, *i};
}

std::expected<AXWire::Reply, AXError> AXWire::decodeReply(const json& reply) {
    if (!reply.is_object()) return std::unexpected(kAXErrorFailure);
    Reply head;
    if (auto hung = reply.find("hung"); hung != reply.end()) {
        if (!hung->is_boolean()) return std::unexpected(kAXErrorFailure);
        head.hung = hung->get<bool>();
        // A hung reply needs no other field, so it returns before the error and the value are
        // demanded.
        if (head.hung) return head;
    }
    if (auto after = reply.find("after"); after != reply.end()) {
        if (!after->is_number()) return std::unexpected(kAXErrorFailure);
        head.after = after->get<double>();
        // Delays are added up over a batch, so a negative one would shorten the wait for the
        // others.
        if (!std::isfinite(head.after) || head.after < 0) return std::unexpected(kAXErrorFailure);
    }
    auto error = reply.find("error");
    if (error == reply.end() || !error->is_number_integer()) return std::unexpected(kAXErrorFailure);
    const auto code = error->get<std::int64_t>();
    if (code < INT32_MIN || code > INT32_MAX) return std::unexpected(kAXErrorFailure);
    head.error = static_cast<AXError>(code);
    // Success must bring a value key, which the caller then moves out. The key may hold null, and
    // `decodeValue` turns that into kAXErrorNoValue.
    if (head.error == kAXErrorSuccess && !reply.contains("value")) return std::unexpected(kAXErrorFailure);
    return head;
}

std::expected<CFType, AXError> AXWire::decodeValue(const json& value, const ElementMaker& makeElement) {
    if (value.is_null()) return std::unexpected(kAXErrorNoValue);
    return decode(value, makeElement, 0);
}

std::expected<std::vector<std::string>, AXError> AXWire::decodeNames(const json& value) {
    if (!value.is_array()) return std::unexpected(kAXErrorFailure);
    std::vector<std::string> names;
    for (const auto& name : value) {
        // An empty list is fine, but a single entry that is not a string fails the whole reply.
        if (!name.is_string()) return std::unexpected(kAXErrorFailure);
        names.push_back(name.get<std::string>());
    }
    return names;
}

json AXWire::encode(const CFType& value) {
    if (const auto* s = value.string()) return *s;
    // Tests whether a boolean is present, not whether it is true, so false is encoded as well.
    if (auto b = value.boolean()) return *b;
    if (auto n = value.number()) return *n;
    if (const auto* e = value.element()) return {{"element", encode(e->impl().ref)}};
    if (const auto* v = value.axValue()) {
        if (auto p = v->point()) return {{"point", {p->x, p->y}}};
        if (auto s = v->size()) return {{"size", {s->width, s->height}}};
        if (auto r = v->rect()) return {{"rect", {r->origin.x, r->origin.y, r->size.width, r->size.height}}};
        if (auto r = v->range()) return {{"range", {r->location, r->length}}};
        // Reached by an AXValue that wraps an error code, which has no form of its own here.
        return nullptr;
    }
    // Starts as an explicit array so that an empty one is sent as [] and not as null.
    json list = json::array();
    if (const auto* a = value.array())
        for (const auto& item : *a) list.push_back(encode(item));
    return list;
}

}  // namespace kelvory
