// The timing that every measurement of vornbench shares.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace vornbench {

// The median wall time of each run in seconds, negative for a run that
// failed. Each run is warmed up once (caches, file system); then the runs
// take turns, so that a change in the machine's load falls on all of them
// alike instead of on whichever was being timed.
inline std::vector<double> MedianSecondsInTurn(int32_t repetitions, const std::vector<std::function<bool()>>& runs) {
    std::vector<double> medians(runs.size(), -1.0);
    std::vector<bool> alive(runs.size());
    for (size_t r = 0; r < runs.size(); ++r) {
        alive[r] = runs[r]();
    }
    std::vector<std::vector<double>> times(runs.size());
    for (int32_t i = 0; i < repetitions; ++i) {
        for (size_t r = 0; r < runs.size(); ++r) {
            if (!alive[r]) {
                continue;
            }
            const auto start = std::chrono::steady_clock::now();
            alive[r] = runs[r]();
            times[r].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    for (size_t r = 0; r < runs.size(); ++r) {
        if (alive[r] && !times[r].empty()) {
            std::sort(times[r].begin(), times[r].end());
            medians[r] = times[r][times[r].size() / 2];
        }
    }
    return medians;
}

}  // namespace vornbench
