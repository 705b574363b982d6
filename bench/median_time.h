// The timing that every measurement of vornbench shares.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace vornbench {

// The median wall time of the runs in seconds, after one warm-up run that
// fills the caches and the file system; negative when a run failed.
inline double MedianSeconds(int32_t repetitions, const std::function<bool()>& run) {
    if (!run()) {
        return -1.0;
    }
    std::vector<double> times;
    for (int32_t i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!run()) {
            return -1.0;
        }
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace vornbench
