// The endorsement of one document: four 95-character lines and a logo drawn
// from the font cache, beside the same four lines rendered straight with
// FreeType for every document; and one logo's conversion.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "managers/readers/endorser_bmp.h"
#include "managers/readers/endorser_render.h"

namespace {

namespace fs = std::filesystem;
using kvmgr::EndorserRenderer;

const std::string kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr int kPoints = 60;

std::array<std::string, 4> documentLines() {
    std::array<std::string, 4> lines;
    for (std::size_t n = 0; n < lines.size(); ++n)
        for (std::size_t i = 0; i < kvmgr::kEndorserLineChars; ++i)
            lines[n].push_back(static_cast<char>('!' + (n * 31 + i * 7) % 94));
    return lines;
}

fs::path scratchFolder() {
    const fs::path dir = fs::temp_directory_path() / ("endorser_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

void put32(std::vector<uint8_t>& image, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// A 1-bit pattern or an 8-bit grey picture, 320 rows high.
std::string writeLogo(const fs::path& dir, int32_t width, int64_t bits) {
    std::vector<uint8_t> image;
    if (bits == 8) {
        const std::size_t stride = (static_cast<std::size_t>(width) + 3) & ~std::size_t{3};
        image.assign(54 + 1024 + stride * kvmgr::kEndorserRows, 0);
        image[0] = 'B';
        image[1] = 'M';
        put32(image, 2, static_cast<uint32_t>(image.size()));
        put32(image, 10, 54 + 1024);
        put32(image, 14, 40);
        put32(image, 18, static_cast<uint32_t>(width));
        put32(image, 22, kvmgr::kEndorserRows);
        image[26] = 1;
        image[28] = 8;
        for (std::size_t i = 0; i < 256; ++i) image[54 + 4 * i] = image[55 + 4 * i] = image[56 + 4 * i] = static_cast<uint8_t>(i);
        for (std::size_t i = 0; i < stride * kvmgr::kEndorserRows; ++i) image[54 + 1024 + i] = static_cast<uint8_t>(i * 13);
    } else {
        image = kvmgr::Make1BitBmp(width, kvmgr::kEndorserRows);
        for (std::size_t i = kvmgr::kBmp1BitDataOffset; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 37);
    }
    const fs::path path = dir / ("logo" + std::to_string(bits) + ".bmp");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return path.string();
}

void BM_GenerateEndorserBMP(benchmark::State& state) {
    EndorserRenderer renderer;
    renderer.print = nullptr;
    if (!renderer.LoadEndorserFont(kFont, std::to_string(kPoints) + "s", 1)) {
        state.SkipWithError("no font");
        return;
    }
    const fs::path dir = scratchFolder();
    const std::string logo = writeLogo(dir, 512, 1);
    const auto lines = documentLines();
    kvmgr::EndorserBitmapInfo info;
    for (auto _ : state) {
        renderer.GenerateEndorserBMP(lines, 0, 20000, false, logo, info);
        benchmark::DoNotOptimize(renderer.bitmap().data());
    }
    state.counters["dots"] = info.inkDots;
    state.counters["width"] = info.fittedWidth;
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(dir);
}
BENCHMARK(BM_GenerateEndorserBMP)->Unit(benchmark::kMicrosecond);

// The same four lines rendered glyph by glyph with FreeType for each document.
void BM_FreeTypePerDocument(benchmark::State& state) {
    FT_Library library;
    FT_Face face;
    if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, kFont.c_str(), 0, &face) != 0) {
        state.SkipWithError("no font");
        return;
    }
    FT_Set_Char_Size(face, 0, kPoints * 64, 100, 100);
    const auto lines = documentLines();
    uint64_t rows = 0;
    for (auto _ : state) {
        for (const std::string& line : lines)
            for (char c : line)
                if (FT_Load_Char(face, static_cast<unsigned char>(c), FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) == 0)
                    rows += face->glyph->bitmap.rows;
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations());
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}
BENCHMARK(BM_FreeTypePerDocument)->Unit(benchmark::kMicrosecond);

void BM_ConvertEndorserLogo(benchmark::State& state) {
    EndorserRenderer renderer;
    const fs::path dir = scratchFolder();
    const std::string input = writeLogo(dir, 1024, state.range(0));
    const std::string output = (dir / "out.bmp1bpp").string();
    for (auto _ : state) benchmark::DoNotOptimize(renderer.ConvertEndorserLogo(3, input, output));
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(dir);
}
BENCHMARK(BM_ConvertEndorserLogo)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
