// What the demo's window spends on a run: lines into the log view as the log
// grows, a row change of the scan list against a bare scaled JPEG decode, a
// document's whole work (copies, files, code line, hand-over, list, display)
// against a bare loop writing the same bytes and decoding the same JPEGs, and
// the DocComplete hand-over against a plain condition-variable round trip.
// The per-document figures are for one core: run it under taskset -c N.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>

#include "demo/debug_form.h"
#include "demo/main_form.h"
#include "demo/options_form.h"
#include "demo/scan_list.h"
#include "demo/testing/demo_test_support.h"
#include "platform/kernel_objects.h"
#include "tests/support/bench_stats.h"

// The window's event-thread side, reached as the interface library's event
// thread reaches it.
class MainFormTestPeer {
public:
    static void useImageFolder(MainForm& window, const std::string& folder) {
        std::lock_guard<std::mutex> lock(window.foldersLock_);
        window.imageFolder_ = folder;
        window.imageBaseFolder_ = folder;
    }
    static void outstanding(MainForm& window, int32_t reader, std::unique_ptr<Entry> entry) {
        std::lock_guard<std::mutex> lock(window.outstandingLock_);
        window.outstanding_[reader] = std::move(entry);
    }
    // What the event thread does at a document's completion.
    static void complete(MainForm& window, int32_t number) { window.completeDocument(number, 0, 0); }
    static const platform::Handle& handOverEvent(MainForm& window) { return window.handOver_; }
};

namespace {

constexpr int kLinesPerIteration = 1000;

QString logLine(int i) {
    return QStringLiteral("[2026-12-17 08:00:00.000] FireDocReadComplete() exit, document %1\r\n").arg(i);
}

// Lines a second into the log view holding state.range(0) lines already.
void BM_LogViewAppend(benchmark::State& state) {
    demo_testing::application();
    DebugForm form;
    for (int i = 0; i < state.range(0); ++i) emit form.OnLogMessageUi(logLine(i));
    int next = 0;
    for (auto _ : state) {
        for (int i = 0; i < kLinesPerIteration; ++i) emit form.OnLogMessageUi(logLine(next++));
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerIteration);
}
BENCHMARK(BM_LogViewAppend)->Arg(1000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_BarePlainTextAppend(benchmark::State& state) {
    demo_testing::application();
    QPlainTextEdit view;
    for (int i = 0; i < state.range(0); ++i) view.appendPlainText(logLine(i));
    int next = 0;
    for (auto _ : state) {
        for (int i = 0; i < kLinesPerIteration; ++i) view.appendPlainText(logLine(next++));
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerIteration);
}
BENCHMARK(BM_BarePlainTextAppend)->Arg(1000)->Arg(200000)->Unit(benchmark::kMillisecond);

// A 6 x 2.75 inch cheque at 200 dpi as the scanner's JPEG rendition.
QByteArray chequeJpeg() {
    QImage image(1200, 550, QImage::Format_Grayscale8);
    image.fill(225);
    QPainter painter(&image);
    painter.setFont(QFont("DejaVu Sans", 24));
    painter.drawText(60, 120, "PAY TO THE ORDER OF");
    painter.fillRect(0, 470, 1200, 40, QColor(30, 30, 30));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 75);
    return bytes;
}

// A row change: the eight thumbnails and the large view of an entry with
// eight renditions.
void BM_SetImagesEightRenditions(benchmark::State& state) {
    demo_testing::application();
    demo_testing::ProgramFolder folder;
    demo_testing::DemoFolderScope scope(folder.path());
    const DemoDialogs answers = demo_testing::acceptingDialogs();
    MainForm window(kModeEngineering, nullptr, &answers);
    window.resize(1000, 800);
    const QByteArray jpeg = chequeJpeg();
    Entry entry;
    for (int slot = 0; slot < kImageSlotCount; ++slot) {
        std::memcpy(entry.Allocate(slot, static_cast<int32_t>(jpeg.size())), jpeg.constData(),
                    static_cast<size_t>(jpeg.size()));
    }
    for (auto _ : state) window.SetImages(&entry);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetImagesEightRenditions)->Unit(benchmark::kMillisecond);

// The JPEG bytes decoded at 1/denominator scale with libjpeg-turbo alone.
void bareJpegDecode(const QByteArray& jpeg, int denominator, std::vector<uint8_t>& row) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.constData()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned>(denominator);
    info.dct_method = JDCT_IFAST;
    jpeg_start_decompress(&info);
    row.resize(static_cast<size_t>(info.output_width) * info.output_components);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
}

// The same JPEG bytes decoded eight times at 1/8 scale plus once whole, with
// libjpeg-turbo alone: what the row change cannot beat.
void BM_BareScaledJpegDecode(benchmark::State& state) {
    const QByteArray jpeg = chequeJpeg();
    std::vector<uint8_t> row;
    for (auto _ : state) {
        for (int i = 0; i < kImageSlotCount; ++i) bareJpegDecode(jpeg, 8, row);
        bareJpegDecode(jpeg, 2, row);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareScaledJpegDecode)->Unit(benchmark::kMillisecond);

// A document as the scanner delivers it to the demo: front and rear, each as
// two JPEG renditions, and a code line.
constexpr int kDocumentSlots[] = {kSlotFront1, kSlotFront2, kSlotRear1, kSlotRear2};
constexpr const char* kDocumentCodeLine = "T111000025T 12345000U 0100";

// The event thread of a benchmark: runs `work` for each step the window
// thread asks for, while the window thread runs its event loop.
class EventThread {
public:
    explicit EventThread(std::function<void()> work) : work_(std::move(work)), thread_([this] { run(); }) {}
    ~EventThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // One step of the event thread, the window thread delivering meanwhile.
    void step() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++asked_;
        }
        changed_.notify_all();
        loop_.exec();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || asked_ > done_; });
            if (stop_) return;
            lock.unlock();
            work_();
            lock.lock();
            ++done_;
            QMetaObject::invokeMethod(&loop_, "quit", Qt::QueuedConnection);
        }
    }

    std::function<void()> work_;
    QEventLoop loop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    long asked_ = 0, done_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// A window with its scan list, writing into the program folder's "Images/".
