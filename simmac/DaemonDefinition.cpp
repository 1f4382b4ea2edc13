/*
 * Turns a launchd plist into a DaemonDefinition and judges whether launchd would start the program
 * it names. The file reader and the text reader differ in where the plist comes from, then hand it
 * to one shared function, so both apply the same rules and word their errors alike. Without
 * Foundation support neither can parse, and both return a message instead. The launch check is a
 * separate step that looks at the program on disk at the moment it is called.
 */
#include "simmac/DaemonDefinition.hpp"

#include <filesystem>

#include <sys/stat.h>

#ifdef SIMMAC_HAS_FOUNDATION
#include "platform/foundation/EmbeddedInfo.hpp"
#include "platform/foundation/PropertyList.hpp"
#endif

namespace kelvory::simmac {

#ifdef SIMMAC_HAS_FOUNDATION
namespace {
// What the plist says; `source` names it in the messages.
std::expected<DaemonDefinition, std::string> daemonDefinition(const PropertyList& plist, const std::string& bundlePath,
                                                              const std::string& source);
}  // namespace
#endif

std::expected<DaemonDefinition, std::string> readDaemonDefinition(const std::string& bundlePath,
                                                                  const std::string& plistName) {
    namespace fs = std::filesystem;
    // The name is joined to a directory path next, so a slash would let it reach another
    // directory; “.” and “..” do so without one.
    if (plistName.empty() || plistName.find('/') != std::string::npos || plistName == "." || plistName == "..")
        return std::unexpected("“" + plistName + "” is not a plist name");
    const fs::path bundle(bundlePath);
    const auto path = bundle / "Contents" / "Library" / "LaunchDaemons" / plistName;
    std::error_code error;
    // With the error code overload, a failing lookup does not throw; it yields false and is
    // reported as a missing plist.
    if (!fs::is_regular_file(path, error)) return std::unexpected("no launchd plist at " + path.string());
#ifdef SIMMAC_HAS_FOUNDATION
    auto plist = PropertyList::readFile(path);
    if (!plist) return std::unexpected(path.string() + ": " + plist.error().message);
    return daemonDefinition(*plist, bundlePath, path.string());
#else
    // The name and the file's presence are already checked here, so a missing plist gets its own
    // message in this build too.
    return std::unexpected("launchd plists cannot be read in this build");
#endif
}

std::expected<DaemonDefinition, std::string> parseDaemonDefinition(std::string_view xml, const std::string& bundlePath,
                                                                   const std::string& source) {
#ifdef SIMMAC_HAS_FOUNDATION
    auto plist = PropertyList::fromXML(xml);
    if (!plist) return std::unexpected(source + ": " + plist.error().message);
    return daemonDefinition(*plist, bundlePath, source);
#else
    (void)xml;
    (void)bundlePath;
    return std::unexpected(source + ": launchd plists cannot be read in this build");
#endif
}

#ifdef SIMMAC_HAS_FOUNDATION
namespace {
std::expected<DaemonDefinition, std::string> daemonDefinition(const PropertyList& plist, const std::string& bundlePath,
                                                              const std::string& source) {
    namespace fs = std::filesystem;
    const fs::path bundle(bundlePath);
    // Used for messages alone; nothing is opened through it, so a text's source can be any label.
    const fs::path path(source);
    const auto* dictionary = plist.dictionary();
    if (!dictionary) return std::unexpected(path.string() + ": not a dictionary");
    DaemonDefinition definition;
    definition.label = dictionary->string("Label").value_or("");
    if (definition.label.empty()) return std::unexpected(path.string() + ": no Label");
    // Items that are not strings are skipped and later ones move up: ["a", 5, "b"] gives argv "a",
    // "b". A value that is not an array counts as absent.
    if (const auto* list = dictionary->find("ProgramArguments"); list && list->array())
        for (const auto& argument : *list->array())
            if (const auto* text = argument.string()) definition.arguments.push_back(*text);
    // The first key present wins: BundleProgram, then Program, then the first argument. A bad
    // BundleProgram is an error and does not fall back to the others.
    if (auto relative = dictionary->string("BundleProgram")) {
        if (fs::path(*relative).is_absolute()) return std::unexpected(path.string() + ": BundleProgram must be relative");
        definition.program = (bundle / *relative).lexically_normal().string();
        // The program must stay inside the bundle.
        const auto inside = fs::path(definition.program).lexically_relative(bundle.lexically_normal());
        // The comparison goes by whole path components and never touches the disk. For the bundle
        // /Apps/A.app, “../A.app2/x” normalizes to /Apps/A.app2/x, which is “../A.app2/x” relative
        // to the bundle, so it is refused although the text begins like the bundle's path.
        if (inside.empty() || *inside.begin() == "..") return std::unexpected(path.string() + ": BundleProgram leaves the bundle");
    } else if (auto program = dictionary->string("Program")) {
        definition.program = *program;
    } else if (!definition.arguments.empty()) {
        definition.program = definition.arguments.front();
    }
    if (definition.program.empty()) return std::unexpected(path.string() + ": no BundleProgram, Program or ProgramArguments");
    // argv needs an entry for the program itself. Arguments that the plist gives are kept as they
    // are, even if the first differs from the program.
    if (definition.arguments.empty()) definition.arguments.push_back(definition.program);
    if (const auto* services = dictionary->find("MachServices"); services && services->dictionary())
        for (const auto& [name, value] : *services->dictionary()) definition.machServices.push_back(name);
    definition.standardOutPath = dictionary->string("StandardOutPath").value_or("");
    definition.standardErrorPath = dictionary->string("StandardErrorPath").value_or("");
    if (const auto* list = dictionary->find("AssociatedBundleIdentifiers"); list && list->array())
        for (const auto& identifier : *list->array())
            if (const auto* text = identifier.string()) definition.associatedBundleIdentifiers.push_back(*text);
    if (const auto* keepAlive = dictionary->find("KeepAlive")) {
        if (const auto* always = keepAlive->boolean()) {
            definition.keepAlive = *always;
        } else if (const auto* conditions = keepAlive->dictionary()) {
            // PathState is the one condition read from the dictionary. With other conditions
            // alone, keptAlive() stays false and the daemon counts as started on demand.
            if (const auto* paths = conditions->find("PathState"); paths && paths->dictionary())
                for (const auto& [statePath, state] : *paths->dictionary()) {
                    if (!state.boolean() || !fs::path(statePath).is_absolute())
                        return std::unexpected(path.string() + ": KeepAlive PathState takes absolute paths to booleans");
                    definition.keepAlivePathState[statePath] = *state.boolean();
                }
        } else {
            return std::unexpected(path.string() + ": KeepAlive is neither a boolean nor a dictionary");
        }
    }
    if (const auto* throttle = dictionary->find("ThrottleInterval")) {
        // 0 is accepted and a fraction is refused; without the key the default of 10 seconds
        // stays.
        if (!throttle->integer() || *throttle->integer() < 0)
            return std::unexpected(path.string() + ": ThrottleInterval is not a whole number of seconds");
        definition.throttleInterval = static_cast<double>(*throttle->integer());
    }
    return definition;
}
}  // namespace
#endif

std::optional<std::string> daemonLaunchRefusal(const DaemonDefinition& daemon) {
    struct stat info {};
    if (::stat(daemon.program.c_str(), &info) != 0) return std::nullopt;  // the start itself says why
    // Mode 0775 has the group write bit and is refused, while 0755 passes. stat follows links, so
    // the mode is that of the link's target.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return daemon.program + " can be rewritten by other users, so launchd won't start it";
#ifdef SIMMAC_HAS_FOUNDATION
    auto identity = readSigningIdentity(daemon.program);
    // No identity and no associated application: there is nothing to match the label against, so
    // the daemon may start. With an associated application, a missing identity falls through to
    // the refusal. This order also means the identifier is read from an identity that exists.
    if (!identity && daemon.associatedBundleIdentifiers.empty()) return std::nullopt;
    if (!identity || identity->identifier != daemon.label)
        return daemon.program + " isn't signed as " + daemon.label + ", so launchd won't start it";
#endif
    return std::nullopt;
}

}  // namespace kelvory::simmac
