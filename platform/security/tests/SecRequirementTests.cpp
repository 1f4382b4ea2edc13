/*
 * Checks the requirement language in two stages: text goes through SecRequirementCreateWithString,
 * and what parses is evaluated against hand-filled CodeFacts. The parsing tests need no files and
 * compare the returned status with a table. The evaluation tests share a fixture that makes a bare
 * bundle folder and a matching SecCheckContext, because whether the generic anchor holds depends
 * on where the code lies, who owns it and what its mode is. Each evaluation starts from
 * signedCode(), whose defaults satisfy controlRequirement, and then changes what the case is
 * about.
 */
#include "platform/security/SecRequirement.hpp"
#include "platform/testing/RootTesting.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace kelvory {
namespace {

// Five clauses joined by "and", so failing any one fails the whole. The defaults of signedCode()
// repeat the identifier and team written here; change them together, or the positive case in the
// evaluation tests breaks.
constexpr const char* controlRequirement =
    "identifier \"com.pomerind.kelvory\" and anchor apple generic and "
    "certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and "
    "certificate leaf[subject.OU] = \"P7MRND4K2Q\"";

struct ParseCase {
    const char* text;
    // Two kinds of refusal are kept apart: errSecCSReqInvalid for text that is malformed,
    // errSecCSReqUnsupported for constructs that are recognised but not evaluated. For example,
    // "certificate leaf[OU] = x" is invalid, while "certificate leaf[issuer.CN] = x" is
    // unsupported.
    OSStatus status;  // 0: parses
};

TEST(SecRequirementParse, AcceptsTheGrammarAndRefusesEverythingElse) {
    const ParseCase cases[] = {
        {controlRequirement, 0},
        {"anchor apple generic and identifier \"com.pomerind.kelvory.fanhelper\" and "
         "certificate leaf[subject.OU] = \"P7MRND4K2Q\"",
         0},
        {"anchor apple", 0},
        {"  anchor\tapple\ngeneric  ", 0},
        {"identifier com.pomerind.kelvory", 0},
        {"identifier = \"com.pomerind.kelvory\"", 0},
        {"identifier \"with \\\"quote\\\" and \\\\ slash\"", 0},
        {"identifier \"\"", 0},
        {"!anchor apple", 0},
        {"! ! (anchor apple)", 0},
        {"(anchor apple or identifier x) and !(identifier y)", 0},
        {"cert leaf[subject.CN] = x", 0},
        {"certificate root[subject.OU] exists", 0},
        {"certificate -1[field.1.2.3] exists", 0},
        {"", errSecCSReqInvalid},
        {"   ", errSecCSReqInvalid},
        {"anchor", errSecCSReqInvalid},
        {"anchor apple generic and", errSecCSReqInvalid},
        {"and anchor apple", errSecCSReqInvalid},
        {"anchor apple anchor apple", errSecCSReqInvalid},
        {"identifier", errSecCSReqInvalid},
        {"identifier \"unterminated", errSecCSReqInvalid},
        {"identifier \"escape at end\\", errSecCSReqInvalid},
        {"identifier and", errSecCSReqInvalid},
        {"identifier 'single'", errSecCSReqInvalid},
        {"(anchor apple", errSecCSReqInvalid},
        {"anchor apple)", errSecCSReqInvalid},
        {"()", errSecCSReqInvalid},
        {"!", errSecCSReqInvalid},
        {"Anchor Apple", errSecCSReqInvalid},
        {"anchor apple generic; identifier x", errSecCSReqInvalid},
        {"certificate leaf[subject.OU]", errSecCSReqInvalid},
        {"certificate leaf[subject.OU] = ", errSecCSReqInvalid},
        {"certificate leaf subject.OU = x", errSecCSReqInvalid},
        {"certificate middle[subject.OU] = x", errSecCSReqInvalid},
        {"certificate leaf[field.1..2] exists", errSecCSReqInvalid},
        {"certificate leaf[field.] exists", errSecCSReqInvalid},
        {"certificate leaf[OU] = x", errSecCSReqInvalid},
        {"identifier x /* comment */", errSecCSReqInvalid},
        {"identifier x\x01", errSecCSReqInvalid},
        {"info[CFBundleVersion] = \"1\"", errSecCSReqUnsupported},
        {"entitlement[\"com.apple.security.app-sandbox\"] exists", errSecCSReqUnsupported},
        {"cdhash H\"0123\"", errSecCSReqUnsupported},
        {"anchor trusted", errSecCSReqUnsupported},
        {"anchor = H\"0123\"", errSecCSReqUnsupported},
        {"certificate leaf trusted", errSecCSReqUnsupported},
        {"certificate leaf[issuer.CN] = x", errSecCSReqUnsupported},
        {"certificate leaf[subject.OU] < x", errSecCSReqUnsupported},
        {"anchor apple and notarized", errSecCSReqUnsupported},
    };
    for (const auto& c : cases) {
        auto requirement = SecRequirementCreateWithString(c.text);
        if (c.status == 0) {
            // The conditional keeps error() from being called on a result that holds a value.
            EXPECT_TRUE(requirement) << c.text << " → " << (requirement ? 0 : requirement.error());
            if (requirement) {
                // The requirement must give back its source text unchanged, extra blanks, tabs and
                // newlines included, as the row "  anchor\tapple\ngeneric  " shows.
                EXPECT_EQ(requirement->text(), c.text);
            }
        } else {
            // Fatal, because the next line reads error(), which exists only when parsing failed.
            // One wrongly accepted row therefore ends the test and the rows after it don't run.
            ASSERT_FALSE(requirement) << c.text;
            EXPECT_EQ(requirement.error(), c.status) << c.text;
        }
    }
}

// `count` copies of `before`, the text, then `count` copies of `after` (none when it is 0).
std::string wrapped(std::string_view text, std::size_t count, char before, char after) {
    std::string result;
    // An upper bound: with no `after`, only count + text.size() characters are used.
    result.reserve(2 * count + text.size());
    result.append(count, before);
    result.append(text);
    // The zero character means "no suffix", which suits a prefix operator such as '!' that has
    // nothing to close.
    if (after) result.append(count, after);
    return result;
}

TEST(SecRequirementParse, DeepNestingIsRefusedNotOverflowed) {
    // 100000 '!' and the 12 characters of "anchor apple" make 100012 characters. Each '!' alone is
    // legal grammar, so the refusal has to come from a limit; a parser recursing once per operator
    // without one could exhaust the stack and crash the test program.
    const std::string deep = wrapped("anchor apple", 100000, '!', 0);
    auto bangs = SecRequirementCreateWithString(deep);
    ASSERT_FALSE(bangs);
    EXPECT_EQ(bangs.error(), errSecCSReqInvalid);

    // Balanced parentheses, 200012 characters in total, so the text isn't refused for a missing
    // ')'.
    const std::string parens = wrapped("anchor apple", 100000, '(', ')');
    auto nested = SecRequirementCreateWithString(parens);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), errSecCSReqInvalid);

    // Only 2012 characters, about a hundredth of the text above, yet still refused: here the
    // nesting of 1000 levels counts, not the sheer length.
    const std::string withinLength = wrapped("anchor apple", 1000, '(', ')');
    auto tooDeep = SecRequirementCreateWithString(withinLength);
    ASSERT_FALSE(tooDeep);
    EXPECT_EQ(tooDeep.error(), errSecCSReqInvalid);

    // Five pairs of parentheses around one negation still parse, so the limit leaves ordinary
    // nesting alone.
    EXPECT_TRUE(SecRequirementCreateWithString("((((!(anchor apple)))))"));
}