struct DemoWindow {
    DemoWindow() : scope(folder.path()), answers(demo_testing::acceptingDialogs()), window(kModeEngineering, nullptr, &answers) {
        window.resize(1000, 800);
        MainFormTestPeer::useImageFolder(window, folder.file("Images/"));
    }
    demo_testing::ProgramFolder folder;
    demo_testing::DemoFolderScope scope;
    DemoDialogs answers;
    MainForm window;
};

// A document's whole work in the demo: the images copied out of the
// library's buffers, the image files and the code line written, the hand-over
// to the window thread, which adds the row (dropping the oldest past 200) and
// shows the document.
void BM_DemoWorkPerDocument(benchmark::State& state) {
    demo_testing::application();
    DemoWindow demo;
    const QByteArray jpeg = chequeJpeg();
    int32_t number = 1;
    EventThread events([&] {
        auto entry = std::make_unique<Entry>();
        for (int slot : kDocumentSlots)
            std::memcpy(entry->Allocate(slot, static_cast<int32_t>(jpeg.size())), jpeg.constData(),
                        static_cast<size_t>(jpeg.size()));
        std::strncpy(entry->codeLines[0], kDocumentCodeLine, Entry::kCodeLineSize - 1);
        entry->documentNumber = number;
        const int32_t reader = number % 100 + 1;
        MainFormTestPeer::outstanding(demo.window, reader, std::move(entry));
        MainFormTestPeer::complete(demo.window, number++);
    });
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) events.step();
    state.counters["docs_per_minute"] =
        e2e_bench::perMinute(static_cast<size_t>(state.iterations()), std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_DemoWorkPerDocument)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The floor: the same bytes written to the same files, the code line
// appended, and each JPEG decoded as the display does (each at 1/8, the shown
// one at 1/2), in a bare loop.
void BM_BareWritesAndJpegDecodes(benchmark::State& state) {
    demo_testing::ProgramFolder folder;
    const QByteArray jpeg = chequeJpeg();
    std::vector<uint8_t> row;
    int number = 1;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int slot : kDocumentSlots) {
            char path[512];
            std::snprintf(path, sizeof path, "%sS%d_%05d.jpg", folder.path().c_str(), slot, number);
            if (FILE* file = std::fopen(path, "wb")) {
                std::fwrite(jpeg.constData(), 1, static_cast<size_t>(jpeg.size()), file);
                std::fclose(file);
            }
            bareJpegDecode(jpeg, 8, row);
        }
        bareJpegDecode(jpeg, 2, row);
        if (FILE* file = std::fopen((folder.path() + "codelines.txt").c_str(), "ab")) {
            std::fprintf(file, "%d,%s,,\n", number, kDocumentCodeLine);
            std::fclose(file);
        }
        ++number;
    }
    state.counters["docs_per_minute"] =
        e2e_bench::perMinute(static_cast<size_t>(state.iterations()), std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_BareWritesAndJpegDecodes)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kRoundTrips = 1000;

// The DocComplete hand-over alone: the event thread's emit to the window
// thread's slot, which adds an image-less row, until the event thread is
// released.
void BM_DocCompleteHandOver(benchmark::State& state) {
    demo_testing::application();
    DemoWindow demo;
    std::vector<double> samples;
    int32_t number = 1;
    EventThread events([&] {
        for (int i = 0; i < kRoundTrips; ++i) {
            auto entry = std::make_unique<Entry>();
            entry->documentNumber = number;
            const int32_t reader = number % 100 + 1;
            MainFormTestPeer::outstanding(demo.window, reader, std::move(entry));
            const auto start = std::chrono::steady_clock::now();
            emit demo.window.DocComplete(static_cast<ulong>(reader));
            platform::waitOne(MainFormTestPeer::handOverEvent(demo.window), platform::kInfinite);
            samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            ++number;
        }
    });
    for (auto _ : state) events.step();
    state.counters["p50_us"] = e2e_bench::percentile(samples, 0.50);
    state.counters["p99_us"] = e2e_bench::percentile(samples, 0.99);
}
BENCHMARK(BM_DocCompleteHandOver)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The floor: a plain std::condition_variable round trip between two threads.
void BM_ConditionVariableRoundTrip(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable changed;
    long asked = 0, answered = 0;
    bool stop = false;
    std::thread peer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stop || asked > answered; });
            if (stop) return;
            answered = asked;
            changed.notify_all();
        }
    });
    std::vector<double> samples;
    for (auto _ : state) {
        for (int i = 0; i < kRoundTrips; ++i) {
            const auto start = std::chrono::steady_clock::now();
            std::unique_lock<std::mutex> lock(mutex);
            const long mine = ++asked;
            changed.notify_all();
            changed.wait(lock, [&] { return answered >= mine; });
            lock.unlock();
            samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    changed.notify_all();
    peer.join();
    state.counters["p50_us"] = e2e_bench::percentile(samples, 0.50);
    state.counters["p99_us"] = e2e_bench::percentile(samples, 0.99);
}
BENCHMARK(BM_ConditionVariableRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
