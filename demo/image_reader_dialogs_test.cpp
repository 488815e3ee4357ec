// The image and reader dialogs: lists offered by capability and mode, the
// widgets enabled by what is chosen, and what OK writes.
#include <gtest/gtest.h>

#include <QComboBox>
#include <map>
#include <QLabel>
#include <QSpinBox>

#include "demo/image_form.h"
#include "demo/reader_form.h"
#include "demo/testing/demo_test_support.h"

namespace {

using demo_testing::child;
using demo_testing::ProgramFolder;
using demo_testing::press;
using demo_testing::readKey;
using demo_testing::writeFile;

std::vector<std::string> itemTexts(QWidget& dialog, const char* box) {
    std::vector<std::string> texts;
    auto* combo = child<QComboBox>(dialog, box);
    for (int i = 0; i < combo->count(); ++i) texts.push_back(combo->itemText(i).toStdString());
    return texts;
}

class ImageFormTest : public ::testing::Test {
protected:
    void SetUp() override { demo_testing::application(); }
    std::unique_ptr<ImageForm> open(int mode, bool network = false) {
        return std::make_unique<ImageForm>(options_, capabilities_, image_, mode, network, nullptr);
    }

    ProgramFolder folder_;
    std::string options_ = folder_.file("options.ini");
    std::string capabilities_ = folder_.file("Runtime/Quindle/HVE/quindlecfg.ini");
    std::string image_ = folder_.file("image.ini");
};

using Texts = std::vector<std::string>;

TEST_F(ImageFormTest, ListsFollowTheCapabilitiesAndTheMode) {
    const Texts a = {"Disabled", "CCITT", "JPEG"};
    const Texts rear = {"Disabled", "CCITT", "JPEG", "JPEG High Res"};
    const Texts uv = {"CCITT_UV", "CCITT_UV_Invert", "JPEG_UV", "JPEG_UV_Invert"};
    const auto join = [](Texts head, const Texts& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* name;
        std::string capabilities;  // "" for no file
        int mode;
        bool network;
        std::map<std::string, Texts> lists;
    };
    const Case cases[] = {
        {"no capabilities file", "", kModeDemoOrSales, false,
         {{"cbxFront1", a}, {"cbxFront2", a}, {"cbxFront3", {"Disabled", "JPEG High Res"}}, {"cbxRear1", rear},
          {"cbxFront4", {}}, {"cbxFront5", {}}, {"cbxRear3", {}}, {"cbxDpi", {"240 dpi", "200 dpi", "300 dpi"}},
          {"cbxFlipRotate", {"None", "Flip", "Rotate", "Flip And Rotate"}}}},
        {"UV", "FRONT_UV_IMAGEFITTED=1\r\nREAR_UV_IMAGEFITTED=1\r\n", kModeDemoOrSales, false,
         {{"cbxFront1", join(a, uv)},
          {"cbxFront3", {"Disabled", "JPEG High Res", "JPEG High Res UV", "JPEG High Res UV Invert"}},
          {"cbxRear2", join(rear, uv)}}},
        {"IR", "FRONT_IR_IMAGEFITTED=1\r\nREAR_IR_IMAGEFITTED=1\r\n", kModeDemoOrSales, false,
         {{"cbxFront2", join(a, {"CCITT_IR", "JPEG_IR"})},
          {"cbxFront3", {"Disabled", "JPEG High Res", "JPEG High Res IR"}},
          {"cbxRear1", join(rear, {"CCITT_IR", "JPEG_IR"})}}},
        {"colour JPEG", "Front4UImageType=8\r\nFRONT_UV_IMAGEFITTED=1\r\n", kModeDemoOrSales, false,
         {{"cbxFront1", join(join(a, {"COLOR_JPEG"}), uv)}, {"cbxRear1", rear}}},
        {"network scanner", "", kModeDemoOrSales, true, {{"cbxDpi", {"240 dpi", "200 dpi"}}}},
        {"engineering", "FrontColorImageFitted=1\r\nFrontGrayBMPImageFitted=1\r\nFrontUvBMPImageFitted=1\r\n"
                        "RearGrayBMPImageFitted=1\r\n", kModeEngineering, false,
         {{"cbxFront4", {"Disabled", "Color BMP", "Gray BMP"}}, {"cbxFront5", {"Disabled", "UV Gray BMP"}},
          {"cbxRear3", {"Disabled", "Gray BMP"}}}},
        {"engineering, nothing fitted", "", kModeEngineering, false,
         {{"cbxFront4", {"Disabled"}}, {"cbxFront5", {"Disabled"}}, {"cbxRear3", {"Disabled"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(capabilities_);
        if (!c.capabilities.empty()) writeFile(capabilities_, "[ACTUAL]\r\n" + c.capabilities);
        platform::ini::clearCache();
        auto dialog = open(c.mode, c.network);
        for (const auto& [box, texts] : c.lists) EXPECT_EQ(itemTexts(*dialog, box.c_str()), texts) << box;
    }

    // Offered uncompressed kinds enable their box and caption.
    auto dialog = open(kModeEngineering);
    EXPECT_FALSE(child<QWidget>(*dialog, "cbxRear3")->isEnabled());
    writeFile(capabilities_, "[ACTUAL]\r\nRearColorImageFitted=1\r\n");
    dialog = open(kModeEngineering);
    EXPECT_TRUE(child<QWidget>(*dialog, "cbxRear3")->isEnabled());
    EXPECT_TRUE(child<QWidget>(*dialog, "label_11")->isEnabled());
    EXPECT_FALSE(child<QWidget>(*dialog, "cbxFront4")->isEnabled());
}

TEST_F(ImageFormTest, SpinBoxesAreEnabledByTheKindChosen) {
    writeFile(capabilities_, "[ACTUAL]\r\nFRONT_UV_IMAGEFITTED=1\r\nFRONT_IR_IMAGEFITTED=1\r\n");
    auto dialog = open(kModeDemoOrSales);
    auto* kind = child<QComboBox>(*dialog, "cbxFront2");
    auto* threshold = child<QSpinBox>(*dialog, "spinF2Threshold");
    auto* jpeg = child<QSpinBox>(*dialog, "spinF2Jpeg");
    struct Case {
        int kind;
        bool threshold;
        bool jpeg;
    };
    const Case cases[] = {{0, false, false}, {2, true, false},  {9, true, false}, {10, true, false},
                          {13, true, false}, {3, false, true}, {11, false, true}, {14, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        kind->setCurrentIndex(kind->findData(c.kind));
        ASSERT_GE(kind->currentIndex(), 0);
        EXPECT_EQ(threshold->isEnabled(), c.threshold);
        EXPECT_EQ(jpeg->isEnabled(), c.jpeg);
    }
    auto* snippet = child<QComboBox>(*dialog, "cbxFront3");
    snippet->setCurrentIndex(snippet->findData(5));
    EXPECT_TRUE(child<QSpinBox>(*dialog, "spinF3Jpeg")->isEnabled());
    snippet->setCurrentIndex(0);
    EXPECT_FALSE(child<QSpinBox>(*dialog, "spinF3Jpeg")->isEnabled());
}

TEST_F(ImageFormTest, KindsNotOfferedSaveAsZeroAndFlipRotateCombinesTwoKeys) {
    writeFile(image_, "[FRONTIMG1]\r\nCOMPRESSIONTYPE=9\r\nTHRESHOLD=40\r\n[FRONTCOLORIMAGE]\r\nCOMPRESSIONTYPE=7\r\n"
                      "[FRONTUVIMAGE]\r\nCOMPRESSIONTYPE=20\r\n[REARCOLORIMAGE]\r\nCOMPRESSIONTYPE=7\r\n"
                      "[GENERAL]\r\n200DPI=3\r\nAUTOFLIP=1\r\nAUTOROTATE=1\r\n");
    writeFile(options_, "[Options]\r\nIMAGEFOLDER=batch7\r\n");
    auto dialog = open(kModeDemoOrSales, true);
    EXPECT_EQ(child<QComboBox>(*dialog, "cbxFront1")->currentIndex(), -1);  // UV kind, no UV camera
    EXPECT_FALSE(child<QSpinBox>(*dialog, "spinF1Threshold")->isEnabled());
    EXPECT_FALSE(child<QSpinBox>(*dialog, "spinF1Jpeg")->isEnabled());
    EXPECT_EQ(child<QSpinBox>(*dialog, "spinF1Threshold")->value(), 15);
    EXPECT_EQ(child<QComboBox>(*dialog, "cbxFlipRotate")->currentText(), "Flip And Rotate");
    EXPECT_EQ(child<QLabel>(*dialog, "lblImageLocation")->text().toStdString(), folder_.path() + "Images/");
    press(*dialog, QDialogButtonBox::Ok);
    for (const char* section : {"FRONTIMG1", "FRONTCOLORIMAGE", "FRONTUVIMAGE", "REARCOLORIMAGE"}) {
        EXPECT_EQ(readKey(image_, section, "COMPRESSIONTYPE"), "0") << section;
    }
    EXPECT_EQ(readKey(image_, "FRONTIMG1", "THRESHOLD"), "15");
    EXPECT_EQ(readKey(image_, "FRONTSNIP1", "JPEGCOMPRESSION"), "8");
    EXPECT_EQ(readKey(image_, "REARIMG2", "COMPRESSIONTYPE"), "2");
    EXPECT_EQ(readKey(image_, "GENERAL", "200DPI"), "0");  // 300 dpi is not offered on the network
    EXPECT_EQ(readKey(image_, "GENERAL", "AUTOFLIP"), "1");
    EXPECT_EQ(readKey(image_, "GENERAL", "AUTOROTATE"), "1");
    EXPECT_EQ(readKey(options_, "Options", "IMAGEFOLDER"), "batch7");

    struct Case {
        int flip;
        int rotate;
        const char* selected;  // "" for none
        const char* flipWritten;
        const char* rotateWritten;
    };
    const Case cases[] = {{2, 0, "Rotate", "0", "1"}, {4, 0, "", "0", "0"}, {0, 0, "None", "0", "0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.flip << "/" << c.rotate);
        writeFile(image_, "[GENERAL]\r\nAUTOFLIP=" + std::to_string(c.flip) + "\r\nAUTOROTATE=" +
                              std::to_string(c.rotate) + "\r\n");
        auto again = open(kModeDemoOrSales);
        EXPECT_EQ(child<QComboBox>(*again, "cbxFlipRotate")->currentText().toStdString(), c.selected);
        press(*again, QDialogButtonBox::Ok);
        EXPECT_EQ(readKey(image_, "GENERAL", "AUTOFLIP"), c.flipWritten);
        EXPECT_EQ(readKey(image_, "GENERAL", "AUTOROTATE"), c.rotateWritten);
    }
}

class ReaderFormTest : public ::testing::Test {
protected:
    void SetUp() override { demo_testing::application(); }
    std::unique_ptr<ReaderForm> open() { return std::make_unique<ReaderForm>(reader_, nullptr); }
    bool zoneEnabled(QWidget& dialog, int reader) {
        const std::string n = std::to_string(reader);
        bool all = true, any = false;
        for (const std::string& name : {"spinTop" + n, "spinBottom" + n, "spinLeft" + n, "spinRight" + n,
                                        "lblTop" + n, "lblLeftRange" + n, "chkNoLeadingSpaces" + n}) {
            const bool on = child<QWidget>(dialog, name.c_str())->isEnabled();
            all = all && on;
            any = any || on;
        }
        EXPECT_EQ(all, any) << "zone widgets of reader " << reader << " disagree";
        return all;
    }
    bool fontEnabled(QWidget& dialog, int reader) {
        return child<QWidget>(dialog, reader == 2 ? "cbxFont2" : "cbxFont3")->isEnabled();
    }

    ProgramFolder folder_;
    std::string reader_ = folder_.file("reader.ini");
};

TEST_F(ReaderFormTest, OcrReaderOneWritesItsIdAndOneEnabledKey) {
    auto dialog = open();
    auto* reader2 = child<QComboBox>(*dialog, "cbxReader2");
    reader2->setCurrentIndex(reader2->findText("OCR Reader1"));
    demo_testing::LogCapture log;
    press(*dialog, QDialogButtonBox::Ok);
    EXPECT_EQ(readKey(reader_, "READER2", "READERID"), "4");
    EXPECT_EQ(readKey(reader_, "READER2", "OCREnabled"), "1");
    EXPECT_EQ(platform::ini::getKeyNames("READER2", reader_).size(), 8u);  // one enabled key, any case
    EXPECT_EQ(readKey(reader_, "READER3", "OCREnabled"), "0");
    EXPECT_EQ(readKey(reader_, "READER1", "READERID"), "11");
    EXPECT_EQ(readKey(reader_, "READER2", "FONTNAME"), "");  // none stored, none chosen
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Saving chained int entry to " + reader_), 2);
}

TEST_F(ReaderFormTest, WidgetsFollowTheReaderAndItsFont) {
    struct Case {
        const char* name;
        std::string file;
        bool font2, zone2, font3, zone3;
    };
    const Case cases[] = {
        {"MICROCR with CMC7", "[READER1]\r\nREADERID=0\r\n[READER2]\r\nREADERID=4\r\nFONTNAME=MICROCR.FON\r\n",
         true, true, false, false},
        {"MICROCR with auto detect", "[READER1]\r\nREADERID=11\r\n[READER2]\r\nREADERID=4\r\nFONTNAME=MICROCR.FON\r\n",
         true, false, false, false},
        {"MICROCR with reader 1 off", "[READER1]\r\nREADERID=10\r\n[READER2]\r\nREADERID=4\r\nFONTNAME=MICROCR.FON\r\n",
         true, false, false, false},
        {"another font", "[READER1]\r\nREADERID=11\r\n[READER2]\r\nREADERID=4\r\nFONTNAME=A2OCRANS.FON\r\n",
         true, true, false, false},
        {"original MICR", "[READER3]\r\nREADERID=12\r\nFONTNAME=A2OCRANS.FON\r\n", false, false, false, false},
        {"OCR reader 2", "[READER3]\r\nREADERID=6\r\nFONTNAME=A2OCRANS.FON\r\n", false, false, true, true},
        // An unknown reader leaves its box empty and its widgets off; a font load
        // that changes the font box runs the font rule, which counts an empty
        // reader box as an enabled reader. The first font is already current.
        {"unknown reader, another font", "[READER2]\r\nREADERID=99\r\nFONTNAME=A2OCRANS.FON\r\n", true, true, false, false},
        {"unknown reader, no font", "[READER2]\r\nREADERID=99\r\n", true, true, false, false},
        {"unknown reader, first font", "[READER2]\r\nREADERID=99\r\nFONTNAME=A1OCRANS.FON\r\n", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(reader_, c.file);
        auto dialog = open();
        EXPECT_EQ(fontEnabled(*dialog, 2), c.font2);
        EXPECT_EQ(zoneEnabled(*dialog, 2), c.zone2);
        EXPECT_EQ(fontEnabled(*dialog, 3), c.font3);
        EXPECT_EQ(zoneEnabled(*dialog, 3), c.zone3);
        EXPECT_TRUE(child<QWidget>(*dialog, "chkNoSpaces")->isEnabled());
    }
}

TEST_F(ReaderFormTest, UnknownValuesSaveAsZeroOrEmptyAndZonesClamp) {
    writeFile(reader_, "[READER2]\r\nREADERID=99\r\nFONTNAME=NOSUCH.FON\r\nTOPPOSITION=77\r\nLEFTPOSITION=-3\r\n");
    auto dialog = open();
    press(*dialog, QDialogButtonBox::Ok);
    EXPECT_EQ(readKey(reader_, "READER2", "READERID"), "0");
    EXPECT_EQ(readKey(reader_, "READER2", "OCREnabled"), "<missing>");
    EXPECT_EQ(readKey(reader_, "READER2", "FONTNAME"), "");
    EXPECT_EQ(readKey(reader_, "READER2", "TOPPOSITION"), "40");
    EXPECT_EQ(readKey(reader_, "READER2", "LEFTPOSITION"), "0");
}

}  // namespace
