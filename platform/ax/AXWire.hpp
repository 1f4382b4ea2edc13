#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/ax/AXError.hpp"

namespace kelvory {

class AXUIElement;
class CFType;

// The Accessibility messages between a process and the simulated Mac. Replies come from
// another process and are read defensively: anything malformed is a failure (-25200),
// never a crash, and arrays nested deeper than `maxDepth` are refused the same way so a
// hostile peer cannot exhaust the reader's stack.
struct AXWire {
    static constexpr int maxDepth = 32;

    // Which element a handle stands for, as simmac names it.
    struct ElementRef {
        std::string kind;
        int pid = 0;
        int id = 0;
        bool operator==(const ElementRef&) const = default;
    };
    static nlohmann::json encode(const ElementRef& ref);
    static std::optional<ElementRef> decodeElementRef(const nlohmann::json& value);

    // The head of a reply: whether and when the owner answered, and its result code.
    struct Reply {
        bool hung = false;   // the application never reads the message
        double after = 0;    // seconds until its answer arrives
        AXError error = kAXErrorSuccess;
    };
    static std::expected<Reply, AXError> decodeReply(const nlohmann::json& reply);

    using ElementMaker = std::function<AXUIElement(const ElementRef&)>;
    // A value of a successful reply; null is "no value".
    static std::expected<CFType, AXError> decodeValue(const nlohmann::json& value, const ElementMaker& makeElement);
    // A list of names (attribute or action names).
    static std::expected<std::vector<std::string>, AXError> decodeNames(const nlohmann::json& value);
    // A value a caller sets.
    static nlohmann::json encode(const CFType& value);
};

}  // namespace kelvory
