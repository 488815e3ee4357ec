/*
 * Checks how error lists load and how lookups choose an entry, using small XML files written to a
 * temporary folder. The helper entry() builds one <ErrorList> element and the fixture's file()
 * stores the text and returns the path for Load. The cases cover the fallback to broader codes,
 * the result for unknown codes, the rewording of the descriptions, nesting, misleading element
 * names and the installed lists.
 */
#include "plugin/support/error_database.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/host/recording_host.h"

namespace {

namespace fs = std::filesystem;

// The arguments go in without escaping, so a caller writes XML entities itself, as in "Device
// &amp; track.".
std::string entry(const std::string& code, const std::string& name, int severity, const std::string& text) {
    return "<ErrorList><ErrorCode>" + code + "</ErrorCode><ErrorName>" + name + "</ErrorName><Severity>" +
           std::to_string(severity) + "</Severity><ErrorDescription>" + text + "</ErrorDescription></ErrorList>";
}

class ErrorDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder; SetUp still removes a leftover folder of the same name.
        folder_ = fs::temp_directory_path() / ("plugin_errors_" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string file(const std::string& name, const std::string& text) {
        const fs::path path = folder_ / name;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the path is returned.
        std::ofstream(path) << text;
        return path.string();
    }

    fs::path folder_;
};

TEST_F(ErrorDatabaseTest, LookupsFallBackToBroaderCodes) {
    const std::string list =
        "<?xml version=\"1.0\"?>\n<Errors>\n" + entry("0000800600", "Hopper", 1, "Load the hopper.") +
        entry("00 0016 3000 0", "Device", 3, "Device &amp; track.") + entry("01 00000000", "High only", 4, "h") + "</Errors>";
    ErrorDatabase database;
    database.Load(file("ErrorList.xml", list));
    ASSERT_EQ(database.Size(), 3u);

    // matched is the code of the entry found, not the code asked for. "01ABCDEF12" has a low part
    // above 7FFFFFFF, which saturates; no entry fits until all 32 low bits are cleared and 1 << 32
    // remains. "zz" converts to 0, and this list has no entry with code 0.
    const struct {
        const char* code;
        int64_t matched;
        const char* name;
    } cases[] = {
        {"0000800600", 0x800600, "Hopper"},
        {"0000800602", 0x800600, "Hopper"},
        {"0000800000", -1, "0000800000"},        // nothing down to 0
        {"0001630009", 0x1630000, "Device"},
        {"0x0001630009", 0x1630000, "Device"},
        {"0100000000", int64_t{1} << 32, "High only"},
        {"01ABCDEF12", int64_t{1} << 32, "High only"},
        {"zz", -1, "zz"},
    };
    for (const auto& c : cases) {
        ErrorEntry result;
        database.Lookup(c.code, result, false);
        EXPECT_EQ(result.code, c.matched) << c.code;
        EXPECT_EQ(result.name, c.name) << c.code;
    }
    ErrorEntry device;
    database.Lookup("0001630001", device, false);
    EXPECT_EQ(device.description, "Device & track.");
    EXPECT_EQ(device.severity, 3);

    // The second Load adds to the table. 0x800602 now has its own entry, which wins over the
    // earlier 0x800600 because the exact code is compared with all entries before any bits are
    // cleared.
    database.Load(file("More.xml", entry("0000800602", "ID card", 2, "Insert the card.")));
    ErrorEntry exact;
    database.Lookup("0000800602", exact, false);
    EXPECT_EQ(exact.name, "ID card");
}

TEST_F(ErrorDatabaseTest, UnknownCodeGivesTheUnknownErrorResult) {
    ErrorDatabase database;
    // The file does not exist: Load returns without an error and the table stays empty.
    database.Load((folder_ / "absent.xml").string());
    EXPECT_EQ(database.Size(), 0u);
    ErrorEntry result;
    database.Lookup("0001610005", result, false);
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.severity, 2);
    EXPECT_EQ(result.name, "0001610005");
    EXPECT_EQ(result.description,
              "Unknown Error. Could not find error in Error database.  Contact your manufacturer for more "
              "information.");
}

