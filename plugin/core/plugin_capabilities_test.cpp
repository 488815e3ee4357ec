#include <gtest/gtest.h>

#include <map>

#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "platform/ini_file.h"
#include "plugin/core/plugin_fixture.h"
#include "plugin/core/plugin_main.h"

namespace {

using namespace plugintest;
using Plugin = KalvueToPluginScannerInterface;

constexpr uint32_t kImaging = 0x100;
constexpr uint32_t kEndorser = 0x20;
constexpr uint32_t kOcrBoth = 0x8000 | 0x10000;

// The plug-in over the fake manager, powered up with the capabilities the test
// writes into "QuindleCfg.ini" and the devices-fitted bits it gives.
class PluginCapabilities : public PluginFixture {
protected:
    void powerUp(const std::map<std::string, std::string>& actual, uint32_t fitted, uint16_t pockets = 3) {
        const fs::path hve = apiFiles() / "Quindle" / "HVE";
        fs::create_directories(hve);
        std::ofstream cfg(hve / "QuindleCfg.ini");
        cfg << "[ACTUAL]\n";
        for (const auto& [key, value] : actual) cfg << key << "=" << value << "\n";
        cfg.close();
        std::ofstream(apiFiles() / "Quindle" / "LatestEvents.ini")
            << "[Quindle0]\nSerialNumber=SN77\nFlashMajorVersion=3\nFlashMinorVersion=1\nFlashPatchVersion=4\n";
        zqlink::EventPoweredUp poweredUp{};
        poweredUp.id = zqlink::E_POWEREDUP;
        poweredUp.numPockets = pockets;
        poweredUp.devicesFitted = fitted;
        {
            auto& c = fakemgr::control();
            std::lock_guard<std::mutex> guard(c.lock);
            zqlink::EventConnected connected{};
            connected.id = zqlink::E_CONNECTED;
            connected.numPockets = pockets;
            connected.devicesFitted = fitted;
            c.replies[zqlink::M_POWERUP] = {fakemgr::eventRecord(zqlink::E_POWERINGUP), fakemgr::recordOf(connected),
                                            fakemgr::recordOf(poweredUp)};
            c.replies[zqlink::M_READYTOPROCESS] = {fakemgr::eventRecord(zqlink::E_READYTOPROCESS)};
            c.replies[zqlink::M_IDLE] = {fakemgr::eventRecord(zqlink::E_IDLE)};
            c.replies[zqlink::M_POWERDOWN] = {fakemgr::eventRecord(zqlink::E_POWEREDDOWN)};
        }
        ASSERT_NE(load(), nullptr);
        ASSERT_TRUE(initialize(Kit::FakeUsb));
        ASSERT_TRUE(host_->waitFor("PluginStartupComplete")) << texts(8);
        ASSERT_TRUE(host_->call([](Plugin* p) { return p->InitializeDevices(); }).value_or(false));
        ASSERT_TRUE(host_->call([&](Plugin* p) { return p->GetDeviceConfiguration("d", configuration_); }).value_or(false));
    }

    void enable(const std::string& generic, const std::string& unique) {
        host_->recorder().clear();
        ASSERT_TRUE(host_->call([](Plugin* p) { return p->PrepareToChangeOptions("d"); }).value_or(false));
        ASSERT_TRUE(host_->waitFor("ReadyToChangeOptions")) << texts(8);
        host_->recorder().clear();
        ASSERT_TRUE(host_->call([&](Plugin* p) { return p->EnableOptions("d", generic, unique); }).value_or(false));
        ASSERT_TRUE(host_->waitFor("DeviceIdle")) << texts(8);
    }

    std::string ini(const char* file, const char* section, const char* key) const {
        return platform::ini::getString(section, key, "<missing>", (apiFiles() / file).string());
    }

    PluginMain* plugin() { return static_cast<PluginMain*>(host_->pluginNow()); }

    bool has(const std::string& part) const { return configuration_.find(part) != std::string::npos; }

