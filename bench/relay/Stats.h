// Small figures over samples, for the load scenarios' JSON.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

// The q-quantile (0..1) by nearest rank; NaN for no samples. Sorts the samples.
inline double Quantile(std::vector<double>& v, double q) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// A JSON number; null for NaN.
inline std::string Num(double v) {
  if (std::isnan(v)) return "null";
  char b[48];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}
