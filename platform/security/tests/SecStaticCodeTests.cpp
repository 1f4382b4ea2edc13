/*
 * Runs the static code checks on real files: a path is opened as a SecStaticCode, its signature is
 * validated, and then a requirement is evaluated against it in a SecCheckContext. The check()
 * helper folds these steps into one OSStatus, so a case can name the status at which it should
 * stop. The fixture gives each test a temporary bundle with a signed executable, and tests derive
 * their files from it by copying, damaging, moving or changing permissions. Where the order of
 * failures matters, the same file is checked under several requirements or from several places.
 */
#include "platform/security/SecStaticCode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/foundation/Bundle.hpp"
#include "platform/security/tests/SecurityTestSupport.hpp"
#include "platform/testing/RootTesting.hpp"

namespace kelvory {
namespace {

using namespace kelvory::testing;

SecRequirement requirement(const std::string& text) {
    auto made = SecRequirementCreateWithString(text);
    EXPECT_TRUE(made) << text;
    return std::move(*made);
}

// Returns the status of the first step that fails: opening the path, or else the validity check.
// The requirement is parsed only after the path has opened.
OSStatus check(const std::filesystem::path& path, const std::string& requirementText, const SecCheckContext& context) {
    auto code = SecStaticCodeCreateWithPath(path);
    if (!code) return code.error();
    auto made = requirement(requirementText);
    return SecStaticCodeCheckValidity(*code, kSecCSDefaultFlags, &made, context);
}

// A new fixture object is made for each test, so a test may replace or change files in its bundle
// without affecting the others.
class SecStaticCodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        bundle_ = makeBundle(folder_.path(), "Test", "Fixture", fixtureExecutable);
        executable_ = bundle_ / "Contents/MacOS/Fixture";
        // The bundle under test is also the checking bundle, which lets its own executable pass
        // the generic anchor.
        context_ = SecCheckContext{bundle_, ::getuid()};
    }

    TemporaryFolder folder_;
    std::filesystem::path bundle_, executable_;
    SecCheckContext context_;
};

TEST_F(SecStaticCodeTest, ASignedExecutableInsideTheBundleSatisfiesItsRequirement) {
    EXPECT_EQ(check(executable_, fixtureRequirement(), context_), errSecSuccess);
    // The bundle stands for its main executable.
    EXPECT_EQ(check(bundle_, fixtureRequirement(), context_), errSecSuccess);
    // Another identifier or team fails the requirement, not the signature.
    EXPECT_EQ(check(executable_, fixtureRequirement("com.pomerind.kelvory"), context_), errSecCSReqFailed);
    // Has no anchor clause, so the failure can come from nothing but the team.
    EXPECT_EQ(check(executable_, "certificate leaf[subject.OU] = \"ABCDE12345\"", context_), errSecCSReqFailed);

    auto code = SecStaticCodeCreateWithPath(bundle_);
    ASSERT_TRUE(code);
    // Opening the bundle yields the path of the executable inside it, not the bundle's path.
    EXPECT_EQ(code->path(), executable_);
    // A null requirement leaves just the signature to be checked.
    EXPECT_EQ(SecStaticCodeCheckValidity(*code, kSecCSBasicValidateOnly, nullptr, context_), errSecSuccess);
}

// A bundle of its own whose executable has the mode and owner given fails the anchor, yet is
// still signed.
void expectUnsafeExecutable(const char* what, mode_t mode, std::optional<uid_t> owner) {
    // Uses its own folder rather than the fixture's, so one case's mode and owner don't carry over
    // to the next.
    TemporaryFolder folder;
    auto bundle = makeBundle(folder.path(), "Test", "Fixture", fixtureExecutable);
    auto executable = bundle / "Contents/MacOS/Fixture";
    ASSERT_EQ(::chmod(executable.c_str(), mode), 0);
    if (owner) {
        ASSERT_EQ(::chown(executable.c_str(), *owner, *owner), 0);
    }
    SecCheckContext context{bundle, ::getuid()};
    // The pair of checks separates the causes: the requirement fails with errSecCSReqFailed, while
    // the check without a requirement below succeeds, so the signature itself is intact.
    EXPECT_EQ(check(executable, fixtureRequirement(), context), errSecCSReqFailed) << what;
    auto code = SecStaticCodeCreateWithPath(executable);
    // A fatal failure here leaves this helper only; the calling test goes on with its next case.
    ASSERT_TRUE(code);
    EXPECT_EQ(SecStaticCodeCheckValidity(*code, 0, nullptr, context), errSecSuccess) << what;
}