    std::string configuration_;
};

TEST_F(PluginCapabilities, ConfigurationFollowsTheCapabilitiesFile) {
    struct Case {
        std::map<std::string, std::string> actual;
        uint32_t fitted;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{{"ProductLine", "7"}, {"MaxDocsPerMinute", "4"}}, kImaging,
         {"<Model>Quindle Kelmaris Series</Model>", "<TransportSpeed>400</TransportSpeed>",
          "<CanSuspendItems>true</CanSuspendItems>", "<SerialNumber>SN77</SerialNumber>",
          "<FirmwareVersion>3.1.4</FirmwareVersion>", "<PocketCount>3</PocketCount>"},
         {"<DoubleDocDetection>", "InfraredDoubleDocDetectionPresent"}, nullptr},
        {{{"MaxDocsPerMinute", "150"}, {"EndorserType", "9"}}, kImaging | kEndorser,
         {"<TransportSpeed>150</TransportSpeed>", "<Model>Quindle Nolvan Series</Model>"},
         {"Endorser>", "UsesFixedEndorsement"}, "Unexpected EndorserType (9)"},
        {{{"EndorserType", "15"}, {"DoubleDocumentSensorsFitted", "1"}}, kImaging | kEndorser,
         {"<InfraredDoubleDocDetectionPresent>true</InfraredDoubleDocDetectionPresent>"},
         {"Endorser>", "UsesFixedEndorsement"}, nullptr},
        {{{"ProductLine", "3"}, {"EndorserType", "1"}}, kImaging | kEndorser,
         {"<Model>Quindle Zentor Series</Model>", "<Location>Downstream</Location>", "<RearEndorser>",
          "<NextItemModeCapable>true</NextItemModeCapable>"},
         {"CanSuspendItems", "ImagesAvailableDuringOutputEvent", "FrontLocations"}, nullptr},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        powerUp(c.actual, c.fitted);
        for (const auto& part : c.present) EXPECT_TRUE(has(part)) << part << "\n" << configuration_;
        for (const auto& part : c.absent) EXPECT_FALSE(has(part)) << part << "\n" << configuration_;
        EXPECT_EQ(host_->recorder().texts(7), c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
        EXPECT_EQ(deviceOf("DeviceConnected"), "SN77");
        host_.reset();
        fakemgr::control().reset();
    }
}

TEST_F(PluginCapabilities, UniqueOptionsFollowTheScannersCapabilities) {
    powerUp({{"ProductLine", "0"}}, kImaging);
    std::string options;
    ASSERT_TRUE(host_->call([&](Plugin* p) { return p->GetUniqueOptionsSupported("d", options); }).value_or(false));
    const fs::path golden = fs::path(ZQ_CORE_TESTDATA) / "unique_options.xml";
    if (std::getenv("ZQ_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << options;
    EXPECT_EQ(options, readFile(golden));
    host_.reset();
    fakemgr::control().reset();

    powerUp({{"ProductLine", "7"}, {"300DPICompressedGrayFitted", "1"}, {"OIMFrontGrayBMPImageFitted", "20"},
             {"HopperCapacity", "1"}},
            kImaging);
    ASSERT_TRUE(host_->call([&](Plugin* p) { return p->GetUniqueOptionsSupported("d", options); }).value_or(false));
    for (const char* part : {"<Values>200,240,300</Values>", "<Values>3,20,21</Values>", "<Values>3,5,20,21</Values>",
                             "<UseStartStopButton>", "<MainHopperTimeout>"})
        EXPECT_NE(options.find(part), std::string::npos) << part << "\n" << options;
}

TEST_F(PluginCapabilities, OptionValuesInTheIniFiles) {
    powerUp({{"FullHeightOCRFitted", "1"}}, kImaging | kOcrBoth);
    struct Case {
        std::string generic;
        std::string unique;
        const char* file;
        const char* section;
        const char* key;
        const char* value;
    };
    const std::string plain = "<GenericOptions></GenericOptions>";
    const std::string secondOcr =
        "<GenericOptions><OptionalDevices><NeedOcrReader2>true</NeedOcrReader2></OptionalDevices>"
        "<OcrReader2><Font>OCRB Numeric</Font><Right>100</Right><VerticalCenter>50</VerticalCenter><Width>200</Width>"
        "<Height>20</Height></OcrReader2></GenericOptions>";
    const std::string image = "TrivoImage.ini";
    const std::string reader = "TrivoReaderQuindle.ini";
    const std::vector<Case> cases = {
        {plain, "<UniqueOptions><Image.FRONTIMG2><JPEGQUALITY>0</JPEGQUALITY></Image.FRONTIMG2></UniqueOptions>",
         "TrivoImage.ini", "FRONTIMG2", "JPEGCOMPRESSION", "8"},
        {plain, "<UniqueOptions></UniqueOptions>", "TrivoImage.ini", "OIMFRONTIMG3", "JPEGCOMPRESSION", "8"},
        {plain, "<UniqueOptions><Image.FRONTIMG2><JPEGQUALITY>250</JPEGQUALITY></Image.FRONTIMG2></UniqueOptions>",
         "TrivoImage.ini", "FRONTIMG2", "JPEGCOMPRESSION", "8"},
        {plain, "<UniqueOptions><Image.REARIMG2><JPEGQUALITY>90</JPEGQUALITY></Image.REARIMG2></UniqueOptions>",
         "TrivoImage.ini", "OIMREARIMG1", "JPEGCOMPRESSION", "1"},
        {plain, "<UniqueOptions><Image.GENERAL><200DPI>300</200DPI></Image.GENERAL></UniqueOptions>", "TrivoImage.ini",
         "General", "200DPI", "1"},
        {plain, "<UniqueOptions><Image.GENERAL><200DPI>240</200DPI></Image.GENERAL></UniqueOptions>", "TrivoImage.ini",
         "General", "200DPI", "0"},
        {"<GenericOptions><Pockets><PocketFullCount>-5</PocketFullCount></Pockets></GenericOptions>",
         "<UniqueOptions></UniqueOptions>", "TrivoPocket.ini", "WATERFALL", "DOCSPERPOCKET", "0"},
        {"<GenericOptions><OptionalDevices><NeedDoubleDocDetection>true</NeedDoubleDocDetection></OptionalDevices>"
         "</GenericOptions>",
         "<UniqueOptions><DoubleFeedDetection><Enable>FALSE</Enable></DoubleFeedDetection></UniqueOptions>",
         "TrivoReaderQuindle.ini", "PAPERHANDLING", "DISABLEDOUBLEDOCDETECT", "1"},
        {secondOcr, "<UniqueOptions></UniqueOptions>", "TrivoReaderQuindle.ini", "READER2", "READERID", "4"},
        {secondOcr, "<UniqueOptions></UniqueOptions>", "TrivoReaderQuindle.ini", "READER2", "FONTNAME", "A2OCRBNS.FON"},
        {secondOcr, "<UniqueOptions></UniqueOptions>", "TrivoReaderQuindle.ini", "READER3", "READERID", "10"},
        {plain,
         "<UniqueOptions><Trivo__INI><POCKET.WATERFALL.DOCSPERPOCKET>12</POCKET.WATERFALL.DOCSPERPOCKET>"
         "</Trivo__INI></UniqueOptions>",
         "TrivoPocket.ini", "WATERFALL", "DOCSPERPOCKET", "12"},
    };
    (void)image;
    (void)reader;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        enable(c.generic, c.unique);
        EXPECT_EQ(ini(c.file, c.section, c.key), c.value);
    }

    // The reject pocket: the last of three pockets only with the override.
    const std::string lastPocket = "<GenericOptions><Pockets><KalvueRejectPocket>LastPocket</KalvueRejectPocket>"
                                   "</Pockets></GenericOptions>";
    enable(lastPocket, "<UniqueOptions><General><OverrideRejectPocket>true</OverrideRejectPocket></General>"
                       "<DoubleFeedDetection><Enable>true</Enable></DoubleFeedDetection></UniqueOptions>");
    EXPECT_EQ(plugin()->RejectPocket(), 3);
    EXPECT_TRUE(logged(8, "Overriding reject pocket settings."));
    enable(lastPocket, "<UniqueOptions></UniqueOptions>");
    EXPECT_EQ(plugin()->RejectPocket(), 1);

    const std::string kanji =
        "<GenericOptions><OptionalDevices><NeedOcrReader1>true</NeedOcrReader1></OptionalDevices>"
        "<OcrReader1><Font>Kanji</Font></OcrReader1></GenericOptions>";
    enable(kanji, "<UniqueOptions></UniqueOptions>");
    EXPECT_TRUE(logged(7, "Unsupport OCR font requested (Kanji).  Ignoring this OCR line.")) << texts(7);
    EXPECT_EQ(ini("TrivoReaderQuindle.ini", "READER2", "READERID"), "10");

    // The shutdown delays come from the host's unique-options file.
    writeUnique("[General]\nOstrelZentorShutdownDelay=0\n");
    fs::create_directories(apiFiles() / "BIN");  // the USB manager's folder
    EXPECT_TRUE(shutdown());
    EXPECT_EQ(ini("BIN/device.ini", "TRACK", "ShutdownDelay23"), "0");
    EXPECT_EQ(ini("BIN/device.ini", "TRACK", "ShutdownDelay21"), "<missing>");
}

TEST_F(PluginCapabilities, ImageMapChoosesTheScannersImages) {
    powerUp({{"FrontColorImageFitted", "7"}, {"RearColorImageFitted", "7"}, {"Front_UV_ImageFitted", "1"},
             {"OIMRearGrayBMPImageFitted", "20"}},
            kImaging);
    using Map = std::vector<std::pair<int, ImageMapEntry>>;
    struct Case {
        std::string needs;
        std::string unique;
        Map entries;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"<NeedFrontImage1>True</NeedFrontImage1><NeedFrontImage2>True</NeedFrontImage2>",
         "<Image.FrontGrayscale><COMPRESSIONTYPE>3</COMPRESSIONTYPE></Image.FrontGrayscale>", {{0, {0, 2}}, {1, {1, 3}}},
         "front grayscale set to normal res jpeg."},
        {"<NeedFrontImage1>True</NeedFrontImage1><NeedFrontImage2>True</NeedFrontImage2>"
         "<NeedFrontImage3>True</NeedFrontImage3>",
         "", {{0, {0, 2}}, {1, {1, 3}}}, "NO FREE BUFFERS FOR COLOR JPEG front"},
        {"<NeedFrontImage1>True</NeedFrontImage1><NeedFrontImage3>True</NeedFrontImage3>",
         "<Image.FrontColor><COMPRESSIONTYPE>7</COMPRESSIONTYPE></Image.FrontColor>", {{3, {2, 7}}},
         "BECAUSE COLOR BMP IS REQUESTED ONLY COLOR BMP WILL BE CAPTURED"},
        {"<NeedFrontImage2>True</NeedFrontImage2>",
         "<Image.FrontGrayscale><COMPRESSIONTYPE>21</COMPRESSIONTYPE></Image.FrontGrayscale>", {},
         "FRONT GRAYSCALE PNG REQUESTED BUT UNSUPPORTED ON SCANNER"},
        {"<NeedRearImage2>True</NeedRearImage2>",
         "<Image.RearGrayscale><COMPRESSIONTYPE>20</COMPRESSIONTYPE></Image.RearGrayscale>", {{7, {1, 20}}},
         "rear grayscale set to bmp."},
        {"<NeedFrontImage2>True</NeedFrontImage2><NeedFrontImage4>True</NeedFrontImage4>",
         "<Image.UV><COMPRESSIONTYPE>11</COMPRESSIONTYPE></Image.UV>", {{0, {3, 11}}, {1, {1, 3}}},
         "grayscale uv from front1."},
        {"<NeedFrontImage1>True</NeedFrontImage1>",
         "<Image.Override><rear2.compression>5</rear2.compression></Image.Override>",
         {{0, {0, 0}}, {1, {1, 0}}, {2, {3, 0}}, {3, {2, 0}}, {5, {0, 0}}, {6, {1, 5}}, {7, {2, 0}}}, nullptr},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        enable("<GenericOptions><OptionalDevices><NeedImaging>True</NeedImaging>" + c.needs +
                   "</OptionalDevices></GenericOptions>",
               "<UniqueOptions>" + c.unique + "</UniqueOptions>");
        std::array<ImageMapEntry, 8> expected{};
        for (const auto& [entry, value] : c.entries) expected[entry] = value;
        const auto map = plugin()->ImageMap();
        for (int e = 0; e < 8; ++e) {
            EXPECT_EQ(map[e].kind, expected[e].kind) << "entry " << e;
            EXPECT_EQ(map[e].compression, expected[e].compression) << "entry " << e;
        }
        if (c.text) {
            EXPECT_TRUE(logged(8, c.text)) << texts(8);
        } else {
            EXPECT_EQ(ini("TrivoImage.ini", "OIMREARIMG2", "COMPRESSIONTYPE"), "0");
        }
    }
}

}  // namespace

