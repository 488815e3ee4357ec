// Code lines and double feeds through the ZQ interface: an application feeds
// documents from the simulated scanner and reads each document's magnetic
// code line in its reader's property while it answers DocReadComplete.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/documents/document.h"
#include "sim/usb_scanner/read_head.h"
#include "tests/scanner_session.h"

namespace e2e {
namespace {

// What the application saw of each document, by DocReadComplete.
struct Seen {
    // Kept as the property returned it, with the blanks right of the line; the tests drop those
    // before they compare.
    std::string codeLine;
    int32_t cantRead = 0;
    // Cut to the length the interface reported, so it is empty when the call failed.
    std::vector<uint8_t> doubleDocAdcs;
};
// Guards readerSeen and exceptionCodes, which the callbacks fill and the tests read. It is not
// recursive, so a test holding it must read exceptionCodes directly and not through exceptions().
std::mutex seenLock;
std::vector<Seen> readerSeen;
std::vector<std::string> exceptionCodes;

// Copies the reader's properties first, stores them under the lock, and only then accepts the
// document, picks its pocket and lets it go on. The event is noted last, so a test woken by the
// nth DocReadComplete finds n entries in readerSeen.
void onDocReadComplete(PrandekHandle* h) {
    Seen s;
    char line[128] = {};
    getZQrRdr1CodeLine(h, line, sizeof line);
    s.codeLine = line;
    s.cantRead = getZQrRdr1CantReadCount(h);
    s.doubleDocAdcs.resize(512);
    int32_t length = 0;
    if (getZQrDoubleDocAdcs(h, s.doubleDocAdcs.data(), 512, &length) != 0) length = 0;
    // The clamp keeps a reported length within the 512 bytes that were offered: 600 would become
    // 512, and a negative value 0.
    s.doubleDocAdcs.resize(static_cast<std::size_t>(std::clamp(length, 0, 512)));
    {
        std::lock_guard<std::mutex> guard(seenLock);
        readerSeen.push_back(s);
    }
    // Pocket 0 would ask for a jam after this document.
    ZQDocAccept(h);
    setZQpStkPocket(h, 1);
    ZQDocProcess(h);
    EventRecorder::instance().note("DocReadComplete");
}

// Stores the code before noting the event, so a test that waited for ExceptionInProgress finds
// exceptionCodes filled.
void onExceptionInProgress(PrandekHandle* h) {
    {
        std::lock_guard<std::mutex> guard(seenLock);
        char code[32] = {};
        getZQepExceptionCode(h, code, sizeof code);
        exceptionCodes.emplace_back(code);
    }
    EventRecorder::instance().note("ExceptionInProgress");
}

// The lambda captures nothing, so it converts to the plain function pointer the callback table
// holds; each use gives a separate function that notes its own name.
#define E2E_NOTE(name) [](PrandekHandle*) { EventRecorder::instance().note(name); }

// Drives one application session against the simulated scanner. The tests load the hopper, then
// call openWithDocumentCallbacks(), powerUp(), readerFile() and feed() in that order. What the
// callbacks saw collects in the file's globals, not in the fixture.
class ScannerReaders : public ScannerSession {
protected:
    void SetUp() override {
        ScannerSession::SetUp();
        // The globals outlive each fixture object, so results of an earlier test in the same
        // process have to be dropped here.
        std::lock_guard<std::mutex> guard(seenLock);
        readerSeen.clear();
        exceptionCodes.clear();
    }
    void openWithDocumentCallbacks() {
        open();
        // Value initialisation leaves the callbacks that are not set below null.
        ZQCallbackTable t{};
        t.size = ZQ_CALLBACK_TABLE_SIZE;
        t.Connected = E2E_NOTE("Connected");
        t.PoweredUp = E2E_NOTE("PoweredUp");
        t.PoweringUp = E2E_NOTE("PoweringUp");
        t.Readying = E2E_NOTE("Readying");
        t.ReadyToProcess = E2E_NOTE("ReadyToProcess");
        t.HopperEmpty = E2E_NOTE("HopperEmpty");
        t.FlowStopped = E2E_NOTE("FlowStopped");
        t.DocComplete = E2E_NOTE("DocComplete");
        t.DocReadComplete = onDocReadComplete;
        t.ExceptionInProgress = onExceptionInProgress;
        t.MakeReadyToFlowComplete = E2E_NOTE("MakeReadyToFlowComplete");
        ASSERT_EQ(ZQSetCallBacks(handle_, &t), 0);
    }
    // The reader set-up file: READER1 of the given type, the others off.
    void readerFile(int type, const std::string& more = {}) {
        // The text in "more" lands after the [READER3] section, so it has to start with a section
        // header of its own; otherwise its keys would count as READER3's.
        const auto path = write_ / "readers.ini";
        std::ofstream f(path);
        f << "[READER1]\nREADERID=" << type << "\nFONTNAME=MICRFONT.FON\n[READER2]\nREADERID=12\n[READER3]\nREADERID=12\n"
          << more;
        // Closing writes out the buffered text before the path is handed over; the stream would
        // otherwise stay open until the end of the method.
        f.close();
        setZQiRdrFontLoadPath(handle_, path.c_str());
    }
    // The flow waits for the operator's start button.
    void startFlow() {
        ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        scanner().pressStartStopButton();
    }
    // Returns once the given number of DocReadComplete events has been noted, or fails with the
    // events, the exception codes and the end of the trace. It waits for neither DocComplete nor
    // exceptions, so callers check those themselves.
    void feed(std::size_t documents) {
        ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess"));
        startFlow();
        // Each document runs the whole image pipeline too, which under the
        // thread sanitizer takes seconds: the bound grows with the batch.
        const auto limit = std::chrono::milliseconds(20000 * static_cast<int64_t>(documents));
        // One document gets the floor of 30 seconds, three get 60 and a batch of 500 gets 10000.
        if (!EventRecorder::instance().waitFor("DocReadComplete", documents, std::max(limit, std::chrono::milliseconds(30000)))) {
            std::string tail;
            const auto trace = dumpTrace();
            // The sizes are unsigned: with a trace of 50 lines, subtracting 80 would wrap round,
            // so a short trace is printed from its start.
            for (std::size_t i = trace.size() > 80 ? trace.size() - 80 : 0; i < trace.size(); ++i) tail += trace[i] + "\n";
            FAIL() << ::testing::PrintToString(EventRecorder::instance().events()) << "\nexceptions "
                   << ::testing::PrintToString(exceptions()) << "\n" << tail;
        }
    }
    // Returns a copy made under the lock, so the caller can print it while callbacks go on adding
    // codes. Calling it with seenLock held would lock the same mutex twice.
    static std::vector<std::string> exceptions() {
        std::lock_guard<std::mutex> guard(seenLock);
        return exceptionCodes;
    }
};

#undef E2E_NOTE

TEST_F(ScannerReaders, Cmc7LinesReadInTheCmc7AndAutoDetectTypes) {
    const std::vector<std::string> lines{"A0042B12345678C987654D", "A1357B24680C99D", "B0123456789E"};
    // Each pass is a whole session of its own, from loading the hopper to closing, because the
    // reader type is given in the set-up file.
    for (int type : {0, 11}) {
        SCOPED_TRACE(type);
        std::vector<sim::HopperDocument> hopper;
        for (std::size_t i = 0; i < lines.size(); ++i)
            hopper.push_back({sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque,
                                                           static_cast<uint32_t>(40 + i), lines[i],
                                                           sim::documents::CodeLineFont::CMC7),
                              {}});
        scanner().loadHopper(hopper);
        openWithDocumentCallbacks();
        powerUp();
        readerFile(type);
        feed(lines.size());
        {
            std::lock_guard<std::mutex> guard(seenLock);
            // A fatal check, because the loop below indexes readerSeen by document.
            ASSERT_EQ(readerSeen.size(), lines.size()) << ::testing::PrintToString(exceptionCodes);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                std::string expected;
                // The letters A to E stand for the five CMC-7 symbols, which the reader reports as
                // 0x91 to 0x95: "A0042B" is expected as 0x91, "0042", 0x92. Digits stay as they
                // are.
                for (char c : lines[i]) expected += (c >= 'A' && c <= 'E') ? static_cast<char>(0x91 + (c - 'A')) : c;
                std::string got = readerSeen[i].codeLine;
                while (!got.empty() && got.back() == ' ') got.pop_back();
                EXPECT_EQ(got, expected) << i;
                EXPECT_EQ(readerSeen[i].cantRead, 0) << i;
            }
            // SetUp() runs once a test, not once a pass; left in place, these three entries would
            // make the next pass count six.
            readerSeen.clear();
        }
        // Either spelling of the folder will do, as the two differ on a case-sensitive file
        // system.
        EXPECT_TRUE(std::filesystem::exists(write_ / "Quindle" / "traces" / "doctrack.txt") ||
                    std::filesystem::exists(write_ / "Quindle" / "Traces" / "doctrack.txt"));
        close();
        scanner().reset();
        scanner().attach(sim::ScannerFunction::TrackController);
        // The next pass waits for the same event names, so those of this pass must not be left to
        // satisfy it.
        EventRecorder::instance().clear();
    }
}

