/*
 * Implements the metric kinds, the lock-free lists behind labelled families, and the registry that
 * owns them and writes them out as text. Registration checks the names, then Register returns an
 * existing family, a new one, or a detached one that is never exported. With() finds or pushes a
 * series on a family's list without the registry's mutex, so the list relies on acquire and
 * release ordering, and nodes are freed only when the family is destroyed. Text() walks the
 * registered families under the mutex while recording goes on, so its numbers are separate reads.
 */
#include "common/metrics.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace quelt::metrics {

namespace internal {

// The values are const because other threads compare them without a lock once the node is in a
// list. Only the metric's own atomics change after that.
template <typename Metric>
struct Series {
  // Builds the metric in place, since its atomics can be neither copied nor moved. A Counter takes
  // no arguments, a Histogram its bounds.
  template <typename... Args>
  explicit Series(std::vector<std::string> label_values, Args&&... args)
      : values(std::move(label_values)), metric(std::forward<Args>(args)...) {}

  const std::vector<std::string> values;
  Metric metric;
  // Set before the series is published at the head, never changed after.
  Series* next = nullptr;
};

}  // namespace internal

using internal::Series;

// The variant's alternative records the family's kind. Each metric sits behind its own pointer, so
// the reference handed out does not depend on where the Family is stored.
struct Registry::Family {
  std::string help;
  std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<Histogram>,
               std::unique_ptr<CounterVec>, std::unique_ptr<HistogramVec>>
      metric;
};

namespace {

using Values = std::initializer_list<std::string_view>;

// Missing values read as empty; values past the label count are never read.
std::string_view ValueAt(Values given, size_t i) {
  return i < given.size() ? given.begin()[i] : std::string_view();
}

template <typename Metric>
bool Matches(const Series<Metric>& series, Values given) {
  // Runs over the stored values, whose number equals the label count. With two labels, {"x"}
  // therefore matches the stored {"x", ""}, and {"x", "y", "z"} matches {"x", "y"}.
  for (size_t i = 0; i < series.values.size(); ++i) {
    if (series.values[i] != ValueAt(given, i)) return false;
  }
  return true;
}

// The series in [from, stop) with the given values, or nullptr.
template <typename Metric>
Series<Metric>* Find(Series<Metric>* from, const Series<Metric>* stop, Values given) {
  // `stop` must be nullptr or a node reachable from `from`; otherwise the walk would run off the
  // end of the list.
  for (; from != stop; from = from->next) {
    if (Matches(*from, given)) return from;
  }
  return nullptr;
}

// Lock-free: an existing series is found without allocating; a new one is pushed at the head
// with compare-exchange. When the exchange fails, another thread pushed series since our last
// look, and one of those may hold the same values: only those are checked again before retrying,
// so two racing first uses end with one series.
template <typename Metric, typename... Args>
Metric& FindOrAdd(std::atomic<Series<Metric>*>& head, size_t label_count, Values given,
                  const Args&... args) {
  // Acquire pairs with the release in the exchange below, so a node reached from the head is seen
  // with its values, metric and link fully written.
  Series<Metric>* seen = head.load(std::memory_order_acquire);
  if (Series<Metric>* found = Find<Metric>(seen, nullptr, given)) return found->metric;

  // Owned copies, because the caller's views need not outlive the call. ValueAt pads or cuts them
  // to exactly label_count, which Matches and AppendSeriesName depend on.
  std::vector<std::string> values;
  values.reserve(label_count);
  for (size_t i = 0; i < label_count; ++i) values.emplace_back(ValueAt(given, i));
  auto fresh = std::make_unique<Series<Metric>>(std::move(values), args...);
  fresh->next = seen;
  // A failed exchange stores the current head in fresh->next, so the new node is already relinked
  // for the next try. The weak form may also fail with the head unchanged; the range searched
  // below is then empty and the loop simply retries.
  while (!head.compare_exchange_weak(fresh->next, fresh.get(), std::memory_order_release,
                                     std::memory_order_acquire)) {
    // If the head was A and another thread pushed B, the range from B up to A holds just B. On a
    // match the unused node is freed by its unique_ptr.
    if (Series<Metric>* found = Find(fresh->next, seen, given)) return found->metric;
    seen = fresh->next;
  }
  // The list owns the node from here on; DeleteAll frees it.
  return fresh.release()->metric;
}

// Called from the family destructors. No With() may run at the same time and no reference to a
// series may be used afterwards.
template <typename Metric>
void DeleteAll(std::atomic<Series<Metric>*>& head) {
  Series<Metric>* series = head.exchange(nullptr, std::memory_order_acquire);
  while (series != nullptr) {
    // std::exchange moves on to the next node before the old one is deleted, so no link is read
    // from freed memory.
    delete std::exchange(series, series->next);
  }
}

// The list is ordered newest first, which depends on timing, so the pointers are sorted to give
// stable output. Values compare label by label, the first label deciding first. Series pushed
// after the head was read are left out.
template <typename Metric>
std::vector<const Series<Metric>*> SortedByValues(const Series<Metric>* head) {
  std::vector<const Series<Metric>*> all;
  for (; head != nullptr; head = head->next) all.push_back(head);
  std::sort(all.begin(), all.end(),
            [](const auto* a, const auto* b) { return a->values < b->values; });
  return all;
}

// NaN has to go before the sort, since it breaks the ordering std::sort requires, and std::unique
// removes only neighbours, so it has to follow the sort. +Inf would double the implicit last
// bucket. For example, {2.5, 1, 1, NaN} becomes {1, 2.5}; -Inf is kept.
std::vector<double> SortedBounds(std::vector<double> bounds) {
  std::erase_if(bounds, [](double b) {
    return std::isnan(b) || b == std::numeric_limits<double>::infinity();
  });
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  return bounds;
}

// Counts the underscore as a letter, as both name rules need, and depends on no locale.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidMetricName(std::string_view name) {
  // Only the leading digit needs its own check; every other character allowed later in a name may
  // also come first.
  if (name.empty() || IsDigit(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsLetter(c) || IsDigit(c) || c == ':'; });
}

