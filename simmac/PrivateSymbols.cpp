/*
 * Decides which libraries and functions the simulated Mac offers, and runs those that have been
 * given an implementation. standardLibraries is the fixed catalogue; configure and the setters
 * record only what is missing from it, and hasLibrary and hasSymbol work out presence from the
 * two. A private.call checks presence first and then looks for a handler, so a function needs
 * both: implement alone doesn't make it present, and its handler must be registered before the
 * call.
 */
#include "simmac/PrivateSymbols.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "simmac/Machine.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

constexpr const char* kDefaultNamespace = "(default namespace)";

// Null or a value of another type is reported as missing, while an empty text passes.
std::string requestText(const json& request, const char* name) {
    auto at = request.find(name);
    if (at == request.end() || !at->is_string()) throw RequestError(std::string("missing text “") + name + "”");
    return at->get<std::string>();
}

// A missing key gives an empty list; a single entry that is not text refuses the whole list.
std::vector<std::string> names(const json& section, const char* key) {
    std::vector<std::string> list;
    auto at = section.find(key);
    if (at == section.end()) return list;
    if (!at->is_array()) throw RequestError(std::string("privateSymbols: “") + key + "” is a list of texts");
    for (const auto& name : *at) {
        if (!name.is_string()) throw RequestError(std::string("privateSymbols: “") + key + "” is a list of texts");
        list.push_back(name.get<std::string>());
    }
    return list;
}

}  // namespace

// Built once, on the first call, and unchanged after that, so the pointers that library and
// libraryOf hand out stay valid. The flag closing each entry is linked, which says whether its
// functions can be found without naming the library.
const std::vector<PrivateSymbols::Library>& PrivateSymbols::standardLibraries() {
    static const std::vector<Library> libraries = {
        {"/System/Library/Frameworks/IOKit.framework/IOKit",
         {"IOPMSetSystemPowerSetting", "IOPMCopySystemPowerSettings", "IOAVServiceCreateWithService", "IOAVServiceReadI2C",
          "IOAVServiceWriteI2C"},
         true},
        {"/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices",
         {"GetProcessForPID", "_AXUIElementGetWindow"},
         true},
        {"/System/Library/Frameworks/CoreDisplay.framework/CoreDisplay", {"CoreDisplay_DisplayCreateInfoDictionary"}, false},
        {"/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight",
         {"_SLPSSetFrontProcessWithOptions", "SLPSPostEventRecordTo", "CGSIsHDRSupported", "CGSIsHDREnabled"},
         false},
        {"/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices", {"DisplayServicesGetBrightness"}, false},
        {"/System/Library/PrivateFrameworks/MultitouchSupport.framework/MultitouchSupport",
         {"MTDeviceCreateDefault", "MTDeviceStart", "MTDeviceStop", "MTRegisterContactFrameCallback",
          "MTUnregisterContactFrameCallback", "MTDeviceGetSensorSurfaceDimensions", "MTDeviceGetDeviceID",
          "MTActuatorCreateFromDeviceID", "MTActuatorOpen", "MTActuatorClose", "MTActuatorActuate"},
         false},
    };
    return libraries;
}

PrivateSymbols::PrivateSymbols() = default;

const PrivateSymbols::Library* PrivateSymbols::library(const std::string& path) const {
    for (const auto& library : standardLibraries())
        if (library.path == path) return &library;
    return nullptr;
}

// Goes by the function's name alone and takes the first match, so a name should be listed under
// one library only: hasSymbol would not find it under a second.
const PrivateSymbols::Library* PrivateSymbols::libraryOf(const std::string& name) const {
    for (const auto& library : standardLibraries())
        if (std::find(library.symbols.begin(), library.symbols.end(), name) != library.symbols.end()) return &library;
    return nullptr;
}

void PrivateSymbols::configure(const json& section) {
    if (section.is_null()) return;
    if (!section.is_object()) throw RequestError("privateSymbols is an object with withoutLibraries and withoutSymbols");
    // Names are gathered here and moved in at the end, so an unknown one throws with the present
    // state untouched. The new sets replace the old: an empty object brings everything back, while
    // a null section changes nothing.
    std::set<std::string> libraries, symbols;
    for (const auto& path : names(section, "withoutLibraries")) {
        if (!library(path)) throw RequestError("privateSymbols: no library “" + path + "” to leave out");
        libraries.insert(path);
    }
    for (const auto& name : names(section, "withoutSymbols")) {
        if (!libraryOf(name)) throw RequestError("privateSymbols: no function “" + name + "” to leave out");
        symbols.insert(name);
    }
    missingLibraries_ = std::move(libraries);
    missingSymbols_ = std::move(symbols);
}

bool PrivateSymbols::hasLibrary(const std::string& path) const {
    // A path outside the catalogue is absent as well, although it is not in the missing set.
    return library(path) && !missingLibraries_.contains(path);
}

