// The focus agent's reading of its standard input: framing, request decoding and the reply
// for every item. Every item gets one reply line below the limit; a reply to a readable
// request carries its id and is accepted by the application, and only unreadable or
// over-long lines are answered without an id.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/FuzzCheck.hpp"
#include "focus-agent/FocusAgentService.hpp"

namespace {

// A poster that focuses nothing and answers in turn with each outcome a post can have.
struct CyclingPoster final : kelvory::FocusPosting {
    std::vector<std::string> missing;
    int next = 0;
    const std::vector<std::string>& missingSymbols() const override { return missing; }
    kelvory::FocusPostResult post(std::int32_t, std::uint32_t, std::optional<std::uint32_t>) override {
        switch (next++ % 4) {
        case 0: return kelvory::FocusPostResult::posted();
        case 1: return kelvory::FocusPostResult::noProcess();
        case 2: return kelvory::FocusPostResult::unavailable();
        default: return kelvory::FocusPostResult::failed("make key 0/5");
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const kelvory::FocusAgentService service{std::make_shared<CyclingPoster>(), 4242, 4241};
    kelvory::LineFramer framer(kelvory::FocusAgentWire::lineLimit);
    // Cut the input into two chunks at a point it chooses, as reads would.
    const std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (auto chunk : {bytes.substr(0, cut), bytes.substr(cut)}) {
        for (const auto& item : framer.feed(chunk)) {
            using Error = kelvory::FocusAgentMessage::ErrorCode;
            const auto answer = service.handle(item);
            const auto line = kelvory::FocusAgentWire::encode(answer);
            if (line.empty() || line.back() != '\n' || line.size() > kelvory::FocusAgentWire::lineLimit) __builtin_trap();
            if (!answer.id) {
                if (answer.error != Error::tooLong && answer.error != Error::invalidRequest) __builtin_trap();
                continue;
            }
            const auto reply = kelvory::FocusAgentWire::decodeMessage(std::string_view(line).substr(0, line.size() - 1));
            if (!reply || reply->kind != kelvory::FocusAgentMessage::Kind::reply || !(*reply == answer)) __builtin_trap();
        }
    }
    if (framer.buffer.size() >= kelvory::FocusAgentWire::lineLimit) __builtin_trap();
    return 0;
}
