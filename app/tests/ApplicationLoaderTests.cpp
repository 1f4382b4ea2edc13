/*
 * Checks that a library is verified before its code runs, first in this process and then through
 * the built executable. In the first group a fixture library is copied into a temporary bundle,
 * CheckedLibrary::check tests it against a requirement, and load turns the result into an entry to
 * call. One test then checks the bundle the build made. The last group starts a copy of the
 * executable as a process of its own and compares its exit status and output.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/main/ApplicationLoader.hpp"
#include "app/main/KelvoryMain.hpp"
#include "platform/security/OSStatus.hpp"
#include "platform/testing/ProcessTesting.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;

// The build passes these paths in. Each library answers a different number, so the result of a
// call tells which code really ran.
constexpr const char* signedLibrary = LOADER_FIXTURE;           // answers 42
constexpr const char* otherLibrary = LOADER_FIXTURE_OTHER;      // answers 7, signed as something else
constexpr const char* unsignedLibrary = LOADER_FIXTURE_UNSIGNED;  // answers 666

// All three conditions must hold together: the identifier, a certificate chain that ends at Apple,
// and the test team as the organizational unit of the signing certificate.
SecRequirement fixtureRequirement() {
    auto made = SecRequirementCreateWithString(
        fmt::format("identifier \"com.pomerind.kelvory.loaderfixture\" and anchor apple generic"
                    " and certificate leaf[subject.OU] = \"{}\"",
                    KELVORY_TEST_TEAM));
    EXPECT_TRUE(made);
    return std::move(*made);
}

// A temporary Test.app with a Contents/Frameworks folder; removed afterwards.
struct ApplicationLoaderTest : ::testing::Test {
    fs::path root;
    fs::path bundle;
    fs::path frameworks;
    SecCheckContext context;

    void SetUp() override {
        static std::atomic<int> counter{0};
        // The process id keeps parallel test processes apart, the counter the tests within one
        // process.
        root = fs::temp_directory_path() / fmt::format("kelvory-loader-{}-{}", ::getpid(), counter.fetch_add(1));
        fs::remove_all(root);
        fs::create_directories(root);
        // The temporary folder may be reached through a symbolic link. Resolving it here, once the
        // folder exists, gives bundle, context and the expected error texts the same real path.
        root = fs::canonical(root);
        bundle = root / "Test.app";
        frameworks = bundle / "Contents/Frameworks";
        fs::create_directories(frameworks);
        context = SecCheckContext{bundle, ::getuid()};
    }
    void TearDown() override {
        // With an error code, a failed removal doesn't throw out of the teardown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Sets the mode explicitly after the copy, because copy_file takes over the mode of the
    // source, and the check depends on it.
    fs::path place(const fs::path& source, const fs::path& target, fs::perms mode = fs::perms(0755)) {
        fs::create_directories(target.parent_path());
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, mode);
        return target;
    }

    static int run(void* entry) { return reinterpret_cast<KelvoryApplicationEntry>(entry)(0, nullptr); }
};

TEST_F(ApplicationLoaderTest, LoadsASignedLibraryOfTheBundleAndRunsItsEntry) {
    auto path = place(signedLibrary, frameworks / "libKelvoryApplication.so");
    auto library = CheckedLibrary::check(path, fixtureRequirement(), context);
    ASSERT_TRUE(library) << library.error();
    auto entry = std::move(*library).load(KELVORY_APPLICATION_ENTRY);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(run(*entry), 42);
}

TEST_F(ApplicationLoaderTest, RefusesALibraryThatIsNotOursAsSigned) {
    struct Case {
        const char* name;
        const char* source;
        // Relative to root, not to the bundle, so that a case can lie outside the bundle.
        std::string relative;
        fs::perms mode;
        OSStatus status;
    };
    // The third and fourth cases use the library that passes in the test above, so only its place
    // or its mode can be the reason for the refusal: 0757 adds write permission for others to
    // 0755.
    const Case cases[] = {
        {"unsigned", unsignedLibrary, "Test.app/Contents/Frameworks/libKelvoryApplication.so", fs::perms(0755),
         errSecCSUnsigned},
        {"signed as something else", otherLibrary, "Test.app/Contents/Frameworks/libKelvoryApplication.so",
         fs::perms(0755), errSecCSReqFailed},
        {"outside the bundle", signedLibrary, "Elsewhere/libKelvoryApplication.so", fs::perms(0755), errSecCSReqFailed},
        {"writable by others", signedLibrary, "Test.app/Contents/Frameworks/libKelvoryApplication.so",
         fs::perms(0757), errSecCSReqFailed},
        {"missing", nullptr, "Test.app/Contents/Frameworks/libMissing.so", fs::perms(0755), errSecCSStaticCodeNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = root / c.relative;
        // A null source places nothing. The cases share one root and earlier files stay, which is
        // why the missing case needs a file name of its own.
        if (c.source) place(c.source, path, c.mode);
        auto library = CheckedLibrary::check(path, fixtureRequirement(), context);
        ASSERT_FALSE(library);
        EXPECT_EQ(library.error(), fmt::format("{}: {} (OSStatus {})", path.string(),
                                               SecCopyErrorMessageString(c.status), c.status));
    }
}

TEST_F(ApplicationLoaderTest, AFileSwappedInAfterTheCheckNeverRuns) {
    auto path = place(signedLibrary, frameworks / "libKelvoryApplication.so");
    auto library = CheckedLibrary::check(path, fixtureRequirement(), context);
    ASSERT_TRUE(library) << library.error();

    // Another library renamed over the checked one after the check.
    auto swapped = place(unsignedLibrary, frameworks / "swapped.so");
    // A rename puts a different file under the name and leaves the checked one as it was; copying
    // over the path would have rewritten the checked file itself. If load opened the path again,
    // the answer would be 666, not 42.
    fs::rename(swapped, path);
    auto entry = std::move(*library).load(KELVORY_APPLICATION_ENTRY);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(run(*entry), 42);
}

TEST_F(ApplicationLoaderTest, ALibraryWithoutTheEntryIsAnErrorNotACrash) {
    auto path = place(signedLibrary, frameworks / "libKelvoryApplication.so");
    auto library = CheckedLibrary::check(path, fixtureRequirement(), context);
    ASSERT_TRUE(library) << library.error();
    auto entry = std::move(*library).load("noSuchEntry");
    ASSERT_FALSE(entry);
    // The check has passed, so this error comes from load and names the entry in place of an
    // OSStatus.
    EXPECT_EQ(entry.error(), path.string() + ": it has no noSuchEntry");
}

// The bundle the build made: its application library meets the requirement the executable
// checks, and the executable does not.
TEST(ApplicationLoaderBuiltBundle, TheApplicationLibraryCarriesItsOwnIdentity) {
    const auto bundle = Bundle::atPath(fs::path(KELVORY_BUILD_DIR) / "Kelvory.app");
    const auto library = applicationLibraryPath(bundle);
    EXPECT_EQ(library, fs::path(KELVORY_BUILD_DIR) / "Kelvory.app/Contents/Frameworks/libKelvoryApplication.so");
    ASSERT_TRUE(fs::exists(library)) << "the build made no application library";
    auto requirement = SecRequirementCreateWithString(applicationLibraryRequirementText(KELVORY_TEST_TEAM));
    ASSERT_TRUE(requirement);
    const SecCheckContext context{bundle.bundlePath(), ::getuid()};
    auto checked = CheckedLibrary::check(library, *requirement, context);
    EXPECT_TRUE(checked) << checked.error();
    // Both checks share the requirement and the context, so the different results come from the
    // two files.
    auto executable = CheckedLibrary::check(bundle.bundlePath() / "Contents/MacOS/Kelvory", *requirement, context);
    EXPECT_FALSE(executable);
}

// The built executable in a bundle of its own whose application library is the given file (none
// when null): a `--ctl` run never needs the library, and any other run refuses one that isn't
// Kelvory's before any of it runs.
struct KelvoryExecutableTest : ::testing::Test {
    testing::TestHome place{"kelvory-loader"};
    fs::path bundle;
    std::string executable;

    // Copies just Info.plist and the executable, so the bundle has no application library until a
    // test calls useLibrary, and the build's own bundle stays untouched. A failed ASSERT here also
    // keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(place.isReady());
        const fs::path built = fs::path(KELVORY_BUILD_DIR) / "Kelvory.app";
        ASSERT_TRUE(fs::exists(built / "Contents/MacOS/Kelvory")) << "the build made no Kelvory";
        bundle = place.root() / "Kelvory.app";
        fs::create_directories(bundle / "Contents/MacOS");
        fs::copy_file(built / "Contents/Info.plist", bundle / "Contents/Info.plist");
        executable = (bundle / "Contents/MacOS/Kelvory").string();
        fs::copy_file(built / "Contents/MacOS/Kelvory", executable);
        fs::permissions(executable, fs::perms(0755));
    }

    void useLibrary(const fs::path& source) {
        const fs::path target = bundle / "Contents/Frameworks/libKelvoryApplication.so";
        fs::create_directories(target.parent_path());
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        // A file writable by others is refused for its mode, so a fixed 0755 leaves the signature
        // as what is tested.
        fs::permissions(target, fs::perms(0755));
    }

    // Returns the exit status and the output. The arguments are taken by value because the
    // executable's path is put in front of them.
    std::pair<int, std::string> run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), executable);
        return testing::runToEnd(arguments, place.environment, place.root() / "output");
    }
};

TEST_F(KelvoryExecutableTest, ControlRunsNeedNoApplicationLibrary) {
    // No simulated Mac in this home, so no Kelvory runs on it.
    EXPECT_EQ(run({"--ctl", "status"}), std::make_pair(2, std::string("Kelvory isn't running.\n")));
    // A missing command has a status of its own, 64. Neither run ends with 1, the status of a
    // library that can't be loaded.
    EXPECT_EQ(run({"--ctl"}).first, 64);
}

TEST_F(KelvoryExecutableTest, AnApplicationLibraryThatIsNotKelvorysNeverRuns) {
    const std::string library = (bundle / "Contents/Frameworks/libKelvoryApplication.so").string();
    // Nothing has called useLibrary yet, so there is no file to check. The steps below replace the
    // library in the same bundle, so their order matters.
    EXPECT_EQ(run({}), std::make_pair(1, fmt::format("Kelvory couldn't load the application: {}: {} (OSStatus {})\n",
                                                     library, SecCopyErrorMessageString(errSecCSStaticCodeNotFound),
                                                     errSecCSStaticCodeNotFound)));
    // Unsigned, it would answer 666 if it ran.
    useLibrary(unsignedLibrary);
    EXPECT_EQ(run({}), std::make_pair(1, fmt::format("Kelvory couldn't load the application: {}: {} (OSStatus {})\n",
                                                     library, SecCopyErrorMessageString(errSecCSUnsigned),
                                                     errSecCSUnsigned)));
    // Signed by the team, but as another library.
    useLibrary(signedLibrary);
    // The same file answers 42 in the loader tests, where the requirement names the fixture's
    // identifier; the executable asks for another identity.
    EXPECT_EQ(run({}), std::make_pair(1, fmt::format("Kelvory couldn't load the application: {}: {} (OSStatus {})\n",
                                                     library, SecCopyErrorMessageString(errSecCSReqFailed),
                                                     errSecCSReqFailed)));
}

}  // namespace
}  // namespace kelvory
