// The scan list and the main window's display of the selected document.
#include "demo/scan_list.h"

#include <gtest/gtest.h>

#include <cstring>

#include <QBuffer>
#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QMouseEvent>
#include <QPlainTextEdit>

#include <filesystem>
#include <fstream>

#include <tiffio.h>

#include "demo/Generated/ui_MainForm.h"
#include "demo/label.h"
#include "demo/main_form.h"
#include "demo/options_form.h"
#include "demo/testing/demo_test_support.h"

namespace {

using demo_testing::LogCapture;

Entry* entryWith(int32_t number, const char* line1, const char* line2, const char* line3) {
    auto* entry = new Entry;
    entry->documentNumber = number;
    std::strncpy(entry->codeLines[0], line1, Entry::kCodeLineSize - 1);
    std::strncpy(entry->codeLines[1], line2, Entry::kCodeLineSize - 1);
    std::strncpy(entry->codeLines[2], line3, Entry::kCodeLineSize - 1);
    return entry;
}

TEST(ScanList, RowsShowTheFirstCodeLineAndTheToolTipAllThree) {
    demo_testing::application();
    struct Case {
        const char* lines[3];
        const char* text;
        const char* toolTip;
    };
    const Case cases[] = {
        {{"", "", ""}, "<BLANK>", "\n\n"},
        {{"", "second", "third"}, "second", "\nsecond\nthird"},
        {{"first", "second", ""}, "first", "first\nsecond\n"},
        {{"", "", "only"}, "only", "\n\nonly"},
    };
    EntryListView view;
    for (const Case& c : cases) view.addEntry(entryWith(1, c.lines[0], c.lines[1], c.lines[2]));
    ASSERT_EQ(view.count(), 4);
    for (int row = 0; row < view.count(); ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(view.item(row)->text().toStdString(), cases[row].text);
        EXPECT_EQ(view.item(row)->toolTip().toStdString(), cases[row].toolTip);
    }
}

TEST(ScanList, RemovingTheFirstRowKeepsRowsAndBatchInStepAndClearingStartsANewBatch) {
    demo_testing::application();
    EntryListView view;
    for (int i = 1; i <= 3; ++i) {
        const std::string line = "doc " + std::to_string(i);
        view.addEntry(entryWith(i, line.c_str(), "", ""));
    }
    view.removeFirst();
    ASSERT_EQ(view.count(), 2);
    ASSERT_EQ(view.batch().Count(), 2u);
    for (int row = 0; row < 2; ++row) {
        auto* item = dynamic_cast<EntryListViewItem*>(view.item(row));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->row(), row);
        EXPECT_EQ(item->entry(), view.batch().At(static_cast<size_t>(row)));
        EXPECT_EQ(item->entry()->documentNumber, row + 2);
        EXPECT_EQ(item->text().toStdString(), "doc " + std::to_string(row + 2));
    }

    LogCapture log;
    view.clear();
    EXPECT_EQ(view.count(), 0);
    EXPECT_EQ(view.batch().Count(), 0u);
    std::vector<std::string> lines = log.lines();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.find(" Batch: ") == std::string::npos; }),
                lines.end());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Delete Batch: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("New Batch: ", 0), 0u);
}

// ---- display of the selected document ----

// A synthetic cheque: light paper, a dark band and a rule, so a shown image
// is not uniform.
QImage cheque(int width, int height) {
    QImage image(width, height, QImage::Format_Grayscale8);
    image.fill(230);
    QPainter painter(&image);
    painter.fillRect(0, height * 3 / 4, width, height / 8, QColor(20, 20, 20));
    painter.drawLine(width / 10, height / 3, width * 9 / 10, height / 3);
    return image;
}

std::vector<uint8_t> encode(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return {bytes.begin(), bytes.end()};
}

// Group 4 in TIFF, as the scanner's bitonal renditions come.
std::vector<uint8_t> groupFourTiff(const QImage& grey) {
    const QImage mono = grey.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
    const std::string path = (std::filesystem::temp_directory_path() / ("demo_g4_" + std::to_string(::getpid()) + ".tif")).string();
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, mono.width());
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, mono.height());
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, mono.height());
    for (int y = 0; y < mono.height(); ++y) {
        std::vector<uint8_t> row(mono.constScanLine(y), mono.constScanLine(y) + (mono.width() + 7) / 8);
        TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0);
    }
    TIFFClose(tiff);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return bytes;
}

// A TIFF whose only strip is a whole JPEG file and which lacks the tags a
// TIFF reader needs, so it can be shown only from its strip.
std::vector<uint8_t> jpegInTiff(const std::vector<uint8_t>& jpeg) {
    std::vector<uint8_t> file = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto put16 = [&](uint16_t v) { file.push_back(v & 0xFF), file.push_back(v >> 8); };
    const auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put16(2);
    put16(259), put16(3), put32(1), put32(6);  // old-style JPEG
    put16(273), put16(4), put32(1), put32(8 + 2 + 2 * 12 + 4);
    put32(0);
    file.insert(file.end(), jpeg.begin(), jpeg.end());
    return file;
}

void fill(Entry& entry, int slot, const std::vector<uint8_t>& bytes) {
    std::memcpy(entry.Allocate(slot, static_cast<int32_t>(bytes.size())), bytes.data(), bytes.size());
}

class Display : public ::testing::Test {
protected:
    void SetUp() override {
        demo_testing::application();
        window_ = std::make_unique<MainForm>(kModeEngineering, nullptr, &answers_);
        window_->resize(1000, 800);
        window_->show();
        QApplication::processEvents();
    }

