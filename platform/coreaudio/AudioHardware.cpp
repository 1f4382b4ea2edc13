/*
 * Answers audio property calls by turning each into a JSON request to the machine and reading a
 * status and a value back. The getters share one path: ask sends the request and returns the value
 * as JSON text, and the caller parses that text or compares it. Without a machine or a usable
 * reply they fail with kAudioHardwareIllegalOperationError, except hasProperty, which says false.
 * Listeners go the other way: the machine's change events are filtered here and passed to the
 * queue given at registration.
 */
#include "platform/coreaudio/AudioHardware.hpp"

#include <nlohmann/json.hpp>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

namespace {

using nlohmann::json;

// Spells a four-character code as text, highest byte first: 0x644F7574 gives 0x64 'd' at shift 24,
// then 'O', 'u' and 't', so "dOut". Requests and the event filter must use the same spelling to
// match.
std::string codeText(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((code >> shift) & 0xFF);
    return text;
}

// A reply without an integer status counts as a failure, so a malformed reply can't pass for
// success.
OSStatus statusOf(const json& reply) {
    const auto at = reply.find("status");
    if (at == reply.end() || !at->is_number_integer()) return kAudioHardwareIllegalOperationError;
    return static_cast<OSStatus>(at->get<std::int64_t>());
}

}  // namespace

// One registration. It shares ownership of the block, and destroying it also destroys the event
// subscription.
struct AudioHardware::Listener {
    AudioObjectID object = 0;
    AudioObjectPropertyAddress address;
    DispatchQueuePtr queue;
    ListenerBlock block;
    simmac::Subscription events;
};

AudioHardware::AudioHardware(std::shared_ptr<simmac::MachineAccess> machine) : machine_(std::move(machine)) {}

AudioHardware::~AudioHardware() = default;

// The reply's status and its value as JSON text; none when the hardware can't be asked.
std::optional<std::pair<OSStatus, std::string>> AudioHardware::ask(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                                   const char* want) const {
    if (!machine_) return std::nullopt;
    const auto reply = machine_->request({{"op", "audio.property"},
                                          {"object", object},
                                          {"selector", codeText(address.selector)},
                                          {"scope", codeText(address.scope)},
                                          {"element", address.element},
                                          {"want", want}});
    if (!reply || !reply->is_object()) return std::nullopt;
    const auto value = reply->find("value");
    return std::pair{statusOf(*reply), value == reply->end() ? std::string() : value->dump()};
}

std::pair<OSStatus, std::uint32_t> AudioHardware::getUInt32(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    const auto answer = ask(object, address, "data");
    if (!answer) return {kAudioHardwareIllegalOperationError, 0};
    if (answer->first != 0) return {answer->first, 0};
    // With exceptions turned off, bad JSON parses to a discarded value that fails the type check
    // below. The empty text ask returns for a missing value ends there too.
    const auto value = json::parse(answer->second, nullptr, false);
    // The range is checked before narrowing: 4294967295 is accepted, while -1 and 4294967296 are
    // errors rather than wrapped values.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > UINT32_MAX)
        return {kAudioHardwareIllegalOperationError, 0};
    return {0, static_cast<std::uint32_t>(value.get<std::int64_t>())};
}

std::pair<OSStatus, std::optional<std::string>> AudioHardware::getString(AudioObjectID object,
                                                                         const AudioObjectPropertyAddress& address) const {
    const auto answer = ask(object, address, "data");
    if (!answer) return {kAudioHardwareIllegalOperationError, std::nullopt};
    if (answer->first != 0) return {answer->first, std::nullopt};
    const auto value = json::parse(answer->second, nullptr, false);
    if (!value.is_string()) return {kAudioHardwareIllegalOperationError, std::nullopt};
    return {0, value.get<std::string>()};
}

bool AudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    const auto answer = ask(object, address, "has");
    // This compares JSON text, so only the boolean true matches; the string "true" would arrive
    // with its quotes.
    return answer && answer->first == 0 && answer->second == "true";
}

std::pair<OSStatus, bool> AudioHardware::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    const auto answer = ask(object, address, "settable");
    if (!answer) return {kAudioHardwareIllegalOperationError, false};
    return {answer->first, answer->first == 0 && answer->second == "true"};
}

OSStatus AudioHardware::addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueuePtr queue,
                                                 ListenerBlock block) {
    if (!machine_ || !block || !queue) return kAudioHardwareIllegalOperationError;
    const auto reply = machine_->request({{"op", "audio.listen"}, {"object", object}, {"selector", codeText(address.selector)}});
    if (!reply || !reply->is_object()) return kAudioHardwareIllegalOperationError;
    // Nothing is stored until the machine has accepted the request, so a failed add leaves no
    // registration behind.
    if (const auto status = statusOf(*reply); status != 0) return status;
    auto listener = std::make_unique<Listener>(Listener{object, address, queue, block, {}});
    const auto selector = codeText(address.selector);
    // The callback and the queued work hold the block weakly. Once the registration is removed,
    // work still waiting on the queue runs the block only if someone else keeps it alive.
    std::weak_ptr<std::function<void()>> weak = block;
    listener->events = machine_->subscribe("audio.propertyChanged", [object, selector, queue, weak](const json& event) {
        // Only object and selector are compared, not scope or element. An event without a selector
        // yields an empty string, which can't equal a four-character code.
        if (event.value("object", 0u) != object || event.value("selector", std::string()) != selector) return;
        queue->async([weak] {
            if (auto block = weak.lock()) (*block)();
        });
    });
    // The key is the block's address, so adding the same block again replaces its earlier entry.
    listeners_[block.get()] = std::move(listener);
    return 0;
}

OSStatus AudioHardware::removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueuePtr,
                                                    const ListenerBlock& block) {
    const auto at = listeners_.find(block.get());
    // Removal needs the object and the whole address given at registration; on a mismatch the
    // entry stays. A null block isn't found, since adding one is refused.
    if (at == listeners_.end() || at->second->object != object || !(at->second->address == address))
        return kAudioHardwareIllegalOperationError;
    // The local entry goes first and the unlisten reply is ignored, so removal succeeds here
    // whatever the machine answers.
    listeners_.erase(at);
    if (machine_) (void)machine_->request({{"op", "audio.unlisten"}, {"object", object}, {"selector", codeText(address.selector)}});
    return 0;
}

}  // namespace kelvory
