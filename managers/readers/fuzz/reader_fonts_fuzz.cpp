// The code-line readers' ".FON" files over arbitrary content: the optical
// font parse and load, the magnetic font parse and load, and, with whatever
// tables were taken, one optical band and one magnetic waveform read (both
// from the input too, as the scanner's data would be).
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "managers/readers/micr_decoder.h"
#include "managers/readers/ocr_reader.h"

namespace {

using namespace kvmgr;
using namespace kvmgr::readers;

const std::string& fontPath() {
    // The string is allocated and never freed because the exit handler below still needs it. A
    // plain static would be destroyed before that handler runs, as its destructor would be
    // registered later.
    static const std::string& path = *new std::string([] {
        // The process id gives parallel fuzzing jobs separate folders.
        std::filesystem::path d = std::string(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") +
                                  "/zq_fon_fuzz_" + std::to_string(::getpid());
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code error;
            // The overload with an error code does not throw, which matters in an exit handler.
            std::filesystem::remove_all(std::filesystem::path(fontPath()).parent_path(), error);
        });
        return (d / "FUZZ.FON").string();
    }());
    return path;
}

constexpr int kBandRows = 128;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    constexpr int kModes[] = {kMicrModeCmc7, kMicrModeE13b, kMicrModeE13bStrict, kMicrModeAuto};
    const int micrMode = kModes[in.ConsumeIntegralInRange<int>(0, 3)];
    const int lines = in.ConsumeIntegralInRange<int>(1, 256);
    // May exceed what is left of the input; ConsumeBytes then returns just the remaining bytes.
    const size_t fontLength = in.ConsumeIntegral<uint32_t>();
    const size_t samples = in.ConsumeIntegralInRange<size_t>(0, 2000);
    const std::vector<uint8_t> font = in.ConsumeBytes<uint8_t>(fontLength);
    const std::vector<uint8_t> band = in.ConsumeBytes<uint8_t>(static_cast<size_t>(lines) * kBandRows);
    const std::vector<uint8_t> waveBytes = in.ConsumeBytes<uint8_t>(2 * samples);
    // Sized by the bytes received, not by samples: 7 bytes make 3 samples and the odd byte is
    // dropped.
    std::vector<int16_t> wave(waveBytes.size() / 2);
    if (!wave.empty()) std::memcpy(wave.data(), waveBytes.data(), wave.size() * 2);

    OcrFont parsed;
    ParseOcrFont(font, parsed);
    {
        // The inner scope closes the file before the engine opens it.
        std::ofstream out(fontPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(font.data()), static_cast<std::streamsize>(font.size()));
    }
    // Kept from one input to the next, so its state carries over between runs.
    static OcrEngine* engine = new OcrEngine;
    // The recognizer gets a bare pointer to the band, so a band cut short by the end of the input
    // must not reach it.
    if (engine->LoadOcrFont(0, 0, fontPath(), 1, 9, 1, 200, 96, 0) == 0 && band.size() == static_cast<size_t>(lines) * kBandRows) {
        OcrReaderSettings s;
        s.characters = 96;
        engine->SetupFontSwitching(0, s);
        engine->settings(0).state = kOcrStateEnabled;
        std::string text, mocr;
        engine->RecognizeOcrLine(lines, 0, kBandRows, band.data(), text, mocr);
        // The settings allow 96 characters; a longer line is reported as a crash.
        if (text.size() > 96) std::abort();
    }

    MicrFont micrFont;
    ParseMicrFont(font, micrFont);
    static MicrDecoder* decoder = [] {
        auto* d = new MicrDecoder;
        // Matches the largest sample count drawn above.
        d->reserve(2000);
        return d;
    }();
    decoder->LoadMicrFont(font, {micrMode, 96, 0});
    char text[kMicrMaxLine + 1] = {};
    // The parity of the sample count picks the starting direction, so both 0 and 1 are tried.
    int length = 0, peaks[2] = {}, direction = static_cast<int>(wave.size() & 1);
    decoder->DecodeMicr(static_cast<int>(wave.size()), wave.data(), text, &length, peaks, &direction);
    // The text buffer has room for kMicrMaxLine characters and a terminator, so a length outside
    // this range breaks the decoder's contract.
    if (length < 0 || length > kMicrMaxLine) std::abort();
    return 0;
}
