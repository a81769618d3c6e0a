// A small Prometheus registry: counters, gauges and histograms in labelled
// families, rendered in the text exposition format (version 0.0.4).
//
// Updating a series is one atomic operation. Finding a series by its label
// values takes the family's mutex for a map look-up; a caller on a hot
// path may keep the returned reference, which stays valid for the
// registry's life (series are never removed). A family holds at most
// `max_series` series: label values beyond that are counted under the
// value "other" for every label, so values that come from outside cannot
// grow memory without bound.
//
// Thread safety: families are added during start-up, before the first
// Render; after that, With, the series' updates and Render may run
// concurrently from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnhold::metrics {

using LabelNames = std::vector<std::string>;
using LabelValues = std::vector<std::string>;

// Builds the exposition text of one scrape.
class TextWriter {
 public:
  // The "# HELP" and "# TYPE" lines that open a family.
  void Header(std::string_view name, std::string_view help, std::string_view type);
  // One sample line; label values are escaped as the format requires.
  void Sample(std::string_view name, const LabelNames& names, const LabelValues& values,
              double value);
  // The same with one extra label appended (a histogram's "le").
  void Sample(std::string_view name, const LabelNames& names, const LabelValues& values,
              std::string_view extra_name, std::string_view extra_value, double value);
  const std::string& Text() const { return out_; }

 private:
  void labels(const LabelNames& names, const LabelValues& values, std::string_view extra_name,
              std::string_view extra_value);
  std::string out_;
};

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double d) { value_.fetch_add(d, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Cumulative buckets with fixed upper bounds (ascending, +Inf implied).
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void Observe(double v);

  std::span<const double> Bounds() const { return bounds_; }
  // Observations at or below Bounds()[i] that fell in no lower bucket.
  uint64_t BucketCount(size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // one per bound
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// Something that writes its samples into a scrape.
class Collectable {
 public:
  virtual ~Collectable() = default;
  virtual void Write(TextWriter& out) const = 0;
};

template <class T>
class Family final : public Collectable {
 public:
  using Make = std::function<std::unique_ptr<T>()>;
  Family(std::string name, std::string help, LabelNames labels, size_t max_series, Make make)
      : name_(std::move(name)),
        help_(std::move(help)),
        labels_(std::move(labels)),
        max_series_(max_series),
        make_(std::move(make)) {}

  // The series of these label values (one per label name), made on first use.
  T& With(const LabelValues& values) {
    std::lock_guard lock(mu_);
    auto it = series_.find(values);
    if (it != series_.end()) return *it->second;
    if (series_.size() + 1 >= max_series_) {
      // The last slot is kept for the overflow series.
      auto& other = series_[LabelValues(labels_.size(), "other")];
      if (!other) other = make_();
      return *other;
    }
    return *series_.emplace(values, make_()).first->second;
  }

  void Write(TextWriter& out) const override;

 private:
  std::string name_, help_;
  LabelNames labels_;
  size_t max_series_;
  Make make_;
  mutable std::mutex mu_;
  std::map<LabelValues, std::unique_ptr<T>> series_;  // guarded by mu_
};

extern template class Family<Counter>;
extern template class Family<Gauge>;
extern template class Family<Histogram>;

// A family whose samples are read when a scrape renders (queue depths, a
// value kept elsewhere). The function writes its own header and samples;
// it must be quick or bounded by a time limit of its own.
class Collector final : public Collectable {
 public:
  explicit Collector(std::function<void(TextWriter&)> fn) : fn_(std::move(fn)) {}
  void Write(TextWriter& out) const override { fn_(out); }

 private:
  std::function<void(TextWriter&)> fn_;
};

class Registry {
 public:
  // Default series cap of a family.
  static constexpr size_t kMaxSeries = 256;

  Family<Counter>& AddCounter(std::string name, std::string help, LabelNames labels = {},
                              size_t max_series = kMaxSeries);
  Family<Gauge>& AddGauge(std::string name, std::string help, LabelNames labels = {},
                          size_t max_series = kMaxSeries);
  Family<Histogram>& AddHistogram(std::string name, std::string help, LabelNames labels,
                                  std::vector<double> bounds, size_t max_series = kMaxSeries);
  void AddCollector(std::function<void(TextWriter&)> fn);

  // Every family in the order it was added.
  std::string Render() const;

 private:
  std::vector<std::unique_ptr<Collectable>> parts_;
};

}  // namespace tarnhold::metrics
