/*
 * Plays a small part of CoreAudio for audio.* requests: a set of output devices, the default
 * output, property reads and a count of listeners. handle picks the operation, and property
 * answers reads from the system object or from one device. Failures that CoreAudio itself would
 * report come back as a status in the reply, while malformed requests throw RequestError. Two
 * fault switches, set through audio.fault, make chosen calls fail on demand.
 */
#include "simmac/displays/AudioDevices.hpp"

#include "simmac/Machine.hpp"

namespace kelvory::simmac {

namespace {

using nlohmann::json;

// Shares its number space with device ids and is tested first in property, so a device with this
// id could not be reached.
constexpr std::uint32_t systemObject = 1;
// CoreAudio's errors: an unknown object, an unknown property, an illegal operation.
constexpr std::int32_t badObject = 0x216F626A;    // '!obj'
constexpr std::int32_t unknownProperty = 0x77686F3F;  // 'who?'
constexpr std::int32_t illegalOperation = 0x6E6F7065;  // 'nope'

// Values above 32 bits are refused instead of being cut down to some other object's id.
std::uint32_t audioObjectField(const json& request, const char* name) {
    const auto at = request.find(name);
    if (at == request.end() || !at->is_number_integer() || at->get<std::int64_t>() < 0 || at->get<std::int64_t>() > UINT32_MAX)
        throw RequestError(std::string("“") + name + "” is a whole number from 0");
    return static_cast<std::uint32_t>(at->get<std::int64_t>());
}

// Undoes fourCC, taking the highest byte first.
std::string transportText(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((code >> shift) & 0xFF);
    return text;
}

}  // namespace

// Packs the first character into the highest byte: "dOut" becomes 0x644F7574. The cast to unsigned
// char keeps a byte above 0x7F from being sign-extended over the characters before it.
std::uint32_t AudioDevices::fourCC(const std::string& text) {
    if (text.size() != 4) throw RequestError("“" + text + "” is not a four-character code");
    std::uint32_t code = 0;
    for (char c : text) code = code << 8 | static_cast<unsigned char>(c);
    return code;
}

AudioDevices::AudioDevices(const json& section) {
    if (!section.is_null() && !section.is_object()) throw RequestError("“audio” is an object");
    // With no section at all there is one built-in output. A section without "outputs" gives no
    // devices.
    const auto outputs = section.is_object() ? section.value("outputs", json::array())
                                              : json::array({{{"name", "MacBook Pro Speakers"}, {"transport", "bltn"}}});
    for (const auto& spec : outputs) addDevice(spec);
    const auto chosen = section.is_object() ? section.value("default", json()) : json();
    // Without a chosen name, the first device met becomes the default and the test on 0 stops
    // later ones from replacing it. With a name, the last match wins, a device without a name
    // never matches, and no match leaves default_ as it was.
    for (const auto& [id, d] : devices_)
        if (chosen.is_null() ? default_ == 0 : d.name == chosen.get<std::string>()) default_ = id;
}

std::uint32_t AudioDevices::addDevice(const json& spec) {
    if (!spec.is_object()) throw RequestError("an audio output is an object");
    Device d;
    d.id = nextID_++;
    // A missing or non-string name leaves the device nameless instead of refusing it; property
    // then fails when that name is read.
    if (spec.contains("name") && spec["name"].is_string()) d.name = spec["name"].get<std::string>();
    // A transport that is not four characters throws here, before the device is stored, though its
    // id is already used up.
    d.transport = fourCC(spec.value("transport", std::string("bltn")));
    d.hasVolume = spec.value("hasVolume", true);
    d.volumeSettable = spec.value("volumeSettable", true);
    devices_[d.id] = d;
    return d.id;
}

const AudioDevices::Device* AudioDevices::device(std::uint32_t id) const {
    const auto at = devices_.find(id);
    return at == devices_.end() ? nullptr : &at->second;
}

json AudioDevices::property(const json& request) const {
    const auto object = audioObjectField(request, "object");
    const auto selector = fourCC(request.value("selector", std::string()));
    const auto want = request.value("want", std::string("data"));
    if (want != "data" && want != "has" && want != "settable") throw RequestError("“want” is data, has or settable");
    if (object == systemObject) {
        const bool known = selector == fourCC("dOut");
        // Asking whether a property exists succeeds either way, with the answer in the value. Just
        // the other two questions turn an unknown selector into an error.
        if (want == "has") return {{"status", 0}, {"value", known}};
        if (!known) return {{"status", unknownProperty}};
        if (want == "settable") return {{"status", 0}, {"value", true}};
        // This fault affects reading the default only; "has" and "settable" have already been
        // answered as usual.
        if (defaultFails_) return {{"status", illegalOperation}};
        return {{"status", 0}, {"value", default_}};
    }
    const auto* d = device(object);
    if (!d) return {{"status", badObject}};
    const bool volume = selector == fourCC("vmvc");
    // The volume property exists only on a device with hasVolume, so elsewhere "has" gives false
    // and a read gives unknownProperty.
    const bool known = selector == fourCC("lnam") || selector == fourCC("tran") || (volume && d->hasVolume);
    if (want == "has") return {{"status", 0}, {"value", known}};
    if (!known) return {{"status", unknownProperty}};
    // Name and transport are never settable, and the volume is when the device says so.
    if (want == "settable") return {{"status", 0}, {"value", volume && d->volumeSettable}};
    // A nameless device still answers true to "has" for its name; the read itself is what fails.
    if (selector == fourCC("lnam")) return d->name ? json{{"status", 0}, {"value", *d->name}} : json{{"status", unknownProperty}};
    if (selector == fourCC("tran")) return {{"status", 0}, {"value", d->transport}};
    // Only the volume selector gets this far, and it reads as a fixed 1.0.
    return {{"status", 0}, {"value", 1.0}};
}

// Returns nullopt for an operation outside audio.*, which tells the caller that the request was
// not handled here. An unknown audio.* operation throws instead.
std::optional<json> AudioDevices::handle(const std::string& op, const json& request, const std::function<void(const json&)>& publish) {
    if (!op.starts_with("audio.")) return std::nullopt;
    if (op == "audio.property") return property(request);
    if (op == "audio.listen") {
        // The selector is compared as text and not through fourCC, so one of the wrong length
        // gives a status here, where property would throw.
        if (audioObjectField(request, "object") != systemObject || request.value("selector", std::string()) != "dOut")
            return json{{"status", unknownProperty}};
        if (refuseListeners_) return json{{"status", illegalOperation}};
        // Listeners are counted, not identified: two listens need two unlistens, and unlisten does
        // not look at the object or selector.
        ++listeners_;
        return json{{"status", 0}};
    }
    if (op == "audio.unlisten") {
        if (listeners_ == 0) return json{{"status", illegalOperation}};
        --listeners_;
        return json{{"status", 0}};
    }
    if (op == "audio.add") {
        // The request itself serves as the device's description. Adding a device neither changes
        // the default nor publishes an event.
        const auto id = addDevice(request);
        return json{{"deviceID", id}};
    }
    if (op == "audio.default") {
        // The user picks another output (or none is left): listeners hear of it.
        std::uint32_t chosen = 0;
        if (request.contains("name")) {
            // If several outputs share the name, the last one met is chosen.
            for (const auto& [id, d] : devices_)
                if (d.name && request["name"] == *d.name) chosen = id;
            if (chosen == 0) throw RequestError("no audio output " + request["name"].dump());
        } else if (request.contains("deviceID")) {
            chosen = audioObjectField(request, "deviceID");
            if (chosen != 0 && !device(chosen)) throw RequestError("no audio output " + std::to_string(chosen));
        }
        default_ = chosen;
        // Published after default_ is set, so a listener that reads the default in response gets
        // the new one. It goes out even if the choice did not change or the listener count is 0.
        publish({{"event", "audio.propertyChanged"}, {"object", systemObject}, {"selector", "dOut"}});
        return json{{"deviceID", default_}};
    }
    if (op == "audio.fault") {
        const auto name = request.value("fault", std::string());
        // Naming a fault without "on" switches it on, and it stays so until a request with "on"
        // false.
        const bool on = request.value("on", true);
        if (name == "refuseListener") refuseListeners_ = on;
        else if (name == "defaultFails") defaultFails_ = on;
        else throw RequestError("no audio fault “" + name + "” (refuseListener, defaultFails)");
        return json::object();
    }
    if (op == "audio.show") {
        json outputs = json::array();
        // A nameless device is listed with a null name, and the transport is turned back into its
        // four characters.
        for (const auto& [id, d] : devices_)
            outputs.push_back({{"deviceID", id}, {"name", d.name ? json(*d.name) : json()}, {"transport", transportText(d.transport)},
                               {"hasVolume", d.hasVolume}, {"volumeSettable", d.volumeSettable}});
        return json{{"outputs", outputs}, {"default", default_}, {"listeners", listeners_}};
    }
    throw RequestError("unknown audio request “" + op + "”");
}

}  // namespace kelvory::simmac