TEST_F(SecStaticCodeTest, ExecutableOwnedByAnotherUserFailsTheAnchor) {
    KELVORY_REQUIRE_OTHER_USERS("give the executable to another user");
    // Mode 0755 has no write bit for group or others, so ownership is the one thing left to fail
    // the anchor.
    expectUnsafeExecutable("owned by another user", 0755, 65534);
}

TEST_F(SecStaticCodeTest, UnsafeOwnerModeOrPlaceFailsTheAnchor) {
    struct Case {
        const char* what;
        mode_t mode;
    };
    const Case cases[] = {
        {"writable by others", 0757},
        {"writable by the group", 0775},
    };
    for (const auto& c : cases) {
        expectUnsafeExecutable(c.what, c.mode, std::nullopt);
    }

    // The same executable outside the checking bundle.
    auto outside = folder_.path() / "Fixture";
    // The bytes and permissions are copied along, so the copy differs from the original in its
    // location.
    std::filesystem::copy_file(executable_, outside);
    EXPECT_EQ(check(outside, fixtureRequirement(), context_), errSecCSReqFailed);
    // The reverse case: the executable stays in place and the checking bundle is a different one.
    EXPECT_EQ(check(executable_, fixtureRequirement(), SecCheckContext{folder_.path() / "Other.app", ::getuid()}),
              errSecCSReqFailed);
    // A link from inside the bundle to a file outside it is judged by the file.
    std::filesystem::create_symlink(outside, bundle_ / "Contents/MacOS/Link");
    EXPECT_EQ(check(bundle_ / "Contents/MacOS/Link", fixtureRequirement(), context_), errSecCSReqFailed);
}

TEST_F(SecStaticCodeTest, FilesWithoutAUsableSignature) {
    // Both helpers put their files inside the checking bundle, so location can't be what fails.
    // copy_file throws if the target exists, hence a separate name for each case.
    auto copy = [&](const std::filesystem::path& source, const char* name) {
        auto target = bundle_ / "Contents/MacOS" / name;
        std::filesystem::copy_file(source, target);
        return target;
    };
    auto write = [&](const char* name, const std::string& bytes) {
        auto target = bundle_ / "Contents/MacOS" / name;
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before its path is returned.
        std::ofstream(target, std::ios::binary) << bytes;
        return target;
    };
    std::ifstream in(fixtureExecutable, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string damagedSignature = fixture;
    auto stamp = damagedSignature.find("{\"identifier\":");
    ASSERT_NE(stamp, std::string::npos);
    // Overwrites the opening brace in place. The size and all offsets stay the same, so the file
    // is still a well-formed executable and just the signature's content is broken, giving
    // errSecCSSignatureFailed rather than errSecCSBadObjectFormat.
    damagedSignature[stamp] = '#';

    struct Case {
        const char* what;
        std::filesystem::path path;
        OSStatus status;
    };
    const Case cases[] = {
        {"an ELF file without a signature", copy("/bin/sleep", "sleep"), errSecCSUnsigned},
        {"a script", write("script", "#!/bin/sh\nexit 0\n"), errSecCSUnsigned},
        {"an empty file", write("empty", ""), errSecCSUnsigned},
        {"a truncated executable", write("truncated", fixture.substr(0, 100)), errSecCSBadObjectFormat},
        {"a damaged signature", write("damaged", damagedSignature), errSecCSSignatureFailed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.path, fixtureRequirement(), context_), c.status) << c.what;
        // Code that isn't the platform's would satisfy "!anchor apple". Getting the same status as
        // above shows that a missing or broken signature ends the check before a negated
        // requirement can succeed.
        EXPECT_EQ(check(c.path, "!anchor apple", context_), c.status) << c.what;
    }
}

