/*
 * Scores tracked beat times against reference times and estimates the constant shift between the
 * two. Scoring cuts both lists to one time range, pairs beats greedily in time order, and derives
 * the rates and timing errors from the pairs. The shift estimate pairs nothing off: it takes the
 * nearest reference for each tracked beat and returns the median difference. No state is kept
 * between calls.
 */
#include "support/beat_eval.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace beatforge::test {
namespace {

std::vector<double> within(const std::vector<double>& beats, double from, double to) {
  std::vector<double> out;
  for (double b : beats) {
    if (b >= from && b <= to) out.push_back(b);
  }
  std::sort(out.begin(), out.end());
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

}  // namespace

BeatScore score_beats(const std::vector<double>& tracked_all, const std::vector<double>& reference_all,
                      double tolerance, double from, double to) {
  const auto tracked = within(tracked_all, from, to);
  const auto reference = within(reference_all, from, to);
  BeatScore score;
  std::vector<bool> used(tracked.size(), false);
  std::vector<double> errors;
  // Both lists are sorted, so beats too early for this reference are too early for the later ones
  // too, and start never moves back.
  std::size_t start = 0;
  for (double r : reference) {
    while (start < tracked.size() && tracked[start] < r - tolerance) ++start;
    std::size_t best = tracked.size();
    for (std::size_t i = start; i < tracked.size() && tracked[i] <= r + tolerance; ++i) {
      // The strict comparison keeps the earlier beat on a tie; used stops one tracked beat from
      // matching two references.
      if (!used[i] && (best == tracked.size() || std::abs(tracked[i] - r) < std::abs(tracked[best] - r))) best = i;
    }
    if (best == tracked.size()) continue;
    used[best] = true;
    errors.push_back(tracked[best] - r);
  }
  score.matched = static_cast<int>(errors.size());
  score.precision = tracked.empty() ? 0.0 : static_cast<double>(score.matched) / tracked.size();
  score.recall = reference.empty() ? 0.0 : static_cast<double>(score.matched) / reference.size();
  score.f_measure = score.precision + score.recall > 0.0
                        ? 2.0 * score.precision * score.recall / (score.precision + score.recall)
                        : 0.0;
  score.median_error = median(errors);
  std::vector<double> abs_errors;
  for (double e : errors) abs_errors.push_back(std::abs(e));
  std::sort(abs_errors.begin(), abs_errors.end());
  if (!abs_errors.empty()) {
    // The index is truncated: with 10 errors, 9.5 becomes 9, the largest error.
    score.p95_abs_error = abs_errors[std::min(abs_errors.size() - 1, static_cast<std::size_t>(0.95 * abs_errors.size()))];
  }
  return score;
}

double best_offset(const std::vector<double>& tracked, const std::vector<double>& reference, double max_shift) {
  std::vector<double> differences;
  for (double t : tracked) {
    auto it = std::lower_bound(reference.begin(), reference.end(), t);
    double nearest = 1e18;
    if (it != reference.end()) nearest = *it - t;
    if (it != reference.begin() && std::abs(*(it - 1) - t) < std::abs(nearest)) nearest = *(it - 1) - t;
    if (std::abs(nearest) <= max_shift) differences.push_back(nearest);
  }
  return median(differences);
}

std::vector<double> read_beat_times(const std::string& path) {
  std::ifstream in(path);
  std::vector<double> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    double t = 0.0;
    if (fields >> t && std::isfinite(t)) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace beatforge::test