// Each [a-zA-Z_][a-zA-Z0-9_]*, not reserved, not repeated; "le" belongs to a histogram's buckets.
bool ValidLabelNames(const std::vector<std::string>& labels, bool histogram) {
  // Holds views into `labels`, which outlives the set.
  std::set<std::string_view> seen;
  for (const std::string& label : labels) {
    if (label.empty() || IsDigit(label[0]) || label.starts_with("__")) return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return IsLetter(c) || IsDigit(c); }))
      return false;
    if (histogram && label == "le") return false;
    if (!seen.insert(label).second) return false;
  }
  return true;
}

// Integers need no formatting rule: fmt writes them without a decimal point.
void AppendDouble(std::string& out, double value) {
  // fmt would write "nan" and "inf", which differ from the spellings the exposition format uses.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // Shortest text that reads back as the same double.
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

// HELP text escapes backslash and line feed; label values also escape the double quote.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  // Works in one pass over the input, so a backslash added by an escape is never escaped again.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void AppendHeader(std::string& out, std::string_view name, std::string_view help,
                  std::string_view type) {
  fmt::format_to(std::back_inserter(out), "# HELP {} ", name);
  AppendEscaped(out, help, false);
  fmt::format_to(std::back_inserter(out), "\n# TYPE {} {}\n", name, type);
}

// name{a="x",le="1"} without the value; no braces when there is no label at all. An empty `le`
// means none.
void AppendSeriesName(std::string& out, std::string_view name, std::string_view suffix,
                      const std::vector<std::string>& labels,
                      const std::vector<std::string>& values, std::string_view le) {
  // Needs a value for each label: values[i] is read without a check. Plain metrics pass two empty
  // vectors, and FindOrAdd stores exactly one value per label.
  out += name;
  out += suffix;
  if (labels.empty() && le.empty()) return;
  out += '{';
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i];
    out += "=\"";
    AppendEscaped(out, values[i], true);
    out += '"';
  }
  // `le` is written without escaping because callers pass only a formatted number or "+Inf".
  if (!le.empty()) {
    if (!labels.empty()) out += ',';
    out += "le=\"";
    out += le;
    out += '"';
  }
  out += '}';
}

// The type of `value` is left open so that a counter's uint64_t and a gauge's int64_t are both
// printed at full range.
void AppendInteger(std::string& out, std::string_view name, const std::vector<std::string>& labels,
                   const std::vector<std::string>& values, auto value) {
  AppendSeriesName(out, name, "", labels, values, "");
  fmt::format_to(std::back_inserter(out), " {}\n", value);
}

