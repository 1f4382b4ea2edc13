#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

// The audio hardware's objects as CoreAudio's property calls see them: the system object (1)
// with its default output device, and output devices with a name, a transport type and
// perhaps a main volume macOS can set. Listeners of the default output are counted, and a
// registration can be refused.
class AudioDevices {
public:
    struct Device {
        std::uint32_t id = 0;
        std::optional<std::string> name;
        std::uint32_t transport = 0;  // a four-character code: 'hdmi', 'dprt', 'bltn', …
        bool hasVolume = true;
        bool volumeSettable = true;
    };
    // From a profile's "audio" section: {"outputs": [{"name", "transport", "hasVolume",
    // "volumeSettable"}], "default": "name"}; the Mac's own speakers when there is none.
    explicit AudioDevices(const nlohmann::json& section);

    // audio.property, audio.listen, audio.unlisten, audio.add, audio.default, audio.fault,
    // audio.show; none for other ops. `publish` sends the change events.
    std::optional<nlohmann::json> handle(const std::string& op, const nlohmann::json& request,
                                         const std::function<void(const nlohmann::json&)>& publish);

    static std::uint32_t fourCC(const std::string& text);

private:
    nlohmann::json property(const nlohmann::json& request) const;
    const Device* device(std::uint32_t id) const;
    std::uint32_t addDevice(const nlohmann::json& spec);

    std::map<std::uint32_t, Device> devices_;
    std::uint32_t default_ = 0;
    std::uint32_t nextID_ = 60;
    int listeners_ = 0;
    bool refuseListeners_ = false;
    bool defaultFails_ = false;
};

}  // namespace kelvory::simmac
