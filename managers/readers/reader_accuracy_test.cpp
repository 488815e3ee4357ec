// Accuracy of the code-line readers over the simulator's cheques, every other
// one varied (reader_accuracy.h): clean lines 99.5 % right and under one
// substitution in 10,000 characters; the figures of the varied documents are
// printed beside them.
#include <gtest/gtest.h>

#include <iostream>

#include "managers/readers/reader_accuracy.h"

namespace kvmgr::readers {
namespace {

namespace acc = accuracy;

void expectTargets(const acc::Run& run, const std::string& name, double cleanLinesRightPct = 99.5) {
    std::cout << run.report(name);
    EXPECT_GE(run.clean.linesRightPct(), cleanLinesRightPct) << name;
    EXPECT_LT(run.clean.substitutionsPer10k(), 1.0) << name;
}

TEST(ReaderAccuracy, MagneticLinesOfBothFonts) {
    const struct {
        acc::docs::CodeLineFont font;
        int mode;
        const char* name;
    } fonts[] = {
        {acc::docs::CodeLineFont::E13B, kMicrModeE13b, "E-13B magnetic"},
        {acc::docs::CodeLineFont::CMC7, kMicrModeCmc7, "CMC-7 magnetic"},
    };
    for (const auto& f : fonts) expectTargets(acc::magneticAccuracy(f.font, f.mode, 400), f.name);
}

TEST(ReaderAccuracy, OpticalLinesOfTheThreeFonts) {
    const struct {
        acc::docs::CodeLineFont font;
        const char* file;
        bool capitals;
        double cleanLinesRightPct;
    } fonts[] = {
        {acc::docs::CodeLineFont::OcrA, "A2OCRANS.FON", false, 99.5},
        {acc::docs::CodeLineFont::OcrB, "A2OCRBNS.FON", false, 99.5},
        {acc::docs::CodeLineFont::E13B, "A2E13B.FON", false, 99.5},
        // Over 1,000 clean lines the capitals read 99.9 to 100 % right; here
        // one wrong line in the 50 is allowed.
        {acc::docs::CodeLineFont::OcrA, "A2OCRAAS.FON", true, 98.0},
        {acc::docs::CodeLineFont::OcrB, "A2OCRBAS.FON", true, 98.0},
    };
    for (const auto& f : fonts) {
        OcrEngine engine;
        ASSERT_TRUE(acc::loadOpticalFont(engine, 0, std::string(RESOURCES_DIR) + "/" + f.file)) << f.file;
        const acc::Run run = acc::opticalAccuracy(engine, 0, f.font, 100, 7, f.capitals);
        const std::string name = std::string("optical ") + f.file + (f.capitals ? " capitals" : "");
        expectTargets(run, name, f.cleanLinesRightPct);
    }
}

}  // namespace
}  // namespace kvmgr::readers
