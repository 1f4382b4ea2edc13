/*
 * Checks the JSON form of FanHoldRecord and the file store that keeps it between helper runs. The
 * first tests encode, decode, edit and match records purely in memory. The store tests then load
 * and save through a temporary folder, looking at the bytes on disk and at the status text. A
 * missing file counts as an empty record, while an undecodable one is an error and is left in
 * place.
 */
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fan-control/FanHoldRecord.hpp"
#include "fan-control/tests/TempFolder.hpp"

namespace kelvory {
namespace {

using namespace kelvory::testing;
using Entry = FanHoldRecord::Entry;

// A file that can't be opened also reads as an empty string, so removal is checked with exists()
// instead.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

class FanHoldRecordStoreTest : public ::testing::Test {
protected:
    TempFolder temp;
    // Only the path is set here. The folder itself doesn't exist until put() or a save makes it.
    const std::string folder = temp / "Kelvory";
    // The files written by the tests belong to the user running them, so that user's id is the one
    // given to the store.
    FileFanHoldRecordStore store{folder, "fan-helper-state.json", ::geteuid()};
    std::string file() const { return folder + "/fan-helper-state.json"; }
    void put(const std::string& bytes) {
        // Does nothing if the folder already exists, so put() can be called repeatedly. The mode
        // is then set explicitly, because the one given at creation depends on the umask.
        std::filesystem::create_directory(folder);
        ::chmod(folder.c_str(), 0755);
        writeFile(file(), bytes);
    }
};

TEST(FanHoldRecord, EncodesSortedAndCompact) {
    FanHoldRecord record({{1, Entry{3000, 2400, std::nullopt}}}, 4500);
    // Keys come out in alphabetical order, absent values are left out rather than written as null,
    // and whole speeds have no decimal point. Equal records therefore give equal bytes.
    EXPECT_EQ(record.encoded().value(), R"({"fans":{"1":{"previous":2400,"target":3000}},"limit":4500,"version":1})");
    EXPECT_EQ(FanHoldRecord({}, 4500).encoded().value(), R"({"fans":{},"limit":4500,"version":1})");
    FanHoldRecord giving({{0, Entry{2000.5, std::nullopt, true}}}, std::nullopt);
    EXPECT_EQ(giving.encoded().value(), R"({"fans":{"0":{"givingBack":true,"target":2000.5}},"version":1})");
    // JSON has no way to write NaN, so encoding fails instead of producing a file that can't be
    // read back.
    EXPECT_FALSE(FanHoldRecord({{0, Entry{NAN, {}, {}}}}, {}).encoded());
}

TEST(FanHoldRecord, DecodesKeepingVersionAndOddKeys) {
    auto record = FanHoldRecord::decoding(
        R"({"version":7,"fans":{"fan0":{"target":1},"+3":{"target":2500,"givingBack":false,"previous":null}},"extra":1})");
    ASSERT_TRUE(record) << record.error().description();
    EXPECT_EQ(record->version, 7);
    // "+3" reads as fan 3. "fan0" isn't a number, so it yields no index, but its entry is kept in
    // the map.
    EXPECT_EQ(record->fanIndices(), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(record->entry(3), (Entry{2500, std::nullopt, false}));
    EXPECT_TRUE(record->matchesForAdoption(3, 2500));  // false reads like absent
    EXPECT_TRUE(record->fans.contains("fan0"));
    EXPECT_EQ(record->limit, std::nullopt);
}

TEST(FanHoldRecord, RefusesWholeFileOnAnyFault) {
    // Each text but the first is valid JSON with one fault: a missing version, fans or target, or
    // a value of the wrong type. One bad part refuses the record as a whole, so no fan is acted on
    // from half a file.
    for (const char* bytes : {"not json", R"({"fans":{}})", R"({"version":1})", R"({"version":1,"fans":{"0":{}}})",
                              R"({"version":1,"fans":{"0":{"target":"3000"}}})", R"({"version":1,"fans":[],"limit":1})",
                              R"({"version":1,"fans":{},"limit":"x"})"})
        EXPECT_FALSE(FanHoldRecord::decoding(bytes)) << bytes;
}

TEST(FanHoldRecord, SetEntryReplacesAnyKeyNamingTheSameFan) {
    auto record = FanHoldRecord::decoding(R"({"version":1,"fans":{"03":{"target":2000},"+3":{"target":2100}}})").value();
    EXPECT_TRUE(record.entry(3));
    // "03" and "+3" both mean fan 3. Setting the entry removes both and stores one under the plain
    // key "3"; otherwise a stale speed could survive beside the new one.
    record.setEntry(3, Entry{2500, 2000, std::nullopt});
    EXPECT_EQ(record.fans.size(), 1u);
    EXPECT_EQ(record.fans.at("3").target, 2500);
    record.setEntry(3, std::nullopt);
    EXPECT_TRUE(record.fans.empty());
}

TEST(FanHoldRecord, MatchesWithinSixtyRpmOfTargetOrPrevious) {
    // Fan 0 matches near 3000 or near its previous 2000, with 60 rpm included: 3060 and 2060
    // match, 3060.5 and 2500 don't. Fan 1 is being given back, so it matches only when the caller
    // includes such entries. Fan 2 has no entry.
    FanHoldRecord record({{0, Entry{3000, 2000, std::nullopt}}, {1, Entry{3000, std::nullopt, true}}}, std::nullopt);
    struct Case {
        std::int64_t fan;
        std::optional<double> rpm;
        bool including, expected;
    } cases[] = {
        {0, 3060, false, true},   {0, 2940, false, true},    {0, 3060.5, false, false}, {0, 2060, false, true},
        {0, 2500, false, false},  {0, NAN, false, false},    {0, std::nullopt, false, false},
        {1, 3000, false, false},  {1, 3000, true, true},     {2, 3000, true, false},
    };
    for (auto c : cases)
        EXPECT_EQ(record.matches(c.fan, c.rpm, c.including), c.expected)
            << c.fan << " " << c.rpm.value_or(-1) << " " << c.including;
}

TEST_F(FanHoldRecordStoreTest, MissingFolderLoadsEmptyAndCreatesNothing) {
    EXPECT_EQ(store.load().value(), FanHoldRecord{});
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(store.statusText(), file());
}

TEST_F(FanHoldRecordStoreTest, SavesThenRemovesWhenNothingIsHeld) {
    FanHoldRecord record({{0, Entry{2500, std::nullopt, std::nullopt}}}, std::nullopt);
    ASSERT_TRUE(store.save(record));
    EXPECT_EQ(readAll(file()), R"({"fans":{"0":{"target":2500}},"version":1})");
    EXPECT_EQ(store.load().value(), record);
    ASSERT_TRUE(store.save(FanHoldRecord{}));
    EXPECT_FALSE(std::filesystem::exists(file()));
    // Nothing is left to remove the second time, and that still counts as success.
    EXPECT_TRUE(store.save(FanHoldRecord{}));
}

TEST_F(FanHoldRecordStoreTest, UndecodableFileFailsWithStatusUntilTheNextSuccess) {
    put("garbage");
    auto result = store.load();
    ASSERT_FALSE(result);
    EXPECT_TRUE(store.statusText().starts_with(file() + " (not usable: can't decode it: ")) << store.statusText();
    EXPECT_TRUE(store.statusText().ends_with(")"));
    // A failed load doesn't delete or rewrite the file. The next successful save replaces it and
    // clears the fault from the status text.
    EXPECT_EQ(readAll(file()), "garbage");
    ASSERT_TRUE(store.save(FanHoldRecord({}, 4500)));
    EXPECT_EQ(store.statusText(), file());
}

TEST_F(FanHoldRecordStoreTest, SizeCapIsInclusive) {
    std::string body = R"({"version":1,"fans":{}})";
    // Trailing spaces are valid in JSON, so the text decodes the same at any length and only the
    // size decides.
    put(body + std::string(65536 - body.size(), ' '));
    EXPECT_TRUE(store.load());
    put(body + std::string(65537 - body.size(), ' '));
    auto result = store.load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "fan-helper-state.json is 65537 bytes, more than 65536");
}

}  // namespace
}  // namespace kelvory
