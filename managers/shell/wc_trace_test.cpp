/*
 * Checks WCTrace by tracing known values and comparing the printed text. The fixture replaces the
 * clock with a counter, so time stamps can be predicted to the digit; recordLines prints the ring
 * and splits it, and bodyOf drops the time where it does not matter. The cases sit on the limits
 * of the ring, the byte pool and the callback slots, then cover stopping, the echo and tracing
 * from within a dump. The last test uses a trace of its own with the real clock and several
 * threads. Expected texts depend on the trace catalogue's wording, so a change there shows up
 * here.
 */
#include "managers/shell/wc_trace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "managers/shell/trace_catalogue.h"

namespace kvmgr {
namespace {

constexpr int kErrId = 218;  // "ERROR: err=%d"
constexpr int kOcrId = 387;  // "OCR for DocId %d: "
// Given as the clock's frequency, it makes one tick print as 0.001.
constexpr uint32_t kMillisecondsPerSecond = 1000;

// A trace whose clock advances one millisecond per record, and its dump split
// into lines.
class WCTraceTest : public ::testing::Test {
protected:
    // The clock is read once per stored record and the counter steps after the read, so the first
    // record carries the value set by the test. A call dropped by a stopped trace uses no tick.
    WCTraceTest() : trace_(TraceTimeBase{[this] { return ticks_++; }, kMillisecondsPerSecond}) {}

    // Printing leaves the ring unchanged, so a test may call this repeatedly and trace more in
    // between. Attached text must not contain CR LF, or one record would count as two lines.
    std::vector<std::string> recordLines() {
        StringTraceDumpSink sink;
        trace_.writeRecords(sink);
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = sink.text.find("\r\n", start)) != std::string::npos;
             start = end + 2)
            lines.push_back(sink.text.substr(start, end - start));
        EXPECT_EQ(start, sink.text.size()) << "every record ends with CR LF";
        return lines;
    }

    // The line without its time field.
    static std::string bodyOf(const std::string& line) {
        // Holds while the time is below 100000 seconds, where "%9.3f" stays nine characters wide;
        // at one millisecond per record these tests stay far below that.
        const std::size_t timeChars = 10;  // "%9.3f "
        return line.size() < timeChars ? line : line.substr(timeChars);
    }

    // Declared before trace_, so the counter outlives the trace whose clock refers to it.
    int64_t ticks_ = 0;
    WCTrace trace_;
};

// Covers each kind of body: data words alone, free text alone, text after a catalogue body, bytes
// as hexadecimal with a blank after each, and a number the catalogue does not know.
TEST_F(WCTraceTest, RecordsPrintWithTimeBodyAndAttachedBytes) {
    // 1234 ticks at 1000 per second print as 1.234, and the next records follow at 1.235 and up.
    ticks_ = 1234;
    trace_.TraceEvent(kErrId, 5);
    trace_.TraceText("abc", TraceCatalogue::kFreeTextId);
    trace_.TraceText("E13B", kOcrId, 17);
    const uint8_t bytes[] = {0x01, 0xFF};
    trace_.TraceBuffer(sizeof bytes, 386, bytes, false);
    trace_.TraceEvent(600, 1, 2, 3);

    std::vector<std::string> lines = recordLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "    1.234 ERROR: err=5");
    EXPECT_EQ(lines[1], "    1.235 abc");
    EXPECT_EQ(lines[2], "    1.236 OCR for DocId 17: E13B");
    EXPECT_EQ(lines[3], "    1.237 BUF QUE: 01 ff ");
    EXPECT_EQ(lines[4], "    1.238 ERROR: This is an invalid trace. traceId=600");
}

TEST_F(WCTraceTest, FullRingDumpsAllRecordsOldestFirst) {
    const int total = kTraceRingRecords + 1;
    for (int i = 1; i <= total; ++i) trace_.TraceEvent(kErrId, static_cast<uint32_t>(i));

    EXPECT_EQ(trace_.recordCount(), kTraceRingRecords);
    std::vector<std::string> lines = recordLines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTraceRingRecords));
    // Only the very first record has gone.
    for (int n = 0; n < kTraceRingRecords; ++n)
        ASSERT_EQ(bodyOf(lines[n]), "ERROR: err=" + std::to_string(n + 2)) << n;
}

