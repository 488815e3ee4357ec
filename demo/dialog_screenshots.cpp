// Each option dialog as a person sees it, saved for a person to look at. The
// check is only that a PNG of the dialog's size came out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include <QApplication>
#include <QImage>
#include <QBuffer>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>

#include <chrono>
#include <cstring>
#include <thread>

#include "demo/Generated/ui_MainForm.h"
#include "demo/debug_form.h"
#include "demo/device_form.h"
#include "demo/main_form.h"
#include "demo/scan_list.h"
#include "demo/endorse_form.h"
#include "demo/feeder_form.h"
#include "demo/image_form.h"
#include "demo/reader_form.h"
#include "demo/testing/demo_test_support.h"

namespace {

TEST(DialogScreenshots, EveryOptionDialogIsSavedAsAPicture) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under xvfb-run to get the screenshots";
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    demo_testing::application();
    demo_testing::ProgramFolder folder;
    const std::string options = folder.file("options.ini");
    const std::string capabilities = folder.file("Runtime/Quindle/HVE/quindlecfg.ini");
    const std::filesystem::path out = ZQ_SCREENSHOT_DIR;
    std::filesystem::create_directories(out);

    const std::pair<const char*, std::function<std::unique_ptr<QDialog>()>> dialogs[] = {
        {"DeviceForm.png", [&] { return std::make_unique<DeviceForm>(nullptr, folder.file("OstrelIdentifier.ini")); }},
        {"FeederForm.png", [&] { return std::make_unique<FeederForm>(folder.file("reader.ini"), options, nullptr); }},
        {"EndorseForm.png", [&] { return std::make_unique<EndorseForm>(capabilities, folder.file("endorse.ini"), options,
                                                                       kModeEngineering, nullptr); }},
        {"ImageForm.png", [&] { return std::make_unique<ImageForm>(options, capabilities, folder.file("image.ini"),
                                                                   kModeEngineering, false, nullptr); }},
        {"ReaderForm.png", [&] { return std::make_unique<ReaderForm>(folder.file("reader.ini"), nullptr); }},
    };
    for (const auto& [name, make] : dialogs) {
        SCOPED_TRACE(name);
        std::unique_ptr<QDialog> dialog = make();
        dialog->show();
        QApplication::processEvents();
        const QString path = QString::fromStdString((out / name).string());
        ASSERT_TRUE(dialog->grab().save(path, "PNG"));
        QImage saved;
        ASSERT_TRUE(saved.load(path, "PNG"));
        EXPECT_EQ(saved.size(), dialog->size());
        dialog->hide();
    }
}

// Saves a shown widget as a PNG and checks the file.
void saveShot(QWidget& widget, const std::filesystem::path& path) {
    widget.show();
    QApplication::processEvents();
    const QString name = QString::fromStdString(path.string());
    ASSERT_TRUE(widget.grab().save(name, "PNG"));
    QImage saved;
    ASSERT_TRUE(saved.load(name, "PNG"));
    EXPECT_EQ(saved.size(), widget.size());
}

TEST(DialogScreenshots, TheLogViewAndTheScanListAreSavedAsPictures) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under xvfb-run to get the screenshots";
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    demo_testing::application();
    const std::filesystem::path out = ZQ_SCREENSHOT_DIR;
    std::filesystem::create_directories(out);

    DebugForm log;
    for (int i = 1; i <= 5; ++i) LogManager::GetInstance(true).Log("Scanner event " + std::to_string(i));
    for (int i = 0; i < 200 && !log.findChild<QPlainTextEdit*>("txtLog")->toPlainText().contains("event 5"); ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    saveShot(log, out / "DebugForm.png");

    demo_testing::ProgramFolder programFolder;
    demo_testing::DemoFolderScope scope(programFolder.path());
    const DemoDialogs answers = demo_testing::acceptingDialogs();
    MainForm window(kModeEngineering, nullptr, &answers);
    window.resize(1000, 800);
    QImage cheque(1200, 550, QImage::Format_RGB888);
    cheque.fill(QColor(235, 240, 225));
    QPainter painter(&cheque);
    painter.setFont(QFont("DejaVu Sans", 28));
    painter.drawText(60, 120, "PAY TO THE ORDER OF  A. N. Integrator");
    painter.drawLine(60, 300, 1140, 300);
    painter.drawText(60, 480, "<000123456< 12345678< 0042");
    painter.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    cheque.save(&buffer, "JPEG");
    auto* entry = new Entry;
    entry->documentNumber = 1;
    std::strcpy(entry->codeLines[0], "<000123456<12345678<0042");
    for (int slot : {kSlotFront1, kSlotRear1}) {
        std::memcpy(entry->Allocate(slot, static_cast<int32_t>(jpeg.size())), jpeg.constData(), static_cast<size_t>(jpeg.size()));
    }
    window.form().lstScans->addEntry(entry);
    window.show();
    QApplication::processEvents();
    window.form().lstScans->setCurrentRow(0);
    saveShot(window, out / "ScanList.png");
}

// The main window as a person sees it after scanning a few cheques of the
// simulated scanner, chosen by the settings file alone.
TEST(DialogScreenshots, TheMainWindowAfterAScanIsSavedAsAPicture) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under xvfb-run to get the screenshots";
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    demo_testing::application();
    const std::filesystem::path out = ZQ_SCREENSHOT_DIR;
    std::filesystem::create_directories(out);

    demo_testing::ProgramFolder programFolder;
    const std::string scenario = programFolder.file("scenario.ini");
    demo_testing::writeFile(scenario,
                            "[Documents cheques]\nKind=PersonalCheque\nCount=3\nSeed=500\nLength=60\nWidth=28\n");
    const std::string settings = programFolder.file("settings.ini");
    demo_testing::writeFile(settings, "[SOFTWARE\\MIREVALE\\Quindle]\nUsbDriver=sz:simulator\nSimulatorScenario=sz:" +
                                          scenario + "\n");
    ::setenv("ZQ_SETTINGS_FILE", settings.c_str(), 1);
    demo_testing::DemoFolderScope scope(programFolder.path());
    const DemoDialogs answers = demo_testing::acceptingDialogs();
    {
        MainForm window(kModeEngineering, nullptr, &answers);
        window.resize(1000, 800);
        bool idle = false;
        QObject::connect(&window, &MainForm::Idle, &window, [&] { idle = true; });
        window.show();
        window.form().btnScan->click();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!idle && std::chrono::steady_clock::now() < end) {
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(idle) << "the scanner did not go idle after its hopper emptied";
        EXPECT_EQ(window.form().lstScans->count(), 3);
        saveShot(window, out / "MainForm.png");
    }
    ::unsetenv("ZQ_SETTINGS_FILE");
}

}  // namespace
