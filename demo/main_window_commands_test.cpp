// The main window's commands and helpers, without a scanner or over the fake
// device manager.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>

#include "demo/Generated/ui_MainForm.h"
#include "demo/main_form.h"
#include "demo/options_form.h"
#include "demo/scan_list.h"
#include "demo/testing/demo_test_support.h"
#include "interface/common/dll_proxy.h"
#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "interface/testing/fake_manager_control.h"
#include "platform/process.h"

// Reaches the main window's flow-mode choice with options of the test's own.
class MainFormTestPeer {
public:
    // Loads every option entry from the given file, so a test can choose options without the
    // program folder's "options.ini".
    static void loadOptions(MainForm& window, const std::string& file) {
        for (const auto& entry : window.optionEntries_) entry->Load(file);
    }
    static int startFlowMode(const MainForm& window, bool fromReady) { return window.startFlowMode(fromReady); }
    static int demandRestartFlowMode(int flowIdCard) { return MainForm::demandRestartFlowMode(flowIdCard); }
    // Sets the number that the next document read will get.
    static void setNextDocument(MainForm& window, int32_t number) { window.nextDocument_ = number; }
    // Zero or less when this window did not start the program itself.
    static pid_t cravishProcess(const MainForm& window) { return window.cravish_.pid(); }
    // A document at the end of its flow, handed to the window thread as the
    // event thread does.
    static void handOver(MainForm& window, int32_t reader, std::unique_ptr<Entry> entry) {
        {
            std::lock_guard<std::mutex> lock(window.outstandingLock_);
            window.outstanding_[reader] = std::move(entry);
        }
        // Called directly on the test's thread, so no completeDocument is waiting and none erases
        // the key afterwards. The key stays with an empty pointer until the same reader number is
        // handed over again.
        window.DocCompleteSink(static_cast<ulong>(reader));
    }
};

namespace {

using demo_testing::readWhole;

using demo_testing::LogCapture;
using demo_testing::ProgramFolder;
using demo_testing::readKey;
using demo_testing::writeFile;

// The winner is not the last switch on the line but the last in a fixed order: outofbox,
// engineering, demoorsales. So "-m engineering -m outofbox" still gives engineering, and
// demoorsales wins wherever it stands.
TEST(ProgramMode, TheLastSwitchOfTheOrderWins) {
    const std::pair<const char*, int> cases[] = {
        {"", kModeDemoOrSales},
        {"-m outofbox", kModeOutOfBox},
        {"-m engineering -m outofbox", kModeEngineering},
        {"-m outofbox -m engineering", kModeEngineering},
        {"-m engineering -m demoorsales", kModeDemoOrSales},
        {"-m demoorsales -m outofbox -m engineering", kModeDemoOrSales},
    };
    for (const auto& [line, mode] : cases) EXPECT_EQ(ProgramModeOf(line), mode) << line;
}

// Gives each test a program folder of its own, dialogs that are answered without a user and, on
// request, a fake device manager. Tests open the window themselves, after preparing the files it
// should find.
class MainWindowCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is made.
        demo_testing::application();
        ::setenv("ZQ_DEMO_FOLDER", folder_.path().c_str(), 1);
        std::filesystem::create_directories(folder_.file("Patching"));
        answers_ = demo_testing::acceptingDialogs(&shown_, &dialogsRun_);
    }
    void TearDown() override {
        // The window goes first, while the fake manager and the folder variable it may still use
        // on closing are in place.
        window_.reset();
        fakeManager_.reset();
        ::unsetenv("ZQ_DEMO_FOLDER");
    }
    MainForm& open(int mode = kModeEngineering) {
        // The new window is built before the assignment destroys an old one. Tests that open
        // several therefore call window_.reset() in between, so that two never overlap.
        window_ = std::make_unique<MainForm>(mode, nullptr, &answers_);
        return *window_;
    }
    void useFakeManager() {
        fakeManager_ = std::make_unique<demo_testing::FakeManagerScope>(folder_.file("managers"));
    }
    zqlink::MethodProcessDoc processOneDocument(const std::string& options, const std::string& codeLine,
                                                int32_t number);

    ProgramFolder folder_;
    DemoDialogs answers_;
    int dialogsRun_ = 0;
    // The texts of the message boxes, collected by the accepting dialogs; dialogsRun_ beside it
    // counts the dialogs that were run.
    std::vector<std::string> shown_;
    std::unique_ptr<demo_testing::FakeManagerScope> fakeManager_;
    // Declared last and so destroyed first, before answers_, whose address the window was given.
    std::unique_ptr<MainForm> window_;
};

