// Medians of samples taken in turn, so that a subject and its floor see the same machine.
#pragma once

#include <functional>
#include <vector>

namespace bench {

inline constexpr int kRepeats = 7;

// One timed sample: seconds per operation over a batch, or the seconds of one run.
using Sample = std::function<double()>;

double median(std::vector<double> values);

// Warms one up, then sizes a batch of it so that a batch lasts about the same time however
// fast one call is, which keeps slow placements from stretching the run. The sample times one
// batch; endBatch, when given, runs inside the timing at the end of it (for work that streams).
Sample batchesOf(std::function<void()> one, std::function<void()> endBatch = {});

// The median of each sample over repeats rounds; every round takes each sample once, in turn.
std::vector<double> alternated(int repeats, const std::vector<Sample>& samples);

}  // namespace bench
