// The host stand-in as a program: loads the plug-in, starts the simulated USB
// scanner through it, asks for the front and rear bitonal images (Group 4
// with the header rebuilt) and the front grey image (a bare JPEG), feeds the
// hopper of the scenario file until it is empty and writes what the scan gave
// it into the output folder: each image as "item<N>_<Side>_<ColorType>" with
// the extension of its format, and one line per item in "codelines.txt"
// (item number, code line, its font, the pocket it ended in, its state).
//
//   kalvue_host_scan <plug-in library> <program folder> <output folder> <scenario file>
//
// Ends 0 only when every item of the scan finished in a pocket with its
// images written.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "plugin/core/kalvue_plugin_interface.h"
#include "sim/host/kalvue_host.h"

namespace {

namespace fs = std::filesystem;
using Plugin = KalvueToPluginScannerInterface;

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kScanLimit = std::chrono::seconds(600);

constexpr const char* kGeneric =
    "<GenericOptions><OptionalDevices><NeedImaging>True</NeedImaging><NeedFrontImage1>True</NeedFrontImage1>"
    "<NeedFrontImage2>True</NeedFrontImage2><NeedRearImage1>True</NeedRearImage1></OptionalDevices>"
    "</GenericOptions>";
constexpr const char* kUnique =
    "<UniqueOptions><Image.GENERAL><RebuildFrontBitonalTiffHeader>true</RebuildFrontBitonalTiffHeader>"
    "<RebuildRearBitonalTiffHeader>true</RebuildRearBitonalTiffHeader>"
    "<StripFrontGrayScaleTiffHeader>true</StripFrontGrayScaleTiffHeader></Image.GENERAL></UniqueOptions>";

std::string elementOf(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const size_t at = xml.find(open);
    if (at == std::string::npos) return {};
    const size_t end = xml.find("</" + name + ">", at);
    return end == std::string::npos ? std::string() : xml.substr(at + open.size(), end - at - open.size());
}

const char* extensionOf(const std::vector<uint8_t>& bytes) {
    if (bytes.size() >= 4 && bytes[0] == 'I' && bytes[1] == 'I') return ".tif";
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) return ".jpg";
    if (bytes.size() >= 4 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G') return ".png";
    if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return ".bmp";
    return ".bin";
}

bool fail(const char* step) {
    std::fprintf(stderr, "kalvue_host_scan: %s\n", step);
    return false;
}

bool scan(simhost::KalvueHost& host, const std::string& request) {
    const auto slot = [&host](auto f) { return host.call(f).value_or(false); };
    if (!slot([&request](Plugin* p) { return p->InitializePlugin(request); })) return fail("InitializePlugin failed");
    if (!host.waitFor("PluginStartupComplete", 1, kStartLimit)) return fail("no start-up");
    if (!slot([](Plugin* p) { return p->InitializeDevices(); }) || !host.waitFor("DevicesInitialized", 1, kStartLimit))
        return fail("the devices did not initialise");
    std::string configuration;
    slot([&configuration](Plugin* p) { return p->GetDeviceConfiguration("", configuration); });
    if (!slot([](Plugin* p) { return p->PrepareToChangeOptions(""); }) ||
        !host.waitFor("ReadyToChangeOptions", 1, kStartLimit))
        return fail("the options could not be changed");
    if (!slot([](Plugin* p) { return p->EnableOptions("", kGeneric, kUnique); }) ||
        !host.waitFor("DeviceIdle", 1, kStartLimit))
        return fail("the options were not taken");
    if (!slot([](Plugin* p) { return p->StartFeeding("", 0, 0); })) return fail("StartFeeding refused");
    if (!host.waitFor("FeedingStopped", 1, kScanLimit)) return fail("the feeding did not stop");
    return true;
}

// Writes the images and code lines of the scan; the number of items that
// finished in a pocket with at least one image, or -1 when an item did not.
int writeScan(const std::vector<simhost::HostCall>& calls, const fs::path& folder) {
    std::map<int32_t, std::string> lines;
    std::map<int32_t, int> images;
    for (const simhost::HostCall& c : calls) {
        const int32_t item = simhost::itemNumberOf(c.xml);
        if (c.operation == "UpstreamDataAvailable") {
            lines[item] = elementOf(c.xml, "MICR1") + "\t" + elementOf(c.xml, "MICR1FONT");
        } else if (c.operation == "NewImageAvailable") {
            const fs::path file = folder / ("item" + std::to_string(item) + "_" + elementOf(c.xml, "Side") + "_" +
                                            elementOf(c.xml, "ColorType") + extensionOf(c.image));
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(c.image.data()), static_cast<std::streamsize>(c.image.size()));
            ++images[item];
        }
    }
    std::ofstream out(folder / "codelines.txt", std::ios::trunc);
    int finished = 0;
    bool all = true;
    for (const simhost::HostCall& c : calls) {
        if (c.operation != "ItemFinished") continue;
        const int32_t item = simhost::itemNumberOf(c.xml);
        const std::string state = elementOf(c.xml, "ItemState");
        out << item << "\t" << lines[item] << "\t" << elementOf(c.xml, "FinalPhysicalPocket") << "\t" << state << "\n";
        if (state == "KalvueItemInPocket" && images[item] > 0)
            ++finished;
        else
            all = false;
    }
    return all ? finished : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <plug-in library> <program folder> <output folder> <scenario file>\n", argv[0]);
        return 2;
    }
    const fs::path folder = fs::absolute(argv[3]);
    const fs::path data = folder / "data";
    fs::create_directories(data);
    const fs::path settings = folder / "settings.ini";
    std::ofstream(settings) << "[SOFTWARE\\MIREVALE\\Quindle]\nUsbDriver=sz:simulator\nSimulatorScenario=sz:"
                            << fs::absolute(argv[4]).string() << "\n";
    ::setenv("ZQ_SETTINGS_FILE", settings.c_str(), 1);
    if (!simhost::RecordingHost::installErrorList(data.string() + "/", false)) {
        fail("no error list");
        return 1;
    }
    // The manager's device file with the image module fitted, in the folder
    // it patches its files from at start.
    const fs::path patch = data / "API Files" / "Patching";
    fs::create_directories(patch);
    {
        std::ifstream shipped(ZQ_SIM_HOST_DEVICE_INI, std::ios::binary);
        std::ofstream(patch / "DEVICE.INI", std::ios::trunc)
            << std::string(std::istreambuf_iterator<char>(shipped), {}) << "\n[Model]\nImageModuleType=1\n";
    }
    const fs::path unique = folder / "unique.ini";
    std::ofstream(unique) << "[General]\n";

    std::string program = argv[2];
    if (!program.empty() && program.back() != '/') program += '/';
    const std::string request = "<InitializePlugin><LocalDataDirectory>" + data.string() +
                                "/</LocalDataDirectory><LocalProgramDirectory>" + program +
                                "</LocalProgramDirectory><UniqueOptionsFileName>" + unique.string() +
                                "</UniqueOptionsFileName></InitializePlugin>";
    int finished = -1;
    {
        simhost::KalvueHost host;
        host.recorder().setUniqueOptionsFileName(unique.string());
        if (host.load(argv[1]) == nullptr) {
            fail("the plug-in did not load");
            return 1;
        }
        const bool scanned = scan(host, request);
        host.call([](Plugin* p) { return p->ShutdownPlugin(); });
        if (scanned) finished = writeScan(host.recorder().calls(), folder);
    }
    if (finished <= 0) {
        std::fprintf(stderr, "kalvue_host_scan: not every item reached the folder\n");
        return 1;
    }
    std::printf("Scanned %d items into %s\n", finished, folder.c_str());
    return 0;
}