class SecRequirementEvaluation : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's folders.
        root_ = std::filesystem::temp_directory_path() / ("kelvory-secreq-" + std::to_string(::getpid()));
        // Only folders are made, no executable: the facts about the code are filled in by hand.
        // The bundle folder must exist, since canonical() throws for a missing path.
        std::filesystem::create_directories(root_ / "Test.app/Contents/MacOS");
        context_ = SecCheckContext{root_ / "Test.app", ::getuid()};
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Facts that satisfy controlRequirement unless the caller changes them: signed, owned by the
    // current user, writable by its owner alone and placed inside the checking bundle.
    CodeFacts signedCode(std::string identifier = "com.pomerind.kelvory", std::string team = "P7MRND4K2Q") {
        CodeFacts facts;
        // The bundle folder is resolved first and the rest appended, because the executable
        // doesn't exist and canonical() on the full path would throw. Resolving matters where the
        // temporary folder is reached through a link.
        facts.path = std::filesystem::canonical(root_ / "Test.app") / "Contents/MacOS/Kelvory";
        facts.owner = ::getuid();
        facts.mode = S_IFREG | 0755;
        facts.identity = SigningIdentity{std::move(identifier), std::move(team)};
        return facts;
    }

    // A text that doesn't parse records a failure and returns false, so a typo in a case that
    // expects false can't pass unnoticed.
    bool satisfies(const char* text, const CodeFacts& facts) {
        auto requirement = SecRequirementCreateWithString(text);
        EXPECT_TRUE(requirement) << text;
        return requirement && requirement->isSatisfiedBy(facts, context_);
    }

    std::filesystem::path root_;
    SecCheckContext context_;
};