// Checks the three places that choose a flow mode against one table: the start at
// ready-to-process, the start command, and the restart of a demand-fed flow.
TEST_F(MainWindowCommands, TheFlowModeFollowsTheIdCardEntryAndDemandFeedFromReadyAndFromTheStartCommand) {
    struct Row {
        int flowIdCard;
        int demandFeed;
        int fromReady;     // ZQFlowStart at ready-to-process; -1: none
        int fromCommand;   // ZQFlowStart from the start command
        int afterStop;     // a demand-fed flow starting again
    };
    // The two starts can differ: FLOWIDCARD 1 with DEMANDFEED 1 gives 9 at ready but 8 from the
    // command. FLOWIDCARD 3 starts no flow from either, yet restarts with 9. The restart depends
    // on FLOWIDCARD alone, so its value is the same in both rows of a pair.
    const Row rows[] = {
        {0, 0, 0, 0, 1},   {0, 1, 1, 1, 1},    {1, 0, 8, 8, 9},     {1, 1, 9, 8, 9},
        {2, 0, 12, 12, 13}, {2, 1, 13, 13, 13}, {3, 0, -1, -1, 9}, {3, 1, -1, -1, 9},
    };
    MainForm& window = open();
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "FLOWIDCARD " << r.flowIdCard << " DEMANDFEED " << r.demandFeed);
        // A file per row: nothing read before can stand in for it.
        const std::string options =
            folder_.file("flow" + std::to_string(r.flowIdCard) + std::to_string(r.demandFeed) + ".ini");
        writeFile(options, "[Options]\r\nFLOWIDCARD=" + std::to_string(r.flowIdCard) +
                               "\r\nDEMANDFEED=" + std::to_string(r.demandFeed) + "\r\n");
        MainFormTestPeer::loadOptions(window, options);
        EXPECT_EQ(MainFormTestPeer::startFlowMode(window, true), r.fromReady);
        EXPECT_EQ(MainFormTestPeer::startFlowMode(window, false), r.fromCommand);
        EXPECT_EQ(MainFormTestPeer::demandRestartFlowMode(r.flowIdCard), r.afterStop);
    }
}