    Label* thumbnail(int slot) {
        Ui::MainForm& ui = window_->form();
        Label* all[] = {ui.lblFront1, ui.lblFront2, ui.lblRear1, ui.lblRear2, ui.lblSnip, ui.lblF4Bmp, ui.lblR3Bmp, ui.lblF5Bmp};
        return all[slot];
    }
    bool shows(QLabel* label) { return !label->pixmap().isNull(); }
    int shadows() {
        int count = 0;
        for (int slot = 0; slot < kImageSlotCount; ++slot) {
            if (dynamic_cast<QGraphicsDropShadowEffect*>(thumbnail(slot)->graphicsEffect())) ++count;
        }
        return count;
    }

    demo_testing::ProgramFolder folder_;
    demo_testing::DemoFolderScope scope_{folder_.path()};
    DemoDialogs answers_ = demo_testing::acceptingDialogs();
    std::unique_ptr<MainForm> window_;
};

TEST_F(Display, EachRenditionShowsScaledInItsThumbnailAndTheSelectedOneLarge) {
    const QImage paper = cheque(1200, 550);
    const std::vector<uint8_t> jpeg = encode(paper, "JPEG");
    auto* entry = new Entry;
    entry->documentNumber = 41;
    std::strcpy(entry->codeLines[0], "<041>");
    fill(*entry, kSlotFront1, jpeg);
    const std::vector<uint8_t> wrapped = jpegInTiff(jpeg);
    ASSERT_TRUE(QImage::fromData(wrapped.data(), static_cast<int>(wrapped.size())).isNull())
        << "the TIFF reader takes the wrapped JPEG whole, so the strip path goes untested";
    fill(*entry, kSlotFront2, wrapped);
    fill(*entry, kSlotRear1, groupFourTiff(paper));
    fill(*entry, kSlotFrontColour, encode(paper.convertToFormat(QImage::Format_RGB888), "BMP"));
    fill(*entry, kSlotSnippet, std::vector<uint8_t>(64, 0x5A));  // not an image

    window_->SelectImage(kSlotRear1);
    LogCapture log;
    window_->form().lstScans->addEntry(entry);
    window_->form().lstScans->setCurrentRow(0);
    QApplication::processEvents();

    for (int slot : {kSlotFront1, kSlotFront2, kSlotRear1, kSlotFrontColour}) {
        SCOPED_TRACE(slot);
        Label* label = thumbnail(slot);
        ASSERT_TRUE(shows(label));
        const QSize shown = label->pixmap().size();
        EXPECT_LE(shown.width(), label->width());
        EXPECT_LE(shown.height(), label->height());
        EXPECT_TRUE(shown.width() == label->width() || shown.height() == label->height());
        EXPECT_NEAR(double(shown.width()) / shown.height(), 1200.0 / 550.0, 0.15);
    }
    for (int slot : {kSlotRear2, kSlotSnippet, kSlotRearColour, kSlotFrontUv}) EXPECT_FALSE(shows(thumbnail(slot))) << slot;
    QLabel* large = window_->form().lblLarge;
    ASSERT_TRUE(shows(large));
    EXPECT_TRUE(large->pixmap().width() == large->width() || large->pixmap().height() == large->height());
    EXPECT_EQ(window_->SelectedImage(), kSlotRear1);
    EXPECT_EQ(shadows(), 1);
    EXPECT_NE(dynamic_cast<QGraphicsDropShadowEffect*>(thumbnail(kSlotRear1)->graphicsEffect()), nullptr);
    EXPECT_EQ(window_->form().txtCodeline1->toPlainText(), "<041>");
    const std::vector<std::string> lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Error when reading Snip image for docId: 41"), lines.end());
}

TEST_F(Display, TheJpegAndTiffReadersAreThere) {
    LogCapture log;
    EXPECT_TRUE(CheckImageReaders());
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Image readers missing", 0) == 0; }),
              0);
}

TEST_F(Display, SelectionMovesToTheFirstImageOrStaysForADocumentWithout) {
    const std::vector<uint8_t> jpeg = encode(cheque(600, 275), "JPEG");
    auto* withRear = new Entry;
    fill(*withRear, kSlotRear2, jpeg);
    fill(*withRear, kSlotFrontUv, jpeg);
    auto* without = new Entry;
    EntryListView& list = *window_->form().lstScans;
    list.addEntry(withRear);
    list.addEntry(without);

    window_->SelectImage(kSlotFront2);
    list.setCurrentRow(0);
    EXPECT_EQ(window_->SelectedImage(), kSlotRear2);
    EXPECT_TRUE(shows(window_->form().lblLarge));

    window_->SelectImage(kSlotSnippet);
    list.setCurrentRow(1);
    EXPECT_EQ(window_->SelectedImage(), kSlotSnippet);
    for (int slot = 0; slot < kImageSlotCount; ++slot) EXPECT_FALSE(shows(thumbnail(slot))) << slot;
    EXPECT_FALSE(shows(window_->form().lblLarge));
    EXPECT_EQ(shadows(), 1);

    // A click on a thumbnail selects it and shows it large.
    list.setCurrentRow(0);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(thumbnail(kSlotFrontUv), &press);
    EXPECT_EQ(window_->SelectedImage(), kSlotFrontUv);
    EXPECT_NE(dynamic_cast<QGraphicsDropShadowEffect*>(thumbnail(kSlotFrontUv)->graphicsEffect()), nullptr);
    EXPECT_EQ(shadows(), 1);
}

}  // namespace