// With the remap on, the symbols above 0x80 reach the application as letters;
// the manager's trace shows each line the decoder read.
TEST_F(ScannerReaders, E13bLinesReadAtWeakNominalAndStrongInk) {
    const std::vector<std::string> lines{"T123457890T 0123457890U 2345D7U A0000012345A", "T011000015T 4455U0066U",
                                         "U987D6432U T222371589T A0000099999A"};
    for (int remap : {0, 1}) {
        SCOPED_TRACE(remap);
        std::vector<sim::HopperDocument> hopper;
        // The remap changes only how the symbols reach the application.
        const std::vector<double> inks = remap ? std::vector<double>{1.0} : std::vector<double>{0.6, 1.0, 1.6};
        for (double ink : inks)
            for (std::size_t i = 0; i < lines.size(); ++i) {
                hopper.push_back({sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque,
                                                               static_cast<uint32_t>(80 + hopper.size()), lines[i],
                                                               sim::documents::CodeLineFont::E13B),
                                  {},
                                  {}});
                hopper.back().reader.inkStrength = ink;
            }
        scanner().loadHopper(hopper);
        openWithDocumentCallbacks();
        ASSERT_EQ(setZQpupRemapCharsAbove80Hex(handle_, remap), 0);
        powerUp();
        readerFile(9);
        feed(hopper.size());
        {
            std::lock_guard<std::mutex> guard(seenLock);
            ASSERT_EQ(readerSeen.size(), hopper.size()) << ::testing::PrintToString(exceptionCodes);
            // Indexed by a symbol's place in "ATUD": T is at 1, so "T011000015T" is expected as
            // "g011000015g" with the remap and with 0x97 at both ends without it.
            const std::string symbols = remap ? "fghi" : "\x96\x97\x98\x99";
            for (std::size_t i = 0; i < hopper.size(); ++i) {
                std::string expected;
                for (char c : lines[i % lines.size()]) {
                    const auto at = std::string("ATUD").find(c);
                    expected += at == std::string::npos ? c : symbols[at];
                }
                std::string got = readerSeen[i].codeLine;
                while (!got.empty() && got.back() == ' ') got.pop_back();
                EXPECT_EQ(got, expected) << i;
                EXPECT_EQ(readerSeen[i].cantRead, 0) << i;
            }
            readerSeen.clear();
        }
        if (remap == 0) {
            // The decoder's text, symbols as their codes, in feeding order.
            std::vector<std::string> traced;
            for (const std::string& line : dumpTrace()) {
                const auto at = line.find("MICR for DocId ");
                if (at == std::string::npos) continue;
                // The search starts at the marker, so a colon in the front part of the trace line
                // is not taken for the one before the text.
                const auto colon = line.find(": ", at);
                std::string text = colon == std::string::npos ? std::string() : line.substr(colon + 2);
                while (!text.empty() && text.back() == ' ') text.pop_back();
                // A line without the separator still adds an empty entry, which keeps the later
                // entries in step with the hopper and shows up as a mismatch.
                traced.push_back(text);
            }
            ASSERT_EQ(traced.size(), hopper.size());
            for (std::size_t i = 0; i < hopper.size(); ++i) {
                std::string expected;
                for (char c : lines[i % lines.size()]) {
                    const auto at = std::string("ATUD").find(c);
                    expected += at == std::string::npos ? c : "\x96\x97\x98\x99"[at];
                }
                EXPECT_EQ(traced[i], expected) << i;
            }
        }
        close();
        scanner().reset();
        scanner().attach(sim::ScannerFunction::TrackController);
        EventRecorder::instance().clear();
    }
}

