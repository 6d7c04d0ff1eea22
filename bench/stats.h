// Min, median and max of a benchmark's samples: the median is the upper of
// the two middle ones; all zero when there are no samples.
//
//   bench::Stats s = bench::StatsOf(ms);
//
// No state.
#pragma once

#include <algorithm>
#include <vector>

namespace zarn::bench {

struct Stats {
  double min = 0, median = 0, max = 0;
};

inline Stats StatsOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace zarn::bench