// One document over the fake manager, from "&Start scan" to its completion,
// with the options given and the code line the reader "read"; the document
// gets the number given. What the demo asked the device to do with it: the
// record of its M_PROCESSDOC.
zqlink::MethodProcessDoc MainWindowCommands::processOneDocument(const std::string& options,
                                                               const std::string& codeLine, int32_t number) {
    using namespace zqlink;
    fakemgr::Control& fake = fakemgr::control();
    // Clears what an earlier row left behind, so that the methods counted at the end belong to
    // this document.
    fake.reset();
    {
        EventPoweredUp poweredUp{};
        poweredUp.id = E_POWEREDUP;
        poweredUp.numPockets = 2;
        poweredUp.devicesFitted = kDevicesFittedImageCapable;
        EventDocReadComplete read{};
        read.id = E_DOCREADCOMPLETE;
        // The same number as in the images event below: the window files the entry under it at the
        // read and finds it again for the images.
        read.docId = 1;
        setText(read.read.reader[0].codeLine, codeLine);
        EventDocImageComplete images{};
        images.id = E_DOCIMAGECOMPLETE;
        images.docId = 1;
        EventProcessDocComplete complete{};
        complete.id = E_PROCESSDOCCOMPLETE;
        // The completion is matched by the demo's own number, so this has to equal what the window
        // gives the document. setNextDocument below sees to that.
        complete.appDocDin = number;
        complete.stkPocket = 1;
        // Held while the replies are filled in and released at the end of this block, before the
        // window exists and talks to the manager.
        std::lock_guard<std::mutex> guard(fake.lock);
        // Each list is what the fake manager answers to one method. Together they carry a single
        // click through power-up, ready, flow start, read, images and completion, and later
        // through stop, idle and power-down.
        fake.replies[M_POWERUP] = {fakemgr::eventRecord(E_POWERINGUP), fakemgr::recordOf(poweredUp)};
        fake.replies[M_READYTOPROCESS] = {fakemgr::eventRecord(E_READYING), fakemgr::eventRecord(E_READYTOPROCESS)};
        fake.replies[M_STARTFLOW] = {fakemgr::recordOf(read)};
        // The images come before the completion, because completing the document hands its entry
        // away.
        fake.replies[M_PROCESSDOC] = {fakemgr::recordOf(images), fakemgr::recordOf(complete)};
        fake.replies[M_STOPFLOW] = {fakemgr::eventRecord(E_FLOWSTOPPED)};
        fake.replies[M_IDLE] = {fakemgr::eventRecord(E_IDLE)};
        fake.replies[M_POWERDOWN] = {fakemgr::eventRecord(E_POWEREDDOWN)};
    }
    MainForm& window = open();
    // Written after the window is open, since opening restores "options.ini" from its default and
    // would wipe these options out.
    writeFile(folder_.file("options.ini"), "[Options]\r\n" + options);
    MainFormTestPeer::setNextDocument(window, number);
    window.form().btnScan->click();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The events have to be processed here: the event thread waits in completeDocument until
    // DocCompleteSink has run on this thread. If the document never completes, the loop gives up
    // after thirty seconds and the check below reports it.
    while (window.documentsCompleted() < 1 && std::chrono::steady_clock::now() < end) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(window.documentsCompleted(), 1);
    // Closed before the methods are taken, so that the window sends nothing more while they are
    // counted.
    window_.reset();
    MethodProcessDoc processed{};
    int seen = 0;
    for (const fakemgr::Record& method : fake.takeMethods()) {
        if (recordId(method.data()) != M_PROCESSDOC) continue;
        ++seen;
        // The copy is bounded by the record and by the structure alike; a shorter record leaves
        // the remaining fields zero.
        std::memcpy(&processed, method.data(), std::min(method.size(), sizeof processed));
    }
    // A second record would mean that the document was processed twice, and the last copy would
    // hide the first.
    EXPECT_EQ(seen, 1);
    return processed;
}

// The texts of an endorsement's four lines.
std::vector<std::string> linesOf(const zqlink::EndorsementParams& endorsement) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < zqlink::kEndorsementLines; ++i) {
        // The length comes from the record and is capped at the size of the line. strnlen then
        // stops at an earlier zero byte, so a line filled to the end without a terminator is still
        // read within its bounds.
        const size_t length = std::min<size_t>(endorsement.lineLength[i], zqlink::kEndorsementLineSize);
        lines.emplace_back(endorsement.line[i], strnlen(endorsement.line[i], length));
    }
    return lines;
}

