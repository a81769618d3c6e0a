/*
 * Renders the registered metrics as exposition text. Render walks the parts in order; a Family
 * writes its header, then hands each series to the WriteSeries overload for its type, and
 * TextWriter puts together the lines and escapes label values. Series are updated through relaxed
 * atomics while this goes on, so a page is not a snapshot of one instant.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tarnhold::metrics {

namespace {

// Spells out the special values because fmt would write "nan" and "inf", which differ from the
// format's own spelling. Also used for the "le" bounds.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t Utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // The lead byte's high bits give the length: 0xC3 starts a sequence of 2, while 0x80, a
  // continuation byte, gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  // The mask drops the length bits of the lead byte. For 0xC3 0xA9, n is 2: 0xC3 & 0x1F is 3, and
  // (3 << 6) | 0x29 is 0xE9.
  uint32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  // Overlong forms, surrogates and values past Unicode are not text.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length: 0xC0 0x80 decodes to 0, below the 0x80 that two bytes must reach,
  // and is refused.
  if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return n;
}

// A label value as the format wants it: backslash, quote and newline
// escaped; other control characters and bytes that are not UTF-8 (a domain
// name read from the database may hold anything) would make the scraper
// reject the whole page, so they become U+FFFD.
void AppendLabelValue(std::string& out, std::string_view v) {
  for (size_t i = 0; i < v.size();) {
    char c = v[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      out += "\uFFFD";
    } else if (size_t n = Utf8Length(v, i); n > 0) {
      out.append(v.substr(i, n));
      i += n;
      continue;
    } else {
      // Replaces a single byte and tries again at the next, so a three-byte character cut after
      // two bytes becomes two U+FFFD.
      out += "\uFFFD";
    }
    ++i;
  }
}

void WriteSeries(TextWriter& out, const std::string& name, const LabelNames& names,
                 const LabelValues& values, const Counter& c) {
  out.Sample(name, names, values, static_cast<double>(c.Value()));
}

void WriteSeries(TextWriter& out, const std::string& name, const LabelNames& names,
                 const LabelValues& values, const Gauge& g) {
  out.Sample(name, names, values, g.Value());
}

void WriteSeries(TextWriter& out, const std::string& name, const LabelNames& names,
                 const LabelValues& values, const Histogram& h) {
  // Read the total first: concurrent observations may then only make the
  // buckets larger, never leave +Inf below a finite bucket.
  uint64_t count = h.Count();
  // Buckets are stored apart and summed here. With bounds 1 and 5 and observations 0.5, 3 and 9,
  // the lines read 1, 2 and, for +Inf, 3.
  uint64_t cumulative = 0;
  auto bounds = h.Bounds();
  for (size_t i = 0; i < bounds.size(); ++i) {
    cumulative += h.BucketCount(i);
    // The clamp covers an observation that lands after count was read: a sum of 3 against a count
    // of 2 is written as 2.
    out.Sample(name + "_bucket", names, values, "le", FormatValue(bounds[i]),
               static_cast<double>(std::min(cumulative, count)));
  }
  out.Sample(name + "_bucket", names, values, "le", "+Inf", static_cast<double>(count));
  out.Sample(name + "_sum", names, values, h.Sum());
  out.Sample(name + "_count", names, values, static_cast<double>(count));
}

// The argument only selects the overload by its type and is never dereferenced, so null will do.
const char* TypeName(const Counter*) { return "counter"; }
const char* TypeName(const Gauge*) { return "gauge"; }
const char* TypeName(const Histogram*) { return "histogram"; }

}  // namespace

void TextWriter::Header(std::string_view name, std::string_view help, std::string_view type) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void TextWriter::Sample(std::string_view name, const LabelNames& names, const LabelValues& values,
                        double value) {
  Sample(name, names, values, "", "", value);
}

void TextWriter::Sample(std::string_view name, const LabelNames& names, const LabelValues& values,
                        std::string_view extra_name, std::string_view extra_value, double value) {
  out_ += name;
  labels(names, values, extra_name, extra_value);
  out_ += ' ';
  out_ += FormatValue(value);
  out_ += '\n';
}

void TextWriter::labels(const LabelNames& names, const LabelValues& values,
                        std::string_view extra_name, std::string_view extra_value) {
  // Without labels the braces are left out altogether, giving "name value".
  if (names.empty() && extra_name.empty()) return;
  out_ += '{';
  bool first = true;
  auto one = [&](std::string_view name, std::string_view value) {
    if (!first) out_ += ',';
    first = false;
    out_ += name;
    out_ += "=\"";
    AppendLabelValue(out_, value);
    out_ += '"';
  };
  // A missing value is written as an empty string; values beyond the names are ignored.
  for (size_t i = 0; i < names.size(); ++i) one(names[i], i < values.size() ? values[i] : "");
  if (!extra_name.empty()) one(extra_name, extra_value);
  out_ += '}';
}

// Takes its own copy of the bounds and sorts it, since Observe searches by halving and WriteSeries
// sums upwards. The buckets start at zero.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds.size())) {
  std::ranges::sort(bounds_);
}

void Histogram::Observe(double v) {
  // Finds the first bound not below v, so a value equal to a bound belongs to that bucket. With
  // bounds 1 and 5, 5 goes to index 1, and 9 is counted only in the sum and the total.
  auto at = std::ranges::lower_bound(bounds_, v);
  if (at != bounds_.end()) buckets_[at - bounds_.begin()].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

template <class T>
void Family<T>::Write(TextWriter& out) const {
  // Written even when the family has no series yet.
  out.Header(name_, help_, TypeName(static_cast<const T*>(nullptr)));
  // Held until the last series is written: With on this family waits meanwhile, but updates
  // through a reference already held do not.
  std::lock_guard lock(mu_);
  for (const auto& [values, series] : series_) WriteSeries(out, name_, labels_, values, *series);
}

// Write is defined only in this file, so a new series type needs a line here, its extern twin in
// the header, and overloads of WriteSeries and TypeName.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

Family<Counter>& Registry::AddCounter(std::string name, std::string help, LabelNames labels,
                                      size_t max_series) {
  auto family =
      std::make_unique<Family<Counter>>(std::move(name), std::move(help), std::move(labels),
                                        max_series, [] { return std::make_unique<Counter>(); });
  // Taken before the move. The family stays where it is on the heap, so the reference survives
  // parts_ growing.
  auto& ref = *family;
  parts_.push_back(std::move(family));
  return ref;
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, LabelNames labels,
                                  size_t max_series) {
  auto family =
      std::make_unique<Family<Gauge>>(std::move(name), std::move(help), std::move(labels),
                                      max_series, [] { return std::make_unique<Gauge>(); });
  auto& ref = *family;
  parts_.push_back(std::move(family));
  return ref;
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, LabelNames labels,
                                          std::vector<double> bounds, size_t max_series) {
  // The factory keeps the bounds, and each new histogram copies them from it.
  auto family = std::make_unique<Family<Histogram>>(
      std::move(name), std::move(help), std::move(labels), max_series,
      [bounds = std::move(bounds)] { return std::make_unique<Histogram>(bounds); });
  auto& ref = *family;
  parts_.push_back(std::move(family));
  return ref;
}

void Registry::AddCollector(std::function<void(TextWriter&)> fn) {
  parts_.push_back(std::make_unique<Collector>(std::move(fn)));
}

// Reads parts_ without a lock, which is why nothing may be added once scrapes begin.
std::string Registry::Render() const {
  TextWriter out;
  for (const auto& part : parts_) part->Write(out);
  return out.Text();
}

}  // namespace tarnhold::metrics