void AppendHistogram(std::string& out, std::string_view name,
                     const std::vector<std::string>& labels, const std::vector<std::string>& values,
                     const Histogram& histogram) {
  const std::vector<double>& bounds = histogram.bounds();
  // Counts only grow, so later reads of the cumulative counts never go down even while
  // observations arrive; the count line repeats the +Inf bucket's, so those two always agree.
  uint64_t cumulative = 0;
  std::string le;
  // Goes one step past the last bound to write the +Inf bucket, so bounds {0.5, 1, 2.5} give four
  // bucket lines and an empty list gives one.
  for (size_t i = 0; i <= bounds.size(); ++i) {
    cumulative = histogram.BucketCount(i);
    le.clear();
    if (i < bounds.size()) {
      AppendDouble(le, bounds[i]);
    } else {
      le = "+Inf";
    }
    AppendSeriesName(out, name, "_bucket", labels, values, le);
    fmt::format_to(std::back_inserter(out), " {}\n", cumulative);
  }
  AppendSeriesName(out, name, "_sum", labels, values, "");
  out += ' ';
  // Read apart from the buckets, so during recording the sum may include an observation that the
  // count line misses, or the reverse.
  AppendDouble(out, histogram.Sum());
  out += '\n';
  AppendSeriesName(out, name, "_count", labels, values, "");
  fmt::format_to(std::back_inserter(out), " {}\n", cumulative);
}

// Stands for both the label names and the label values of a plain metric.
const std::vector<std::string> kNoLabels;

}  // namespace

// bounds_ is declared before buckets_ and so is initialised first; the array size counts the
// bounds left after cleaning, plus one for +Inf. make_unique starts each bucket at zero.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(SortedBounds(std::move(bounds))),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double value) noexcept {
  // The first bound >= value. NaN compares false with every bound, so it would land in the first
  // bucket: it goes to +Inf instead.
  const size_t i =
      std::isnan(value)
          ? bounds_.size()
          : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                                bounds_.begin());
  // With bounds {1, 2}, the values 1.5 and 2 go to index 1 and 9 to index 2, the extra +Inf slot.
  // The index never exceeds bounds_.size(), so it stays within the array.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A second, separate atomic step: a reader may see the bucket without the sum. Once NaN is added
  // the sum stays NaN.
  sum_.fetch_add(value, std::memory_order_relaxed);
}

uint64_t Histogram::Count() const noexcept { return BucketCount(bounds_.size()); }

double Histogram::Sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

uint64_t Histogram::BucketCount(size_t i) const noexcept {
  // Clamping keeps an index past the end on the +Inf bucket, which makes the result the total.
  const size_t last = std::min(i, bounds_.size());
  uint64_t total = 0;
  for (size_t j = 0; j <= last; ++j) total += buckets_[j].load(std::memory_order_relaxed);
  return total;
}

CounterVec::CounterVec(std::vector<std::string> labels) : labels_(std::move(labels)) {}

CounterVec::~CounterVec() { DeleteAll(head_); }

Counter& CounterVec::With(std::initializer_list<std::string_view> values) {
  return FindOrAdd(head_, labels_.size(), values);
}

HistogramVec::HistogramVec(std::vector<std::string> labels, std::vector<double> bounds)
    : labels_(std::move(labels)), bounds_(SortedBounds(std::move(bounds))) {}

HistogramVec::~HistogramVec() { DeleteAll(head_); }

// Each new series copies bounds_ into its own histogram; for an existing series they are not
// touched.
Histogram& HistogramVec::With(std::initializer_list<std::string_view> values) {
  return FindOrAdd(head_, labels_.size(), values, bounds_);
}

// Constructor and destructor are defined here because destroying the owned families needs the
// complete Family type, which the header only declares.
Registry::Registry() = default;
Registry::~Registry() = default;

Registry& Registry::Default() {
  // Built on first use, whichever file's static initialiser comes first, and leaked so that
  // metrics recorded from other static destructors never touch a destroyed registry.
  static Registry* const registry = new Registry();
  return *registry;
}

