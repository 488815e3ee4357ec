// The simulated cameras: the raw level's parts, the transfer order of the
// sections, and the capture a host reads with opcodes 10 and 11.
#include <gtest/gtest.h>

#include <numeric>

#include "sim/usb_scanner/camera_model.h"
#include "sim/usb_scanner/scanner_models.h"

namespace sim {
namespace {

CameraLevels litLevels(uint8_t gain, uint8_t offset, std::array<uint16_t, 3> highs) {
    CameraLevels l;
    l.high = highs;
    l.gain = {gain, gain, gain};
    l.offset = {offset, offset, offset};
    return l;
}

TEST(CameraModel, DarkFallsWithOffsetAndGainScalesOnlyTheLight) {
    CameraModel camera;
    const auto refl = targetReflectance(TrackTarget{.present = true}, kCameraLinePixels);
    const Reflectance view{refl[0], refl[1], refl[2]};
    const uint32_t middle = kCameraLinePixels / 2;
    const double darkLow = camera.rawLevel(litLevels(0, 0, {0, 0, 0}), kAllLeds, middle, view);
    const double darkHigh = camera.rawLevel(litLevels(200, 127, {0, 0, 0}), kAllLeds, middle, view);
    EXPECT_NEAR(darkLow, 41.0, 1e-9);
    EXPECT_NEAR(darkHigh, 41.0 - 0.27 * 127, 1e-9) << "gain leaves the dark level alone";
    const double blue = camera.rawLevel(litLevels(0, 127, {0, 0, 100}), 2, middle, view) - darkHigh;
    const double blueGained = camera.rawLevel(litLevels(100, 127, {0, 0, 100}), 2, middle, view) - darkHigh;
    EXPECT_NEAR(blue, 0.40 * 100 * 0.9, 0.01);
    EXPECT_NEAR(blueGained, 2 * blue, 0.01);
    // One LED lit alone ignores the others' highs; the ends see less light.
    EXPECT_NEAR(camera.rawLevel(litLevels(0, 127, {300, 300, 100}), 2, middle, view) - darkHigh, blue, 0.01);
    EXPECT_LT(camera.rawLevel(litLevels(0, 127, {0, 0, 100}), 2, 25, view) - darkHigh, 0.9 * blue);
    // Outside the reference the track is dark.
    EXPECT_LT(camera.rawLevel(litLevels(0, 127, {0, 0, 100}), 2, 5, view) - darkHigh, 2.0);
}

TEST(CameraModel, NoiseIsSeededAndGainBiasNormalises) {
    const auto refl = targetReflectance(TrackTarget{.present = true}, kCameraLinePixels);
    const Reflectance view{refl[0], refl[1], refl[2]};
    const CameraLevels levels = litLevels(100, 127, {80, 80, 80});
    std::vector<uint8_t> a(kCameraLinePixels), b(kCameraLinePixels), c(kCameraLinePixels);
    CameraModel one, two, other(CameraSettings{.seed = 7});
    one.renderLine(levels, kAllLeds, view, {}, a);
    two.renderLine(levels, kAllLeds, view, {}, b);
    other.renderLine(levels, kAllLeds, view, {}, c);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Bias 100, gain 64 (one half), normalisation black 3.
    std::vector<uint8_t> gainBias(2 * kCameraLinePixels);
    for (uint32_t p = 0; p < kCameraLinePixels; ++p) {
        gainBias[2 * p] = 100;
        gainBias[2 * p + 1] = 64;
    }
    CameraModel quiet(CameraSettings{.noiseSigma = 0});
    CameraLevels normalised = levels;
    normalised.normBlack = 3;
    std::vector<uint8_t> raw(kCameraLinePixels), out(kCameraLinePixels);
    quiet.renderLine(levels, kAllLeds, view, {}, raw);
    quiet.renderLine(normalised, kAllLeds, view, gainBias, out);
    for (uint32_t p : {100u, 648u, 1200u})
        EXPECT_NEAR(out[p], (quiet.rawLevel(levels, kAllLeds, p, view) - 100) / 2 + 3, 0.51) << p;
}

TEST(CameraModel, InterleavedTransferOrderOfBothSides) {
    // Six pixels, two per section: sections A B C.
    const std::vector<uint8_t> line{1, 2, 11, 12, 21, 22};
    std::vector<uint8_t> rear(6), front(6);
    interleaveSections(line, false, rear);
    interleaveSections(line, true, front);
    EXPECT_EQ(rear, (std::vector<uint8_t>{1, 11, 21, 2, 12, 22}));
    EXPECT_EQ(front, (std::vector<uint8_t>{22, 12, 2, 21, 11, 1}));
    EXPECT_TRUE(linesInPixelOrder(20, false));
    EXPECT_FALSE(linesInPixelOrder(20, true));
    EXPECT_TRUE(linesInPixelOrder(100, true));
}

TEST(CameraModel, CaptureIsZeroWithoutLevelsAndColourGoesRedGreenBlue) {
    CameraModel camera(CameraSettings{.noiseSigma = 0});
    TrackTarget target{.present = true};
    EXPECT_EQ(captureScanLines(camera, nullptr, target, 2, 20, true, 1.0),
              std::vector<uint8_t>(2 * kCameraLinePixels, 0));
    CameraLevels colour = litLevels(0, 127, {100, 200, 300});
    colour.colour = true;
    // Level 100 sends colour lines in pixel order.
    const std::vector<uint8_t> lines = captureScanLines(camera, &colour, target, 3, 100, false, 1.0);
    ASSERT_EQ(lines.size(), 3 * kCameraLinePixels);
    const std::size_t middle = kCameraLinePixels / 2;
    const int red = lines[middle], green = lines[kCameraLinePixels + middle], blue = lines[2 * kCameraLinePixels + middle];
    EXPECT_NEAR(red, 6 + 0.5 * 100 * 0.9, 1);
    EXPECT_NEAR(green, 6 + 0.45 * 200 * 0.9, 1);
    EXPECT_NEAR(blue, 6 + 0.40 * 300 * 0.9, 1);
}

TEST(CameraModel, StoredCalibrationTablesAreSealedInBothCopies) {
    TrackControllerState s = defaultTrackControllerState();
    storeModelCalibration(s);
    for (uint16_t copy = 1; copy <= nvm::kCopies; ++copy)
        for (uint16_t type = 0; type <= 8; ++type) EXPECT_TRUE(nvm::checksMatch(s.nvm[copy - 1][type], type));
    const nvm::Table& white = s.nvm[0][2];
    const nvm::Table& black = s.nvm[0][1];
    EXPECT_NEAR(black[648], 6, 1);
    EXPECT_NEAR(white[648], 233, 6);
    EXPECT_EQ(s.nvm[0][3][0], 0xFF) << "no INI text";
    EXPECT_EQ(s.nvm[0][0], s.nvm[2][0]);
}

}  // namespace
}  // namespace sim
