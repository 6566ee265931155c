/*
 * Tests the metrics through their public interface: most build a private Registry, record values
 * and compare either the returned references or the exported text. Address comparisons show that
 * two calls share one family or series, while text comparisons show what is exported and in which
 * order. Two tests run eight threads at once, one to check that no update is lost and one to check
 * that racing first uses of a label value make one series. The last test uses the process-wide
 * registry.
 */
#include "common/metrics.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quelt::metrics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Registered by a static initialiser, before main, as other files' metrics are.
Counter& startups = Registry::Default().NewCounter("quelt_test_startups_total", "Test starts.");

// The number of lines of `text` that start with `prefix`.
int LinesStarting(std::string_view text, std::string_view prefix) {
  // `at` is always the start of a line. The comparison sees the text beyond that line too, so a
  // prefix ending in a line feed demands a whole-line match. A final line feed moves `at` to the
  // end and stops the loop without counting an empty line.
  int count = 0;
  for (size_t at = 0; at < text.size();) {
    if (text.substr(at).starts_with(prefix)) ++count;
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return count;
}

// Compares the whole export, so it fixes family order, header lines, escaping and number format
// together. Families are registered partly out of name order, and the "timeout" series is created
// before the "say" one, to show that the output is sorted.
TEST(MetricsTest, TextOfASmallRegistry) {
  Registry registry;
  // The help holds a line feed, backslashes and quotes: the first two come out escaped, the quotes
  // unchanged. The label value below holds the same three and has its quotes escaped as well.
  auto& errors = registry.NewCounterVec("quelt_errors_total", "Errors by kind.\nSee \\docs \"x\".",
                                        {"kind", "code"});
  errors.With({"timeout", "504"}).Inc(2);
  errors.With({"say \"hi\"\\\n", "400"}).Inc();
  registry.NewCounter("quelt_jobs_total", "Jobs submitted.").Inc(5);
  // Never incremented, yet exported as 0, unlike the unused labelled family at the end, which
  // shows only its header.
  registry.NewCounter("quelt_retries_total", "Retries.");
  auto& running = registry.NewGauge("quelt_queries_running", "Queries running now.");
  running.Set(2);
  running.Add(-5);
  // Bounds are given out of order. The observations 0.25, 1 and 3 give cumulative counts 1, 2, 2
  // and 3 and a sum of 4.25.
  auto& seconds = registry.NewHistogram("quelt_query_seconds", "Query time.", {1, 0.5, 2.5});
  seconds.Observe(0.25);
  seconds.Observe(1);  // on a bound: counts in that bucket
  seconds.Observe(3);  // above all bounds: +Inf only
  registry.NewHistogramVec("quelt_rows_read", "Rows read.", {"table"}, {100})
      .With({"t"})
      .Observe(7);
  registry.NewCounterVec("quelt_unused_total", "Never used.", {"kind"});

  // In a raw string a backslash and n are two characters, which is just what the escaped text
  // contains.
  EXPECT_EQ(registry.Text(), R"(# HELP quelt_errors_total Errors by kind.\nSee \\docs "x".
# TYPE quelt_errors_total counter
quelt_errors_total{kind="say \"hi\"\\\n",code="400"} 1
quelt_errors_total{kind="timeout",code="504"} 2
# HELP quelt_jobs_total Jobs submitted.
# TYPE quelt_jobs_total counter
quelt_jobs_total 5
# HELP quelt_queries_running Queries running now.
# TYPE quelt_queries_running gauge
quelt_queries_running -3
# HELP quelt_query_seconds Query time.
# TYPE quelt_query_seconds histogram
quelt_query_seconds_bucket{le="0.5"} 1
quelt_query_seconds_bucket{le="1"} 2
quelt_query_seconds_bucket{le="2.5"} 2
quelt_query_seconds_bucket{le="+Inf"} 3
quelt_query_seconds_sum 4.25
quelt_query_seconds_count 3
# HELP quelt_retries_total Retries.
# TYPE quelt_retries_total counter
quelt_retries_total 0
# HELP quelt_rows_read Rows read.
# TYPE quelt_rows_read histogram
quelt_rows_read_bucket{table="t",le="100"} 1
quelt_rows_read_bucket{table="t",le="+Inf"} 1
quelt_rows_read_sum{table="t"} 7
quelt_rows_read_count{table="t"} 1
# HELP quelt_unused_total Never used.
# TYPE quelt_unused_total counter
)");
}

// The sum line shows how a double is written, since a single observation added to zero leaves its
// own value there.
TEST(MetricsTest, DoublesAsPrometheusReadsThem) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},         {100, "100"},   {0.1, "0.1"},   {1.0 / 3, "0.3333333333333333"},
      {1e-05, "1e-05"}, {-2.5, "-2.5"}, {kInf, "+Inf"}, {-kInf, "-Inf"},
      {kNaN, "NaN"},
  };
  for (const auto& c : cases) {
    // A fresh registry for each row: in a shared one "h" would return the same histogram and the
    // sums would add up.
    Registry registry;
    registry.NewHistogram("h", "", {}).Observe(c.value);
    // The line feed closes the match, so a sum with further digits would not pass for the expected
    // one.
    EXPECT_EQ(LinesStarting(registry.Text(), std::string("h_sum ") + c.text + "\n"), 1)
        << c.text << " in\n"
        << registry.Text();
  }
  // Bounds are sorted and deduplicated; NaN and +Inf (always the last bucket) are dropped.
  Registry registry;
  registry.NewHistogram("h", "", {2.5, 1e-05, 1, 1, kNaN, kInf});
  const std::string text = registry.Text();
  EXPECT_NE(text.find("h_bucket{le=\"1e-05\"} 0\nh_bucket{le=\"1\"} 0\nh_bucket{le=\"2.5\"} 0\n"
                      "h_bucket{le=\"+Inf\"} 0\n"),
            std::string::npos)
      << text;
}