// Only the second of three sheets is a double feed. The test starts the flow itself instead of
// calling feed(), because it waits for the exception and not for three read documents.
TEST_F(ScannerReaders, ADoubleFeedRaisesTheDoubleDocumentException) {
    std::vector<sim::HopperDocument> hopper;
    for (uint32_t i = 0; i < 3; ++i)
        hopper.push_back({sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque, 60 + i,
                                                       "A0042B1C", sim::documents::CodeLineFont::CMC7),
                          {}});
    hopper[1].faults.doubleFeed = true;
    scanner().loadHopper(hopper);
    openWithDocumentCallbacks();
    powerUp();
    readerFile(0);
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess"));
    startFlow();
    ASSERT_TRUE(EventRecorder::instance().waitFor("ExceptionInProgress"))
        << ::testing::PrintToString(EventRecorder::instance().events());
    std::lock_guard<std::mutex> guard(seenLock);
    ASSERT_FALSE(exceptionCodes.empty());
    EXPECT_EQ(exceptionCodes.front(), "0000830000");
}

// With calibration asked for, the next document's read event carries the
// detector's readings: the count of readings (one less than the detector's
// sets) in bytes 0 and 1, the two sensors' compensation in bytes 2 and 3.
TEST_F(ScannerReaders, DoubleDocumentCalibrationReportsTheReadings) {
    const auto cheque = sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque, 70, "A0042B1C",
                                                     sim::documents::CodeLineFont::CMC7);
    scanner().loadHopper({{cheque, {}}});
    openWithDocumentCallbacks();
    powerUp();
    readerFile(0, "[PAPERHANDLING]\nENABLEDOUBLEDOCCALIBRATE=1\n");
    feed(1);
    // Works out the expected count from the waveform of the same cheque that was fed, so the test
    // needs no fixed number.
    const std::size_t pairs = sim::magneticWaveform({&cheque}, {}, 0).size();
    // Two bytes a pair, divided by the bytes of one set; the integer division drops an incomplete
    // set at the end.
    const int sets = static_cast<int>(pairs * 2 / sim::kDetectorSetBytes);
    // Stands before the guard because exceptions() takes the same lock.
    EXPECT_TRUE(exceptions().empty()) << ::testing::PrintToString(exceptions());
    std::lock_guard<std::mutex> guard(seenLock);
    ASSERT_EQ(readerSeen.size(), 1u);
    const std::vector<uint8_t>& adcs = readerSeen[0].doubleDocAdcs;
    ASSERT_EQ(adcs.size(), 512u);
    // The low byte comes first, and the count stops at 254: 200 sets give 199, while 300 sets give
    // 254 and not 299.
    EXPECT_EQ(adcs[0] | adcs[1] << 8, std::min(sets - 1, 254));
    EXPECT_NE(adcs[2], 0);
    EXPECT_NE(adcs[3], 0);
    // The readings of both sensors follow, one a set.
    EXPECT_NE(adcs[4], 0);
    // Byte 258 is 4 + 254, just past the room for the first sensor's readings; two runs of 254
    // after the four leading bytes fill the 512 exactly. The second sensor is looked for here
    // whatever the count.
    EXPECT_NE(adcs[258], 0);
}

