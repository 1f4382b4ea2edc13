/*
 * Checks how the path functions react to environment variables and to what already lies on disk.
 * Each test sets its variables through a scoped guard, then calls the functions, which must see
 * the new value at once, so nothing may be cached between calls. The first tests only compare
 * text. The later ones work in a scratch home and look at real modes, links and owners. The
 * environment belongs to the whole process, so these tests must not run on parallel threads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/foundation/Paths.hpp"
#include "platform/foundation/tests/DefaultsTestSupport.hpp"

namespace kelvory {
namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedVariable {
public:
    // A null value clears the variable, while an empty one sets it to nothing. The old value is
    // copied first, because setenv may invalidate the pointer that getenv gave. Only the pointer
    // to the name is kept, so the name must outlive the object.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // An empty previous_ means the variable was unset before, so it is removed again instead of
    // being left as an empty text.
    ~ScopedVariable() {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(PathsTests, UserFoldersFollowHome) {
    // The trailing slash is there on purpose: home() drops it, so the joined folders hold no
    // double slash.
    ScopedVariable home("HOME", "/Users/tester/");
    EXPECT_EQ(Paths::home(), "/Users/tester");
    EXPECT_EQ(Paths::userLibrary(), "/Users/tester/Library");
    EXPECT_EQ(Paths::applicationSupport(), "/Users/tester/Library/Application Support");
    EXPECT_EQ(Paths::preferences(), "/Users/tester/Library/Preferences");
    EXPECT_EQ(Paths::caches(), "/Users/tester/Library/Caches");
    EXPECT_EQ(Paths::logs(), "/Users/tester/Library/Logs");
}

TEST(PathsTests, WithoutHomeThePasswdEntryAnswers) {
    ScopedVariable home("HOME", nullptr);
    auto folder = Paths::home();
    EXPECT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
}

TEST(PathsTests, SystemFoldersMoveUnderTheSystemRoot) {
    struct Case {
        const char* root;
        const char* library;
    };
    // An unset, empty or "/" root all mean the real system folders. The trailing slash of
    // "/tmp/root/" goes before "/Library" is added.
    for (auto c : {Case{nullptr, "/Library"}, Case{"", "/Library"}, Case{"/", "/Library"},
                   Case{"/tmp/root", "/tmp/root/Library"}, Case{"/tmp/root/", "/tmp/root/Library"}}) {
        ScopedVariable root("KELVORY_SYSTEM_ROOT", c.root);
        // A null root can't be streamed as text, so the message names it "(unset)".
        EXPECT_EQ(Paths::systemLibrary(), c.library) << (c.root ? c.root : "(unset)");
        EXPECT_EQ(Paths::systemApplicationSupport(), std::string(c.library) + "/Application Support");
        EXPECT_EQ(Paths::systemLogs(), std::string(c.library) + "/Logs");
    }
}

TEST(PathsTests, TemporaryFolderEndsWithASlash) {
    // Unset and empty both fall back to "/tmp/". A slash is added only where none is present, so
    // "/var/tmp/" stays as it is.
    for (auto [value, expected] : {std::pair<const char*, const char*>{nullptr, "/tmp/"}, {"", "/tmp/"},
                                   {"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"}}) {
        ScopedVariable tmp("TMPDIR", value);
        EXPECT_EQ(Paths::temporaryDirectory(), expected);
    }
}

TEST(PathsTests, RuntimeFolderIsPrivateAndOurs) {
    testing::TemporaryHome scratch;
    std::string folder = scratch.path() + "/run";
    // The folder does not exist yet, so the first call has to create it.
    ScopedVariable runtime("XDG_RUNTIME_DIR", folder.c_str());

    auto created = Paths::runtimeDirectory();
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(*created, folder);
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions, which must be for the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ::chmod(folder.c_str(), 0755);  // left open: closed again
    ASSERT_TRUE(Paths::runtimeDirectory());
    ::stat(folder.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    std::string link = scratch.path() + "/link";
    std::filesystem::create_directory_symlink(folder, link);
    // This guard saves the folder's path set by the outer one. Destruction runs in reverse order,
    // so the values are put back one layer at a time.
    ScopedVariable viaLink("XDG_RUNTIME_DIR", link.c_str());
    auto refused = Paths::runtimeDirectory();
    // The link leads to a folder that was accepted just above, so the refusal is due to the link
    // itself.
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(link), std::string::npos);

    // Giving a folder to another user takes root, so other users skip this part. The mode is
    // already 0700, which leaves the owner as the only reason to refuse.
    if (::geteuid() == 0) {
        std::string foreign = scratch.path() + "/foreign";
        ::mkdir(foreign.c_str(), 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        ScopedVariable other("XDG_RUNTIME_DIR", foreign.c_str());
        auto result = Paths::runtimeDirectory();
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find("belongs to another user"), std::string::npos);
    }
}

TEST(PathsTests, CreateDirectoriesMakesParentsAndReportsFilesInTheWay) {
    testing::TemporaryHome scratch;
    EXPECT_TRUE(Paths::createDirectories(scratch.path() + "/a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(scratch.path() + "/a/b/c"));
    // Folders that already exist count as success, so the call can be repeated.
    EXPECT_TRUE(Paths::createDirectories(scratch.path() + "/a/b/c"));
    testing::writeText(scratch.path() + "/file", "x");
    EXPECT_FALSE(Paths::createDirectories(scratch.path() + "/file"));
    // Here the file stands where a parent folder is needed, not at the end of the path as in the
    // check before.
    EXPECT_FALSE(Paths::createDirectories(scratch.path() + "/file/below"));
}

}  // namespace
}  // namespace kelvory
