// Image-quality flags at the storage level, with a scripted quality library:
// the monitor block and its objects, the stop conditions over the window, the
// ".IQF" records and their marks in both indexes, the day counters, and an
// outside monitor that answers, stays away or dies holding the mutex.
#include <unistd.h>

#include <map>
#include <memory>
#include <thread>

#include "managers/storage/downstream_imager.h"
#include "managers/storage/image_quality.h"
#include "managers/storage/testing/storage_fixture.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "sim/documents/document_render.h"

namespace storage {
namespace {

using namespace storage::testing;

// Flags per DIN: for each image slot a 12-byte output (X9.37 words, or the
// X9.100-180 word and detail byte).
class ScriptedQuality : public QualityLibrary {
public:
    std::map<int32_t, std::map<int, std::array<uint8_t, 12>>> flags;
    std::vector<std::string> calls;
    std::vector<std::array<QualityInput, kSlotCount>> inputs;
    std::vector<std::string> front1Starts;  // the first bytes of each front 1 handed over
    int openAnswer = 0;

    int32_t loadINI(const char*) override {
        calls.push_back("loadINI");
        return 0;
    }
    int32_t mvlIQFopenA(const char*) override {
        calls.push_back("open");
        const int r = openAnswer;
        openAnswer = 0;
        return r;
    }
    int32_t mvlIQFclose() override {
        calls.push_back("close");
        return 0;
    }
    int32_t CloseFiles() override {
        calls.push_back("CloseFiles");
        return 0;
    }
    int32_t TrivoGenerateIQF(int32_t din, const QualityInput* input, uint8_t* output) override {
        return generate(din, input, output);
    }
    int32_t TrivoGenerateIQF2(int32_t din, const QualityInput* input, uint8_t* output, uint8_t* measurements) override {
        for (size_t i = 0; i < kSlotCount * kQualityMeasurementBytes; ++i) measurements[i] = static_cast<uint8_t>(i);
        return generate(din, input, output);
    }

private:
    int32_t generate(int32_t din, const QualityInput* input, uint8_t* output) {
        inputs.push_back({});
        std::copy(input, input + kSlotCount, inputs.back().begin());
        front1Starts.emplace_back(input[kFront1].image ? reinterpret_cast<const char*>(input[kFront1].image) : "", 3);
        if (auto it = flags.find(din); it != flags.end())
            for (const auto& [slot, bytes] : it->second) std::memcpy(output + slot * 12, bytes.data(), 12);
        return 0;
    }
};

std::array<uint8_t, 12> flagSet(std::initializer_list<int> flags) {
    std::array<uint8_t, 12> set{};
    for (int n : flags) set[static_cast<size_t>(n / 8)] |= static_cast<uint8_t>(1u << (n % 8));
    return set;
}

std::vector<uint8_t> bytesOfText(std::string_view text) { return {text.begin(), text.end()}; }

uint32_t u32At(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The entries of the private directory of a stored part's header: tag to
// {count, value or offset}.
std::map<uint16_t, std::pair<uint32_t, uint32_t>> privateTags(const uint8_t* part) {
    std::map<uint16_t, std::pair<uint32_t, uint32_t>> out;
    auto entries = [&](uint32_t ifd, auto&& each) {
        uint16_t count;
        std::memcpy(&count, part + ifd, 2);
        for (uint16_t i = 0; i < count; ++i) {
            const uint8_t* e = part + ifd + 2 + 12 * i;
            uint16_t tag;
            std::memcpy(&tag, e, 2);
            each(tag, u32At(e + 4), u32At(e + 8));
        }
    };
    uint32_t privateIfd = 0;
    entries(u32At(part + 4), [&](uint16_t tag, uint32_t, uint32_t value) {
        if (tag == 33885) privateIfd = value;
    });
    if (privateIfd != 0)
        entries(privateIfd, [&](uint16_t tag, uint32_t count, uint32_t value) { out[tag] = {count, value}; });
    return out;
}

class QualityTest : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        const auto g4 = makeG4(root_ + "/g4.tif", 64, 32);
        g4Size_ = g4.size();
        front_ = makeRendition(64, 32, 4, 200, g4);
        rear_ = makeRendition(48, 24, 6, 200, makeJpeg(48, 24), true);
        settings_.front1Kind = 2;
        settings_.rear1Kind = 3;
        settings_.resolution = 200;
        settings_.indexFormat = 2;
        std::filesystem::create_directories(root_ + "/bin");
        std::filesystem::create_directories(root_ + "/yrc");
        ::setenv("RIVAVEVIRORUZOR", root_.c_str(), 1);
        ::setenv("YRCBASEDIR", (root_ + "/yrc\\").c_str(), 1);
    }
    void TearDown() override {
        bridge_.reset();
        ::unsetenv("RIVAVEVIRORUZOR");
        ::unsetenv("YRCBASEDIR");
        StorageFixture::TearDown();
    }
    void iqfIni(const std::string& text) { writeFile(root_ + "/bin/IQF.INI", {text.begin(), text.end()}); }
    // Mode 1 with the partial-image flag (0) stopping the flow.
    void stopIni(const std::string& stopKeys, int window = 1000) {
        iqfIni("[Image Quality Flags]\nCreateImageQualityFlags=1\nEnablePartialImageFlag=1\nEnableTooDarkFlag=1\n"
               "[Image Quality Stop Flow]\nDocumentQualityQueueSize=" +
               std::to_string(window) + "\n" + stopKeys);
    }
    std::pair<int, int> ready(bool library = true) {
        if (!bridge_) {
            bridge_ = std::make_unique<DownstreamImager>(StorageConfig{.form = Form::Usb, .runtimeBase = root_});
            if (library) bridge_->imageStorage().setQualityLibrary(&library_);
        }
        if (bridge_->enabled()) bridge_->stopProcessing();
        bridge_->disable();
        EXPECT_TRUE(bridge_->init(true));
        bridge_->setOutputType(2);
        bridge_->setCarDocTypeOverride(0);
        bridge_->setStoragePath("D:\\IMAGES");
        uint8_t annotation[kAnnotationBytes] = {};
        const int r = bridge_->readyToProcess("Batch7", annotation, "grp 01", "");
        return {r, bridge_->enable(settings_)};
    }
    StorageDocument document(uint32_t din) {
        StorageDocument d;
        d.documentId = static_cast<int16_t>(din);
        d.din = din;
        d.images[kDocFront1] = front_.data();
        d.sizes[kDocFront1] = static_cast<uint32_t>(front_.size());
        d.images[kDocRear1] = rear_.data();
        d.sizes[kDocRear1] = static_cast<uint32_t>(rear_.size());
        d.userDataForm = 0x04;
        return d;
    }
    ImageQuality& quality() { return bridge_->imageStorage().quality(); }
    uint8_t* block() { return quality().block(); }
    std::string text(const std::string& path) {
        const auto content = bytes(path);
        return std::string(content.begin(), content.end());
    }
    bool signalled(const char* name) {
        const platform::Handle event = platform::openEvent(name);
        return event && platform::waitOne(event, 0) == platform::kWaitObject0;
    }

