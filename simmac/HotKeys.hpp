#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvory::simmac {

// The system-wide hot keys: which key combination belongs to which process, or to the
// system itself. A combination has one holder at a time; pressing it goes to that holder.
class HotKeys {
public:
    struct Registration {
        int ref = 0;
        int owner = 0;  // the holding process; 0 for the system
        std::uint32_t keyCode = 0;
        std::uint32_t modifiers = 0;
        std::uint32_t signature = 0;
        std::uint32_t id = 0;
        std::string name;  // what the system uses it for
    };

    // The Carbon modifier bits that tell combinations apart (command, shift, option, control);
    // Caps Lock and the rest do not.
    static constexpr std::uint32_t kModifierMask = 0x0100 | 0x0200 | 0x0800 | 0x1000;
    static constexpr int kExistsError = -9878;   // eventHotKeyExistsErr
    static constexpr int kInvalidError = -9879;  // eventHotKeyInvalidErr

    // A profile's "hotKeys" section: {"system": [{"keyCode": n, "modifiers": n, "name": text}...]},
    // the combinations the system holds. Throws RequestError when malformed.
    void configure(const nlohmann::json& section);

    // Throws RequestError with kExistsError when another holder has the combination.
    const Registration& add(int owner, std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t signature,
                            std::uint32_t id, const std::string& name = "");
    // Throws RequestError with kInvalidError when `ref` is not one of the owner's.
    void remove(int owner, int ref);
    // The system lets go of a combination it holds; false when it held none.
    bool release(std::uint32_t keyCode, std::uint32_t modifiers);
    void processEnded(int pid);

    // Who a press of the combination goes to.
    const Registration* holder(std::uint32_t keyCode, std::uint32_t modifiers) const;
    const std::vector<Registration>& registrations() const { return registrations_; }

    nlohmann::json toJSON() const;
    // A four-character code as text ('KVKA'), '?' for bytes that are not printable.
    static std::string fourCharacterText(std::uint32_t code);

private:
    std::vector<Registration> registrations_;
    int nextRef_ = 1;
};

}  // namespace kelvory::simmac
