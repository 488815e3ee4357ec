#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/ini_file.h"
#include "plugin/core/plugin_fixture.h"
#include "sim/usb_scanner/simulator_settings.h"
#include "plugin/core/plugin_main.h"

#if defined(__SANITIZE_THREAD__)
// The C library hands a finished thread's dynamic TLS blocks (thread_local
// objects of libraries loaded with dlopen) to the thread that reuses its
// stack without telling ThreadSanitizer.
extern "C" const char* __tsan_default_suppressions() { return "race:_dl_deallocate_tls\n"; }
#endif

namespace {

using namespace plugintest;
using Plugin = KalvueToPluginScannerInterface;

// Names of this process's threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.push_back(name);
    }
    return names;
}

const char* const kIniFiles[] = {"TrivoReaderQuindle.ini", "TrivoImage.ini", "TrivoPocket.ini",
                                 "TrivoEndorseQuindle.ini"};

const std::string kGenericImaging =
    "<GenericOptions><OptionalDevices><NeedImaging>True</NeedImaging><NeedFrontImage1>True</NeedFrontImage1>"
    "<NeedFrontImage2>True</NeedFrontImage2><NeedRearImage1>True</NeedRearImage1>"
    "<NeedRearImage2>True</NeedRearImage2><NeedDoubleDocDetection>true</NeedDoubleDocDetection>"
    "<NeedRearEndorser>True</NeedRearEndorser></OptionalDevices>"
    "<Pockets><PocketFullCount>500</PocketFullCount></Pockets></GenericOptions>";
const std::string kUniqueImaging =
    "<UniqueOptions><Image.GENERAL><JpegTiffWrapped>true</JpegTiffWrapped></Image.GENERAL>"
    "<Image.FRONTIMG2><JPEGQUALITY>90</JPEGQUALITY></Image.FRONTIMG2><Feeding><FeedAnyMode>Single</FeedAnyMode>"
    "<UseStartStopButton>true</UseStartStopButton></Feeding>"
    "<Endorse.MJEREAR><PRINTDENSITY>3</PRINTDENSITY><FONTFILE9>c:\\fonts\\a.ttf</FONTFILE9></Endorse.MJEREAR>"
    "</UniqueOptions>";
const std::string kGenericPlain =
    "<GenericOptions><OptionalDevices><NeedImaging>false</NeedImaging></OptionalDevices>"
    "<Pockets><PocketFullCount>-5</PocketFullCount></Pockets></GenericOptions>";
const std::string kUniquePlain =
    "<UniqueOptions><MicrOcrBestRead><EnableBestRead>true</EnableBestRead></MicrOcrBestRead>"
    "<DoubleFeedDetection><Enable>false</Enable></DoubleFeedDetection>"
    "<Trivo__INI><POCKET.WATERFALL.DOCSPERPOCKET>77</POCKET.WATERFALL.DOCSPERPOCKET><image.x.y>1</image.x.y>"
    "<DEVICE.MY__SECTION.A.B>x &amp; y</DEVICE.MY__SECTION.A.B></Trivo__INI></UniqueOptions>";

