/*
 * Checks FileSleepDisableRecordStore against real files: a missing record, the exact bytes and
 * mode it writes, unusable or oversized content, and a symbolic link at the record's path. Each
 * test gets a fresh temporary folder; the Kelvory folder inside it exists only once put() or a
 * save makes it. Tests call load() or save() and then look at statusText(), which is the plain
 * path when the last operation worked and carries the reason when it did not.
 */
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fan-control/SleepDisableRecordStore.hpp"
#include "fan-control/tests/TempFolder.hpp"
#include "platform/foundation/DateText.hpp"

namespace kelvory {
namespace {

using namespace kelvory::testing;

class SleepDisableRecordStoreTest : public ::testing::Test {
protected:
    // Declaration order matters: folder is built from temp, and store from folder.
    TempFolder temp;
    const std::string folder = temp / "Kelvory";
    FileSleepDisableRecordStore store{folder, std::string(FileSleepDisableRecordStore::defaultFileName), ::geteuid()};
    std::string file() const { return folder + "/sleep-helper-state.json"; }
    void put(const std::string& bytes) {
        std::filesystem::create_directory(folder);
        ::chmod(folder.c_str(), 0755);
        writeFile(file(), bytes);
    }
};

TEST_F(SleepDisableRecordStoreTest, NoFileIsNoRecord) {
    EXPECT_EQ(store.load().value(), std::nullopt);
    EXPECT_EQ(store.statusText(), file());
    EXPECT_TRUE(store.save(std::nullopt));  // removing a missing file succeeds
    EXPECT_FALSE(exists(file()));
}

TEST_F(SleepDisableRecordStoreTest, SavesLoadsAndRemoves) {
    // The folder has not been made at this point, so this save also has to create it.
    SleepDisableRecord record{1, true, std::nullopt, DateText::parseISO8601("2026-03-02T21:04:11Z"), std::nullopt};
    ASSERT_TRUE(store.save(record));
    // The empty optionals are left out rather than written as null, and the keys come out in
    // alphabetical order.
    EXPECT_EQ(readFile(file()), R"({"setAt":"2026-03-02T21:04:11Z","setByKelvory":true,"version":1})");
    EXPECT_EQ(modeOf(file()), 0644);
    EXPECT_EQ(store.load().value(), record);
    ASSERT_TRUE(store.save(std::nullopt));
    EXPECT_FALSE(exists(file()));
}

TEST_F(SleepDisableRecordStoreTest, UnusableFileIsAFailureNamedInTheStatus) {
    // Well-formed JSON without the required fields must still count as a decoding failure.
    put("{}");
    auto failed = store.load();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(store.statusText().starts_with(file() + " (not usable: can't decode it: ")) << store.statusText();
    EXPECT_TRUE(store.lastError()->starts_with("can't decode it: "));
    // The store hands on a version it doesn't know, and a good load clears the earlier failure
    // from the status.
    put(R"({"version":7,"setByKelvory":false})");
    EXPECT_EQ(store.load().value()->version, 7);
    EXPECT_EQ(store.statusText(), file());

    // Trailing spaces are legal JSON, so only the length changes: the body is 33 bytes, and 4063
    // spaces bring it to the accepted limit of 4096.
    const std::string body = R"({"version":1,"setByKelvory":true})";
    put(body + std::string(4096 - body.size(), ' '));
    EXPECT_TRUE(store.load());
    put(body + std::string(4097 - body.size(), ' '));
    auto tooLong = store.load();
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(store.statusText(), file() + " (not usable: " + tooLong.error().description + ")");
    EXPECT_EQ(tooLong.error().description, "sleep-helper-state.json is 4097 bytes, more than 4096");
}

TEST_F(SleepDisableRecordStoreTest, ALinkInsteadOfTheFileIsRefused) {
    put("x");
    // put() was needed only to create the folder; the link takes the file's place.
    std::filesystem::remove(file());
    std::filesystem::create_symlink("/etc/passwd", file());
    EXPECT_FALSE(store.load());
    EXPECT_NE(store.statusText(), file());
    // Removing takes the link away, never what it points at.
    EXPECT_TRUE(store.save(std::nullopt));
    EXPECT_FALSE(exists(file()));
    EXPECT_EQ(store.statusText(), file());
}

}  // namespace
}  // namespace kelvory
