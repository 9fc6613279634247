// Figures that read alone: every run (repetition) of a case keeps its mean
// time, and the program prints each case's median against the baseline's
// median of the same run.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace nimbra::bench {

// Seconds per operation of every run (repetition) of each case.
inline std::map<std::string, std::vector<double>>& RunTimes() {
  static std::map<std::string, std::vector<double>> t;
  return t;
}

// Runs op once per iteration and keeps this run's mean time under the case's name.
template <class Op>
void Timed(benchmark::State& state, const std::string& name, Op&& op) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    op();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  if (state.iterations() > 0) RunTimes()[name].push_back(total / double(state.iterations()));
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The benchmark run, then each case's median against the baseline's, in the
// same run. The goal is the bound each case is held to.
inline int RunAndCompare(int argc, char** argv, const std::string& baseline, double goal) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double base = 0;
  for (const auto& [name, runs] : RunTimes())
    if (name == baseline) base = Median(runs);
  if (base <= 0) return 0;
  std::printf("\n%-40s %12s %10s   (medians of %s; goal: at most %.1f)\n", "case", "median (ms)", "/ baseline",
              "every run", goal);
  for (const auto& [name, runs] : RunTimes())
    std::printf("%-40s %12.1f %10.2f\n", name.c_str(), Median(runs) * 1e3, Median(runs) / base);
  return 0;
}

}  // namespace nimbra::bench