// Single sheets of varied sizes, code lines and ink never read as a double
// feed. The sanitizers slow each document several times over, so they feed
// fewer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSingleSheets = 100;
#else
constexpr std::size_t kSingleSheets = 500;
#endif
// Document kind, ink and noise repeat every 5, 11 and 4 sheets. These share no factor, so all 220
// combinations come up within the first 220 sheets; a run of 100 covers 100 different ones.
TEST_F(ScannerReaders, SingleSheetsRaiseNoDoubleDocument) {
    std::vector<sim::HopperDocument> hopper;
    for (std::size_t i = 0; i < kSingleSheets; ++i) {
        const auto kind = i % 5 == 4 ? sim::documents::DocumentKind::BusinessCheque
                                     : sim::documents::DocumentKind::PersonalCheque;
        hopper.push_back({sim::documents::makeDocument(kind, static_cast<uint32_t>(2000 + i)), {}, {}});
        // Ink runs from 0.6 to 1.6 in steps of 0.1, the same span the E-13B test reads at.
        hopper.back().reader.inkStrength = 0.6 + 0.1 * static_cast<double>(i % 11);
        hopper.back().reader.noise = static_cast<int>(i % 4) * 10;
    }
    scanner().loadHopper(hopper);
    openWithDocumentCallbacks();
    powerUp();
    readerFile(9);
    feed(hopper.size());
    // feed() waits only for the read documents, so an exception raised along the way has to be
    // looked for here, both by its code and by its event.
    EXPECT_TRUE(exceptions().empty()) << ::testing::PrintToString(exceptions());
    EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 0u);
}

}  // namespace
}  // namespace e2e
