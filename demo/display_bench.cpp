// What the demo's window spends on a run: lines into the log view as the log
// grows, and a row change of the scan list against a bare scaled JPEG decode.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>

#include "demo/debug_form.h"
#include "demo/main_form.h"
#include "demo/options_form.h"
#include "demo/scan_list.h"
#include "demo/testing/demo_test_support.h"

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

// The same JPEG bytes decoded eight times at 1/8 scale plus once whole, with
// libjpeg-turbo alone: what the row change cannot beat.
void BM_BareScaledJpegDecode(benchmark::State& state) {
    const QByteArray jpeg = chequeJpeg();
    std::vector<uint8_t> row;
    const auto decode = [&](int denominator) {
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
    };
    for (auto _ : state) {
        for (int i = 0; i < kImageSlotCount; ++i) decode(8);
        decode(2);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareScaledJpegDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