TEST_F(SecRequirementEvaluation, TheControlRequirementNeedsEveryClause) {
    EXPECT_TRUE(satisfies(controlRequirement, signedCode()));
    EXPECT_FALSE(satisfies(controlRequirement, signedCode("com.pomerind.kelvory.fanhelper")));
    EXPECT_FALSE(satisfies(controlRequirement, signedCode("com.pomerind.kelvory", "ABCDE12345")));
    // Differs from the signed identifier by one capital letter: identifiers compare
    // case-sensitively.
    EXPECT_FALSE(satisfies(controlRequirement, signedCode("com.pomerind.Kelvory")));

    // Platform code carries no signing identity here, so it meets both anchor forms but no clause
    // about an identifier or a certificate.
    CodeFacts platform;
    platform.path = "/usr/bin/sleep";
    platform.mode = S_IFREG | 0755;
    platform.isPlatformCode = true;
    EXPECT_FALSE(satisfies(controlRequirement, platform));
    EXPECT_TRUE(satisfies("anchor apple", platform));
    EXPECT_TRUE(satisfies("anchor apple generic", platform));
    EXPECT_FALSE(satisfies("certificate leaf[subject.OU] exists", platform));
    EXPECT_FALSE(satisfies("anchor apple", signedCode()));
}

TEST_F(SecRequirementEvaluation, OperatorsAndPrecedence) {
    struct Case {
        const char* text;
        // The precedence rows are chosen so that the wrong grouping gives the other answer.
        // "identifier x and identifier y or identifier a.b" is (false and false) or true, hence
        // true; grouped as x and (y or a.b) it would be false.
        bool expected;
    };
    // The code: identifier "a.b", team "T", trusted.
    const Case cases[] = {
        {"identifier a.b", true},
        {"identifier \"a.b\"", true},
        {"identifier x", false},
        {"!identifier x", true},
        {"identifier x or identifier a.b", true},
        {"identifier x and identifier a.b", false},
        {"identifier x and identifier y or identifier a.b", true},    // and binds tighter
        {"identifier x and (identifier y or identifier a.b)", false},
        {"identifier a.b or identifier x and identifier y", true},
        {"!(identifier a.b or identifier x)", false},
        {"! identifier a.b and anchor apple generic", false},         // ! binds tightest
        {"certificate leaf[subject.OU] = T", true},
        {"certificate leaf[subject.OU] = t", false},
        {"certificate 0[subject.OU] = T", true},
        {"certificate root[subject.OU] = T", false},
        {"certificate 1[subject.OU] = T", false},
        {"certificate leaf[subject.CN] = T", false},
        {"certificate leaf[subject.OU] exists", true},
        {"certificate leaf[field.1.2.840.113635.100.6.1.13] exists", true},
        {"certificate 1[field.1.2.840.113635.100.6.1.13] exists", false},
        {"certificate 1[field.1.2.840.113635.100.6.2.6] exists", true},
        {"certificate leaf[field.1.2.840.113635.100.6.2.6] exists", false},
        {"certificate leaf[field.1.2.3] exists", false},
        {"identifier \"a.*\"", false},  // no wildcards
    };
    // One identity serves all rows. From it, the leaf (also index 0) has the team as subject.OU
    // and the field ending in 6.1.13, while certificate 1 has the field ending in 6.2.6; neither
    // field is found on the other certificate.
    CodeFacts code = signedCode("a.b", "T");
    for (const auto& c : cases) EXPECT_EQ(satisfies(c.text, code), c.expected) << c.text;
}