TEST_F(SecStaticCodeTest, CodeThatCannotBeFound) {
    struct Case {
        const char* what;
        std::filesystem::path path;
        OSStatus status;
    };
    std::filesystem::create_directories(folder_.path() / "Plain");
    auto noExecutable = makeBundle(folder_.path(), "Empty", "Missing");
    auto fifo = folder_.path() / "fifo";
    // Opening a FIFO for reading normally blocks until a writer appears. None does here, so the
    // case also shows that opening a path returns instead of hanging.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Case cases[] = {
        {"nothing there", folder_.path() / "nothing", errSecCSStaticCodeNotFound},
        {"a bundle whose executable is missing", noExecutable, errSecCSStaticCodeNotFound},
        {"a folder that is no bundle", folder_.path() / "Plain", errSecCSNoMainExecutable},
        {"a FIFO", fifo, errSecCSBadObjectFormat},
        {"an empty path", "", errSecCSObjectRequired},
    };
    for (const auto& c : cases) {
        auto code = SecStaticCodeCreateWithPath(c.path);
        // These statuses come from opening the path; no validity check is reached.
        ASSERT_FALSE(code) << c.what;
        EXPECT_EQ(code.error(), c.status) << c.what;
    }
}

TEST_F(SecStaticCodeTest, TheFileOpenedIsTheFileChecked) {
    auto code = SecStaticCodeCreateWithPath(executable_);
    ASSERT_TRUE(code);
    // Replace the path with an unsigned file: the open code is still the signed one.
    auto replacement = folder_.path() / "replacement";
    std::ofstream(replacement) << "#!/bin/sh\n";
    // rename() replaces the directory entry, not the open file: the code opened earlier keeps
    // referring to the signed file, although its path now names the script.
    std::filesystem::rename(replacement, executable_);
    auto made = requirement(fixtureRequirement());
    EXPECT_EQ(SecStaticCodeCheckValidity(*code, 0, &made, context_), errSecSuccess);
    EXPECT_EQ(code->path(), executable_);
    // Opening the same path anew finds the replacement.
    EXPECT_EQ(check(executable_, fixtureRequirement(), context_), errSecCSUnsigned);

    // Owner and mode are read at each check.
    auto second = bundle_ / "Contents/MacOS/Second";
    std::filesystem::copy_file(fixtureExecutable, second);
    auto again = SecStaticCodeCreateWithPath(second);
    ASSERT_TRUE(again);
    EXPECT_EQ(SecStaticCodeCheckValidity(*again, 0, &made, context_), errSecSuccess);
    // Done after the code was opened and had passed once. The next check must see the new mode
    // through the open file; a mode remembered from opening would let it pass.
    ASSERT_EQ(::chmod(second.c_str(), 0757), 0);
    EXPECT_EQ(SecStaticCodeCheckValidity(*again, 0, &made, context_), errSecCSReqFailed);

    SecStaticCode moved = std::move(*code);
    // Moving leaves the source without a file, and checking it must report
    // errSecCSInvalidObjectRef rather than success. The target keeps working on the original open
    // file.
    EXPECT_FALSE(code->isValid());
    EXPECT_EQ(SecStaticCodeCheckValidity(*code, 0, &made, context_), errSecCSInvalidObjectRef);
    EXPECT_EQ(SecStaticCodeCheckValidity(moved, 0, &made, context_), errSecSuccess);
}

