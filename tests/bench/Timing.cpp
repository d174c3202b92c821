// Batches sized by calibration, and rounds that take every sample once.
#include "Timing.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Long enough that timer resolution and one preemption do not matter, short enough that the
// slowest placement keeps the whole run within its few minutes.
constexpr double kBatchSeconds = 0.04;
// Calibration stops doubling once a trial lasts this share of a batch.
constexpr double kCalibrationShare = 0.25;
// Untimed calls first: glibc maps fresh pages for each large buffer until a few frees of one
// have raised its threshold for doing so, and that start is no steady state.
constexpr int kWarmUpCalls = 16;

struct Batch {
    std::function<void()> one;
    std::function<void()> endBatch;

    double seconds(int operations) const {
        auto start = Clock::now();
        for (int i = 0; i < operations; ++i) {
            one();
        }
        if (endBatch) {
            endBatch();
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

}  // namespace

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Sample batchesOf(std::function<void()> one, std::function<void()> endBatch) {
    auto batch = std::make_shared<Batch>(Batch{std::move(one), std::move(endBatch)});
    batch->seconds(kWarmUpCalls);
    int trial = 1;
    double seconds = batch->seconds(trial);
    while (seconds < kBatchSeconds * kCalibrationShare) {
        trial *= 2;
        seconds = batch->seconds(trial);
    }
    int operations = std::max(1, static_cast<int>(trial * kBatchSeconds / seconds));
    return [batch, operations] { return batch->seconds(operations) / operations; };
}

std::vector<double> alternated(int repeats, const std::vector<Sample>& samples) {
    std::vector<std::vector<double>> taken(samples.size());
    for (int r = 0; r < repeats; ++r) {
        for (size_t i = 0; i < samples.size(); ++i) {
            taken[i].push_back(samples[i]());
        }
    }
    std::vector<double> medians;
    for (std::vector<double>& values : taken) {
        medians.push_back(median(std::move(values)));
    }
    return medians;
}

}  // namespace bench
