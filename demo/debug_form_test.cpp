// The log window: what it shows, what it saves, and that no line reaches it
// once it is gone.
#include "demo/debug_form.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>

#include "demo/testing/demo_test_support.h"

namespace {

using demo_testing::readWhole;

using namespace std::chrono_literals;

// The raw lines the log manager delivers, in its order.
class RawListener : public LogManager::ILogCallback {
public:
    RawListener() { LogManager::GetInstance(true).AddCallback(this); }
    ~RawListener() override { LogManager::GetInstance(true).RemoveCallback(this); }
    void OnLogLine(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

QString viewText(DebugForm& form) { return form.findChild<QPlainTextEdit*>("txtLog")->toPlainText(); }

// Runs the window thread's queue until the view holds a line with this text.
bool waitForLine(DebugForm& form, const QString& text) {
    for (int i = 0; i < 1000; ++i) {
        QApplication::processEvents();
        if (viewText(form).contains(text)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(DebugForm, LinesFromManyThreadsShowInTheLogManagersOrderWhileHidden) {
    demo_testing::application();
    RawListener raw;
    DebugForm form;
    EXPECT_EQ(form.windowTitle(), "Debug");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                LogManager::GetInstance(true).Log("thread " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    LogManager::GetInstance(true).Log("last line");
    ASSERT_TRUE(waitForLine(form, "last line"));
    form.show();
    QApplication::processEvents();

    // The view holds what the log manager delivered since the window was
    // built, in its order, each line with its own line end.
    std::string delivered;
    bool started = false;
    for (const std::string& line : raw.lines()) {
        if (line.find("thread ") != std::string::npos || line.find("last line") != std::string::npos) started = true;
        if (started) delivered += line;
    }
    // Compared without line ends' carriage returns, which the view keeps as
    // paragraph breaks.
    const auto normal = [](std::string text) {
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    const std::string shown = normal(viewText(form).toStdString());
    const std::string expected = normal(delivered);
    ASSERT_GE(shown.size(), expected.size());
    EXPECT_EQ(shown.substr(shown.size() - expected.size()), expected);
}

// The log manager's own start-up lines come from its thread, on a busy host
// after a window built next may already listen: they are let through first.
void waitForTheLogManagersStartUpLines() {
    // Its thread names the log file once it sees the folder, and logs that.
    for (int i = 0; i < 2000 && LogManager::GetInstance(true).LogFileName().empty(); ++i)
        std::this_thread::sleep_for(5ms);
    RawListener raw;
    LogManager::GetInstance(true).Log("settled");
    for (int i = 0; i < 2000; ++i) {
        for (const std::string& line : raw.lines())
            if (line.find("] settled") != std::string::npos) return;
        std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the log manager delivered nothing";
}

TEST(DebugForm, SavingWritesEveryLineWithAnExtraLineFeedAndCancelWritesNothing) {
    demo_testing::application();
    demo_testing::ProgramFolder folder;
    waitForTheLogManagersStartUpLines();
    const std::string empty = folder.file("empty.txt");
    const std::string three = folder.file("three.txt");
    const std::string cancelled = folder.file("cancelled.txt");
    {
        DebugForm form;
        form.askSaveFileName = [&](QWidget*) { return QString::fromStdString(empty); };
        form.findChild<QPushButton*>("btnSave")->click();
        ASSERT_TRUE(std::filesystem::exists(empty));
        EXPECT_EQ(readWhole(empty), "");
    }
    {
        DebugForm form;
        for (const char* text : {"one", "two", "three"}) LogManager::GetInstance(true).Log(text);
        ASSERT_TRUE(waitForLine(form, "three"));
        form.askSaveFileName = [&](QWidget*) { return QString::fromStdString(three); };
        form.findChild<QPushButton*>("btnSave")->click();
        const std::string saved = readWhole(three);
        EXPECT_NE(saved.find("] one\r\n\n"), std::string::npos) << saved;
        EXPECT_NE(saved.find("] two\r\n\n"), std::string::npos) << saved;
        EXPECT_NE(saved.find("] three\r\n\n"), std::string::npos) << saved;
        ASSERT_GE(saved.size(), 3u);
        EXPECT_EQ(saved.substr(saved.size() - 3), "\r\n\n");

        form.askSaveFileName = [](QWidget*) { return QString(); };
        form.findChild<QPushButton*>("btnSave")->click();
        EXPECT_FALSE(std::filesystem::exists(cancelled));
    }
}

TEST(DebugForm, NoLineReachesAWindowThatIsGone) {
    demo_testing::application();
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        for (int i = 0; !stop; ++i) LogManager::GetInstance(true).Log("busy " + std::to_string(i));
    });
    for (int round = 0; round < 20; ++round) {
        auto form = std::make_unique<DebugForm>();
        std::this_thread::sleep_for(2ms);
        QApplication::processEvents();
        form.reset();
        QApplication::processEvents();
    }
    stop = true;
    logger.join();
    QApplication::processEvents();
}

}  // namespace
