// Each option dialog as a person sees it, saved for a person to look at. The
// check is only that a PNG of the dialog's size came out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include <QApplication>
#include <QImage>
#include <QPixmap>

#include "demo/device_form.h"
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

}  // namespace
