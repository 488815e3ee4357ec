/*
 * Ties an EndorserRenderer to the track-command context and turns its drawings into what the
 * endorser receives. Installing fills two service hooks that hold the context and renderer by
 * reference, so settings are read when a hook is called and not when it is installed. Document
 * text and prime patterns both go through GenerateEndorserBMP and are then read back from
 * renderer.bitmap(), with the width taken from the EndorserBitmapInfo of the same call. Since that
 * bitmap is shared, a drawing has to be packed or sent before the renderer draws the next one.
 */
#include "managers/readers/endorser_services.h"

#include <algorithm>
#include <cstring>

#include "managers/controller/commands/track_command_context.h"
#include "managers/controller/commands/track_commands.h"
#include "managers/controller/reader_services.h"
#include "managers/shell/application_settings.h"
#include "platform/debug_output.h"

namespace kvmgr {
namespace {

// One past the last index of LOGO, so it must be told apart before any array is indexed with it.
constexpr int kPageLogo = kEndorserLogoCount;  // the set-up's number for the page logo
constexpr int32_t kPrimePrintLength = 5700;
constexpr uint8_t kTableInkType = 5;

// The length is bounded by the field's size, so a field filled to its last byte without a
// terminator is still read within its bounds. A field that starts with a zero byte gives an empty
// string.
std::string textOf(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

// Only entry 0 of FONTFILE is looked at, and it is returned as it stands, without the write root
// in front.
std::string EndorserFontPath(const ApplicationSettings& settings, const std::string& writeRoot) {
    std::string font = textOf(settings.FONTFILE[0], kSettingsPathBytes);
    if (!font.empty()) return font;
    // Any density other than 1 and 2 ends at the economy font, so 0 or a negative value still
    // yields a path.
    switch (settings.PRINTDENSITY) {
    case 1: return writeRoot + "\\Bin\\normal_weight.bmp";
    case 2: return writeRoot + "\\Bin\\enhanced_weight.bmp";
    default: return writeRoot + "\\Bin\\economy_weight.bmp";
    }
}

void InstallEndorserServices(TrackCommandContext& ctx, EndorserRenderer& renderer) {
    const auto installHooks = [&ctx, &renderer] {
        renderer.hooks.event = [&ctx](int id, uint32_t d1, uint32_t d2, uint32_t d3) { ctx.traceEvent(id, d1, d2, d3); };
        // The context takes the text before the id, the reverse of the renderer's hook; the buffer
        // hook below swaps its arguments likewise.
        renderer.hooks.text = [&ctx](int id, const std::string& text, uint32_t d1, uint32_t d2, uint32_t d3) {
            ctx.traceText(text, id, d1, d2, d3);
        };
        renderer.hooks.buffer = [&ctx](int id, const void* bytes, int length, uint32_t d1, uint32_t d2, uint32_t d3) {
            ctx.traceBuffer(bytes, length, id, false, d1, d2, d3);
        };
        renderer.print = [&ctx](std::string_view text) {
            // Tested at each message, so a print function set or cleared after installation takes
            // effect, and without one the text is dropped.
            if (ctx.print) ctx.print(text);
        };
    };
    installHooks();
    ctx.services.LoadEndorserFont = [&ctx, &renderer, installHooks](const ApplicationSettings& settings) {
        // The hooks may have been removed or pointed at another context since installation.
        // Setting them again first makes the traces of this load reach this context.
        installHooks();
        return renderer.LoadEndorserFont(EndorserFontPath(settings, ctx.writeRoot),
                                         textOf(settings.DefaultFontOptions, kSettingsPathBytes),
                                         settings.PRINTDENSITY);
    };
    ctx.services.ConvertEndorserLogo = [&renderer](const ApplicationSettings& settings, int logo,
                                                   const std::string& outputPath) {
        const bool page = logo == kPageLogo;
        // Keeps the index within LOGO and PRINTDENSITYLOGO. A number such as -1 returns false
        // before the renderer is called.
        if (!page && (logo < 0 || logo >= kEndorserLogoCount)) return false;
        const int preset = page ? settings.PAGEPRINTDENSITYLOGO : settings.PRINTDENSITYLOGO[logo];
        const std::string input = page ? textOf(settings.PAGELOGO, kSettingsPathBytes)
                                       : textOf(settings.LOGO[logo], kSettingsPathBytes);
        return renderer.ConvertEndorserLogo(preset, input, outputPath);
    };
}

// The two service hooks in the context stay filled. Calling its LoadEndorserFont afterwards would
// point the renderer at that context again.
void RemoveEndorserServices(EndorserRenderer& renderer) {
    renderer.hooks = EndorserTraceHooks{};
    renderer.print = [](std::string_view text) { platform::debugOutput(text); };
}

bool RenderEndorsement(EndorserRenderer& renderer, const std::array<std::string, 4>& lines,
                       const std::string& logoPath, int32_t printLength, int32_t startCells,
                       EndorserImage& image, std::span<uint8_t> out) {
    EndorserBitmapInfo info;
    renderer.GenerateEndorserBMP(lines, startCells, printLength, false, logoPath, info);
    // The image fields are set before the size check, so they describe the drawing even when false
    // is returned and out is left untouched.
    image.width = info.fittedWidth;
    image.height = kEndorserRows;
    image.dots = info.inkDots;
    image.cut = info.fittedWidth < info.totalWidth;
    const std::vector<uint8_t> packed = PackPrintheadImage(renderer.bitmap(), static_cast<uint32_t>(info.fittedWidth));
    if (packed.size() > out.size()) return false;
    // Bytes of out beyond the packed size keep their old content.
    std::copy(packed.begin(), packed.end(), out.begin());
    return true;
}

PrimeParameters PrimeParametersFrom(const EndorserPrimeSettings& settings, uint8_t inkType, uint32_t elapsedMs,
                                    int32_t gaugeLevel) {
    PrimeParameters p;
    p.minPrimeChars = settings.minimum;
    p.maxPrimeChars = settings.maximum;
    p.mult = settings.multiplier;
    p.adjustments = settings.gaugeAdditions;
    // The elapsed time is in milliseconds while the limits below are in seconds: 30000 here is
    // compared with limits such as 10 and 60.
    p.elapsedMs = elapsedMs;
    p.globalMaximum = settings.overnight;
    p.mode = inkType == kTableInkType ? kPrimeTableMode : 0;
    p.timeLimitsSeconds = settings.secondsSinceLastPrime;
    p.counts = settings.primeCharacters;
    p.tableIndex = gaugeLevel;
    return p;
}

std::span<const uint8_t> RenderPrimeLines(EndorserRenderer& renderer, const PrimeParameters& parameters,
                                          EndorserBitmapInfo& info) {
    const std::array<std::string, kEndorserLines> lines = renderer.BuildPrimeLines(parameters);
    renderer.GenerateEndorserBMP(lines, 0, kPrimePrintLength, true, "", info);
    return renderer.bitmap();
}

TcResult PrimeEndorserLines(TrackCommandContext& ctx, uint8_t inkType, uint32_t lineMask, uint32_t elapsedMs,
                            int32_t gaugeLevel, EndorserRenderer& renderer) {
    const EndorserPrimeSettings settings = ReadEndorserPrimeSettings(ctx, inkType, lineMask);
    EndorserBitmapInfo info;
    // The span looks into the renderer's own bitmap, so it is sent before anything else is drawn.
    const std::span<const uint8_t> bitmap =
        RenderPrimeLines(renderer, PrimeParametersFrom(settings, inkType, elapsedMs, gaugeLevel), info);
    return SendEndorserPrimePattern(ctx, inkType, lineMask, bitmap, static_cast<uint32_t>(info.fittedWidth));
}

}  // namespace kvmgr
