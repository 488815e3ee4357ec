// The hot readers: a ready-to-process reads a few hundred keys of its set-up
// files, and the CAR set-up 2,000 snippet keys of 500 sections.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ini_file.h"

namespace {

constexpr int kDocTypes = 500;
const char* const kSnipKeys[] = {"SNIP1X1", "SNIP1Y1", "SNIP1X2", "SNIP1Y2"};

std::string makeSnippetFile() {
    std::string path = "/tmp/zq_ini_bench_" + std::to_string(::getpid()) + ".ini";
    std::ofstream out(path, std::ios::binary);
    out << "[ICRDIR]\r\nICR=APP_Pers\r\n";
    for (int t = 0; t < kDocTypes; ++t) {
        char section[16];
        std::snprintf(section, sizeof section, "DOCTYPE%03d", t);
        out << "[" << section << "]\r\n";
        for (const char* key : kSnipKeys) out << key << "=" << t << "\r\n";
    }
    out.close();
    // An old file, as a set-up file is: its parse may be kept.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), old, 0);
    return path;
}

void BM_SnippetTable(benchmark::State& state) {
    std::string path = makeSnippetFile();
    const bool cached = state.range(0) != 0;
    for (auto _ : state) {
        long sum = 0;
        for (int t = 0; t < kDocTypes; ++t) {
            char section[16];
            std::snprintf(section, sizeof section, "DOCTYPE%03d", t);
            for (const char* key : kSnipKeys) sum += platform::ini::getInt(section, key, 0, path.c_str());
            if (!cached) platform::ini::clearCache();
        }
        benchmark::DoNotOptimize(sum);
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_SnippetTable)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