TEST(MetricsTest, HistogramBuckets) {
  // Used without a registry, so only the bucket arithmetic is tested.
  Histogram histogram({1, 2});
  for (double value : {0.5, 1.0, 1.5, 2.0, 9.0, -kInf, kInf, kNaN}) histogram.Observe(value);
  // (-Inf, 0.5, 1) <= 1; 1.5, 2 <= 2; 9, +Inf and NaN only in +Inf.
  EXPECT_EQ(histogram.BucketCount(0), 3u);
  EXPECT_EQ(histogram.BucketCount(1), 5u);
  EXPECT_EQ(histogram.BucketCount(2), 8u);
  // An index far past the end reads as +Inf, here all 8 observations.
  EXPECT_EQ(histogram.BucketCount(99), 8u);
  EXPECT_EQ(histogram.Count(), 8u);
  // The NaN alone is enough for this, and so is adding -Inf and +Inf.
  EXPECT_TRUE(std::isnan(histogram.Sum()));
}

// A second registration with other help, labels or bounds must return the first family unchanged.
// The three names therefore give three TYPE lines, although six calls were made.
TEST(MetricsTest, SameNameAndKindIsOneFamily) {
  Registry registry;
  Counter& jobs = registry.NewCounter("jobs_total", "Jobs.");
  EXPECT_EQ(&registry.NewCounter("jobs_total", "Other help."), &jobs);
  CounterVec& errors = registry.NewCounterVec("errors_total", "Errors.", {"kind"});
  EXPECT_EQ(&registry.NewCounterVec("errors_total", "Errors.", {"other"}), &errors);
  Histogram& seconds = registry.NewHistogram("seconds", "Time.", {1});
  EXPECT_EQ(&registry.NewHistogram("seconds", "Time.", {5}), &seconds);
  EXPECT_EQ(seconds.bounds(), std::vector<double>{1});
  const std::string text = registry.Text();
  EXPECT_EQ(LinesStarting(text, "# HELP jobs_total Jobs.\n"), 1) << text;
  EXPECT_EQ(LinesStarting(text, "# TYPE "), 3) << text;
}

