// The main job as an application would run it: scans the simulated scanner's
// hopper of twenty synthetic cheques through ZQ and writes one line per
// document (document id, DIN, pocket, completion status) to documents.txt and
// each document's front and rear images (Group 4 TIFFs at 200 dpi) into the
// output folder.
//
//   scan_job <output folder> <scenario file>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "zq/zq.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kStepLimit = std::chrono::seconds(60);
constexpr int16_t kPocket = 1;
constexpr int32_t kFirstDin = 1001;

struct Job {
    std::mutex lock;
    std::condition_variable changed;
    fs::path folder;
    std::ofstream lines;
    int read = 0;
    int completed = 0;
    bool poweredUp = false, ready = false, hopperEmpty = false, idle = false, failed = false;
};
Job job;

template <typename F>
void update(F&& f) {
    {
        std::lock_guard<std::mutex> guard(job.lock);
        f();
    }
    job.changed.notify_all();
}

bool waitUntil(bool Job::*flag) {
    std::unique_lock<std::mutex> guard(job.lock);
    return job.changed.wait_for(guard, kStepLimit, [&] { return job.*flag || job.failed; }) && !job.failed;
}

void writeImage(const fs::path& file, const void* address, int32_t size) {
    if (address == nullptr || size <= 0) return;
    std::ofstream out(file, std::ios::binary);
    out.write(static_cast<const char*>(address), size);
}

void onRead(PrandekHandle* h) {
    int32_t din;
    {
        std::lock_guard<std::mutex> guard(job.lock);
        din = kFirstDin + job.read++;
    }
    ZQDocAccept(h);
    setZQpStkPocket(h, kPocket);
    setZQpAppDocDIN(h, din);
    ZQDocProcess(h);
}

void onImage(PrandekHandle* h) {
    // The second image event of a document carries front and rear.
    if (getZQimg1RearSize(h) <= 0) return;
    const std::string stem = "doc" + std::to_string(getZQimgDocId(h));
    writeImage(job.folder / (stem + "_front.tif"), getZQimg1FrontPtr(h), getZQimg1FrontSize(h));
    writeImage(job.folder / (stem + "_rear.tif"), getZQimg1RearPtr(h), getZQimg1RearSize(h));
}

void onComplete(PrandekHandle* h) {
    // Documents complete in feeding order, so the count gives the id.
    int docId;
    {
        std::lock_guard<std::mutex> guard(job.lock);
        docId = job.completed + 1;
    }
    char line[160];
    std::snprintf(line, sizeof line, "docId=%d DIN=%d pocket=%d status=0x%x", docId,
                  getZQcAppDocDIN(h), getZQcStkPocket(h), static_cast<unsigned>(getZQcDocCompleteDevInfo(h)));
    update([&] {
        job.lines << line << "\n";
        ++job.completed;
    });
    std::printf("%s\n", line);
}

void onException(PrandekHandle* h) {
    char code[32] = {};
    getZQepExceptionCode(h, code, sizeof code);
    std::fprintf(stderr, "exception %s\n", code);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <output folder> <scenario file>\n", argv[0]);
        return 2;
    }
    job.folder = fs::absolute(argv[1]);
    const fs::path scenario = fs::absolute(argv[2]);
    fs::create_directories(job.folder / "bin");
    // The simulated scanner with the batch, images of 200 dpi from both
    // cameras, the magnetic reader only.
    const fs::path settings = job.folder / "settings.ini";
    std::ofstream(settings) << "[SOFTWARE\\MIREVALE\\Quindle]\nUsbDriver=sz:simulator\nSimulatorScenario=sz:"
                            << scenario.string() << "\n";
    ::setenv("ZQ_SETTINGS_FILE", settings.c_str(), 1);
    const fs::path reader = job.folder / "reader.ini";
    std::ofstream(reader) << "[READER2]\nREADERID=10\n[READER3]\nREADERID=10\n"
                             "[PAPERHANDLING]\nENABLEHOPPEREMPTYEVENT=1\nDISABLESTARTBUTTON=1\n";
    const fs::path image = job.folder / "image.ini";
    std::ofstream(image) << "[GENERAL]\n200DPI=1\n[OIMFRONTIMG1]\nCOMPRESSIONTYPE=2\n[OIMREARIMG1]\nCOMPRESSIONTYPE=2\n";
    job.lines.open(job.folder / "documents.txt", std::ios::trunc);

    const intptr_t opened = ZQOpenHandleEx(ZQ_DEVICE_QUINDLE, job.folder.c_str(), job.folder.c_str(), 0);
    if (opened <= 0) {
        std::fprintf(stderr, "open failed: %ld\n", static_cast<long>(opened));
        return 1;
    }
    PrandekHandle* h = reinterpret_cast<PrandekHandle*>(opened);
    // The manager has unpacked its default files by now; the scanner model
    // says the cameras are fitted.
    std::ofstream(job.folder / "bin" / "DEVICE.INI", std::ios::app) << "\n[Model]\nImageModuleType=1\n";
    ZQCallbackTable table{};
    table.size = ZQ_CALLBACK_TABLE_SIZE;
    table.PoweredUp = [](PrandekHandle*) { update([] { job.poweredUp = true; }); };
    table.ReadyToProcess = [](PrandekHandle*) { update([] { job.ready = true; }); };
    table.HopperEmpty = [](PrandekHandle*) { update([] { job.hopperEmpty = true; }); };
    table.Idle = [](PrandekHandle*) { update([] { job.idle = true; }); };
    table.MachineDead = [](PrandekHandle*) { update([] { job.failed = true; }); };
    table.DocReadComplete = onRead;
    table.DocImageComplete = onImage;
    table.DocComplete = onComplete;
    table.ExceptionInProgress = onException;
    ZQSetCallBacks(h, &table);
    setZQiRdrFontLoadPath(h, reader.c_str());
    setZQiImgCarSetupFilePath(h, image.c_str());

    bool ok = ZQPowerUp(h) == 0 && waitUntil(&Job::poweredUp);
    ok = ok && ZQGoReadyToProcess(h) == 0 && waitUntil(&Job::ready);
    ok = ok && ZQFlowStart(h, 0) == 0 && waitUntil(&Job::hopperEmpty);
    if (ok) {
        ZQGoIdle(h);
        waitUntil(&Job::idle);
    }
    ZQCloseHandle(h);
    job.lines.close();
    std::printf("%d documents scanned into %s\n", job.completed, job.folder.c_str());
    return ok && job.completed == 20 ? 0 : 1;
}