    ScriptedQuality library_;
    std::unique_ptr<DownstreamImager> bridge_;
    StorageSettings settings_;
    std::vector<uint8_t> front_, rear_;
    size_t g4Size_ = 0;
};

TEST_F(QualityTest, EitherModeMakesTheMonitorBlockAndBoundsTheWindow) {
    struct Case {
        int mode;
        const char* windowKey;
        int window;
        int expected;
    };
    const Case cases[] = {
        {1, "DocumentQualityQueueSize", 0, 1000},         {1, "DocumentQualityQueueSize", 5000, 1000},
        {1, "DocumentQualityQueueSize", 20, 20},          {2, "X9100_DocumentQualityQueueSize", 0, 1000},
        {2, "X9100_DocumentQualityQueueSize", 5000, 1000}, {2, "X9100_DocumentQualityQueueSize", 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.window));
        const char* stopSection = c.mode == 1 ? "Image Quality Stop Flow" : "X9.100 Image Quality Stop Flow";
        iqfIni("[Image Quality Flags]\nCreateImageQualityFlags=" + std::to_string(c.mode) + "\n[" + stopSection +
               "]\n" + c.windowKey + "=" + std::to_string(c.window) + "\n");
        bridge_.reset();
        library_.calls.clear();
        ASSERT_EQ(ready(), std::make_pair(0, 0));
        EXPECT_EQ(quality().mode(), c.mode);
        const platform::Handle mapping = platform::openFileMapping(kIqfBlockName);
        ASSERT_TRUE(mapping);
        EXPECT_EQ(platform::fileMappingSize(mapping), kIqfBlockBytes);
        EXPECT_TRUE(platform::openMutex(kIqfMutexName));
        for (const char* name : {kIqfDataAvailable, kIqfPreStop, kIqfStop, kIqfClearStop, kIqfStopCleared})
            EXPECT_TRUE(platform::openEvent(name)) << name;
        uint16_t window;
        std::memcpy(&window, block(), 2);
        EXPECT_EQ(window, c.expected);
        EXPECT_EQ(block()[247], c.mode);
        EXPECT_EQ(u32At(block() + 248), platform::currentProcessId());
        EXPECT_EQ(u32At(block() + 2093), 0xFFFFFFFFu);
        EXPECT_EQ(block()[516], 2);  // front 1 bitonal
        EXPECT_EQ(block()[517], 3);  // rear 1 JPEG
        EXPECT_EQ(library_.calls.front(), c.mode == 1 ? "loadINI" : "open");
    }
}

