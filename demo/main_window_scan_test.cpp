// The main window scans the simulated USB scanner's hopper as a person would:
// "&Start scan", the documents into the list and their files, idle after the
// hopper empties, and down again when the window goes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>

#include "demo/Generated/ui_MainForm.h"
#include "demo/main_form.h"
#include "demo/options_form.h"
#include "demo/scan_list.h"
#include "demo/testing/demo_test_support.h"
#include "sim/documents/document_render.h"
#include "sim/usb_scanner/simulated_scanner.h"

namespace {

using namespace std::chrono_literals;
using demo_testing::LogCapture;
using demo_testing::readWhole;
using demo_testing::ProgramFolder;
using demo_testing::writeFile;
namespace docs = sim::documents;

std::vector<sim::HopperDocument> chequesForDemo(size_t count) {
    std::vector<sim::HopperDocument> hopper;
    for (size_t i = 0; i < count; ++i) {
        docs::DocumentSpec spec = docs::makeDocument(docs::DocumentKind::PersonalCheque, 700 + static_cast<uint32_t>(i));
        spec.lengthTenths = 60;
        hopper.push_back({spec, {}});
    }
    return hopper;
}

class MainWindowScan : public ::testing::Test {
protected:
    void SetUp() override {
        demo_testing::application();
        ::setenv("ZQ_DEMO_FOLDER", folder_.path().c_str(), 1);
        const std::string settings = folder_.file("settings.ini");
        writeFile(settings, "[SOFTWARE\\MIREVALE\\Quindle]\nUsbDriver=sz:simulator\n");
        ::setenv("ZQ_SETTINGS_FILE", settings.c_str(), 1);
        sim::SimulatedScanner::instance().reset();
        sim::SimulatedScanner::instance().attach(sim::ScannerFunction::TrackController);
        answers_ = demo_testing::acceptingDialogs(&shown_);
    }
    void TearDown() override {
        window_.reset();
        sim::SimulatedScanner::instance().reset();
        ::unsetenv("ZQ_DEMO_FOLDER");
    }

    // Runs the window thread until the condition holds or the limit passes.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            QApplication::processEvents();
            if (done()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    ProgramFolder folder_;
    DemoDialogs answers_;
    std::vector<std::string> shown_;
    std::unique_ptr<MainForm> window_;
};

TEST_F(MainWindowScan, TenDocumentsReachTheListTheirFilesAndCodeLines) {
    sim::SimulatedScanner::instance().loadHopper(chequesForDemo(10));
    window_ = std::make_unique<MainForm>(kModeEngineering, nullptr, &answers_);
    LogCapture log;
    bool idle = false;
    QObject::connect(window_.get(), &MainForm::Idle, window_.get(), [&] { idle = true; });
    window_->form().btnScan->click();
    ASSERT_TRUE(runUntil([&] { return idle; })) << "no idle after " << window_->documentsCompleted() << " documents";

    EXPECT_EQ(window_->documentsCompleted(), 10);
    EXPECT_EQ(window_->form().lblCount->text(), "10");
    EXPECT_EQ(window_->form().lstScans->count(), 10);
    EXPECT_EQ(window_->form().lblMessage->text(), "Hopper Empty. Click Start Scan after inserting documents");
    EXPECT_TRUE(window_->form().btnScan->isEnabled());
    EXPECT_FALSE(window_->form().btnStop->isEnabled());

    const std::vector<std::string> lines = log.lines();
    const auto seen = [&](const std::string& prefix) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    for (const char* once : {"PoweringUp: ", "Connected: ", "PoweredUp: ", "Readying: ", "ReadyToProcess: FlowStart",
                             "HopperEmpty: ", "Idle: "}) {
        EXPECT_GE(seen(once), 1) << once;
    }
    EXPECT_EQ(seen("DocReadComplete Enter: "), 10);
    EXPECT_EQ(seen("DocComplete Exit: "), 10);

    // "codelines.txt": one line per document with ZQ's code lines.
    const std::string images = folder_.file("Images/");
    std::ifstream codeLines(images + "codelines.txt");
    std::vector<std::string> rows;
    for (std::string row; std::getline(codeLines, row);) rows.push_back(row);
    ASSERT_EQ(rows.size(), 10u);
    const auto& list = window_->form().lstScans->batch();
    for (size_t i = 0; i < rows.size(); ++i) {
        const Entry* entry = list.At(i);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(rows[i], std::to_string(i + 1) + "," + entry->codeLines[0] + "," + entry->codeLines[1] + "," +
                               entry->codeLines[2]);
        // Each image the document brought is a file, byte for byte.
        char name[32];
        std::snprintf(name, sizeof name, "F1_%05zu", i + 1);
        const uint8_t* front = entry->Buffer(kSlotFront1);
        if (!front) continue;
        uint32_t offset = 0;
        const bool jpeg = ProbeTiffJpeg(nullptr, front, static_cast<size_t>(entry->Size(kSlotFront1)), &offset);
        std::ifstream file(images + name + (jpeg ? ".jpg" : ".tif"), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(front) + (jpeg ? offset : 0),
                                     static_cast<size_t>(entry->Size(kSlotFront1)) - (jpeg ? offset : 0)))
            << name;
    }