// Runs one whole document per row and compares what the device was asked to do, so options, code
// line, endorsement, logo and stamp are tested together through OnDocReadComplete.
TEST_F(MainWindowCommands, EachDocumentIsEndorsedAsTheOptionsSay) {
    useFakeManager();
    using Lines = std::vector<std::string>;
    const Lines none = {"", "", "", ""};
    struct Row {
        const char* options;
        const char* codeLine;
        // From here on the expected values: options, lines and logo for this document, the same
        // for the next one, then the stamp option.
        int rearOptions;
        Lines rear;
        int rearLogo;
        int nextOptions;
        Lines next;
        int nextLogo;
        int stamp;
    };
    // The document is number 7 in each row, so this document's count reads DIN=7 and the next
    // one's DIN=8. The row "1f23g4" expects rear option 1 with four empty lines: the endorsement
    // is on, but nothing lies between the letters.
    const Row rows[] = {
        // Nothing to endorse.
        {"ENDORSETEXT=0\r\nADDCOUNT=1\r\nENDORSELINE1=Paid\r\n", "t12t", 0, none, 0, 0, none, 0, 0},
        // This document's lines as written, the count only when asked.
        {"ENDORSETEXT=1\r\nADDCOUNT=1\r\nENDORSELINE1=Paid\r\nENDORSELINE3=Bank\r\n", "t12t", 1,
         {"Paid", "", "Bank", ""}, 0, 0, none, 0, 0},
        {"ENDORSETEXT=3\r\nADDCOUNT=1\r\nENDORSELINE3=Bank\r\n", "t12t", 1, {"DIN=7", "", "Bank. DIN=7", ""}, 0, 0,
         none, 0, 0},
        {"ENDORSETEXT=3\r\nADDCOUNT=0\r\nENDORSELINE1=Paid\r\n", "t12t", 1, {"Paid", "", "", ""}, 0, 0, none, 0, 0},
        // The next document's lines, counted with its number; the logo goes
        // with them.
        {"ENDORSETEXT=4\r\nADDCOUNT=1\r\nENDORSELINE1=Paid\r\nENDORSELOGO=1\r\n", "t12t", 0, none, 0, 1,
         {"Paid. DIN=8", "", "", ""}, 1, 0},
        // From the code line: after its last g, before its first f.
        {"ENDORSETEXT=2\r\n", "t123t456o", 1, {"t123t456o", "", "", ""}, 0, 0, none, 0, 0},
        {"ENDORSETEXT=2\r\nENDORSELOGO=1\r\n", "1g23f4", 1, {"23", "", "", ""}, 1, 0, none, 0, 0},
        {"ENDORSETEXT=2\r\n", "1f23g4", 1, none, 0, 0, none, 0, 0},
        // Franking.
        {"ENDORSETEXT=0\r\nFRANK=1\r\n", "t12t", 0, none, 0, 0, none, 0, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.options << r.codeLine);
        // The offset is added to each row because the rear position is set for every document,
        // endorsed or not.
        const zqlink::MethodProcessDoc processed =
            processOneDocument(std::string(r.options) + "ENDORSEOFFSET=12\r\n", r.codeLine, 7);
        EXPECT_EQ(static_cast<int32_t>(processed.appDocDin), 7);
        EXPECT_EQ(static_cast<int32_t>(processed.rear.options), r.rearOptions);
        EXPECT_EQ(linesOf(processed.rear), r.rear);
        EXPECT_EQ(static_cast<int>(processed.rear.logoNumber), r.rearLogo);
        EXPECT_EQ(static_cast<int>(processed.rear.position), 12);
        EXPECT_EQ(static_cast<int32_t>(processed.nextEndRear.options), r.nextOptions);
        EXPECT_EQ(linesOf(processed.nextEndRear), r.next);
        EXPECT_EQ(static_cast<int>(processed.nextEndRear.logoNumber), r.nextLogo);
        // The next document's position is set only for ENDORSETEXT 4, so it is compared only where
        // a next endorsement is expected.
        if (r.nextOptions != 0) {
            EXPECT_EQ(static_cast<int>(processed.nextEndRear.position), 12);
        }
        EXPECT_EQ(static_cast<int32_t>(processed.stmpOptions), r.stamp);
    }
}