// Record 5000 sets the write position back to 0 and marks the ring as wrapped. Without that mark a
// ring that is exactly full would look empty.
TEST_F(WCTraceTest, ExactlyFullRingAndNearlyEmptyRing) {
    trace_.TraceEvent(kErrId, 1);
    ASSERT_EQ(recordLines().size(), 1u);
    for (int i = 2; i <= kTraceRingRecords; ++i) trace_.TraceEvent(kErrId, static_cast<uint32_t>(i));
    std::vector<std::string> lines = recordLines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTraceRingRecords));
    EXPECT_EQ(bodyOf(lines.front()), "ERROR: err=1");
    EXPECT_EQ(bodyOf(lines.back()), "ERROR: err=5000");
}

// Attachments of 1500 bytes keep their first 1000, whether the cut comes from the text scan or
// from the clamp in append.
TEST_F(WCTraceTest, AttachedBytesAreCutToTheLimit) {
    std::string longText(1500, 't');
    trace_.TraceText(longText.c_str(), TraceCatalogue::kFreeTextId);
    std::vector<uint8_t> longBuffer(1500, 0xAB);
    trace_.TraceBuffer(static_cast<int>(longBuffer.size()), TraceCatalogue::kFreeTextId,
                       longBuffer.data(), false);
    // A negative length and null pointers count as nothing attached; the record itself is still
    // stored and prints its body.
    trace_.TraceBuffer(-5, kErrId, longBuffer.data(), false, 3);
    trace_.TraceBuffer(10, kErrId, nullptr, true, 4);
    trace_.TraceText(nullptr, kErrId, 5);

    std::vector<std::string> lines = recordLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(bodyOf(lines[0]), std::string(kTraceMaxAttachedBytes, 't'));
    std::string hex;
    for (int i = 0; i < kTraceMaxAttachedBytes; ++i) hex += "ab ";
    EXPECT_EQ(bodyOf(lines[1]), hex);
    EXPECT_EQ(bodyOf(lines[2]), "ERROR: err=3");
    EXPECT_EQ(bodyOf(lines[3]), "ERROR: err=4");
    EXPECT_EQ(bodyOf(lines[4]), "ERROR: err=5");
}

TEST_F(WCTraceTest, BinaryBytesWithZerosKeepTheirLength) {
    const uint8_t bytes[] = {0x00, 0x7F, 0x80, 0x00, 0x0A};
    // The "5 bytes" in the expected line comes from the second data word, not from the attached
    // length; the two merely agree here.
    trace_.TraceBuffer(sizeof bytes, 334, bytes, false, 0x21, 5);
    // TraceBuffer goes by the given length, whereas TraceText would stop at the zero and keep only
    // "a".
    trace_.TraceBuffer(3, TraceCatalogue::kFreeTextId, "a\0b", true);

    std::vector<std::string> lines = recordLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(bodyOf(lines[0]), "TRKCMD: opcode = 0x21, 5 bytes of data = 00 7f 80 00 0a ");
    EXPECT_EQ(bodyOf(lines[1]), std::string("a\0b", 3));
}

