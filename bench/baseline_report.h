// Figures against baselines measured in the same run.
//
// A benchmark program registers its cases and lists comparisons: a subject
// name prefix and a baseline name prefix. After the usual console table,
// every run whose name is the subject prefix followed by some suffix is set
// beside the run named by the baseline prefix and the same suffix:
//
//   StreamWrite/1024   vs Memcpy/1024   speed 0.82 x   (1.22 x the time)
//
// "speed" is baseline time / subject time: 0.5 means half as fast as the
// baseline. Times are per item: the "ns_per_item" counter when a case sets
// one (batched cases that time only part of an iteration), else the real
// time per iteration. With --benchmark_repetitions, means and medians
// compare by the same rule ("X/1_median" meets "Y/1_median"; spreads are
// left out), and so do the fastest repetitions ("X/1_min"), which need the
// repetitions reported (no --benchmark_report_aggregates_only).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorl::bench {

struct Comparison {
  std::string subject;   // name prefix of the measured cases
  std::string baseline;  // name prefix of their baselines
};

class BaselineReporter : public benchmark::ConsoleReporter {
 public:
  explicit BaselineReporter(std::vector<Comparison> comparisons)
      : comparisons_(std::move(comparisons)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // A ratio of spreads means nothing; means and medians compare.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean" &&
          run.aggregate_name != "median") {
        continue;
      }
      std::string name = run.benchmark_name();
      const double ns = NanosPerItem(run);
      // Of repetitions, the fastest too: on a shared machine other work only
      // ever adds time, so the minimum is the steadiest figure.
      if (run.run_type == Run::RT_Iteration && run.repetitions > 1) {
        name += "_min";
        auto it = times_.find(name);
        if (it != times_.end()) {
          if (ns < it->second) it->second = ns;
          continue;
        }
      }
      if (times_.find(name) == times_.end()) order_.push_back(name);
      times_[name] = ns;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    bool header = false;
    for (const Comparison& c : comparisons_) {
      for (const std::string& name : order_) {
        if (name.compare(0, c.subject.size(), c.subject) != 0) continue;
        const std::string other = c.baseline + name.substr(c.subject.size());
        auto it = times_.find(other);
        if (it == times_.end() || times_[name] <= 0) continue;
        if (!header) {
          std::printf("\n%-44s %-40s %12s %12s %10s\n", "subject", "baseline", "ns/item", "base ns",
                      "speed");
          header = true;
        }
        std::printf("%-44s %-40s %12.2f %12.2f %8.3f x\n", name.c_str(), other.c_str(),
                    times_[name], it->second, it->second / times_[name]);
      }
    }
    std::fflush(stdout);
  }

 private:
  static double NanosPerItem(const Run& run) {
    auto c = run.counters.find("ns_per_item");
    if (c != run.counters.end()) return c->second.value;
    return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
  }

  std::vector<Comparison> comparisons_;
  std::map<std::string, double> times_;
  std::vector<std::string> order_;
};

// The body of main(): the usual flags, the console table, then the ratios.
inline int RunWithBaselines(int argc, char** argv, std::vector<Comparison> comparisons) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BaselineReporter reporter(std::move(comparisons));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace quorl::bench
