// The storage trace ring and its dump, the timing of file operations and the
// error log's roll-over.
#include "managers/storage/storage_trace.h"

#include "managers/storage/image_storage.h"
#include "managers/storage/testing/storage_fixture.h"

namespace storage {
namespace {

using namespace storage::testing;

class StorageTraceTest : public StorageFixture {
protected:
    std::string dumped() {
        const auto content = bytes(root_ + "/Traces/storageTrace.txt");
        return std::string(content.begin(), content.end());
    }
    // Skips to the rule of stars that closes the inner banner, then past the blank line after it,
    // and splits the rest at newlines. This works because the dump ends each entry with a newline
    // and prints control characters in texts as dots, so an entry is exactly one line.
    std::vector<std::string> entryLines(const std::string& dump) {
        std::vector<std::string> lines;
        size_t at = dump.find(" ************************************************************\n\n", dump.find("TRACE DUMP"));
        at = dump.find("\n\n", at) + 2;
        while (at < dump.size()) {
            const size_t end = dump.find('\n', at);
            lines.push_back(dump.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }
};

TEST_F(StorageTraceTest, TheDumpStartsWithItsBannerAndStorageStarted) {
    std::filesystem::create_directories(root_ + "/Traces");
    ImageStorage storage(StorageConfig{.form = Form::Usb, .runtimeBase = root_});
    storage.API_INITIALIZE(0);
    ASSERT_TRUE(storage.dumpTrace());
    const std::string dump = dumped();
    EXPECT_EQ(dump.rfind("\r\n\r\n>>>>>> COMMON IMAGE STORAGE V 09.03.03  Build 1 <<<<<<\r\n\r\n", 0), 0u);
    EXPECT_NE(dump.find("COMMON IMAGE STORAGE TRACE DUMP V 09.03.03  Build 1"), std::string::npos);
    const auto lines = entryLines(dump);
    ASSERT_GE(lines.size(), 2u);
    // Time, category, event, detail 08, no DIN, value 3200 (0xc80), then the text with its NUL.
    EXPECT_NE(lines[0].find("STORAGE INIT       08                     00000c80 Storage Started."), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("INFO       00                     00000000 Trace Dumped."), std::string::npos) << lines[1];
}

// Reads the ring through dumpText(), which needs no Traces directory and adds no "Trace Dumped"
// entry of its own. Other INFO entries are filtered out by looking for "API ", so the four texts
// left must be two start and end pairs in call order.
TEST_F(StorageTraceTest, SigningOffAndTheFreeSpaceEachTraceTheirStartAndEnd) {
    ImageStorage storage(StorageConfig{.form = Form::Usb, .runtimeBase = root_});
    storage.API_INITIALIZE(0);
    EXPECT_EQ(storage.API_DISABLEIMAGESECURITY(), 0);
    storage.API_RemainingDiskSpace();
    std::vector<std::string> texts;
    for (const std::string& line : entryLines(storage.trace().dumpText()))
        if (line.find("INFO ") != std::string::npos && line.find("API ") != std::string::npos)
            texts.push_back(line.substr(line.find("API ")));
    ASSERT_EQ(texts.size(), 4u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[0].rfind("API DISABLEIMAGESECURITY START:", 0), 0u) << texts[0];
    EXPECT_EQ(texts[1].rfind("API CALL END:   result = 0", 0), 0u) << texts[1];
    EXPECT_EQ(texts[2].rfind("API RemainingDiskSpace START:", 0), 0u) << texts[2];
    EXPECT_EQ(texts[3].rfind("API CALL END:", 0), 0u) << texts[3];
}

TEST_F(StorageTraceTest, TheRingWrapsAfterTenThousandEntries) {
    StorageTrace trace;
    trace.prepare();
    char text[16];
    // One entry more than the ring holds: E10000 lands in slot 0, over E00000. E00001 is still in
    // slot 1 but is the next to be overwritten, so the dump leaves it out and 9999 lines remain.
    for (int i = 0; i < 10001; ++i) {
        std::snprintf(text, sizeof text, "E%05d", i);
        trace.text(text, kEvInfo, 0, 3, i);
    }
    const auto lines = entryLines(trace.dumpText());
    ASSERT_EQ(lines.size(), 9999u);
    // The slot after the next write slot is the oldest printed.
    EXPECT_NE(lines.front().find("E00002"), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find(" DOC003 DIN00000002 "), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("E10000"), std::string::npos) << lines.back();
}

TEST_F(StorageTraceTest, TextsAreCutAndEntriesDuringADumpDropped) {
    std::filesystem::create_directories(root_ + "/Traces");
    StorageTrace trace;
    trace.prepare();
    // The text is 84 bytes long. The cut at 75 falls inside the run of x, so a newline must follow
    // the 75th and "tail" must be gone.
    trace.text(std::string(80, 'x') + "tail", kEvInfo);
    // Traces from inside the dump's own file write. The call would deadlock if the dump still held
    // the ring's mutex there.
    files_.setWriteHook([&](const std::string&, size_t) { trace.text("during the dump", kEvInfo); });
    ASSERT_TRUE(trace.dump(root_));
    files_.setWriteHook(nullptr);
    // The first dump's text was complete before the hook ran, so it could not show the entry
    // either way. Only a second dump proves that the entry never reached the ring.
    ASSERT_TRUE(trace.dump(root_));
    const std::string dump = dumped();
    EXPECT_NE(dump.find(std::string(75, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(dump.find("tail"), std::string::npos);
    EXPECT_EQ(dump.find("during the dump"), std::string::npos);
}

TEST_F(StorageTraceTest, OnlyOperationsOverTwentyMillisecondsAreCounted) {
    StorageTrace trace;
    trace.prepare();
    // The limit itself does not count as slow; 21 ms is the first value that does.
    trace.timeElapsed(TimedOperation::Write, 0, 20);
    EXPECT_EQ(trace.slowCount(TimedOperation::Write), 0u);
    trace.timeElapsed(TimedOperation::Write, 0, 21);
    trace.timeElapsed(TimedOperation::Write, 0, 25);
    trace.timeElapsed(TimedOperation::Write, 0, 22);
    // Each operation has its own count and peak, so this is a first peak although Write has
    // already reached 25 ms. Only Close adds the file number to its text.
    trace.timeElapsed(TimedOperation::Close, 7, 30);
    EXPECT_EQ(trace.slowCount(TimedOperation::Write), 3u);
    EXPECT_EQ(trace.peakMs(TimedOperation::Write), 25u);
    const std::string dump = trace.dumpText();
    EXPECT_NE(dump.find("Peak Write=21ms, over 20ms=1"), std::string::npos);
    EXPECT_NE(dump.find("Peak Write=25ms, over 20ms=2"), std::string::npos);
    EXPECT_NE(dump.find("Time Write=22ms, Peak=25ms, over 20ms=3"), std::string::npos);
    EXPECT_NE(dump.find("Peak Close=30ms, over 20ms=1, f#=7"), std::string::npos);
}

TEST_F(StorageTraceTest, TheErrorLogRollsOnceItPassesItsLimit) {
    StorageTrace trace;
    const std::string log = linux(kErrorLogPath), rolled = linux(kErrorLogRolledPath);
    // No prepare() is needed, as the error log does not use the ring. This first line only
    // measures the length of one entry, and the sizes below rely on later entries being just as
    // long.
    trace.logError(kErrWinNt, 5, "probe");
    const size_t line = std::filesystem::file_size(log);
    // The filler leaves room for exactly one line. With extra 0 the log ends at 524288 bytes and
    // stays; with extra 1 it ends at 524289, is copied to the rolled file and removed.
    for (const size_t extra : {size_t{0}, size_t{1}}) {
        // Clears any earlier rolled file, so the existence check speaks for this pass alone.
        std::filesystem::remove(rolled);
        writeFile(log, std::vector<uint8_t>(kErrorLogRollBytes - line + extra, '.'));
        trace.logError(kErrWinNt, 5, "probe");
        if (extra == 0) {
            EXPECT_EQ(std::filesystem::file_size(log), kErrorLogRollBytes);
            EXPECT_FALSE(std::filesystem::exists(rolled));
        } else {
            EXPECT_FALSE(std::filesystem::exists(log));
            EXPECT_EQ(std::filesystem::file_size(rolled), kErrorLogRollBytes + 1);
        }
    }
    const auto content = readFile(rolled);
    // The entry that caused the roll is the last one in the rolled file, behind the filler.
    const std::string text(content.end() - static_cast<long>(line), content.end());
    EXPECT_NE(text.find("    WIN NT ERROR 0000 0005  probe  \n"), std::string::npos) << text;
}

}  // namespace
}  // namespace storage
