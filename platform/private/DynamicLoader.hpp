#pragma once

#include <dlfcn.h>

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

// One function of a private framework, as dlsym found it. Calling it asks the simulated
// Mac to carry it out: arguments and results travel as JSON, and each caller wraps the
// call in the C signature it knows (the function's own platform code does that).
class PrivateFunction {
public:
    const std::string& library() const { return library_; }
    const std::string& name() const { return name_; }

    std::expected<nlohmann::json, simmac::SimmacError> call(const nlohmann::json& arguments) const;
    // The simulated Mac behind the function, for functions that hand back events later.
    const std::shared_ptr<simmac::MachineAccess>& machine() const { return machine_; }

private:
    friend class PrivateLibrary;
    PrivateFunction(std::shared_ptr<simmac::MachineAccess> machine, std::string library, std::string name)
        : machine_(std::move(machine)), library_(std::move(library)), name_(std::move(name)) {}

    std::shared_ptr<simmac::MachineAccess> machine_;
    std::string library_;
    std::string name_;
};

// A handle that dlopen returned, or the default namespace (RTLD_DEFAULT). Handles are
// never closed: the Parts keep them for the life of the process.
class PrivateLibrary {
public:
    // dlsym: the function, or none when this library (or namespace) lacks it. The reason
    // is then the loader's error text (DynamicLoader::error).
    std::optional<PrivateFunction> symbol(const std::string& name) const;

    // The library's path; empty for the default namespace.
    const std::string& path() const { return path_; }

private:
    friend class DynamicLoader;
    struct Errors;
    PrivateLibrary(std::shared_ptr<simmac::MachineAccess> machine, std::shared_ptr<Errors> errors, std::string path,
                   std::shared_ptr<const std::set<std::string>> symbols = nullptr)
        : machine_(std::move(machine)), errors_(std::move(errors)), path_(std::move(path)), symbols_(std::move(symbols)) {}

    std::shared_ptr<simmac::MachineAccess> machine_;
    std::shared_ptr<Errors> errors_;
    std::string path_;
    // What an opened image exports, as the Mac said when it was opened: an image's symbols don't
    // change while it is loaded, so dlsym needs no further round trip. None: each name is asked.
    std::shared_ptr<const std::set<std::string>> symbols_;
};

// The names an opened image exports, from simmac's answer to opening it (its `symbols`; names
// that aren't text are left out); none when the answer doesn't list them.
std::shared_ptr<const std::set<std::string>> exportedSymbols(const nlohmann::json& openReply);

// The dynamic loader of one process for the Mac's private frameworks: which libraries and
// functions exist is the simulated Mac's symbol table for its profile, so a Mac without
// one of them can be played. Safe to use from several threads.
class DynamicLoader {
public:
    explicit DynamicLoader(std::shared_ptr<simmac::MachineAccess> machine);

    // dlopen: the library at `path`, or none when the Mac has no such image. `mode` takes
    // the dlfcn.h flags (RTLD_LAZY, RTLD_NOW, RTLD_LOCAL, ...); every image here binds alike.
    std::optional<PrivateLibrary> open(const std::string& path, int mode = RTLD_LAZY);

    // RTLD_DEFAULT: the names of the libraries every process has loaded.
    PrivateLibrary defaultNamespace();

    // dlerror: the text of the last failed open or lookup, then empty until the next failure.
    std::string error();

private:
    std::shared_ptr<simmac::MachineAccess> machine_;
    std::shared_ptr<PrivateLibrary::Errors> errors_;
};

}  // namespace kelvory