namespace {

class PluginNetwork : public PluginFixture {
protected:
    // The port M_POWERUP carried.
    int32_t powerUpPort() {
        EXPECT_TRUE(fakemgr::control().waitForMethods(1, std::chrono::seconds(10)));
        for (const auto& m : fakemgr::control().takeMethods()) {
            uint32_t id = 0;
            std::memcpy(&id, m.data(), sizeof id);
            if (id != zqlink::M_POWERUP) continue;
            zqlink::MethodPowerUp record{};
            std::memcpy(&record, m.data(), std::min(m.size(), sizeof record));
            return record.baseNetworkPortNumber;
        }
        return -12345;
    }
};

TEST_F(PluginNetwork, OnlyPortsUpTo65526ReachThePowerUp) {
    const std::pair<const char*, bool> cases[] = {{"65527", false}, {"0", false}, {"-1", false}, {"65526", true}};
    for (const auto& [port, passed] : cases) {
        SCOPED_TRACE(port);
        fakemgr::control().reset();
        writeUnique(std::string("[General]\nScannerIpAddress=10.1.2.3\nScannerBasePortNumber=") + port + "\n");
        ASSERT_NE(load(), nullptr);
        ASSERT_TRUE(initialize(Kit::FakeNetwork));
        const int32_t sent = powerUpPort();
        if (passed)
            EXPECT_EQ(sent, 65526);
        else
            EXPECT_NE(sent, std::atoi(port));
        host_.reset();
    }
}

TEST_F(PluginNetwork, PoweredUpBeforeConnectedIsHandledAfterConnected) {
    writeUnique("[General]\nScannerIpAddress=10.1.2.3\n");
    zqlink::EventPoweredUp poweredUp{};
    poweredUp.id = zqlink::E_POWEREDUP;
    zqlink::EventConnected connected{};
    connected.id = zqlink::E_CONNECTED;
    {
        auto& c = fakemgr::control();
        std::lock_guard<std::mutex> guard(c.lock);
        c.replies[zqlink::M_POWERUP] = {fakemgr::recordOf(poweredUp)};
    }
    ASSERT_NE(load(), nullptr);
    ASSERT_TRUE(initialize(Kit::FakeNetwork));
    ASSERT_TRUE(fakemgr::control().waitForMethods(1, std::chrono::seconds(10)));
    // Not connected yet: nothing attached, and the start-up waits.
    EXPECT_EQ(host_->call([](Plugin* p) { return p->AreDevicesAttached(); }), 0);
    EXPECT_EQ(host_->count("PluginStartupComplete"), 0u);
    ASSERT_TRUE(fakemgr::control().postEvent(fakemgr::recordOf(connected)));
    ASSERT_TRUE(host_->waitFor("PluginStartupComplete"));
    std::vector<std::string> order;
    for (const auto& c : host_->recorder().calls()) {
        if (c.operation == "PluginStartupComplete") order.push_back(c.operation);
        if (c.operation == "PassThroughEvent") {
            if (c.xml.find("<EventName>Connected</EventName>") != std::string::npos) order.push_back("Connected");
            if (c.xml.find("<EventName>PoweredUp</EventName>") != std::string::npos) order.push_back("PoweredUp");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"PoweredUp", "Connected", "PluginStartupComplete"}));
    EXPECT_EQ(host_->call([](Plugin* p) { return p->AreDevicesAttached(); }), 1);
}

TEST_F(PluginCapabilities, ShutdownGivesUpOnAManagerThatNeverGoesIdle) {
    powerUp({}, kImaging);
    enable("<GenericOptions></GenericOptions>", "<UniqueOptions></UniqueOptions>");
    {
        auto& c = fakemgr::control();
        std::lock_guard<std::mutex> guard(c.lock);
        c.replies.erase(zqlink::M_IDLE);
    }
    host_->recorder().clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host_->call([](Plugin* p) { return p->ShutdownPlugin(); }, std::chrono::seconds(40)), true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(host_->recorder().texts(7),
              std::vector<std::string>{"Gave up waiting for the Idle state after 15000 ms; the driver is in the "
                                       "GoingIdle state."});
    EXPECT_TRUE(logged(8, "PowerDown returned 0")) << texts(8);
    EXPECT_EQ(fakemgr::control().shutdownCalls, 1);
}

}  // namespace
