// simmac's launchd: the daemon plists it reads from a bundle, whose KeepAlive (a boolean, or
// PathState conditions) and ThrottleInterval decide when it starts a daemon again. The bound on
// work is the default input size: reading is linear in the text.

#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "simmac/DaemonDefinition.hpp"

using namespace kelvory;
using kelvory::fuzz::require;
using simmac::DaemonDefinition;

namespace {

const std::string bundle = "/Applications/Kelvory.app";
const std::string source = bundle + "/Contents/Library/LaunchDaemons/fuzz.plist";

std::expected<DaemonDefinition, std::string> parse(std::string_view xml) {
    return simmac::parseDaemonDefinition(xml, bundle, source);
}

// The plist of every key the definition keeps, as launchd would read it.
std::string plistOf(const DaemonDefinition& definition) {
    PropertyList::Dictionary keys;
    keys.set("Label", definition.label);
    keys.set("Program", definition.program);
    keys.set("ProgramArguments", PropertyList::Array(definition.arguments.begin(), definition.arguments.end()));
    PropertyList::Dictionary services;
    for (const auto& name : definition.machServices) services.set(name, true);
    keys.set("MachServices", std::move(services));
    if (!definition.standardOutPath.empty()) keys.set("StandardOutPath", definition.standardOutPath);
    if (!definition.standardErrorPath.empty()) keys.set("StandardErrorPath", definition.standardErrorPath);
    keys.set("AssociatedBundleIdentifiers", PropertyList::Array(definition.associatedBundleIdentifiers.begin(),
                                                                 definition.associatedBundleIdentifiers.end()));
    if (!definition.keepAlivePathState.empty()) {
        PropertyList::Dictionary paths;
        for (const auto& [path, state] : definition.keepAlivePathState) paths.set(path, state);
        PropertyList::Dictionary conditions;
        conditions.set("PathState", std::move(paths));
        keys.set("KeepAlive", std::move(conditions));
    } else {
        keys.set("KeepAlive", definition.keepAlive);
    }
    // The largest whole number a double of this size came from reads back as the same double.
    constexpr double beyondSigned = 9223372036854775808.0;
    keys.set("ThrottleInterval", definition.throttleInterval >= beyondSigned
                                     ? INT64_MAX
                                     : static_cast<std::int64_t>(definition.throttleInterval));
    return PropertyList(std::move(keys)).toXML();
}

bool namesKeepAliveKeys(const std::string& message) {
    return message.find("KeepAlive") != std::string::npos || message.find("ThrottleInterval") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto text = fuzz::text(data, size);
    auto definition = parse(text);
    if (!definition) {
        require(definition.error().starts_with(source + ": ") && definition.error().size() > source.size() + 2,
                "a refusal names the plist and says why", definition.error());
    } else {
        require(!definition->label.empty() && !definition->program.empty() && !definition->arguments.empty(),
                "a daemon read has a label, a program and its arguments");
        // What launchd's look at the daemons relies on: a whole, non-negative pause between
        // starts, and conditions on absolute paths, kept apart from an unconditional KeepAlive.
        const double throttle = definition->throttleInterval;
        require(std::isfinite(throttle) && throttle >= 0 && std::floor(throttle) == throttle,
                "the throttle interval is a whole number of seconds");
        require(!(definition->keepAlive && !definition->keepAlivePathState.empty()),
                "KeepAlive is a boolean or path conditions, never both");
        for (const auto& [path, state] : definition->keepAlivePathState)
            require(!path.empty() && path.front() == '/', "a PathState path is absolute", path);
        require(definition->keptAlive() == (definition->keepAlive || !definition->keepAlivePathState.empty()),
                "a daemon is kept alive exactly when KeepAlive says so");

        const std::string written = plistOf(*definition);
        auto again = parse(written);
        require(again.has_value(), "the plist of a definition reads back", written);
        require(*again == *definition, "the plist of a definition reads back as the same definition", written);
    }

    // The keep-alive keys decide only what they name: without them a plist reads as before,
    // kept alive never and throttled by the default, and a plist refused only for them reads.
    auto plist = PropertyList::fromXML(text);
    if (!plist || !plist->dictionary()) return 0;
    auto stripped = *plist;
    stripped.dictionary()->erase("KeepAlive");
    stripped.dictionary()->erase("ThrottleInterval");
    const std::string strippedText = stripped.toXML();
    auto withoutKeys = parse(strippedText);
    if (definition) {
        require(withoutKeys.has_value(), "a plist read still reads without its keep-alive keys", strippedText);
        auto expected = *definition;
        expected.keepAlive = false;
        expected.keepAlivePathState.clear();
        expected.throttleInterval = DaemonDefinition{}.throttleInterval;
        require(*withoutKeys == expected, "the keep-alive keys change nothing else", strippedText);
        require(!withoutKeys->keptAlive(), "without KeepAlive a daemon starts only on demand");
    } else if (withoutKeys) {
        require(namesKeepAliveKeys(definition.error()), "a refusal for a keep-alive key names it", definition.error());
    }
    return 0;
}