TEST(MetricsTest, ProgrammingErrorsGiveAWorkingMetricThatIsNeverShown) {
  Registry registry;
  registry.NewCounter("taken", "A counter.").Inc(3);
  // Taken after the valid counter is recorded, so the later comparison shows both that nothing was
  // added and that "taken" still reads 3.
  const std::string before = registry.Text();

  // A clash of kinds still gives a usable gauge, as reading back -4 shows, while the counter keeps
  // the name.
  Gauge& clash = registry.NewGauge("taken", "Not a counter.");
  clash.Set(-4);
  EXPECT_EQ(clash.Value(), -4);
  registry.NewHistogram("taken", "").Observe(1);
  registry.NewCounter("1starts_with_a_digit", "").Inc();
  registry.NewCounter("has-dash", "").Inc();
  registry.NewCounter("", "").Inc();
  // Each list breaks one rule: a repeated name, the reserved prefix, a space, an empty name, a
  // leading digit. Both labelled kinds must refuse them all.
  for (const std::vector<std::string>& labels : std::vector<std::vector<std::string>>{
           {"a", "a"}, {"__reserved"}, {"has space"}, {""}, {"9"}}) {
    registry.NewCounterVec("vec_total", "", labels).With({"x"}).Inc();
    registry.NewHistogramVec("vec_seconds", "", labels).With({"x"}).Observe(1);
  }
  registry.NewHistogramVec("le_seconds", "", {"le"}).With({"x"}).Observe(1);
  EXPECT_EQ(registry.Text(), before);

  // "le" is an ordinary label name on a counter.
  registry.NewCounterVec("le_total", "", {"le"}).With({"x"}).Inc();
  EXPECT_EQ(LinesStarting(registry.Text(), "le_total{le=\"x\"} 1\n"), 1) << registry.Text();
}

// With labels a and b, {"x"} and {"x", ""} are one series, {"x", "y", "z"} and {"x", "y"} another,
// and {} and {"", ""} a third. Calling With() is enough to create a series, so the all-empty one
// is exported with 0.
TEST(MetricsTest, WithTakesMissingValuesAsEmptyAndIgnoresExtraOnes) {
  Registry registry;
  auto& vec = registry.NewCounterVec("v", "", {"a", "b"});
  Counter& only_a = vec.With({"x"});
  EXPECT_EQ(&vec.With({"x", ""}), &only_a);
  EXPECT_EQ(&vec.With({"x", "y", "z"}), &vec.With({"x", "y"}));
  EXPECT_EQ(&vec.With({}), &vec.With({"", ""}));
  only_a.Inc();
  vec.With({"x", "y", "z"}).Inc();
  const std::string text = registry.Text();
  EXPECT_NE(text.find("v{a=\"\",b=\"\"} 0\nv{a=\"x\",b=\"\"} 1\nv{a=\"x\",b=\"y\"} 1\n"),
            std::string::npos)
      << text;
}

// The increments are relaxed atomics, so none may be lost whatever the interleaving. Each thread
// also calls With() in the loop, which makes the first use of "a" a race as well.
TEST(MetricsTest, ConcurrentRecordingSumsExactly) {
  Registry registry;
  Counter& counter = registry.NewCounter("c", "");
  Gauge& gauge = registry.NewGauge("g", "");
  Histogram& histogram = registry.NewHistogram("h", "", {1});
  CounterVec& counters = registry.NewCounterVec("cv", "", {"k"});
  HistogramVec& histograms = registry.NewHistogramVec("hv", "", {"k"}, {1});
  constexpr int kThreads = 8;
  constexpr int kAdds = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        counter.Inc();
        gauge.Add(3);
        gauge.Add(-1);
        // Half the observations are 0.25, inside the bound 1, and half are 2, beyond it. The mean
        // is 1.125, so 80000 observations sum to 90000.
        histogram.Observe(i % 2 == 0 ? 0.25 : 2);
        counters.With({"a"}).Inc(2);
        histograms.With({"a"}).Observe(0.5);
      }
    });
  }
  // Joining orders all the threads' relaxed writes before the reads below, so exact values can be
  // expected.
  for (auto& thread : threads) thread.join();

  constexpr uint64_t kAll = uint64_t{kThreads} * kAdds;
  EXPECT_EQ(counter.Value(), kAll);
  EXPECT_EQ(gauge.Value(), static_cast<int64_t>(2 * kAll));
  EXPECT_EQ(histogram.BucketCount(0), kAll / 2);
  EXPECT_EQ(histogram.Count(), kAll);
  EXPECT_EQ(histogram.Sum(), 1.125 * kAll);  // binary fractions: every partial sum is exact
  EXPECT_EQ(counters.With({"a"}).Value(), 2 * kAll);
  EXPECT_EQ(histograms.With({"a"}).Sum(), 0.5 * kAll);
}