template <typename Metric, typename Make>
Metric& Registry::Register(std::string name, std::string help, bool valid, Make make) {
  // Held while `make` runs, so `make` must not call back into this registry: the mutex is not
  // recursive.
  std::lock_guard lock(mu_);
  if (valid) {
    auto it = families_.find(name);
    // Help and `make` are used only for a name not seen before, which is how the first
    // registration wins.
    if (it == families_.end()) {
      auto family = std::make_unique<Family>(Family{std::move(help), make()});
      it = families_.emplace(std::move(name), std::move(family)).first;
    }
    // Null when the name belongs to another kind; control then falls through to the detached case.
    // A family just added above always matches and returns here, so `help` and `make`, which may
    // move from their captures, are used at most once.
    if (auto* same_kind = std::get_if<std::unique_ptr<Metric>>(&it->second->metric)) {
      return **same_kind;
    }
  }
  // Each such call adds another detached family, even for a repeated name, and keeps it until the
  // registry is destroyed.
  auto& family = detached_.emplace_back(std::make_unique<Family>(Family{std::move(help), make()}));
  return *std::get<std::unique_ptr<Metric>>(family->metric);
}

Counter& Registry::NewCounter(std::string name, std::string help) {
  // Checked in a statement of its own, because within the call below the name could be moved away
  // before it is read.
  const bool valid = ValidMetricName(name);
  return Register<Counter>(std::move(name), std::move(help), valid,
                           [] { return std::make_unique<Counter>(); });
}

Gauge& Registry::NewGauge(std::string name, std::string help) {
  const bool valid = ValidMetricName(name);
  return Register<Gauge>(std::move(name), std::move(help), valid,
                         [] { return std::make_unique<Gauge>(); });
}

Histogram& Registry::NewHistogram(std::string name, std::string help, std::vector<double> bounds) {
  const bool valid = ValidMetricName(name);
  // Capturing by reference is enough: Register runs the lambda, if at all, before it returns.
  return Register<Histogram>(std::move(name), std::move(help), valid,
                             [&] { return std::make_unique<Histogram>(std::move(bounds)); });
}

CounterVec& Registry::NewCounterVec(std::string name, std::string help,
                                    std::vector<std::string> labels) {
  const bool valid = ValidMetricName(name) && ValidLabelNames(labels, false);
  return Register<CounterVec>(std::move(name), std::move(help), valid,
                              [&] { return std::make_unique<CounterVec>(std::move(labels)); });
}

HistogramVec& Registry::NewHistogramVec(std::string name, std::string help,
                                        std::vector<std::string> labels,
                                        std::vector<double> bounds) {
  // `true` refuses "le", which would clash with the label AppendHistogram adds to the bucket
  // lines.
  const bool valid = ValidMetricName(name) && ValidLabelNames(labels, true);
  return Register<HistogramVec>(std::move(name), std::move(help), valid, [&] {
    return std::make_unique<HistogramVec>(std::move(labels), std::move(bounds));
  });
}

std::string Registry::Text() const {
  std::string out;
  // Held for the whole export, so registrations wait while recording and With() carry on. The
  // map's order gives the sorting by name.
  std::lock_guard lock(mu_);
  for (const auto& [name, family] : families_) {
    std::visit(
        [&, &name = name, &help = family->help](const auto& metric) {
          using Metric = typename std::decay_t<decltype(metric)>::element_type;
          // The branches are chosen at compile time, so each one may use members the other kinds
          // lack.
          if constexpr (std::is_same_v<Metric, Counter>) {
            AppendHeader(out, name, help, "counter");
            AppendInteger(out, name, kNoLabels, kNoLabels, metric->Value());
          } else if constexpr (std::is_same_v<Metric, Gauge>) {
            AppendHeader(out, name, help, "gauge");
            AppendInteger(out, name, kNoLabels, kNoLabels, metric->Value());
          } else if constexpr (std::is_same_v<Metric, Histogram>) {
            AppendHeader(out, name, help, "histogram");
            AppendHistogram(out, name, kNoLabels, kNoLabels, *metric);
          } else if constexpr (std::is_same_v<Metric, CounterVec>) {
            // Written before looking at the series, so a family without any still shows its HELP
            // and TYPE lines.
            AppendHeader(out, name, help, "counter");
            for (const auto* series :
                 SortedByValues(metric->head_.load(std::memory_order_acquire))) {
              AppendInteger(out, name, metric->labels_, series->values, series->metric.Value());
            }
          } else {
            // Makes a kind added to the variant without a branch here fail to compile.
            static_assert(std::is_same_v<Metric, HistogramVec>);
            AppendHeader(out, name, help, "histogram");
            for (const auto* series :
                 SortedByValues(metric->head_.load(std::memory_order_acquire))) {
              AppendHistogram(out, name, metric->labels_, series->values, series->metric);
            }
          }
        },
        family->metric);
  }
  return out;
}

}  // namespace quelt::metrics