    // Closing brings the scanner down and closes the handle.
    LogCapture closing;
    window_.reset();
    const std::vector<std::string> last = closing.lines();
    EXPECT_TRUE(std::any_of(last.begin(), last.end(), [](const std::string& l) { return l.rfind("PoweredDown: ", 0) == 0; }));
}

TEST_F(MainWindowScan, ABlankCodeLineGoesToPocketTwoWhenAsked) {
    // The scanner's disposal numbers pockets from 0: the application's pocket
    // 2 is its byte 1.
    struct Case {
        const char* pocketBlank;
        uint8_t pocketByte;
    };
    for (const Case& c : {Case{"1", 1}, Case{"0", 0}}) {
        SCOPED_TRACE(c.pocketBlank);
        sim::SimulatedScanner::instance().reset();
        sim::SimulatedScanner::instance().attach(sim::ScannerFunction::TrackController);
        std::vector<sim::HopperDocument> hopper = chequesForDemo(1);
        hopper[0].spec.codeLine.clear();  // nothing to read
        sim::SimulatedScanner::instance().loadHopper(hopper);
        window_ = std::make_unique<MainForm>(kModeEngineering, nullptr, &answers_);
        writeFile(folder_.file("options.ini"), std::string("[Options]\r\nPOCKETBLANK=") + c.pocketBlank + "\r\n");
        bool idle = false;
        QObject::connect(window_.get(), &MainForm::Idle, window_.get(), [&] { idle = true; });
        window_->form().btnScan->click();
        ASSERT_TRUE(runUntil([&] { return idle; }));
        const auto pockets = sim::SimulatedScanner::instance().pockets();
        ASSERT_EQ(pockets.size(), 1u);
        EXPECT_EQ(pockets[0].pocket, c.pocketByte);
        window_.reset();
    }
}

std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST_F(MainWindowScan, ClosingWithAHandOverInFlightStopsPowersDownAndLeavesNoThread) {
    const std::size_t before = threadCount();
    sim::SimulatedScanner::instance().loadHopper(chequesForDemo(10));
    window_ = std::make_unique<MainForm>(kModeEngineering, nullptr, &answers_);
    LogCapture log;
    const auto count = [&](const std::string& prefix) {
        const std::vector<std::string> lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    window_->form().btnScan->click();
    ASSERT_TRUE(runUntil([&] { return window_->documentsCompleted() >= 1; }));
    // The window thread stops delivering: the next document's hand-over waits
    // for it.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (count("DocComplete emit docComplete to GUI") <= window_->documentsCompleted()) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "no hand-over in flight";
        std::this_thread::sleep_for(5ms);
    }
    const int handedOver = window_->documentsCompleted();
    {
        LogCapture closing;
        window_.reset();
        const std::vector<std::string> lines = closing.lines();
        // The window asks for the power down; whether the scanner's answer
        // comes within the window's bounded wait depends on the host's pace.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("ZQPowerDown()") != std::string::npos; }))
            << ::testing::PrintToString(lines);
    }
    EXPECT_LT(sim::SimulatedScanner::instance().pockets().size(), 10u) << "the flow stopped";
    EXPECT_GE(count("DocComplete Exit: "), handedOver + 1) << "the document in hand-over was finished";
    // The library's threads and the manager's are gone with the handle.
    const auto settle = std::chrono::steady_clock::now() + 10s;
    while (threadCount() > before && std::chrono::steady_clock::now() < settle) std::this_thread::sleep_for(10ms);
    EXPECT_LE(threadCount(), before);
}

TEST_F(MainWindowScan, AnExceptionWhileFlowingAsksForAClearTrackInTheWordsOfTheMode) {
    struct Case {
        ProgramMode mode;
        const char* message;
    };
    for (const Case& c : {Case{kModeDemoOrSales, "Close Exception Message and Click Clear Track to Continue"},
                          Case{kModeEngineering, "Click Clear Track to Continue"}}) {
        SCOPED_TRACE(c.mode);
        sim::SimulatedScanner::instance().reset();
        sim::SimulatedScanner::instance().attach(sim::ScannerFunction::TrackController);
        // A document too long for the track (9.8 inches), narrow enough for
        // the cameras: its exception stops the flow.
        std::vector<sim::HopperDocument> hopper = chequesForDemo(1);
        hopper[0].spec.lengthTenths = 98;
        hopper[0].spec.widthTenths = 25;
        sim::SimulatedScanner::instance().loadHopper(hopper);
        window_ = std::make_unique<MainForm>(c.mode, nullptr, &answers_);
        LogCapture log;
        window_->form().btnScan->click();
        ASSERT_TRUE(runUntil([&] { return window_->form().lblMessage->text() == c.message; }))
            << window_->form().lblMessage->text().toStdString();
        const std::vector<std::string> lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("ExceptionInProgress: ", 0) == 0;
        })) << ::testing::PrintToString(lines);
        window_.reset();
    }
}