// The pool is reused from its start when a run does not fit; records whose
// bytes were overwritten must never show another record's text.
TEST_F(WCTraceTest, OverwrittenTextPrintsAsLost) {
    const std::string lost(kTraceTextLost);
    trace_.TraceText("first", kOcrId, 1);
    std::string filler(kTraceMaxAttachedBytes, 'x');
    // The first pass holds 5 + 799 * 1000 bytes; the 800th run starts pass two
    // at offset 0 and covers [0, 1000).
    const int fillers = kTracePoolBytes / kTraceMaxAttachedBytes;
    for (int i = 0; i < fillers; ++i) {
        // A different first letter for neighbouring runs shows whose bytes a record prints: the
        // run with i = 1 starts with B.
        filler[0] = static_cast<char>('A' + i % 26);
        trace_.TraceText(filler.c_str(), kOcrId, static_cast<uint32_t>(i + 2));
    }

    std::vector<std::string> lines = recordLines();
    // 801 records do not fill the ring, so any loss seen here comes from the pool alone.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(fillers + 1));
    EXPECT_EQ(bodyOf(lines[0]), "OCR for DocId 1: " + lost);
    EXPECT_EQ(bodyOf(lines[1]), "OCR for DocId 2: " + lost);  // [5, 1005) partly rewritten
    // This run starts at offset 1005, above the 1000 bytes rewritten by the second pass, so it is
    // still whole.
    EXPECT_EQ(bodyOf(lines[2]), "OCR for DocId 3: B" + std::string(999, 'x'));
    // The run that started the new pass is whole.
    char last = static_cast<char>('A' + (fillers - 1) % 26);
    EXPECT_EQ(bodyOf(lines.back()),
              "OCR for DocId " + std::to_string(fillers + 1) + ": " + last + std::string(999, 'x'));

    // Two passes later nothing of the first pass survives.
    for (int i = 0; i < fillers; ++i) trace_.TraceText(filler.c_str(), kOcrId, 0);
    // The second pass continues at offset 1000 and takes 798 runs up to 799000. The next run would
    // end exactly at 800000, which does not count as fitting, so it opens the third pass; one more
    // run leaves the offset at 2000.
    lines = recordLines();
    EXPECT_EQ(bodyOf(lines[2]), "OCR for DocId 3: " + lost);
    // The run that opened the second pass at offset 0 is now one pass old and lies below 2000, so
    // it is lost too.
    EXPECT_EQ(bodyOf(lines[fillers]), "OCR for DocId " + std::to_string(fillers + 1) + ": " + lost);
    EXPECT_EQ(lines.back().find(lost), std::string::npos);
}

TEST_F(WCTraceTest, DumpHasTitleSectionsThenRecords) {
    trace_.TraceEvent(kErrId, 9);
    trace_.LoadDumpCallback([](TraceDumpSink& sink) { sink.writePiece("first section"); });
    trace_.LoadDumpCallback([](TraceDumpSink& sink) { sink.writePiece("second section"); });
    // An empty callback is not registered; otherwise a third separator would appear and the dump
    // would call an empty function.
    trace_.LoadDumpCallback(nullptr);

    StringTraceDumpSink sink;
    trace_.writeDump(sink, "WManager1216-0105-33");
    // The separator ends with its own CR LF and writePiece adds another, hence the two line ends
    // after the stars.
    const std::string stars(80, '*');
    EXPECT_EQ(sink.text,
              "    TRACE CAPTURED AT WManager1216-0105-33\r\n"
              "\r\n\r\n" + stars + "\r\n\r\n"
              "first section\r\n"
              "\r\n\r\n" + stars + "\r\n\r\n"
              "second section\r\n"
              "\r\n\r\n*********************REALTIME TRACE IN SECONDS*********************\r\n\r\n"
              "    0.000 ERROR: err=9\r\n");
}

TEST_F(WCTraceTest, SeventeenthSectionReplacesTheSixteenth) {
    // The seventeenth registration finds all 16 slots taken and overwrites the last, so section 16
    // goes and section 15 stays.
    for (int i = 1; i <= kTraceDumpCallbackSlots + 1; ++i)
        trace_.LoadDumpCallback(
            [i](TraceDumpSink& sink) { sink.writePiece("section " + std::to_string(i)); });
    StringTraceDumpSink sink;
    trace_.writeDump(sink, "x");
    EXPECT_NE(sink.text.find("section 15\r\n"), std::string::npos);
    EXPECT_EQ(sink.text.find("section 16\r\n"), std::string::npos);
    EXPECT_NE(sink.text.find("section 17\r\n"), std::string::npos);
}

