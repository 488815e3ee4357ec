// The renderer as the track controller meets it: the set-up hooks of the
// track-command thread (font and logos), the endorsement of one document in
// the endorser's transfer format, and the priming pattern.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "managers/controller/commands/tc_result.h"
#include "managers/readers/endorser_render.h"

namespace kvmgr {

struct TrackCommandContext;
struct ApplicationSettings;
struct EndorserImage;
struct EndorserPrimeSettings;

// The font the set-up loads: the settings' endorser font, else the built-in
// bitmap font of the print density under the write root's "\Bin\".
std::string EndorserFontPath(const ApplicationSettings& settings, const std::string& writeRoot);

// Fills the context's LoadEndorserFont and ConvertEndorserLogo hooks with the
// renderer and points the renderer's traces and messages at the context. The
// renderer and the context outlive the hooks.
void InstallEndorserServices(TrackCommandContext& ctx, EndorserRenderer& renderer = TheEndorserRenderer());
// Points the renderer's traces back at nothing and its messages at the debug
// output, before the context it was installed with goes.
void RemoveEndorserServices(EndorserRenderer& renderer = TheEndorserRenderer());

// One document's endorsement into the endorser's transfer format: the four
// lines and the logo (empty: none) fitted to printLength dots after
// startCells cells. image.width becomes the fitted width in dots, height the
// bitmap's rows, dots its ink, cut whether anything was left out to fit.
// False when out cannot hold the transfer.
bool RenderEndorsement(EndorserRenderer& renderer, const std::array<std::string, 4>& lines,
                       const std::string& logoPath, int32_t printLength, int32_t startCells,
                       EndorserImage& image, std::span<uint8_t> out);

// The priming parameters of the cartridge's settings: the table mode for ink
// type 5, the logarithmic rule otherwise.
PrimeParameters PrimeParametersFrom(const EndorserPrimeSettings& settings, uint8_t inkType, uint32_t elapsedMs,
                                    int32_t gaugeLevel);

// The prime lines drawn as the priming pass prints them (no logo, start cells
// 0, print length 5700, nothing fitted away); the bitmap is the renderer's.
std::span<const uint8_t> RenderPrimeLines(EndorserRenderer& renderer, const PrimeParameters& parameters,
                                          EndorserBitmapInfo& info);

// A priming pass: the cartridge's priming settings for the lines of
// lineMask, the prime lines drawn and sent with SendEndorserPrimePattern.
TcResult PrimeEndorserLines(TrackCommandContext& ctx, uint8_t inkType, uint32_t lineMask, uint32_t elapsedMs,
                            int32_t gaugeLevel, EndorserRenderer& renderer = TheEndorserRenderer());

}  // namespace kvmgr
