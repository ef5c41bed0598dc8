#pragma once

#include <string>
#include <vector>

namespace beatforge::test {

// How tracked beats compare with reference beats (times in seconds).
struct BeatScore {
  double f_measure = 0.0;
  double precision = 0.0;
  double recall = 0.0;
  int matched = 0;
  // Signed errors of the matched beats (tracked − reference), seconds.
  double median_error = 0.0;
  double p95_abs_error = 0.0;
};

// Each reference beat matches at most one tracked beat within ±tolerance (the nearest);
// only the beats in [from, to] of both lists count.
BeatScore score_beats(const std::vector<double>& tracked, const std::vector<double>& reference, double tolerance,
                      double from = 0.0, double to = 1e18);

// The constant shift that best lines the tracked beats up with the reference (the median of
// the nearest differences, within ±max_shift): a reference that marks beats a little earlier
// or later than the sound starts is corrected by it.
// Beat times from a file with one beat per line (its first number; other lines skipped), sorted.
std::vector<double> read_beat_times(const std::string& path);

double best_offset(const std::vector<double>& tracked, const std::vector<double>& reference, double max_shift = 0.1);

}  // namespace beatforge::test
