#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvory::simmac {

struct ClientInfo;

// The functions of the Mac's private frameworks that a process can find at run time by
// name (dlopen and dlsym), per library. A profile can leave out single functions or whole
// libraries, so each caller's fallback can be seen. Devices of the machine carry out what
// a function does; a function that is present but that no device carries out yet fails
// its call, never pretending to work.
class PrivateSymbols {
public:
    struct Library {
        std::string path;
        std::vector<std::string> symbols;
        bool linked = false;  // loaded into every process, so its names are in the default namespace
    };

    // A function's work: the caller's arguments in, its results out; throws RequestError.
    using Implementation = std::function<nlohmann::json(const ClientInfo& caller, const nlohmann::json& arguments)>;

    PrivateSymbols();

    // Every library and function the Mac has, in the order they are listed.
    static const std::vector<Library>& standardLibraries();

    // A profile's "privateSymbols" section: {"withoutLibraries": [path...], "withoutSymbols": [name...]}.
    // Throws RequestError on a malformed section or an unknown name.
    void configure(const nlohmann::json& section);

    bool hasLibrary(const std::string& path) const;
    // A name in one library, or in the default namespace when `library` is empty.
    bool hasSymbol(const std::string& library, const std::string& name) const;

    void setLibraryPresent(const std::string& path, bool present);
    void setSymbolPresent(const std::string& name, bool present);

    // A device carries out a function from now on.
    void implement(const std::string& name, Implementation implementation);

    // The ops private.open, private.symbol, private.call, private.symbols and private.set;
    // handled is false for other ops.
    nlohmann::json handle(const ClientInfo& caller, const std::string& op, const nlohmann::json& request, bool& handled);

    // The table as `simmac show private` prints it.
    nlohmann::json toJSON() const;

private:
    const Library* library(const std::string& path) const;
    const Library* libraryOf(const std::string& name) const;

    std::set<std::string> missingLibraries_;
    std::set<std::string> missingSymbols_;
    std::map<std::string, Implementation> implementations_;
};

}  // namespace kelvory::simmac
