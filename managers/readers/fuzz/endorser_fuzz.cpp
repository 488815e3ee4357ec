// The endorser's files over arbitrary content: the in-memory BMP functions
// (parse, 1-bit conversion, dithering, darkness levels), the file checks,
// the font load (a bitmap font, or a TrueType one when the file is named so)
// and the logo conversion and composition that read the file as a logo.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "managers/readers/endorser_bmp.h"
#include "managers/readers/endorser_render.h"

namespace {

using namespace kvmgr;

const std::filesystem::path& folder() {
    static const std::filesystem::path& dir = *new std::filesystem::path([] {
        std::filesystem::path d = std::string(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") +
                                  "/zq_endorser_fuzz_" + std::to_string(::getpid());
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(folder(), error);
        });
        return d;
    }());
    return dir;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool trueType = in.ConsumeIntegral<uint8_t>() == 0x54;
    const int level = in.ConsumeIntegralInRange<int>(-1, 6);
    const int brightness = in.ConsumeIntegralInRange<int>(-300, 300);
    const int contrast = in.ConsumeIntegralInRange<int>(-300, 300);
    const int startCells = in.ConsumeIntegralInRange<int>(0, 40);
    const int printLength = in.ConsumeIntegralInRange<int>(0, 400);
    const std::vector<uint8_t> file = in.ConsumeRemainingBytes<uint8_t>();

    // In memory, each on its own copy: the functions write into the image.
    {
        std::vector<uint8_t> image = file;
        BmpInfo info;
        ParseBmp(image, info);
        std::vector<uint8_t> storage;
        std::size_t outSize = 0;
        ConvertBmpTo1Bit(image, storage, outSize);
    }
    {
        std::vector<uint8_t> image = file;
        AdjustAndDither(image, brightness, contrast, level % 2 ? DitherKernel::SevenTap : DitherKernel::ThreeTap);
    }
    {
        std::vector<uint8_t> image = file;
        std::vector<uint8_t> storage;
        std::span<const uint8_t> out;
        if (ApplyDarknessLevel(image, level, storage, out) == 0 && out.empty()) std::abort();
    }

    // Through the files.
    const std::string path = (folder() / (trueType ? "font.ttf" : "input.bmp")).string();
    const std::string output = (folder() / "output.bmp").string();
    writeFile(path, file);
    EndorserBmpHeader header;
    EndorserBMPFile(header, path, [](std::string_view) {});
    header.file.reset();

    static EndorserRenderer* renderer = [] {
        auto* r = new EndorserRenderer;
        r->print = [](std::string_view) {};
        return r;
    }();
    renderer->LoadEndorserFont(path, "", level % 3);
    renderer->CheckEndorserLogo(path);
    renderer->ConvertEndorserLogo(level, path, output);
    EndorserBitmapInfo info;
    renderer->GenerateEndorserBMP({"A1b2", "$ 12.34", "", "\x7f"}, startCells, printLength, level % 2 == 0, path, info);
    const auto bitmap = renderer->bitmap();
    if (info.bytesPerRow < 0 || bitmap.size() < static_cast<std::size_t>(info.bytesPerRow) * kEndorserRows) std::abort();
    return 0;
}