TEST_F(SecStaticCodeTest, SystemFilesStandForThePlatformsOwnCode) {
    // Resolved first, since on many systems /bin is a link to /usr/bin.
    auto sleep = std::filesystem::canonical("/bin/sleep");
    struct stat info {};
    ASSERT_EQ(::stat(sleep.c_str(), &info), 0);
    // The expectations below hold for a file owned by root that neither group nor others can
    // write. Mode 0755 & 022 is 0; 0775 & 022 is 020 and skips the test.
    if (info.st_uid != 0 || (info.st_mode & 022) != 0) GTEST_SKIP() << sleep << " is not a root-owned system file";

    EXPECT_EQ(check(sleep, "anchor apple", context_), errSecSuccess);
    // Platform code has no identifier or team, so a developer's requirement can't match it.
    EXPECT_EQ(check(sleep, fixtureRequirement(), context_), errSecCSReqFailed);
    auto code = SecStaticCodeCreateWithPath(sleep);
    ASSERT_TRUE(code);
    // The file has no signature section, yet the check succeeds, because being platform code
    // stands in for one.
    EXPECT_EQ(SecStaticCodeCheckValidity(*code, kSecCSBasicValidateOnly, nullptr, context_), errSecSuccess);
    auto information = SecCodeCopySigningInformation(*code, kSecCSRequirementInformation);
    ASSERT_TRUE(information);
    EXPECT_TRUE(information->isPlatformBinary);
    EXPECT_FALSE(information->identifier);

    // A copy elsewhere is just an unsigned file, and so is a developer's signed file
    // for the "anchor apple" check.
    auto copy = folder_.path() / "sleep";
    std::filesystem::copy_file(sleep, copy);
    // Same bytes, different place: the status is errSecCSUnsigned, not errSecCSReqFailed, since
    // the copy loses its platform standing before the requirement is considered.
    EXPECT_EQ(check(copy, "anchor apple", context_), errSecCSUnsigned);
    EXPECT_EQ(check(executable_, "anchor apple", context_), errSecCSReqFailed);
}

TEST_F(SecStaticCodeTest, SigningInformation) {
    auto code = SecStaticCodeCreateWithPath(bundle_);
    ASSERT_TRUE(code);
    auto information = SecCodeCopySigningInformation(*code, kSecCSRequirementInformation);
    ASSERT_TRUE(information);
    EXPECT_EQ(information->identifier, fixtureIdentifier);
    EXPECT_EQ(information->teamIdentifier, team);
    EXPECT_EQ(information->mainExecutable, executable_);
    EXPECT_FALSE(information->isPlatformBinary);
    EXPECT_FALSE(information->entitlements);

    auto script = folder_.path() / "script";
    std::ofstream(script) << "#!/bin/sh\n";
    auto unsignedCode = SecStaticCodeCreateWithPath(script);
    ASSERT_TRUE(unsignedCode);
    auto none = SecCodeCopySigningInformation(*unsignedCode, kSecCSSigningInformation);
    // Asking about unsigned code isn't an error; the result simply has no identifier or team.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->identifier);
    EXPECT_FALSE(none->teamIdentifier);
}

TEST_F(SecStaticCodeTest, ChecksWithoutAContextTrustTheMainBundle) {
    auto code = SecStaticCodeCreateWithPath(bundle_);
    ASSERT_TRUE(code);
    auto made = requirement(fixtureRequirement());
    // The test runs outside any application bundle: no developer code is trusted.
    EXPECT_FALSE(SecCheckContext::current().checkingBundle);
    // Without a context argument the current one is used, and with no checking bundle the generic
    // anchor fails even for correctly signed code.
    EXPECT_EQ(SecStaticCodeCheckValidity(*code, 0, &made), errSecCSReqFailed);

    // The main bundle is state of the whole process, read when the current context is built, so
    // the code opened earlier passes without being opened again.
    Bundle::setMainBundle(Bundle::atPath(bundle_));
    EXPECT_EQ(SecCheckContext::current().checkingBundle, bundle_);
    EXPECT_EQ(SecCheckContext::current().checkingUser, ::getuid());
    EXPECT_EQ(SecStaticCodeCheckValidity(*code, 0, &made), errSecSuccess);
    // Restored for the tests that run later in this process. The checks since it was set are
    // EXPECTs, which don't return early; an ASSERT among them could skip this line.
    Bundle::setMainBundle(std::nullopt);
}