bool PrivateSymbols::hasSymbol(const std::string& libraryPath, const std::string& name) const {
    const auto* owner = libraryOf(name);
    // Leaving out a library takes all its functions with it, whether or not they are listed as
    // missing themselves.
    if (!owner || missingSymbols_.contains(name) || missingLibraries_.contains(owner->path)) return false;
    // An empty path stands for the default namespace, where only linked libraries count:
    // GetProcessForPID is found that way, while MTDeviceStart needs the path of MultitouchSupport.
    return libraryPath.empty() ? owner->linked : owner->path == libraryPath;
}

void PrivateSymbols::setLibraryPresent(const std::string& path, bool present) {
    if (!library(path)) throw RequestError("no library “" + path + "”");
    // The casts give both branches the type void, since erase and insert return different things.
    // missingSymbols_ is not touched, so a function left out by name stays out when its library
    // returns.
    present ? (void)missingLibraries_.erase(path) : (void)missingLibraries_.insert(path);
}

void PrivateSymbols::setSymbolPresent(const std::string& name, bool present) {
    if (!libraryOf(name)) throw RequestError("no private function “" + name + "”");
    present ? (void)missingSymbols_.erase(name) : (void)missingSymbols_.insert(name);
}

// A second handler for a name replaces the first. The name is not checked against the catalogue,
// but private.call refuses an unknown one before it looks here.
void PrivateSymbols::implement(const std::string& name, Implementation implementation) {
    implementations_[name] = std::move(implementation);
}

json PrivateSymbols::handle(const ClientInfo& caller, const std::string& op, const json& request, bool& handled) {
    handled = true;
    if (op == "private.open") {
        // dlopen's own wording for an image that is not there.
        const auto path = requestText(request, "path");
        // Passing this check also means that library(path) below is not null.
        if (!hasLibrary(path)) throw RequestError("dlopen(" + path + "): image not found");
        // What the image exports now, so its handle looks names up without asking again.
        json exported = json::array();
        for (const auto& name : library(path)->symbols)
            if (hasSymbol(path, name)) exported.push_back(name);
        return {{"path", path}, {"symbols", exported}};
    }
    if (op == "private.symbol") {
        const auto name = requestText(request, "name");
        // A missing or null library asks the default namespace; any other value that is not text
        // throws.
        const std::string path = request.contains("library") && !request["library"].is_null() ? requestText(request, "library") : "";
        // Tested before the function, so a library that has gone is reported as an invalid handle
        // and not as a missing symbol.
        if (!path.empty() && !hasLibrary(path)) throw RequestError("dlsym(" + path + ", " + name + "): invalid handle");
        if (!hasSymbol(path, name))
            throw RequestError("dlsym(" + (path.empty() ? std::string("RTLD_DEFAULT") : path) + ", " + name + "): symbol not found");
        // Names the owning library even when the request gave none. The owner can't be null once
        // hasSymbol has passed.
        return {{"library", libraryOf(name)->path}, {"name", name}};
    }
    if (op == "private.call") {
        const auto name = requestText(request, "name");
        const auto* owner = libraryOf(name);
        // Asks with the owner's own path, so functions of libraries that aren't linked can be
        // called too.
        if (!owner || !hasSymbol(owner->path, name)) throw RequestError("“" + name + "” is not on this Mac");
        auto at = implementations_.find(name);
        // Kept apart from the error above so the client can tell a function that is absent from
        // one that has no handler.
        if (at == implementations_.end())
            throw RequestError("“" + name + "” is on this Mac, but the simulated Mac does not carry it out yet");
        // Without arguments the handler gets an empty object, so it can look up keys without
        // testing for null.
        return at->second(caller, request.contains("arguments") ? request["arguments"] : json::object());
    }
    if (op == "private.symbols") return toJSON();
    if (op == "private.set") {
        const bool present = request.value("present", true);
        // When a request names both, the library is changed and the function's name is ignored.
        if (request.contains("library")) setLibraryPresent(requestText(request, "library"), present);
        else setSymbolPresent(requestText(request, "name"), present);
        return toJSON();
    }
    handled = false;
    return nullptr;
}

json PrivateSymbols::toJSON() const {
    json libraries = json::array();
    for (const auto& library : standardLibraries()) {
        json symbols = json::object();
        // Missing functions are listed as false, not dropped, so the catalogue is shown in full.
        for (const auto& name : library.symbols) symbols[name] = hasSymbol(library.path, name);
        libraries.push_back({{"path", library.path},
                             {"present", hasLibrary(library.path)},
                             {"linked", library.linked},
                             {"symbols", symbols}});
    }
    // Lists what a lookup without a library would find. With nothing left out that is seven names:
    // five from IOKit and two from ApplicationServices.
    json defaults = json::array();
    for (const auto& library : standardLibraries())
        for (const auto& name : library.symbols)
            if (hasSymbol("", name)) defaults.push_back(name);
    return {{"libraries", libraries}, {kDefaultNamespace, defaults}};
}

}  // namespace kelvory::simmac
