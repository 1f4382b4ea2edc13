/*
 * Lets tests work on preferences in a throwaway home folder and run a program against it. A
 * TemporaryHome has to exist before runTool is called, since the child inherits HOME from this
 * process. HOME is shared by the whole process, so nested homes must end in reverse order.
 */
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kelvory::testing {

// Points HOME at a fresh temporary folder for the life of the object.
class TemporaryHome {
public:
    TemporaryHome() {
        // mkdtemp writes the chosen name over the X's, so it needs a buffer it may change.
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvory-home-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("HOME")) previous_ = old;
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~TemporaryHome() {
        if (previous_) ::setenv("HOME", previous_->c_str(), 1);
        else ::unsetenv("HOME");
        // With an error code, a failed removal doesn't throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string preferences() const { return path_ + "/Library/Preferences"; }

private:
    std::string path_;
    std::optional<std::string> previous_;
};

// A file that can't be opened gives an empty text, the same as an empty file.
inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program with arguments, in this process's environment, collecting its output.
inline ToolRun runTool(const std::string& program, const std::vector<std::string>& arguments, const std::string& scratch) {
    // Output goes to files, not pipes, so the child can't block on a full pipe while this process
    // waits. Runs sharing a scratch folder overwrite each other's files and must follow one
    // another.
    std::string outPath = scratch + "/tool.out", errPath = scratch + "/tool.err";
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        // execv finds the end of the arguments by this null.
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ToolRun run;
    // A program ended by a signal gives -1; one that couldn't be started gives 127.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readText(outPath);
    run.err = readText(errPath);
    return run;
}

}  // namespace kelvory::testing
