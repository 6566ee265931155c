// Process metrics, exported in the Prometheus text exposition format 0.0.4.
//
// Recording never takes a lock: Inc, Add, Set and Observe are relaxed atomic operations, and a
// labelled family's With() finds an existing series by walking a list that only ever grows, so it
// neither locks nor allocates once that series exists. Registration and Text() take the
// registry's mutex.
//
// Every reference a Registry hands out (a metric, a family, a series from With()) stays valid
// until the registry is destroyed; Registry::Default() is never destroyed, so its references stay
// valid for the whole process, static destructors included.
//
// Registration rules, for names written once in the code:
//  - The same name and kind again returns the family registered first (its help, label names and
//    bounds win), so a function-local static in two places shares one family.
//  - A name already registered as another kind, a name that is not a valid metric name, or label
//    names that are invalid, repeated, reserved ("__" prefix) or "le" on a histogram are
//    programming errors. They do not end the process: the call returns a metric of the asked kind
//    that records as usual but that Text() never shows, and the registered family is untouched.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::metrics {

namespace internal {
// One series of a labelled family: its label values and its metric, linked to the series added
// before it.
template <typename Metric>
struct Series;
}  // namespace internal

// A monotonically increasing count; Inc is one relaxed atomic add.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down; Add wraps around at the ends of int64_t.
class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Add(int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void Set(int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Cumulative buckets with upper bounds fixed at creation (+Inf added implicitly), a count and a
// sum. An observation goes into the first bucket whose bound is >= the value, as "le" says. A NaN
// observation counts in the +Inf bucket only and makes the sum NaN, as Prometheus clients do.
class Histogram {
 public:
  // The bounds are sorted and deduplicated; NaN and +Inf are dropped.
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value) noexcept;
  // The number of observations: always the +Inf bucket's count.
  uint64_t Count() const noexcept;
  double Sum() const noexcept;
  // Cumulative: observations <= bounds()[i]; i == bounds().size() (or past it) is +Inf. While
  // observations arrive, Count, Sum and the buckets are separate reads, not one snapshot.
  uint64_t BucketCount(size_t i) const noexcept;

  const std::vector<double>& bounds() const noexcept { return bounds_; }

 private:
  const std::vector<double> bounds_;
  // Per bucket, not cumulative: one add per observation; bounds_.size() + 1 of them.
  const std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
  std::atomic<double> sum_{0};
};

// Families keyed by label values, given in the order of the label names given at creation.
// With() takes missing values as empty and ignores extra ones.
class CounterVec {
 public:
  explicit CounterVec(std::vector<std::string> labels);
  ~CounterVec();
  CounterVec(const CounterVec&) = delete;
  CounterVec& operator=(const CounterVec&) = delete;

  Counter& With(std::initializer_list<std::string_view> values);

  const std::vector<std::string>& labels() const noexcept { return labels_; }

 private:
  friend class Registry;
  const std::vector<std::string> labels_;
  std::atomic<internal::Series<Counter>*> head_{nullptr};
};

class HistogramVec {
 public:
  HistogramVec(std::vector<std::string> labels, std::vector<double> bounds);
  ~HistogramVec();
  HistogramVec(const HistogramVec&) = delete;
  HistogramVec& operator=(const HistogramVec&) = delete;

  Histogram& With(std::initializer_list<std::string_view> values);

  const std::vector<std::string>& labels() const noexcept { return labels_; }

 private:
  friend class Registry;
  const std::vector<std::string> labels_;
  // Sorted once here; every series starts from these.
  const std::vector<double> bounds_;
  std::atomic<internal::Series<Histogram>*> head_{nullptr};
};

inline const std::vector<double> kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                    0.5,   1,    2.5,   5,    10};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Process-wide; safe to use from static initialisers of other files and never destroyed.
  static Registry& Default();

  Counter& NewCounter(std::string name, std::string help);
  Gauge& NewGauge(std::string name, std::string help);
  Histogram& NewHistogram(std::string name, std::string help,
                          std::vector<double> bounds = kDefaultBuckets);
  CounterVec& NewCounterVec(std::string name, std::string help, std::vector<std::string> labels);
  HistogramVec& NewHistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                                std::vector<double> bounds = kDefaultBuckets);

  // Prometheus text exposition format 0.0.4: families sorted by name, each with "# HELP" and
  // "# TYPE" lines; a plain metric always has its sample, a labelled family one per existing
  // series, sorted by label values; histograms as name_bucket{...,le="..."}, name_sum,
  // name_count.
  std::string Text() const;

 private:
  struct Family;

  // The family registered under `name`, or a new one from `make` (a detached one when the name
  // is taken by another kind or `valid` is false). Called with mu_ unlocked.
  template <typename Metric, typename Make>
  Metric& Register(std::string name, std::string help, bool valid, Make make);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families_;
  // Kept alive with the registry, never exported.
  std::vector<std::unique_ptr<Family>> detached_;
};

}  // namespace quelt::metrics