TEST_F(ErrorDatabaseTest, StartButtonWordingBecomesRefeedUnlessKept) {
    ErrorDatabase database;
    database.Load(file("ErrorList.xml",
                       entry("01", "a", 1, "Remove the item. Press the Start Button to resume processing.") +
                           entry("02", "b", 1, "Remove the item and press the Start Button.") +
                           entry("03", "c", 1, "Remove the item and press the Start Button to refeed.")));
    const struct {
        const char* code;
        const char* changed;
        const char* kept;
    } cases[] = {
        {"01", "Remove the item and refeed.", "Remove the item. Press the Start Button to resume processing."},
        {"02", "Remove the item and refeed.", "Remove the item and press the Start Button."},
        {"03", "Remove the item and refeed.", "Remove the item and press the Start Button to refeed."},
    };
    for (const auto& c : cases) {
        ErrorEntry result;
        database.Lookup(c.code, result, false);
        EXPECT_EQ(result.description, c.changed) << c.code;
        // The second lookup of the same code gets the original wording back, which shows that the
        // first one changed only its copy and not the table.
        database.Lookup(c.code, result, true);
        EXPECT_EQ(result.description, c.kept) << c.code;
    }
}

TEST_F(ErrorDatabaseTest, EnclosedAndTopLevelEntriesLoadAlikeAndClearEmpties) {
    // The second entry has an empty code text, which converts to 0.
    const std::string entries = entry("0000800600", "Hopper", 1, "x") + entry("", "", 0, "");
    ErrorDatabase enclosed;
    enclosed.Load(file("a.xml", "<Root><Group>" + entries + "</Group></Root>"));
    ErrorDatabase topLevel;
    topLevel.Load(file("b.xml", entries));
    ASSERT_EQ(enclosed.Size(), 2u);
    ASSERT_EQ(topLevel.Size(), 2u);
    ErrorEntry a, b;
    enclosed.Lookup("0000800600", a, false);
    topLevel.Lookup("0000800600", b, false);
    EXPECT_EQ(a.name, b.name);
    // The entry without children has code 0: every code ends there.
    enclosed.Lookup("0000000042", a, false);
    // 0x42 has no entry; clearing its low 8 bits gives 0, which matches the entry with the empty
    // code.
    EXPECT_EQ(a.code, 0);
    enclosed.Clear();
    EXPECT_EQ(enclosed.Size(), 0u);
}

TEST_F(ErrorDatabaseTest, ElementNamesThatHideOpeningTagsAddNoEntries) {
    // An element named "<ErrorList" writes back as two opening tags and no
    // closing one. Each block ends at its closing tag and the search goes on
    // after it, so these add nothing and the file loads in one pass, however
    // many there are.
    std::string junk;
    for (int i = 0; i < 1000; ++i) junk += "<<ErrorList></<ErrorList>";
    ErrorDatabase database;
    database.Load(file("hidden.xml", "<Root>" + junk + entry("0000800600", "Hopper", 1, "x") +
                                         entry("0000800700", "Jam", 2, "y") + "</Root>"));
    // The first block opens at the first hidden tag and runs to the closing tag of the Hopper
    // entry, so it counts once; the Jam entry is the second block.
    ASSERT_EQ(database.Size(), 2u);
    ErrorEntry jam;
    database.Lookup("0000800700", jam, false);
    EXPECT_EQ(jam.name, "Jam");
}

TEST_F(ErrorDatabaseTest, TheShippedListLoadsAsTheHostInstallsIt) {
    // The folder is given once with a trailing slash and once without, and both installed files
    // must load below.
    ASSERT_TRUE(simhost::RecordingHost::installErrorList(folder_.string() + "/", false));
    ASSERT_TRUE(simhost::RecordingHost::installErrorList(folder_.string(), true));
    for (const char* path : {"API Files/ErrorList.xml", "API Files/Ostrel/ErrorList.xml"}) {
        ErrorDatabase database;
        database.Load((folder_ / path).string());
        EXPECT_GE(database.Size(), 20u) << path;
        ErrorEntry result;
        database.Lookup("0001610005", result, false);
        // The code must come back unchanged, so a broader entry found by the fallback would not
        // pass.
        EXPECT_EQ(result.code, 0x1610005) << path;
        EXPECT_FALSE(result.description.empty());
    }
}

}  // namespace