class PluginOptions : public PluginFixture {
protected:
    // The version of the program the simulated scanner runs, as the status
    // monitor publishes it: major.minor.patch.
    static std::string simulatorFirmware() {
        const auto v = sim::SimulatedScanner::instance().trackController().version;
        return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
    }
    // The status monitor writes what the scanner reported into the status
    // file from a thread of its own, a moment after the power-up, and the
    // plug-in reads the firmware version from that file: true once the file
    // holds the version of the program the simulated scanner runs.
    bool firmwarePublished() const {
        const std::string file = (apiFiles() / "Quindle" / "LatestEvents.ini").string();
        const auto published = [&] {
            const auto key = [&](const char* name) {
                return std::to_string(platform::ini::getInt("Quindle0", name, -1, file));
            };
            return key("FlashMajorVersion") + "." + key("FlashMinorVersion") + "." + key("FlashPatchVersion") ==
                   simulatorFirmware();
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!published()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    bool prepare() {
        return host_->call([](Plugin* p) { return p->PrepareToChangeOptions("d"); }).value_or(false);
    }
    bool enable(const std::string& generic, const std::string& unique) {
        return host_->call([&](Plugin* p) { return p->EnableOptions("d", generic, unique); }).value_or(false);
    }

    // The INI files the plug-in wrote, against the golden copies of the set.
    void expectGolden(const std::string& set) {
        for (const char* name : kIniFiles) {
            const fs::path golden = fs::path(ZQ_CORE_TESTDATA) / (set + "_" + name);
            const std::string written = readFile(apiFiles() / name);
            EXPECT_FALSE(written.empty()) << name << "\n" << texts(7);
            if (std::getenv("ZQ_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << written;
            EXPECT_EQ(written, readFile(golden)) << name;
        }
    }
};

TEST_F(PluginOptions, OptionSetsReachTheIniFilesAndTheScannerGoesReady) {
    ASSERT_NE(load(), nullptr);
    const size_t threadsLoaded = threadNames().size();
    ASSERT_TRUE(initialize(Kit::Scanner));
    ASSERT_TRUE(host_->waitFor("PluginStartupComplete")) << texts(8);
    ASSERT_TRUE(host_->call([](Plugin* p) { return p->InitializeDevices(); }).value_or(false));
    ASSERT_TRUE(host_->waitFor("DevicesInitialized"));
    // The host learns the configuration before it changes options.
    ASSERT_TRUE(firmwarePublished()) << readFile(apiFiles() / "Quindle" / "LatestEvents.ini");
    std::string configuration;
    ASSERT_TRUE(host_->call([&](Plugin* p) { return p->GetDeviceConfiguration("d", configuration); }).value_or(false));
    const fs::path golden = fs::path(ZQ_CORE_TESTDATA) / "simulator_configuration.xml";
    if (std::getenv("ZQ_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << configuration;
    EXPECT_EQ(configuration, readFile(golden));
    EXPECT_EQ(elementOf(configuration, "FirmwareVersion"), simulatorFirmware());
    EXPECT_TRUE(logged(8, "Firmware Version: " + simulatorFirmware())) << texts(8);
    EXPECT_TRUE(logged(8, "Fendrix Version: 9.3.3 (build 1)")) << texts(8);
    ASSERT_TRUE(prepare());
    ASSERT_TRUE(host_->waitFor("ReadyToChangeOptions"));
    ASSERT_TRUE(enable(kGenericImaging, kUniqueImaging));
    ASSERT_TRUE(host_->waitFor("EnablingOptions"));
    ASSERT_TRUE(host_->waitFor("DeviceIdle")) << texts(8);
    EXPECT_EQ(host_->call([](Plugin* p) { return p->GetDeviceState(""); }), DeviceState_Idle);
    expectGolden("imaging");

    // From Ready the library goes idle before the host hears ready-to-change.
    host_->recorder().clear();
    ASSERT_TRUE(prepare());
    ASSERT_TRUE(host_->waitFor("ReadyToChangeOptions")) << texts(8);
    EXPECT_TRUE(loggedWithin(8, "GoIdle returned 0")) << texts(8);
    // The library's own Idle event reported the device idle once already.
    ASSERT_TRUE(enable(kGenericPlain, kUniquePlain));
    ASSERT_TRUE(host_->waitFor("DeviceIdle", 2)) << texts(8);
    expectGolden("plain");

    // Shutdown from Ready: idle, then power down.
    host_->recorder().clear();
    EXPECT_TRUE(shutdown());
    const auto infos = host_->recorder().texts(8);
    const auto idle = std::find(infos.begin(), infos.end(), "GoIdle returned 0");
    const auto down = std::find(infos.begin(), infos.end(), "PowerDown returned 0");
    EXPECT_TRUE(idle != infos.end() && down != infos.end() && idle < down) << texts(8);
    EXPECT_TRUE(logged(8, "Fendrix state changed from PoweringDown to PowerOff")) << texts(8);
    // Neither Prandek's nor the manager's threads stay behind (bounded wait).
    for (int i = 0; i < 500 && threadNames().size() > threadsLoaded; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(threadNames().size(), threadsLoaded) << ::testing::PrintToString(threadNames());

    // The same plug-in starts again in this process.
    startAgainAndShutDown();
}

// The simulator's other record, with the image module fitted: the current
// program, four pockets, a front ultraviolet camera, grey at 300 dpi, a
// serial number of its own and a rated speed of 155 documents a minute.
TEST_F(PluginOptions, TheCurrentModelsConfiguration) {
    sim::SimulatorSettings model;
    model.model = "current";
    model.serialNumber = "QN45-2211-0007";
    ASSERT_TRUE(sim::presentScanner(sim::SimulatedScanner::instance(), model));
    fitImageModule(155);
    startUp();
    std::string configuration;
    ASSERT_TRUE(host_->call([&](Plugin* p) { return p->GetDeviceConfiguration("d", configuration); }).value_or(false));
    const fs::path golden = fs::path(ZQ_CORE_TESTDATA) / "simulator_current_configuration.xml";
    if (std::getenv("ZQ_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << configuration;
    EXPECT_EQ(configuration, readFile(golden));
    // The firmware the scanner runs after power-up and the model's rated speed.
    EXPECT_EQ(elementOf(configuration, "FirmwareVersion"), simulatorFirmware());
    EXPECT_EQ(elementOf(configuration, "TransportSpeed"), "155");
    EXPECT_EQ(elementOf(configuration, "SerialNumber"), "QN45-2211-0007")
        << readFile(apiFiles() / "Quindle" / "LatestEvents.ini");
    EXPECT_EQ(deviceOf("DeviceConnected"), "QN45-2211-0007");
    EXPECT_TRUE(shutdown());
}

TEST_F(PluginOptions, PrepareInPowerOffIsRefused) {
    ASSERT_NE(load(), nullptr);
    EXPECT_FALSE(prepare());
    EXPECT_TRUE(logged(7, "PrepareToChangeOptions() called in unexpected Trivo state (PowerOff),           "
                          "expected TrivoState_Ready."))
        << texts(7);
}

}  // namespace
