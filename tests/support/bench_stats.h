// What the end-to-end benchmarks report of their samples.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace e2e_bench {

// The sample below which a share p (0 to 1) of the samples lie; 0 for none.
inline double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(at, samples.size() - 1)];
}

inline double perMinute(std::size_t documents, std::chrono::steady_clock::duration elapsed) {
    const double minutes = std::chrono::duration<double, std::ratio<60>>(elapsed).count();
    return minutes > 0 ? static_cast<double>(documents) / minutes : 0;
}

}  // namespace e2e_bench
