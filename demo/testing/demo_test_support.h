// What the demo's dialog tests share: one offscreen QApplication, a program
// folder of their own, and the program log as lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>

#include "demo/main_form.h"
#ifdef ZQ_FAKE_MANAGER_PATH
#include "interface/common/dll_proxy.h"
#include "interface/testing/fake_manager_control.h"
#endif
#include "interface/common/log_manager.h"
#include "platform/ini_file.h"

namespace demo_testing {

// Built on first use, on the offscreen platform unless a test program chose
// another; lives until the program ends.
inline QApplication& application() {
    static int argc = 1;
    static char name[] = "demo_tests";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication* app = [] {
        // As the program does: lines reach the listeners, no log file is written.
        LogManager::GetInstance(true).SetLogFolder("./");
        return new QApplication(argc, argv);
    }();
    return *app;
}

// A program folder of the test's own, removed afterwards.
class ProgramFolder {
public:
    ProgramFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "demo_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        path_ += "/";
    }
    ~ProgramFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        platform::ini::clearCache();
    }
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

// Lines the program logs while the capture lives, without their time stamp
// and line end.
class LogCapture : public LogManager::ILogCallback {
public:
    // Lines logged before the capture but still on their way are not its own.
    LogCapture() {
        LogManager::GetInstance(true).AddCallback(this);
        lines();
        std::lock_guard<std::mutex> lock(mutex_);
        start_ = lines_.size();
    }
    ~LogCapture() override { LogManager::GetInstance(true).RemoveCallback(this); }

    void OnLogLine(const std::string& line) override {
        std::string text = line;
        const size_t stamp = text.find("] ");
        if (text.rfind("[", 0) == 0 && stamp != std::string::npos) text.erase(0, stamp + 2);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(text);
        changed_.notify_all();
    }

    // Every line logged before this call: a marker follows them through the
    // log thread, which delivers in order.
    std::vector<std::string> lines() {
        const std::string marker = "-- capture marker " + std::to_string(++markers_);
        LogManager::GetInstance(true).Log(marker);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(lines_.begin(), lines_.end(), marker) != lines_.end();
        });
        std::vector<std::string> result;
        for (size_t i = start_; i < lines_.size(); ++i) {
            const std::string& line = lines_[i];
            if (line == marker) break;
            const bool ours = line.rfind("-- capture marker ", 0) == 0 || line == "LogManager startup." ||
                              line.rfind("LogManager::", 0) == 0;
            if (!ours) result.push_back(line);
        }
        return result;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    int markers_ = 0;
    size_t start_ = 0;
};

// Dialog answers for a main window under test: every dialog is confirmed
// with OK, folder questions go unanswered; messages ("title: text") and the
// number of dialogs run are kept where asked.
inline DemoDialogs acceptingDialogs(std::vector<std::string>* shown = nullptr, int* dialogsRun = nullptr) {
    DemoDialogs answers;
    answers.runModal = [dialogsRun](QDialog& dialog) {
        if (dialogsRun) ++*dialogsRun;
        if (auto* box = dialog.findChild<QDialogButtonBox*>("buttonBox")) box->button(QDialogButtonBox::Ok)->click();
    };
    answers.information = [shown](const QString& title, const QString& text) {
        if (shown) shown->push_back((title + ": " + text).toStdString());
    };
    answers.chooseFolder = [](const QString&, const QString&) { return QString(); };
    return answers;
}

// Names the program folder of the main windows built while it lives.
class DemoFolderScope {
public:
    explicit DemoFolderScope(const std::string& folder) { ::setenv("ZQ_DEMO_FOLDER", folder.c_str(), 1); }
    ~DemoFolderScope() { ::unsetenv("ZQ_DEMO_FOLDER"); }
    DemoFolderScope(const DemoFolderScope&) = delete;
    DemoFolderScope& operator=(const DemoFolderScope&) = delete;
};

#ifdef ZQ_FAKE_MANAGER_PATH
// The fake device manager of Prandek's tests under both managers' names,
// found through the library binder's fallback folder while the scope lives.
class FakeManagerScope {
public:
    explicit FakeManagerScope(const std::string& folder) {
        std::filesystem::create_directories(folder);
        for (const char* name : {"KVMgrEx.bin", "KVOMgrEx.bin"}) {
            std::filesystem::create_symlink(ZQ_FAKE_MANAGER_PATH, folder + "/" + name);
        }
        DllProxy::SetFallbackFolder(folder);
        fakemgr::control().reset();
    }
    ~FakeManagerScope() { DllProxy::SetFallbackFolder(""); }
    FakeManagerScope(const FakeManagerScope&) = delete;
    FakeManagerScope& operator=(const FakeManagerScope&) = delete;
};
#endif

// A widget of a dialog or window by its object name.
template <typename T>
T* child(QWidget& parent, const char* name) {
    T* found = parent.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

inline void press(QDialog& dialog, QDialogButtonBox::StandardButton which) {
    auto* box = dialog.findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(box, nullptr);
    box->button(which)->click();
}

// Writes a whole file, creating its folders.
inline void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    platform::ini::clearCache();
}

// True once done() holds, looked at every 20 ms for at most limitMs.
template <typename Done>
bool eventually(Done done, int limitMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string readKey(const std::string& file, const char* section, const char* key,
                           const char* missing = "<missing>") {
    return platform::ini::getString(section, key, missing, file);
}

}  // namespace demo_testing
