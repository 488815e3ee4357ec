// QuindleDemo: a window program that opens one scanner through ZQ, sets its
// options, scans, shows every document and keeps its images and code lines as
// files.
//
// "--scripted-scan" (ours) runs one scan without a person: the device dialog
// is accepted, "&Start scan" pressed, the program waits for the scanner to go
// idle after its hopper emptied (at most 120 s) and exits; it prints where the
// documents went and ends 0 only when every document reached "codelines.txt".
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTimer>

#include "demo/Generated/ui_MainForm.h"
#include "demo/main_form.h"
#include "demo/options_form.h"
#include "interface/common/log_manager.h"
#include "platform/paths.h"

namespace {

constexpr int kScriptedLimitMs = 120000;

int countLines(const std::string& path) {
    std::ifstream in(platform::resolvePath(path));
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) commandLine += std::string(i > 1 ? " " : "") + argv[i];
    const bool scripted = commandLine.find("--scripted-scan") != std::string::npos;
    EnableDumpIfAsked(commandLine);

    LogManager::GetInstance(true).SetLogFolder("./");
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    CheckImageReaders();
    const int mode = ProgramModeOf(commandLine);

    DemoDialogs answers;
    if (scripted) {
        answers.runModal = [](QDialog& dialog) {
            if (auto* box = dialog.findChild<QDialogButtonBox*>("buttonBox")) box->button(QDialogButtonBox::Ok)->click();
        };
        answers.information = [](const QString& title, const QString& text) {
            std::fprintf(stderr, "%s: %s\n", title.toLocal8Bit().constData(), text.toLocal8Bit().constData());
        };
        answers.chooseFolder = [](const QString&, const QString&) { return QString(); };
    }
    auto window = std::make_unique<MainForm>(mode, nullptr, scripted ? &answers : nullptr);
    if (mode == kModeEngineering || scripted) {
        window->show();
    } else {
        window->showMaximized();
    }

    bool timedOut = false;
    if (scripted) {
        MainForm* form = window.get();
        QTimer::singleShot(0, form, [form] { form->form().btnScan->click(); });
        // The scanner goes idle once its hopper is empty and the flow stopped.
        QObject::connect(form, &MainForm::Idle, form, [form] {
            QTimer::singleShot(0, form, [form] { form->action_ExitClicked(); });
        });
        QTimer::singleShot(kScriptedLimitMs, form, [form, &timedOut] {
            timedOut = true;
            form->action_ExitClicked();
        });
    }
    const int result = application.exec();
    const int completed = window->documentsCompleted();
    const std::string folder = window->imageFolder();
    window.reset();
    if (!scripted) return result;

    const int written = completed > 0 ? countLines(folder + "codelines.txt") : 0;
    std::printf("Scanned %d documents into %s\n", completed, folder.c_str());
    if (timedOut) std::fprintf(stderr, "the scanner did not go idle within %d s\n", kScriptedLimitMs / 1000);
    return !timedOut && completed > 0 && written == completed ? 0 : 1;
}