// Hands finished entries straight to DocCompleteSink, so hundreds of documents can pass without a
// manager. The rows stand on both sides of each limit.
TEST_F(MainWindowCommands, TheListDropsItsOldestRowPastTwoHundredDocumentsOrEightyWithColour) {
    struct Row {
        const char* what;
        int plain;   // documents without colour first
        int colour;  // then documents with a front colour image
        int rows;
        // Number of the oldest document still listed: after 201 plain ones the first has been
        // dropped and the list begins with 2.
        int firstNumber;
    };
    const Row rows[] = {
        {"200 plain", 200, 0, 200, 1},
        {"201 plain", 201, 0, 200, 2},
        {"80 colour", 0, 80, 80, 1},
        {"81 colour", 0, 81, 80, 2},
        // One document takes one row off, however far past the limit.
        {"100 plain, 1 colour", 100, 1, 100, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        MainForm& window = open();
        for (int n = 1; n <= r.plain + r.colour; ++n) {
            auto entry = std::make_unique<Entry>();
            entry->documentNumber = n;
            // The content does not matter, as the sink only asks whether the size of a colour slot
            // is above zero.
            if (n > r.plain) entry->Allocate(kSlotFrontColour, 16);
            // Reader numbers run from 1 to 100 and come round again: document 99 gets 100 and
            // document 100 gets 1. Reuse does no harm to the list, because the earlier entry has
            // already been moved out of the map.
            MainFormTestPeer::handOver(window, n % 100 + 1, std::move(entry));
        }
        const EntryListView& list = *window.form().lstScans;
        EXPECT_EQ(list.count(), r.rows);
        EXPECT_EQ(static_cast<int>(list.batch().Count()), r.rows);
        // Must hold before the next line follows the pointer, hence an assertion that ends the
        // test.
        ASSERT_NE(list.batch().At(0), nullptr);
        EXPECT_EQ(list.batch().At(0)->documentNumber, r.firstNumber);
        EXPECT_EQ(list.batch().At(static_cast<size_t>(r.rows - 1))->documentNumber, r.plain + r.colour);
        // The newest document is the selected one, even after a row was removed at the top.
        EXPECT_EQ(list.currentRow(), r.rows - 1);
        EXPECT_EQ(window.form().lblCount->text(), QString::number(r.plain + r.colour));
        window_.reset();
    }
}

// Puts settings of its own into two files and then opens a window; afterwards each setup file must
// equal its default again.
TEST_F(MainWindowCommands, StartingRestoresTheDefaultFilesBeforeTheDeviceDialog) {
    writeFile(folder_.file("options.ini"), "[Options]\r\nENDORSETEXT=4\r\n");
    writeFile(folder_.file("Patching/device.ini"), "[Model]\r\nImageModuleType=0\r\n");
    MainForm& window = open();
    EXPECT_EQ(dialogsRun_, 1);  // the device dialog
    for (const char* name : {"image.ini", "reader.ini", "endorse.ini", "options.ini"}) {
        // Drops the four characters of ".ini", so "image.ini" is compared with "imageDefault.ini".
        const std::string base = std::string(name).substr(0, std::string(name).size() - 4);
        EXPECT_EQ(readWhole(folder_.file(name)), readWhole(folder_.file(base + "Default.ini"))) << name;
    }
    EXPECT_EQ(readWhole(folder_.file("Patching/device.ini")), readWhole(folder_.file("Patching/deviceDefault.ini")));
    // The accepted device dialog leaves 0 here, the value that the exception-handler test uses for
    // a USB scanner.
    EXPECT_EQ(readKey(folder_.file("OstrelIdentifier.ini"), "OSTREL", "DEVICE"), "0");
    // The feature list, "Tape Spooler" included for a USB scanner.
    EXPECT_EQ(window.form().cbxFeatures->count(), 12);
    EXPECT_EQ(window.form().cbxFeatures->itemText(7), "Tape Spooler");
    EXPECT_EQ(window.windowTitle(), "Tolvarin Quindle Demo");
}

// Rewrites "reader.ini" for each case and has the window read it again. The captions depend on
// reader ids and on the font name of the second reader.
TEST_F(MainWindowCommands, ReaderCaptionsFollowTheReaderFile) {
    MainForm& window = open();
    struct Case {
        const char* file;
        const char* one;
        const char* two;
        const char* three;
    };
    // With an empty file only the first reader has a caption, and READERID 10 turns that one off
    // as well. The font name counts by its exact case: "MICROCR.FON" makes the first caption
    // "MOCR:", while "microcr.fon" leaves it "MICR:". For the third reader, id 6 gives "Second
    // OCR:" and id 12 "Original MICR:".
    const Case cases[] = {
        {"", "MICR:", "Disabled", "Disabled"},
        {"[READER1]\r\nREADERID=10\r\n", "Disabled", "Disabled", "Disabled"},
        {"[READER2]\r\nREADERID=4\r\nFONTNAME=MICROCR.FON\r\n[READER3]\r\nREADERID=6\r\n", "MOCR:", "First OCR:",
         "Second OCR:"},
        {"[READER2]\r\nREADERID=4\r\nFONTNAME=microcr.fon\r\n[READER3]\r\nREADERID=12\r\n", "MICR:", "First OCR:",
         "Original MICR:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(folder_.file("reader.ini"), c.file);
        window.UpdateReaderCaptions();
        EXPECT_EQ(window.form().lblReader1->text(), c.one);
        EXPECT_EQ(window.form().lblReader2->text(), c.two);
        EXPECT_EQ(window.form().lblReader3->text(), c.three);
    }
}

// Feeds FeatureFitted from two files, the capabilities and the latest events, without a device.
TEST_F(MainWindowCommands, FeaturesAreFittedByTheCapabilities) {
    MainForm& window = open();
    const std::string capabilities = folder_.file("Runtime/Quindle/HVE/quindlecfg.ini");
    const std::string events = folder_.file("Runtime/Quindle/latestEvents.ini");
    struct Case {
        int feature;
        std::string capabilities;
        std::string events;
        int fitted;
    };
    // The result is not just yes or no: RearStampFitted=3 comes back as 3. Feature 7 goes by the
    // flash build number, where 85 and 0 count as fitted but 40 and 3 do not. Feature 9 needs
    // ProductLine=3 besides its own key. Features 0 and 11 are fitted even with nothing listed.
    const Case cases[] = {
        {0, "", "", 1},
        {1, "ReaderFitted=1", "", 1},
        {1, "", "", 0},
        {2, "RearStampFitted=3", "", 3},
        {3, "EndorserFitted=1", "", 1},
        {5, "Front_UV_ImageFitted=2", "", 2},
        {7, "", "FlashBuildNumber=40", 0},
        {7, "", "FlashBuildNumber=85", 1},
        {7, "", "FlashBuildNumber=0", 1},
        {7, "", "FlashBuildNumber=3", 0},
        {9, "ProductLine=3\r\nIDCardEntryFitted=1", "", 1},
        {9, "IDCardEntryFitted=1", "", 0},
        {10, "Front4UImageType=8", "", 1},
        {11, "", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.feature << " " << c.capabilities << c.events);
        // Both files are written anew for each case, an empty setting included, so no key of the
        // case before remains.
        writeFile(capabilities, "[ACTUAL]\r\n" + c.capabilities + "\r\n");
        writeFile(events, "[Quindle0]\r\n" + c.events + "\r\n");
        EXPECT_EQ(window.FeatureFitted(c.feature), c.fitted);
    }
}

TEST_F(MainWindowCommands, AFeatureStartsFromTheDefaultsAndWritesItsSettings) {
    MainForm& window = open();
    QComboBox& features = *window.form().cbxFeatures;
    // findData looks for the feature's number, not its row, so the choice does not depend on the
    // order of the list.
    features.setCurrentIndex(features.findData(1));  // MOCR
    EXPECT_EQ(readKey(folder_.file("reader.ini"), "READER3", "READERID"), "12");
    features.setCurrentIndex(features.findData(3));  // Endorser
    // The first feature had set this key to 12. Finding 10 shows that the reader file went back to
    // its default before the endorser's own settings were written.
    EXPECT_EQ(readKey(folder_.file("reader.ini"), "READER3", "READERID"), "10");  // restored first
    const std::string logo = folder_.path() + "TolvarinLogo.bmp";
    EXPECT_EQ(readKey(folder_.file("endorse.ini"), "MJEREAR", "LOGO1"), logo);
    EXPECT_EQ(readKey(folder_.file("endorse.ini"), "MJEREAR", "PAGELOGO"), logo);
    EXPECT_EQ(readKey(folder_.file("options.ini"), "OPTIONS", "PRECONFIG"), "3");
    EXPECT_EQ(readKey(folder_.file("options.ini"), "OPTIONS", "ENDORSETEXT"), "1");

    window.form().lblCount->setText("12");
    window.form().btnClear->click();
    EXPECT_EQ(window.form().lblCount->text(), " 0");
}

// A plain name becomes a folder below Images. A name that leads elsewhere is refused with a log
// line and Images itself is used; an empty name gives Images too, but without the log line.
TEST_F(MainWindowCommands, TheImageSubFolderMustBeAPlainName) {
    useFakeManager();
    struct Case {
        const char* folder;
        std::string expected;
        bool logged;
    };
    const Case cases[] = {{"run1", folder_.path() + "Images/run1/", false},
                          {"../x", folder_.path() + "Images/", true},
                          {"", folder_.path() + "Images/", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        MainForm& window = open();
        // Written once the window is open, because opening restores the default options; the click
        // then works with this folder name.
        writeFile(folder_.file("options.ini"), std::string("[Options]\r\nIMAGEFOLDER=") + c.folder + "\r\n");
        // Starts after opening, so only the lines logged by the scan command are counted.
        LogCapture log;
        window.form().btnScan->click();
        EXPECT_EQ(window.imageFolder(), c.expected);
        EXPECT_TRUE(std::filesystem::is_directory(c.expected));
        const std::vector<std::string> lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to Create Image SubFolder"), c.logged ? 1 : 0);
        // Starting a scan also puts the device file where the manager's runtime folder keeps it.
        EXPECT_EQ(readWhole(folder_.file("Runtime/bin/device.ini")), readWhole(folder_.file("Patching/device.ini")));
        window_.reset();
    }
    // Where "../x" would have ended up, beside Images, had the name been followed.
    EXPECT_FALSE(std::filesystem::exists(folder_.file("x")));
}

// A manager that fails to start leads to one message and a closed window. The code -1011 has a
// text of its own, while -5 stands for the remaining failures.
TEST_F(MainWindowCommands, AFailedOpenSaysWhyAndEndsTheProgram) {
    useFakeManager();
    fakemgr::control().initResult = -1011;
    MainForm& window = open();
    // Shown first, so that finding it hidden afterwards proves that the failure closed it.
    window.show();
    window.form().btnScan->click();
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0], "QuindleDemo: Another Quindle Manager is running. Application is exiting.");
    EXPECT_FALSE(window.isVisible());
    window_.reset();

    // Any other failure of the manager's start.
    shown_.clear();
    fakemgr::control().initResult = -5;
    MainForm& again = open();
    again.form().btnScan->click();
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0], "QuindleDemo: Failed to start Quindle Manager. Application is exiting.");
}

}  // namespace