TEST_F(QualityTest, ASecondOpenWithoutCloseIsClosedAndOpenedAgain) {
    iqfIni("[Image Quality Flags]\nCreateImageQualityFlags=2\n");
    library_.openAnswer = 23;
    ready();
    EXPECT_EQ(library_.calls, (std::vector<std::string>{"open", "close", "open"}));
}

TEST_F(QualityTest, WithoutTheLibraryNoFlagsAreMade) {
    stopIni("");
    ASSERT_EQ(ready(false), std::make_pair(0, 0));
    EXPECT_EQ(quality().mode(), 0);
    ASSERT_EQ(bridge_->storeImages(document(1)), 0);
    EXPECT_FALSE(exists("D:\\IMAGES\\GRP01\\BATCH7.IQF"));
    EXPECT_EQ(text("D:\\IMAGES\\GRP01\\BATCH7.XML").find("<quality-parameters"), std::string::npos);
    EXPECT_NE(bridge_->imageStorage().trace().dumpText().find("IQF/Sec Enable Warning:   Quality Library is missing"),
              std::string::npos);
}

TEST_F(QualityTest, StopConditionsOverTheWindow) {
    struct Case {
        const char* name;
        std::string keys;
        int window;
        std::string pattern;  // F: front 1 flagged, R: rear 1 flagged, .: clean
        int trips;            // 1-based document that answers 68; 0 none
    };
    const Case cases[] = {
        {"consecutive 5", "EnablePartialImageConsecutiveCount=1\nPartialImageConsecutiveCount=5\n", 1000, "FFFFFFF", 5},
        {"a clean one restarts the count", "EnablePartialImageConsecutiveCount=1\nPartialImageConsecutiveCount=5\n",
         1000, "FFFF.FFFFF", 10},
        {"rear side on its own", "EnablePartialImageConsecutiveCount=1\nPartialImageConsecutiveCount=3\n", 1000,
         "FFRRR", 5},
        {"ratio 10, not consecutive", "EnablePartialImageRatioCount=1\nPartialImageRatioCount=10\n", 20,
         "F.F.F.F.F.F.F.F.F.F", 19},
        // Without rows leaving it would trip at the fifth.
        {"rows leaving lower the ratio", "EnablePartialImageRatioCount=1\nPartialImageRatioCount=3\n", 4,
         "FF..F.FF", 8},
        {"not counted for stop flow", "PartialImageConsecutiveCount=1\n", 1000, "FFFFFF", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stopIni(c.keys, c.window);
        bridge_.reset();
        std::filesystem::remove_all(linux("D:\\IMAGES"));
        ASSERT_EQ(ready(), std::make_pair(0, 0));
        library_.flags.clear();
        for (size_t i = 0; i < c.pattern.size(); ++i) {
            if (c.pattern[i] == 'F') library_.flags[static_cast<int32_t>(i + 1)][kFront1] = flagSet({0});
            if (c.pattern[i] == 'R') library_.flags[static_cast<int32_t>(i + 1)][kRear1] = flagSet({0});
        }
        signalled(kIqfPreStop);  // consumes an earlier case's
        for (size_t i = 0; i < c.pattern.size(); ++i) {
            const int want = static_cast<int>(i + 1) == c.trips ? kStatIqfStopFlow : 0;
            ASSERT_EQ(bridge_->storeImages(document(static_cast<uint32_t>(i + 1))), want) << "document " << i + 1;
            if (want == 0) continue;
            EXPECT_TRUE(signalled(kIqfPreStop));
            const bool rear = c.pattern[i] == 'R';
            EXPECT_EQ(block()[(rear ? 2073 : 2061)] & 1, 1);
            // Stored whole: its index record is there.
            const auto idx = bytes("D:\\IMAGES\\GRP01\\BATCH7.IDX");
            EXPECT_EQ(idx.size(), 512u * (i + 2));
            EXPECT_EQ(u32At(&idx[512 * (i + 1)]), i + 1);
        }
        EXPECT_EQ(quality().preStopLatched(), c.trips != 0);
        if (c.trips == 0) continue;
        // Latched: no second pre-stop until ready-to-process clears it.
        library_.flags[100] = {{kFront1, flagSet({0})}};
        EXPECT_EQ(bridge_->storeImages(document(100)), 0);
        EXPECT_FALSE(signalled(kIqfPreStop));
        ready();
        EXPECT_FALSE(quality().preStopLatched());
        EXPECT_EQ(block()[2061], 0);
        EXPECT_EQ(u32At(block() + 2093), 0xFFFFFFFFu);
        EXPECT_TRUE(signalled(kIqfDataAvailable));
    }
}

TEST_F(QualityTest, RecordsAndTheirMarksInBothIndexes) {
    stopIni("");
    for (const int format : {2, 0}) {
        SCOPED_TRACE(format);
        settings_.indexFormat = static_cast<uint8_t>(format);
        bridge_.reset();
        std::filesystem::remove_all(linux("D:\\IMAGES"));
        ASSERT_EQ(ready(), std::make_pair(0, 0));
        library_.flags = {{2, {{kFront1, flagSet({0, 22})}, {kRear1, flagSet({36})}}}};
        for (uint32_t din = 1; din <= 3; ++din) ASSERT_EQ(bridge_->storeImages(document(din)), 0);
        const auto iqf = bytes("D:\\IMAGES\\GRP01\\BATCH7.IQF");
        ASSERT_EQ(iqf.size(), 1024u);  // its header and one record
        const uint8_t* record = &iqf[512];
        const auto idx = bytes("D:\\IMAGES\\GRP01\\BATCH7.IDX");
        ASSERT_EQ(idx.size(), 512u * 4);
        // Reference: the item number with the XML index, else the IDX record's offset.
        EXPECT_EQ(u32At(record), format == 2 ? 2u : 1024u);
        EXPECT_EQ(record[4], 0x03);  // front 1 and rear 1
        // Front 1: flag 0 enabled and found, flag 22 not enabled.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 6), 21), "11" + std::string(19, '0'));
        EXPECT_EQ(record[6 + 21], 0x01);
        // Rear 1: flag 36 enabled and found (past the 20 characters), flag 0 enabled and not found.
        EXPECT_EQ(record[6 + 33], '1');
        EXPECT_EQ(record[6 + 33 + 1], '2');
        EXPECT_EQ(record[6 + 33 + 21 + 4], 0x10);
        EXPECT_EQ(record[6 + 33 * 2], 0);  // front 2 absent
        // IDX byte 500: 2 without flags (offset -1), 1 with the record's offset.
        EXPECT_EQ(idx[512 + 500], 2);
        EXPECT_EQ(u32At(&idx[512 + 501]), 0xFFFFFFFFu);
        EXPECT_EQ(idx[1024 + 500], 1);
        EXPECT_EQ(u32At(&idx[1024 + 501]), 512u);
        // Headers of 1024 bytes with flags on, their quality tags in the private directory.
        EXPECT_EQ(at<uint16_t>(idx, 512 + 458), 1024);
        const auto fim = bytes("D:\\IMAGES\\GRP01\\BATCH7.FIM");
        const uint8_t* part = &fim[u32At(&idx[1024 + 5])];
        const auto tags = privateTags(part);
        for (uint16_t tag = 784; tag <= 789; ++tag) EXPECT_EQ(tags.count(tag), 1u) << tag;
        EXPECT_EQ(tags.count(790), 0u);
        ASSERT_EQ(tags.count(785), 1u);
        EXPECT_EQ(tags.at(785).first, 81u);
        const std::string record54(reinterpret_cast<const char*>(part + tags.at(785).second), 80);
        EXPECT_EQ(record54.substr(0, 2), "54");
        EXPECT_EQ(record54.substr(2, 10), "1001000000");  // global "1", flag 0 found; flag 1..6 not enabled
        EXPECT_EQ(part[tags.at(787).second], 0x01);
        if (format == 2) {
            const std::string xml = text("D:\\IMAGES\\GRP01\\BATCH7.XML");
            EXPECT_NE(xml.find("<quality-parameters xlink:href=\"BATCH7.IQF\"/>"), std::string::npos);
            const size_t second = xml.find("<item din=\"2\"");
            const std::string item = xml.substr(second, xml.find("</item>", second) - second);
            const std::string marked = "\t\t\t\t<iqflags global-iqf=\"1\" offs=\"512\"/>\n\t\t\t</image>\n";
            EXPECT_NE(item.find("side=\"f1\""), std::string::npos);
            EXPECT_NE(item.find(marked), std::string::npos) << item;
            EXPECT_NE(item.find(marked), item.rfind(marked));  // front 1 and rear 1
            EXPECT_EQ(xml.substr(xml.find("<item din=\"3\"")).find("<iqflags"), std::string::npos);
            EXPECT_EQ(std::system(("xmllint --noout --valid '" + linux("D:\\IMAGES\\GRP01\\BATCH7.XML") + "' 2>/dev/null").c_str()), 0);
        }
        // The library saw each image whole: its 1024-byte header, then the data.
        const QualityInput& f1 = library_.inputs.back()[kFront1];
        ASSERT_NE(f1.image, nullptr);
        EXPECT_EQ(f1.length, 1024u + g4Size_);
        EXPECT_EQ(library_.front1Starts.back(), "II*");
        EXPECT_EQ(f1.compression, 4u);
        EXPECT_EQ(library_.inputs.back()[kRear1].compression, 6u);
        EXPECT_EQ(library_.inputs.back()[kRear1].xResolution, 100u);
        if (format == 0) {
            // A torn record at its end is overwritten by the next one after a reopen.
            auto torn = bytes("D:\\IMAGES\\GRP01\\BATCH7.IQF");
            torn.resize(torn.size() + 100, 0xEE);
            bridge_.reset();
            writeFile(linux("D:\\IMAGES\\GRP01\\BATCH7.IQF"), torn);
            ASSERT_EQ(ready(), std::make_pair(0, 0));
            library_.flags[4] = {{kFront1, flagSet({0})}};
            ASSERT_EQ(bridge_->storeImages(document(4)), 0);
            const auto again = bytes("D:\\IMAGES\\GRP01\\BATCH7.IQF");
            ASSERT_EQ(again.size(), 1536u);
            EXPECT_EQ(u32At(&again[1024]), 4u * 512u);  // the fourth record's offset in the index
            EXPECT_EQ(bytes("D:\\IMAGES\\GRP01\\BATCH7.IDX")[4 * 512 + 500], 1);
        }
    }
}

TEST_F(QualityTest, DayCountersAreSavedAtStopProcessing) {
    stopIni("EnablePartialImageConsecutiveCount=1\n", 2);
    // Last year's record of today is cleared on first use.
    std::vector<uint8_t> old(kDays * kDayRecord37Bytes, 0);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const size_t today = static_cast<size_t>(local.tm_yday) * kDayRecord37Bytes;
    const uint16_t lastYear = static_cast<uint16_t>(local.tm_year + 1900 - 1);
    std::memcpy(&old[today], &lastYear, 2);
    old[today + 16] = 77;       // bank 0, flag 0
    old[today + 16 + 400] = 5;  // bank 1, flag 4
    writeFile(root_ + "/yrc/IQFCounters.dat", old);
    ready();
    library_.flags = {{1, {{kFront1, flagSet({0})}}}, {2, {{kFront1, flagSet({0})}}}, {3, {}}};
    for (uint32_t din = 1; din <= 3; ++din) bridge_->storeImages(document(din));
    bridge_->stopProcessing();
    const auto counters = readFile(root_ + "/yrc/IQFCounters.dat");
    ASSERT_EQ(counters.size(), 1411296u);
    EXPECT_EQ(readFile(root_ + "/yrc/IQFCounters2.dat").size(), 240096u);
    const uint8_t* day = &counters[today];
    EXPECT_EQ(at<uint16_t>(counters, today), local.tm_year + 1900);
    auto bank = [&](int b, int flag) { return u32At(day + 16 + (static_cast<size_t>(b) * 96 + static_cast<size_t>(flag)) * 4); };
    // Documents 1 and 2 flagged on front 1 (bitonal); with a window of 2, the
    // third document's arrival moves document 1 out, and it is counted again.
    EXPECT_EQ(bank(0, 0), 3u);
    EXPECT_EQ(bank(1, 4), 0u);
    // Checks: the flag is enabled for every class, once per evaluation (two
    // rows added, one leaving, one clean document).
    EXPECT_EQ(bank(5, 0), 4u);
    EXPECT_EQ(bank(9, 0), 4u);
    EXPECT_EQ(bank(5, 1), 0u);
    EXPECT_EQ(library_.calls.back(), "CloseFiles");
}

// The monitor stand-in of sim/, started as the outside program it stands for.
class MonitorProgram {
public:
    MonitorProgram(const std::string& behaviour, const std::string& report) : report_(report) {
        platform::setInstallationFolder(ZQ_IQF_MONITOR_FOLDER);
        std::string error;
        started_ = child_.start("iqf_monitor", {behaviour, report}, "", &error);
        platform::setInstallationFolder("");
        EXPECT_TRUE(started_) << error;
    }
    ~MonitorProgram() {
        if (started_) child_.requestClose(2000);
    }
    // Waits (bounded) until the report holds the line count times.
    bool heard(const std::string& line, int count = 1, int tries = 500) {
        for (int i = 0; i < tries; ++i) {
            const auto content = readFile(report_);
            int found = 0;
            for (size_t at = 0; (at = std::string(content.begin(), content.end()).find(line + "\n", at)) != std::string::npos;
                 at += line.size())
                ++found;
            if (found >= count) return true;
            ::usleep(10000);
        }
        return false;
    }
    platform::ChildProcess& child() { return child_; }

private:
    std::string report_;
    platform::ChildProcess child_;
    bool started_ = false;
};

TEST_F(QualityTest, AnOutsideMonitorIsToldAndCannotStopStoring) {
    stopIni("EnablePartialImageConsecutiveCount=1\nPartialImageConsecutiveCount=1\n");
    ready();
    library_.flags = {{1, {{kFront1, flagSet({0})}}}, {2, {{kFront1, flagSet({0})}}}};
    {
        MonitorProgram monitor("answer", root_ + "/answer.txt");
        ASSERT_TRUE(monitor.heard("attached"));
        EXPECT_EQ(bridge_->storeImages(document(1)), kStatIqfStopFlow);
        // Stop processing tells it once.
        bridge_->stopProcessing();
        bridge_->stopProcessing();
        EXPECT_TRUE(monitor.heard("stop"));
        // Ready-to-process asks it to clear; its answer ends the wait, and the block keeps it attached.
        ready();
        EXPECT_FALSE(quality().preStopLatched());
        EXPECT_EQ(u32At(block() + kIqfMonitorPidOffset), static_cast<uint32_t>(monitor.child().pid()));
        EXPECT_FALSE(monitor.heard("stop", 2, 30));
    }
    // A monitor that ends holding the mutex: it is taken over and storing goes on.
    MonitorProgram dying("die", root_ + "/die.txt");
    ASSERT_TRUE(dying.heard("attached"));
    ASSERT_TRUE(dying.child().wait(5000));
    EXPECT_EQ(bridge_->storeImages(document(2)), kStatIqfStopFlow);
    EXPECT_EQ(bytes("D:\\IMAGES\\GRP01\\BATCH7.IDX").size(), 512u * 3);
    EXPECT_NE(bridge_->imageStorage().trace().dumpText().find("abandoned"), std::string::npos);
}

// A silent monitor does not answer the clear request: ready-to-process waits
// for the answer or for the monitor's end, and goes on when it ends.
TEST_F(QualityTest, ReadyToProcessStopsWaitingWhenASilentMonitorEnds) {
    stopIni("EnablePartialImageConsecutiveCount=1\nPartialImageConsecutiveCount=1\n");
    ready();
    library_.flags = {{1, {{kFront1, flagSet({0})}}}};
    MonitorProgram monitor("silent", root_ + "/silent.txt");
    ASSERT_TRUE(monitor.heard("attached"));
    ASSERT_EQ(bridge_->storeImages(document(1)), kStatIqfStopFlow);
    std::thread ender([&] {
        const platform::Handle clear = platform::openEvent(kIqfClearStop);
        if (platform::waitOne(clear, 10000) == platform::kWaitObject0) monitor.child().requestClose(2000);
    });
    ready();
    ender.join();
    EXPECT_FALSE(quality().preStopLatched());
    EXPECT_TRUE(monitor.child().wait(0));
}

// A grey image as JPEG, as the grey rendition carries it.
std::vector<uint8_t> greyJpeg(const std::vector<uint8_t>& pixels, int width, int height) {
    jpeg_compress_struct c{};
    jpeg_error_mgr error{};
    c.err = jpeg_std_error(&error);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 75, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(pixels.data()) + static_cast<size_t>(c.next_scanline) * width;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> stream(out, out + size);
    jpeg_destroy_compress(&c);
    free(out);
    return stream;
}

// The stand-in library of sim/, loaded from the installation folder, on
// cheques rendered from the document model and on a blank page.
TEST_F(QualityTest, TheStandInLibraryFlagsWhatItMeasuresAndWhatItsScriptForces) {
    using namespace sim::documents;
    const DocumentSpec cheque = makeDocument(DocumentKind::PersonalCheque, 3);
    const GreyImage front = renderSide(cheque, Side::Front, 200);
    const GreyImage rear = renderSide(cheque, Side::Rear, 200);
    ASSERT_GT(front.width, 0);
    auto rendition = [](const GreyImage& g) {
        return makeRendition(static_cast<uint16_t>(g.width), static_cast<uint16_t>(g.height), 6, 200,
                             greyJpeg(g.pixels, g.width, g.height), true);
    };
    const auto frontJpeg = rendition(front), rearJpeg = rendition(rear);
    GreyImage blank = front;
    std::fill(blank.pixels.begin(), blank.pixels.end(), uint8_t{250});
    const auto blankJpeg = rendition(blank);
    settings_.front1Kind = 3;
    writeFile(root_ + "/bin/IQFSCRIPT.INI", bytesOfText("[3]\nr1=0\n[103]\nr1=16\n"));

    struct Case {
        int mode;
        std::string ini;
    };
    const Case cases[] = {
        {1, "[Image Quality Flags]\nCreateImageQualityFlags=1\nEnablePartialImageFlag=1\n"
            "EnableImageTooLightOrTooDarkFlag=1\nEnableTooLightFlag=1\n"},
        {2, "[Image Quality Flags]\nCreateImageQualityFlags=2\n[X9.100 Image Quality Flags]\n"
            "Front_JPEG_Enable_X9100_ImageTooLightFlag=1\nRear_JPEG_Enable_X9100_UndersizeImageFlag=1\n"
            "Rear_JPEG_Enable_Mirevale_BOLLateErrorDetectedFlag=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        iqfIni(c.ini);
        bridge_.reset();
        std::filesystem::remove_all(linux("D:\\IMAGES"));
        bridge_ = std::make_unique<DownstreamImager>(
            StorageConfig{.form = Form::Usb, .runtimeBase = root_, .libraryFolder = ZQ_IMAGE_QUALITY_FOLDER});
        ASSERT_EQ(ready(), std::make_pair(0, 0));
        ASSERT_EQ(quality().mode(), c.mode);
        const uint32_t base = c.mode == 1 ? 0 : 100;
        for (uint32_t n = 1; n <= 3; ++n) {
            StorageDocument d = document(base + n);
            d.images[kDocFront1] = n == 2 ? blankJpeg.data() : frontJpeg.data();
            d.sizes[kDocFront1] = static_cast<uint32_t>(n == 2 ? blankJpeg.size() : frontJpeg.size());
            d.images[kDocRear1] = rearJpeg.data();
            d.sizes[kDocRear1] = static_cast<uint32_t>(rearJpeg.size());
            ASSERT_EQ(bridge_->storeImages(d), 0) << n;
        }
        bridge_->stopProcessing();
        const auto idx = bytes("D:\\IMAGES\\GRP01\\BATCH7.IDX");
        ASSERT_EQ(idx.size(), 512u * 4);
        EXPECT_EQ(idx[512 + 500], 2) << "the cheque is clean";
        EXPECT_EQ(idx[1024 + 500], 1) << "the blank page is too light";
        EXPECT_EQ(idx[1536 + 500], 1) << "the script's flag";
        const auto iqf = bytes("D:\\IMAGES\\GRP01\\BATCH7.IQF");
        ASSERT_EQ(iqf.size(), 512u * 3);
        EXPECT_EQ(at<uint16_t>(iqf, 512 + 4), 0x01);   // front 1 of the blank page
        EXPECT_EQ(at<uint16_t>(iqf, 1024 + 4), 0x02);  // rear 1 by the script
        if (c.mode == 1) {
            EXPECT_EQ(iqf[512 + 6], '1');
            EXPECT_EQ(iqf[512 + 6 + 4], '1');  // flag 3, too light or too dark
        } else {
            // The X9.100-180 entries: the flag word, and the measurements the library left.
            EXPECT_EQ(at<uint16_t>(iqf, 512 + 171), 1u << 7);
            // Length in tenths of an inch at the grey rendition's resolution, half the scan's.
            EXPECT_EQ(at<uint16_t>(iqf, 512 + 171 + 4), front.width * 10 / 100);
            EXPECT_EQ(at<uint16_t>(iqf, 1024 + 171 + 60), 0x0001);  // the detail flag raises bit 0
            EXPECT_EQ(iqf[1024 + 171 + 60 + 2], 0x01);
            const auto fim = bytes("D:\\IMAGES\\GRP01\\BATCH7.FIM");
            const auto tags = privateTags(&fim[u32At(&idx[1024 + 5])]);
            for (uint16_t tag = 784; tag <= 793; ++tag) EXPECT_EQ(tags.count(tag), 1u) << tag;
            EXPECT_EQ(tags.at(790).second & 0xFFFF, 1u << 7);  // front JPEG enables too light
            EXPECT_EQ(tags.at(791).second & 0xFFFF, 1u << 7);
        }
    }
}

}  // namespace
}  // namespace storage
