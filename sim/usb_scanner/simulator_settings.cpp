/*
 * Turns the values under the simulator's settings key into a SimulatorSettings, and that into the
 * state of a SimulatedScanner. readSimulatorSettings() starts from the struct's defaults and
 * overwrites a member only when the store returns a usable value. It takes the model name as plain
 * text; presentScanner() is where the name is looked up in kModels. From there the model's setUp
 * function changes the track controller's state, the individual settings are laid over the result,
 * and attaching comes last.
 */
#include "sim/usb_scanner/simulator_settings.h"

#include <cstdint>
#include <utility>

#include "managers/controller/commands/device_payloads.h"
#include "platform/debug_output.h"
#include "platform/settings_store.h"
#include "platform/text.h"
#include "sim/usb_scanner/firmware_images.h"
#include "sim/usb_scanner/simulated_scanner.h"

namespace sim {

namespace {

// Bytes of the feature record that the fitted file ("QuindleCfg.ini") reports.
constexpr std::size_t kFeatureStackerPockets = 0;
constexpr std::size_t kFeatureHopperCapacity = 1;  // documents
constexpr std::size_t kFeatureUvFront = 2;
constexpr std::size_t kFeatureGrey300Dpi = 8;

// Changes nothing, so this model is the power-on state itself. The function still has to exist,
// because presentScanner() calls setUp without a null check.
void standard(TrackControllerState&) {}

void current(TrackControllerState& s) {
    s.revBuild = firmware::kGorvikRevBuild;
    s.version = firmware::kGorvikVersion;
    // Set through the helper because the level shows in two places, hardwareLevel and the top byte
    // of the hardware word in memory, and the tests expect 45 in both.
    setHardwareLevel(s, 45);
    s.features[kFeatureStackerPockets] = 4;
    s.features[kFeatureHopperCapacity] = 150;
    s.features[kFeatureUvFront] = 1;
    s.features[feature_byte::kUvCamera] = 1;
    s.features[kFeatureGrey300Dpi] = 1;
}

// The hardware level is left alone and stays at the power-on 20.
void firstGeneration(TrackControllerState& s) {
    s.firstGeneration = true;
    s.revBuild = 0;
    s.features[kFeatureStackerPockets] = 2;
    s.features[kFeatureHopperCapacity] = 80;
}

// The order here is the order of the names in the unknown-model debug text, which a test matches
// literally. Names must differ by more than letter case, since the first match wins.
constexpr ScannerModel kModels[] = {
    {"standard", "hardware level 20 with an older program, which power-up replaces", standard},
    {"current", "hardware level 45 with the current program, a front UV camera, 4 pockets, 150-document hopper",
     current},
    {"first-generation", "no rev build; takes the S-record program into its bootloader; 2 pockets, 80 documents",
     firstGeneration},
};

void say(const std::string& text) { platform::debugOutput("Simulated scanner: " + text + "\n"); }

}  // namespace

std::span<const ScannerModel> scannerModels() { return kModels; }

const ScannerModel* findScannerModel(std::string_view name) {
    // Iterates by reference, so the address returned is that of the static table's element and
    // stays valid for the life of the program.
    for (const ScannerModel& model : kModels)
        if (platform::equalNoCase(name, model.name)) return &model;
    return nullptr;
}

SimulatorSettings readSimulatorSettings() {
    namespace settings = platform::settings;
    SimulatorSettings s;
    std::string model;
    // Read into a local first, so that only an accepted value replaces the default. A setting that
    // is absent falls to the silent default branch.
    switch (settings::queryString(kSimulatorSettingsKey, kSimulatorModelSetting, model)) {
    case settings::kOk: s.model = model; break;
    case settings::kWrongType: say(std::string(kSimulatorModelSetting) + " is not a text (sz:); ignored"); break;
    default: break;
    }
    std::string serial;
    switch (settings::queryString(kSimulatorSettingsKey, kSimulatorSerialNumberSetting, serial)) {
    case settings::kOk: s.serialNumber = serial; break;
    case settings::kWrongType: say(std::string(kSimulatorSerialNumberSetting) + " is not a text (sz:); ignored"); break;
    default: break;
    }
    // Pairs each name with the member it controls, so the loop below writes straight into s.
    const std::pair<const char*, bool*> switches[] = {{kSimulatorAttachedSetting, &s.attached},
                                                      {kSimulatorLinePacingSetting, &s.paceCameraLines}};
    for (const auto& [name, value] : switches) {
        uint32_t on = 1;
        switch (settings::queryDword(kSimulatorSettingsKey, name, on)) {
        // Every nonzero number switches on, not just 1.
        case settings::kOk: *value = on != 0; break;
        case settings::kWrongType: say(std::string(name) + " is not a number (dword:); ignored"); break;
        default: break;
        }
    }
    const std::pair<const char*, std::size_t> colours[] = {{kSimulatorFrontColourSetting, 0},
                                                             {kSimulatorRearColourSetting, 1}};
    for (const auto& [name, camera] : colours) {
        uint32_t planes = 0;
        switch (settings::queryDword(kSimulatorSettingsKey, name, planes)) {
        // The range is checked before the narrowing cast: 256 would otherwise turn into 0 and pass
        // for grey. The largest set is 1 + 2 + 4 = 7.
        case settings::kOk:
            if (planes <= 7)
                s.colourPlanes[camera] = static_cast<uint8_t>(planes);
            else
                say(std::string(name) + " is not a set of planes (0 to 7); ignored");
            break;
        case settings::kWrongType: say(std::string(name) + " is not a number (dword:); ignored"); break;
        default: break;
        }
    }
    return s;
}

bool presentScanner(SimulatedScanner& scanner, const SimulatorSettings& settings) {
    const ScannerModel* model = findScannerModel(settings.model);
    // Decided before the scanner is touched, so an unknown name leaves its state and attachments
    // as they were.
    if (model == nullptr) {
        std::string known;
        for (const ScannerModel& m : kModels) known += std::string(known.empty() ? "" : ", ") + m.name;
        say("no model \"" + settings.model + "\" (" + kSimulatorModelSetting + "; known: " + known +
            "); no scanner attached");
        return false;
    }
    // The model goes first and the settings after it, so that a setting wins over what the model
    // wrote. An empty serial number is skipped to keep the one already in the state.
    scanner.withTrackController([&](TrackControllerState& state) {
        model->setUp(state);
        if (!settings.serialNumber.empty()) setSerialNumber(state, settings.serialNumber);
        fitColourCameras(state, settings.colourPlanes);
        state.paceCameraLines = settings.paceCameraLines;
    });
    // Attached only after the state is complete, so a kit that reacts to the arrival finds the
    // configured scanner and not the power-on one.
    if (settings.attached) scanner.attach(ScannerFunction::TrackController);
    const bool colour = settings.colourPlanes[0] != 0 || settings.colourPlanes[1] != 0;
    say(std::string("model \"") + model->name + "\", " + (colour ? "colour cameras, " : "") +
        (settings.attached ? "attached" : "detached"));
    // True says that the model was known, not that a scanner is attached: a detached start returns
    // true as well.
    return true;
}

}  // namespace sim