namespace {

// The exception-handler program is the stand-in of sim/ under both its names,
// in an installation folder of the test's own; it reports where it runs.
class CravishInstalled {
public:
    explicit CravishInstalled(const ProgramFolder& folder) : report_(folder.file("cravish.txt")) {
        const std::filesystem::path install = folder.file("install");
        std::filesystem::create_directories(install);
        for (const char* name : {"Cravish", "CravishOstrel"})
            std::filesystem::copy_file(ZQ_STANDIN_PROGRAM, install / name);
        platform::setInstallationFolder(install.string());
        ::setenv("ZQ_STANDIN_REPORT", report_.c_str(), 1);
    }
    ~CravishInstalled() {
        // The folder and the variables hold for the whole process, so they are undone here for the
        // tests that follow.
        platform::setInstallationFolder("");
        ::unsetenv("ZQ_STANDIN_REPORT");
        ::unsetenv("ZQ_STANDIN_IGNORE_TERM");
    }
    // A copy would undo the settings in its own destructor while the first object still needs
    // them.
    CravishInstalled(const CravishInstalled&) = delete;
    CravishInstalled& operator=(const CravishInstalled&) = delete;

    const std::string& report() const { return report_; }

private:
    std::string report_;
};

// Signal 0 sends nothing and only asks whether the process exists. The pid must be above zero,
// because kill takes 0 and negative values for groups of processes. A child that has ended but has
// not been waited for still counts as existing.
bool processAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Follows the program through the life of two windows: the first starts it, the second finds it
// running and leaves it alone, and closing the first ends it. The device chooses which of the two
// names is started.
TEST_F(MainWindowCommands, TheExceptionHandlerProgramStartsOnceAndOnlyItsStarterClosesIt) {
    struct Row {
        const char* name;
        const char* device;
        const char* program;
        const char* other;
        bool ignoresClose;
    };
    const Row rows[] = {
        {"USB scanner", "0", "Cravish.exe", "CravishOstrel.exe", false},
        {"network scanner", "1", "CravishOstrel.exe", "Cravish.exe", false},
        {"a program ignoring the close request is ended", "0", "Cravish.exe", "CravishOstrel.exe", true},
    };
    CravishInstalled installed(folder_);
    // The device dialog is left as it is: the device file written here stays.
    answers_.runModal = [](QDialog&) {};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the report of the row before, so that its return shows that this row's program
        // has started.
        std::filesystem::remove(installed.report());
        if (row.ignoresClose)
            ::setenv("ZQ_STANDIN_IGNORE_TERM", "1", 1);
        else
            ::unsetenv("ZQ_STANDIN_IGNORE_TERM");
        writeFile(folder_.file("OstrelIdentifier.ini"), std::string("[OSTREL]\r\nDEVICE=") + row.device + "\r\n");
        // Drops the cached settings, so that the window reads the device just written and not that
        // of the row before.
        platform::ini::clearCache();

        auto starter = std::make_unique<MainForm>(kModeEngineering, nullptr, &answers_);
        const pid_t pid = MainFormTestPeer::cravishProcess(*starter);
        ASSERT_TRUE(processAlive(pid));
        // Started with no arguments in the program folder (the report comes
        // once the program has set itself up).
        ASSERT_TRUE(demo_testing::eventually([&] { return std::filesystem::exists(installed.report()); }));
        // A process normally sees its working directory with symbolic links resolved, so the
        // expected path is resolved as well.
        const std::string folder = std::filesystem::canonical(folder_.path()).string();
        EXPECT_EQ(readWhole(installed.report()), "cwd=" + folder + "\n");
        EXPECT_TRUE(platform::isProgramRunning(row.program));
        EXPECT_FALSE(platform::isProgramRunning(row.other));

        // A second window finds it running: it starts none and closes none.
        auto second = std::make_unique<MainForm>(kModeEngineering, nullptr, &answers_);
        // No process of its own, which is how a window knows that it has nothing to close.
        EXPECT_LE(MainFormTestPeer::cravishProcess(*second), 0);
        second.reset();
        EXPECT_TRUE(processAlive(pid));

        // Closing the window must have ended the program by the time the destructor returns, even
        // in the row where the close request is ignored.
        starter.reset();
        EXPECT_FALSE(processAlive(pid));
        EXPECT_FALSE(platform::isProgramRunning(row.program));
    }
}

}  // namespace