// If two threads each published a series for the same value, the increments would be divided
// between them and both would be exported. The checks below look for each of these signs.
TEST(MetricsTest, RacingFirstUsesOfALabelSetMakeOneSeries) {
  Registry registry;
  CounterVec& counters = registry.NewCounterVec("cv", "", {"round"});
  HistogramVec& histograms = registry.NewHistogramVec("hv", "", {"round"}, {1});
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::vector<std::string> rounds;
  // Long values widen the window between a miss and the exchange that publishes the new series.
  for (int round = 0; round < kRounds; ++round) {
    rounds.push_back(std::to_string(round) + std::string(1000, '.'));
  }

  // Each round the threads wait for each other, spinning so that they leave together, and race
  // to be first to use a new label value.
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        // The counter is never reset: round 0 waits for 8 arrivals, round 1 for 16. No thread can
        // arrive for the next round before all have arrived for this one.
        arrived.fetch_add(1);
        while (arrived.load() < kThreads * (round + 1)) std::this_thread::yield();
        counters.With({rounds[round]}).Inc();
        histograms.With({rounds[round]}).Observe(0.5);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  int split = 0;
  // With() returns one series per value, so a count other than 8 means that increments went
  // elsewhere. Counting the bad rounds gives one failure instead of up to a thousand.
  for (const std::string& round : rounds) {
    if (counters.With({round}).Value() != kThreads) ++split;
    if (histograms.With({round}).Count() != kThreads) ++split;
  }
  EXPECT_EQ(split, 0);
  const std::string text = registry.Text();
  // A duplicate series would add a line and push the number above 500.
  EXPECT_EQ(LinesStarting(text, "cv{"), kRounds);
  EXPECT_EQ(LinesStarting(text, "hv_count{"), kRounds);
}

// Adds a thousand series and a thousand families after taking references, then records through the
// old references. A moved or replaced object would show up as a changed address or a missing
// count.
TEST(MetricsTest, ReferencesStayValidAsFamiliesAndSeriesGrow) {
  Registry registry;
  CounterVec& vec = registry.NewCounterVec("v", "", {"k"});
  Counter& first = vec.With({"a"});
  Histogram& seconds = registry.NewHistogram("seconds", "");
  first.Inc();
  for (int i = 0; i < 1000; ++i) {
    vec.With({std::to_string(i)});
    registry.NewGauge("g" + std::to_string(i), "");
  }
  EXPECT_EQ(&vec.With({"a"}), &first);
  EXPECT_EQ(&registry.NewCounterVec("v", "", {"k"}), &vec);
  EXPECT_EQ(&registry.NewHistogram("seconds", ""), &seconds);
  // Brings the counter to 2, one increment from before the growth and one after, both through the
  // same reference.
  first.Inc();
  seconds.Observe(0.1);
  const std::string text = registry.Text();
  EXPECT_EQ(LinesStarting(text, "v{k=\"a\"} 2\n"), 1);
  EXPECT_EQ(LinesStarting(text, "seconds_count 1\n"), 1);
}

// Calls to Default() must agree on one registry, including the call made before main that created
// `startups`. The expected 1 requires that nothing else in the process increments this counter.
TEST(MetricsTest, DefaultRegistryIsOneForTheProcess) {
  EXPECT_EQ(&Registry::Default(), &Registry::Default());
  startups.Inc();
  EXPECT_EQ(&Registry::Default().NewCounter("quelt_test_startups_total", ""), &startups);
  EXPECT_NE(Registry::Default().Text().find("quelt_test_startups_total 1\n"), std::string::npos);
}

}  // namespace
}  // namespace quelt::metrics