TEST_F(WCTraceTest, SectionsMayTraceWhileTheDumpRuns) {
    // The section takes the trace lock itself, so this would deadlock if writeDump held the lock
    // while calling it. Records are printed after the sections, which is why the new event shows
    // up in the same dump.
    trace_.LoadDumpCallback([this](TraceDumpSink&) { trace_.TraceEvent(kErrId, 77); });
    StringTraceDumpSink sink;
    trace_.writeDump(sink, "x");
    EXPECT_NE(sink.text.find("ERROR: err=77"), std::string::npos);
}

// Calls made while stopped are discarded, not held back: after the restart neither the two records
// nor the section appears.
TEST_F(WCTraceTest, StoppedTraceDropsCallsAndRegistrations) {
    trace_.setStopped(true);
    trace_.TraceEvent(kErrId, 1);
    trace_.TraceText("t", kErrId, 2);
    trace_.LoadDumpCallback([](TraceDumpSink& sink) { sink.writePiece("section"); });
    trace_.setStopped(false);
    trace_.TraceEvent(kErrId, 3);

    StringTraceDumpSink sink;
    trace_.writeDump(sink, "x");
    EXPECT_EQ(sink.text.find("section"), std::string::npos);
    std::vector<std::string> lines = recordLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(bodyOf(lines[0]), "ERROR: err=3");
}

TEST_F(WCTraceTest, EchoHookGetsEachLineAsItIsTraced) {
    std::vector<std::string> echoed;
    // The view points into a line buffer that the trace reuses for its next record, so the hook
    // has to copy the text.
    trace_.setEchoHook([&](std::string_view line) { echoed.emplace_back(line); });
    ticks_ = 2500;
    trace_.TraceText("STATE_A To STATE_B", TraceCatalogue::kStateChangeId);
    const uint8_t bytes[] = {0xC3};
    trace_.TraceBuffer(1, 386, bytes, false);
    // The event after this is stored but not echoed, so the count stays at two.
    trace_.setEchoHook(nullptr);
    trace_.TraceEvent(kErrId);

    ASSERT_EQ(echoed.size(), 2u);
    EXPECT_EQ(echoed[0], "    2.500 STATE: From STATE_A To STATE_B\n");
    EXPECT_EQ(echoed[1], "    2.501 BUF QUE: c3 \n");
}

TEST(WCTraceConcurrencyTest, RecordsFromManyThreadsKeepTheirOwnText) {
    WCTrace trace;
    constexpr int kThreads = 4;
    // 12000 records overrun the 5000 slots, but their texts of at most five digits take under
    // 60000 bytes of the 800000 in the pool, so no text may be lost.
    constexpr int kPerThread = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&trace, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Unique across threads: thread 2 at i = 5 gives 6005, so a mixed-up text cannot
                // match by chance.
                uint32_t value = static_cast<uint32_t>(t * kPerThread + i);
                // The temporary string may go after the call because its bytes are copied into the
                // pool before TraceText returns.
                trace.TraceText(std::to_string(value).c_str(), kOcrId, value);
            }
        });
    for (auto& thread : threads) thread.join();

    StringTraceDumpSink sink;
    trace.writeRecords(sink);
    int checked = 0;
    for (std::size_t start = 0, end; (end = sink.text.find("\r\n", start)) != std::string::npos;
         start = end + 2, ++checked) {
        std::string line = sink.text.substr(start, end - start);
        // Searches for the number instead of using a fixed column, since the real clock's time
        // field can be wider than ten characters.
        std::size_t docId = line.find("DocId ") + 6;
        std::size_t colon = line.find(": ", docId);
        ASSERT_NE(colon, std::string::npos) << line;
        // The number in the body comes from the data word and the text after the colon from the
        // pool; they differ if two threads' writes were mixed.
        EXPECT_EQ(line.substr(docId, colon - docId), line.substr(colon + 2)) << line;
    }
    EXPECT_EQ(checked, kTraceRingRecords);
}

}  // namespace
}  // namespace kvmgr