// The executables of the build, checked as the application and its helper check them.
TEST(SecStaticCodeBuiltBundle, TheBuiltExecutablesCarryTheirIdentities) {
    std::filesystem::path app = std::filesystem::path(KELVORY_BUILD_DIR) / "Kelvory.app";
    auto macOS = app / "Contents/MacOS";
    if (!std::filesystem::exists(macOS / "Kelvory") || !std::filesystem::exists(macOS / "KelvoryFanHelper")) {
        GTEST_SKIP() << "the bundle's executables are not built in " << app;
    }
    // The built bundle acts as its own checking bundle, as if one of its executables were doing
    // the check.
    SecCheckContext context{app, ::getuid()};
    std::string control = fmt::format(
        "identifier \"com.pomerind.kelvory\" and anchor apple generic and "
        "certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
        "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"{}\"",
        team);
    std::string helper = fixtureRequirement("com.pomerind.kelvory.fanhelper");
    EXPECT_EQ(check(app, control, context), errSecSuccess);
    EXPECT_EQ(check(macOS / "Kelvory", control, context), errSecSuccess);
    EXPECT_EQ(check(macOS / "KelvoryFanHelper", helper, context), errSecSuccess);
    // Crossing the requirements shows that the two identifiers tell the executables apart, though
    // both carry the same team and lie in the same folder.
    EXPECT_EQ(check(macOS / "KelvoryFanHelper", control, context), errSecCSReqFailed);
    EXPECT_EQ(check(macOS / "Kelvory", helper, context), errSecCSReqFailed);
    // Checked by a process outside the bundle, they are not trusted.
    EXPECT_EQ(check(app, control, SecCheckContext{std::nullopt, ::getuid()}), errSecCSReqFailed);
}

TEST(SecErrorMessages, KnownAndUnknownStatuses) {
    EXPECT_EQ(SecCopyErrorMessageString(errSecCSUnsigned), "code object is not signed at all");
    EXPECT_EQ(SecCopyErrorMessageString(errSecCSReqFailed), "code failed to satisfy specified code requirement(s)");
    // Pins the numeric value of the constant, not just its message.
    EXPECT_EQ(SecCopyErrorMessageString(-67062), SecCopyErrorMessageString(errSecCSUnsigned));
    // An unknown status falls back to its number, and the loop below uses that form to prove that
    // each listed status has a message of its own.
    EXPECT_EQ(SecCopyErrorMessageString(-1), "OSStatus -1");
    for (OSStatus status : {errSecCSInvalidObjectRef, errSecCSStaticCodeNotFound, errSecCSNoSuchCode,
                            errSecCSReqInvalid, errSecCSReqUnsupported, errSecCSBadObjectFormat,
                            errSecCSSignatureFailed, errSecCSNoMainExecutable}) {
        EXPECT_NE(SecCopyErrorMessageString(status), fmt::format("OSStatus {}", status)) << status;
    }
}

// A signature section far larger than any signature is refused before it is read, and code
// that lies where no signature could make it trusted fails before its section is even sized.
TEST_F(SecStaticCodeTest, AnOversizeSignatureSectionIsNeverRead) {
    if (::access("/usr/bin/objcopy", X_OK) != 0) GTEST_SKIP() << "objcopy isn't installed to craft the file";
    auto craft = [&](const std::filesystem::path& target, std::size_t size) {
        const auto section = folder_.path() / "section";
        // Repeated opening braces resemble the start of a signature but never parse as one. The
        // file is rewritten by each call, and objcopy has finished with it by then.
        std::ofstream(section) << std::string(size, '{');
        // The fixture's own section is renamed out of the way first, so the added one is the only
        // section with the signature's name.
        const std::string command = "/usr/bin/objcopy --rename-section .kelvory_signature=.kelvory_old --add-section "
                                    ".kelvory_signature=" + section.string() + " " + fixtureExecutable + " " +
                                    target.string();
        EXPECT_EQ(std::system(command.c_str()), 0);
        return target;
    };
    // 1 << 20 is 1048576 bytes. The status is errSecCSBadObjectFormat, not the
    // errSecCSSignatureFailed that the same filler gives at 1024 bytes below, which shows that the
    // size was refused before the content was parsed.
    EXPECT_EQ(check(craft(bundle_ / "Contents/MacOS/Large", 1 << 20), fixtureRequirement(), context_),
              errSecCSBadObjectFormat);
    // Outside the bundle, an unreadable signature is never parsed: where it lies fails first.
    EXPECT_EQ(check(craft(folder_.path() / "Small", 1024), fixtureRequirement(), context_), errSecCSReqFailed);
    // The same 1024 bytes inside the bundle do get parsed and fail as a signature, so the
    // different status outside comes from the location.
    EXPECT_EQ(check(craft(bundle_ / "Contents/MacOS/Small", 1024), fixtureRequirement(), context_),
              errSecCSSignatureFailed);
}

}  // namespace
}  // namespace kelvory
