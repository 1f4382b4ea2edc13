// simmac's trackpad scripts (`simmac touch SCRIPT`): JSON a person or a test writes.

#include <cmath>
#include <string_view>

#include "fuzz/FuzzCheck.hpp"
#include "simmac/TrackpadScript.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

// Parses the input as a script and, when it is accepted, walks the frames once to check their
// order, their time limit and their number of contacts. Refused text ends the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto script = simmac::TrackpadScript::parse(text);
    if (!script) return 0;
    require(!script->frames.empty(), "a script has frames");
    // Calling back() needs at least one frame, so the check for emptiness comes first.
    require(script->frames.back().contacts.empty(), "a script ends with the fingers lifted");
    double last = -1;
    for (const auto& frame : script->frames) {
        // Equal times pass: 0, 0.5, 0.5 is in order, while 0.5, 0.4 is not. Infinity would pass
        // the comparison, hence the finite test.
        require(std::isfinite(frame.at) && frame.at >= last, "frames come in time order");
        require(frame.at <= simmac::TrackpadScript::maximumDuration + 1, "a script stays within its limit");
        require(frame.contacts.size() <= simmac::TrackpadScript::maximumContacts, "at most 40 contacts");
        last = frame.at;
    }
    return 0;
}