TEST_F(SecRequirementEvaluation, AnchorAppleGenericTrustsOnlySafeFilesInsideTheCheckingBundle) {
    auto bundle = std::filesystem::canonical(root_ / "Test.app");
    struct Case {
        const char* what;
        std::filesystem::path path;
        uid_t owner;
        mode_t mode;
        bool expected;
    };
    // Location, owner and mode vary one at a time. Modes 0775 and 0757 each leave a bit under the
    // mask 022, which 0755 and 0700 don't. "Contents/../../Kelvory" starts with the bundle's path
    // as text but resolves to a place beside it, and "Test.app2" shows that a shared prefix isn't
    // containment. The other user's row expects true if the tests themselves run as 65534.
    const Case cases[] = {
        {"inside, ours", bundle / "Contents/MacOS/Kelvory", ::getuid(), 0755, true},
        {"inside, root's", bundle / "Contents/MacOS/Kelvory", 0, 0700, true},
        {"deeper inside", bundle / "Contents/Library/x/y", ::getuid(), 0755, true},
        {"group-writable", bundle / "Contents/MacOS/Kelvory", ::getuid(), 0775, false},
        {"writable by others", bundle / "Contents/MacOS/Kelvory", ::getuid(), 0757, false},
        {"another user's", bundle / "Contents/MacOS/Kelvory", 65534, 0755, ::getuid() == 65534},
        {"the bundle itself", bundle, ::getuid(), 0755, false},
        {"beside the bundle", root_ / "Kelvory", ::getuid(), 0755, false},
        {"a sibling with the bundle's name as prefix", root_ / "Test.app2/Contents/MacOS/Kelvory", ::getuid(), 0755,
         false},
        {"escaping with ..", bundle / "Contents/../../Kelvory", ::getuid(), 0755, false},
        {"relative", "Test.app/Contents/MacOS/Kelvory", ::getuid(), 0755, false},
    };
    for (const auto& c : cases) {
        CodeFacts facts = signedCode();
        facts.path = c.path;
        facts.owner = c.owner;
        facts.mode = S_IFREG | c.mode;
        EXPECT_EQ(isTrustedDeveloperCode(facts, context_), c.expected) << c.what;
        // The anchor clause and the direct function must agree on each row.
        EXPECT_EQ(satisfies("anchor apple generic", facts), c.expected) << c.what;
    }

    CodeFacts facts = signedCode();
    // Correctly placed and signed code still fails when there is no checking bundle, when that
    // bundle doesn't exist, or when the code has no identity.
    EXPECT_FALSE(isTrustedDeveloperCode(facts, SecCheckContext{std::nullopt, ::getuid()}));
    EXPECT_FALSE(isTrustedDeveloperCode(facts, SecCheckContext{root_ / "Missing.app", ::getuid()}));
    facts.identity.reset();
    EXPECT_FALSE(isTrustedDeveloperCode(facts, context_));
}

TEST_F(SecRequirementEvaluation, FilesOfTheBundlesOwnerAreTrusted) {
    KELVORY_REQUIRE_OTHER_USERS("give the bundle to another user");
    auto bundle = root_ / "Test.app";
    // Changes the bundle folder alone; nothing inside it is given away.
    ASSERT_EQ(::chown(bundle.c_str(), 65534, 65534), 0);
    CodeFacts facts = signedCode();
    facts.owner = 65534;
    // The checking user is 0, so owner 65534 is accepted solely for matching the bundle's owner.
    // 65533 below matches neither that owner nor root and is refused.
    EXPECT_TRUE(isTrustedDeveloperCode(facts, SecCheckContext{bundle, 0}));
    facts.owner = 65533;
    EXPECT_FALSE(isTrustedDeveloperCode(facts, SecCheckContext{bundle, 0}));
}

TEST(SecRequirement, NeedsAnAnchorOnlyWhenEveryWayToSatisfyItDoes) {
    // With "and" one side needing an anchor is enough; with "or" both sides must need it. A
    // negation gives false even when doubled: "!(!anchor apple generic)" is logically the anchor
    // itself, yet the answer stays on the side of not needing one.
    const std::pair<const char*, bool> cases[] = {
        {controlRequirement, true},
        {"anchor apple", true},
        {"identifier x and (anchor apple or anchor apple generic)", true},
        {"identifier x", false},
        {"anchor apple generic or identifier x", false},
        {"!anchor apple", false},
        {"!(!anchor apple generic)", false},
    };
    for (const auto& [text, needs] : cases) {
        auto made = SecRequirementCreateWithString(text);
        ASSERT_TRUE(made) << text;
        EXPECT_EQ(made->needsAnchor(), needs) << text;
    }
}

}  // namespace
}  // namespace kelvory