extern "C" char** environ;

// Runs QuindleDemo scripted, in a program folder of its own, and gives its
// exit status and standard error.
std::pair<int, std::string> runSecondDemo(const std::string& programFolder) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("ZQ_DEMO_FOLDER=")) env.emplace_back(*e);
    }
    env.push_back("ZQ_DEMO_FOLDER=" + programFolder);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = ZQ_QUINDLE_DEMO_PATH;
    std::string scripted = "--scripted-scan";
    char* argv[] = {program.data(), scripted.data(), nullptr};
    const std::string err = programFolder + "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-1, "cannot start " + program};
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return {-1, "the second QuindleDemo did not end"};
        }
        QApplication::processEvents();
        std::this_thread::sleep_for(10ms);
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readWhole(err)};
}

TEST_F(MainWindowScan, ASecondDemoSaysAnotherManagerRunsAndEnds) {
    sim::SimulatedScanner::instance().loadHopper(chequesForDemo(1));
    window_ = std::make_unique<MainForm>(kModeEngineering, nullptr, &answers_);
    bool idle = false;
    QObject::connect(window_.get(), &MainForm::Idle, window_.get(), [&] { idle = true; });
    window_->form().btnScan->click();
    ASSERT_TRUE(runUntil([&] { return idle; }));

    ProgramFolder second;
    const auto [status, err] = runSecondDemo(second.path());
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("Another Quindle Manager is running. Application is exiting."), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(second.file("Images/codelines.txt")));
}

}  // namespace
