/*
 * Turns the kernel's text files into numbers about CPU, memory, mounts, load, uptime and
 * temperature. A reader loads a whole file and hands the text to a parser that does no I/O and
 * cuts it into lines and fields as views, copying what it returns. Disk sizes come from statvfs
 * instead, called for each mount that ParseMounts lets through. CPU usage is the one figure that
 * needs two samples: usageFrom compares the new counters with those kept from an earlier call, so
 * the first call on a collector gives 0.
 */
#include "monitoring/collectors.h"

#include <sched.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/fd.h"
#include "base/format.h"
#include "base/paths.h"

namespace tarnhold::monitoring {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Runs of white space separate fields and yield no empty ones. The views point into s, which must
// outlive the result.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kSpace, i);
    if (i == s.npos) break;
    size_t end = s.find_first_of(kSpace, i);
    if (end == s.npos) end = s.size();
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

// Calls fn for every line (without its line break) until fn returns false.
template <class Fn>
void ForEachLine(std::string_view text, Fn fn) {
  // Empty lines in the middle are passed to fn, but a line break at the very end does not produce
  // an extra empty line.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!fn(line)) return;
    if (nl == text.npos) return;
    text.remove_prefix(nl + 1);
  }
}

// 0 for anything that is not a plain unsigned decimal.
uint64_t UintOrZero(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field has to be consumed: "12kB", "-1", an empty field and a value above 64 bits
  // each give 0.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

std::optional<double> Double(std::string_view s) {
  // strtod would skip leading white space by itself, so it is refused here; trailing characters
  // are caught by the end check below.
  if (s.empty() || std::string_view(kSpace).find(s.front()) != std::string_view::npos) {
    return std::nullopt;
  }
  // strtod needs a terminating NUL, which a view into a larger text does not have.
  std::string copy(s);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

// Decodes the \ooo escapes the kernel writes for spaces, tabs, newlines and
// backslashes in mount table fields.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    // \040 becomes 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits after it
    // is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool IsGoSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Just past the colon of the next "<key>\s*:" in text at or after `from`
// (which moves on), or npos.
size_t AfterKeyColon(std::string_view text, std::string_view key, size_t& from) {
  while (true) {
    size_t at = text.find(key, from);
    if (at == text.npos) return text.npos;
    // Moving on by one character guarantees progress, whether this hit is returned or rejected for
    // lacking a colon, and lets the caller ask again for a later one.
    from = at + 1;
    size_t i = at + key.size();
    while (i < text.size() && IsGoSpace(text[i])) ++i;
    if (i < text.size() && text[i] == ':') return i + 1;
  }
}

// Guest is left out because the kernel already includes guest time in User; adding it would count
// that time twice.
uint64_t Total(const CPUStat& s) {
  return s.User + s.Nice + s.System + s.Idle + s.IOWait + s.IRQ + s.SoftIRQ + s.Steal;
}

}  // namespace

Result<CPUStat> ParseCPUStat(std::string_view text) {
  std::optional<std::string_view> found;
  ForEachLine(text, [&](std::string_view line) {
    // The space after "cpu" keeps the per-CPU lines such as "cpu0" out.
    if (line.starts_with("cpu ")) {
      found = line;
      return false;
    }
    return true;
  });
  if (!found) return Fail(Error("cpu line not found"));
  auto f = Fields(*found);
  // The label and at least user, nice, system and idle must be there.
  if (f.size() < 5) return Fail(Error("invalid cpu stat"));
  CPUStat s;
  uint64_t* fields[] = {&s.User, &s.Nice,    &s.System, &s.Idle, &s.IOWait,
                        &s.IRQ,  &s.SoftIRQ, &s.Steal,  &s.Guest};
  // Columns missing from a shorter line stay 0, and those after Guest are ignored.
  for (size_t i = 1; i < f.size() && i - 1 < std::size(fields); ++i) {
    *fields[i - 1] = UintOrZero(f[i]);
  }
  return s;
}

std::optional<std::string> ParseCPUModel(std::string_view text) {
  std::optional<std::string> model;
  // Searching line by line keeps the white space before the colon from running into the next line.
  ForEachLine(text, [&](std::string_view line) {
    size_t from = 0;
    for (size_t after; (after = AfterKeyColon(line, "model name", from)) != line.npos;) {
      // The name needs at least one character after the colon.
      if (after < line.size()) {
        model = std::string(TrimSpace(line.substr(after)));
        return false;
      }
    }
    return true;
  });
  return model;
}

Result<double> ParseCPUFrequency(std::string_view text) {
  size_t from = 0;
  for (size_t start; (start = AfterKeyColon(text, "cpu MHz", from)) != text.npos;) {
    while (start < text.size() && IsGoSpace(text[start])) ++start;
    size_t end = start;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) {
      ++end;
    }
    // A key with no number after its colon is passed over and the search goes on. A run such as
    // "1.2.3" ends the search but does not parse, so it gives 0.
    if (end > start) return Double(text.substr(start, end - start)).value_or(0);
  }
  return Fail(Error("frequency not found"));
}

std::vector<MountInfo> ParseMounts(std::string_view text) {
  static constexpr std::string_view kSkipDevices[] = {"none",    "proc",      "sysfs",  "devpts",
                                                      "tmpfs",   "cgroup",    "pstore", "bpf",
                                                      "tracefs", "securityfs"};
  static constexpr std::string_view kSkipPoints[] = {"/dev", "/sys", "/proc", "/run", "/boot/efi"};
  std::vector<MountInfo> out;
  ForEachLine(text, [&](std::string_view line) {
    if (line.starts_with("#")) return true;
    auto f = Fields(line);
    if (f.size() < 3) return true;
    MountInfo m{Unescape(f[0]), Unescape(f[1]), std::string(f[2]), ""};
    // Devices are matched by prefix, so "cgroup" drops "cgroup2" as well.
    auto starts = [&](std::string_view p) { return m.Device.starts_with(p); };
    if (std::ranges::any_of(kSkipDevices, starts)) return true;
    if (m.FSType == "autofs" || m.FSType == "binfmt_misc") return true;
    // Mount points are matched whole: "/run" is dropped here, "/run/data" is not.
    if (std::ranges::find(kSkipPoints, m.MountPoint) != std::end(kSkipPoints)) return true;
    // The slash in the prefix keeps a mount such as "/snapshots" in the result.
    if (m.MountPoint == "/snap" || m.MountPoint.starts_with("/snap/")) return true;
    if (m.MountPoint == "/") {
      m.Label = "root";
    } else {
      // "/var/lib" becomes "var_lib".
      m.Label = m.MountPoint.starts_with("/") ? m.MountPoint.substr(1) : m.MountPoint;
      std::ranges::replace(m.Label, '/', '_');
    }
    out.push_back(std::move(m));
    return true;
  });
  return out;
}

Result<LoadAvg> ParseLoadAvg(std::string_view text) {
  auto f = Fields(text);
  if (f.size() < 3) return Fail(Error("invalid loadavg format"));
  return LoadAvg{Double(f[0]).value_or(0), Double(f[1]).value_or(0), Double(f[2]).value_or(0)};
}

MemInfo ParseMemInfo(std::string_view text) {
  MemInfo m;
  struct Key {
    std::string_view name;
    uint64_t MemInfo::*field;
  };
  static constexpr Key kKeys[] = {
      {"MemTotal", &MemInfo::Total},
      {"MemFree", &MemInfo::Free},
      {"MemAvailable", &MemInfo::Available},
      {"Buffers", &MemInfo::Buffers},
      {"Cached", &MemInfo::Cached},
      {"SReclaimable", &MemInfo::SReclaimable},
      {"Shmem", &MemInfo::Shmem},
      {"SwapTotal", &MemInfo::SwapTotal},
      {"SwapFree", &MemInfo::SwapFree},
  };
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 2) return true;
    std::string_view key = f[0];
    if (key.ends_with(":")) key.remove_suffix(1);
    for (const auto& k : kKeys) {
      // The file counts in kB: "MemTotal: 16384 kB" is stored as 16777216 bytes. Names are
      // compared whole, so "SwapCached" does not overwrite Cached, and a key that does not appear
      // leaves its field at 0.
      if (k.name == key) m.*k.field = UintOrZero(f[1]) * 1024;
    }
    return true;
  });
  return m;
}

Result<std::pair<uint64_t, std::string>> ParseUptime(std::string_view text) {
  auto f = Fields(text);
  if (f.empty()) return Fail(Error("invalid uptime format"));
  auto v = Double(f[0]);
  if (!v) {
    return Fail(Errorf("strconv.ParseFloat: parsing {}: invalid syntax", Quote(f[0])));
  }
  // Converting a negative double to an unsigned integer is undefined, so anything not above zero
  // becomes 0.
  uint64_t s = *v > 0 ? static_cast<uint64_t>(*v) : 0;
  // 93784 seconds reads "1d 2h 3m"; the remaining 4 seconds are dropped.
  return std::pair{s, fmt::format("{}d {}h {}m", s / 86400, (s % 86400) / 3600, (s % 3600) / 60)};
}

std::optional<double> ParseTemperature(std::string_view text) {
  auto v = Double(TrimSpace(text));
  if (!v) return std::nullopt;
  // 45000 gives 45, and so does 45; exactly 1000 is left as it is.
  return *v > 1000 ? *v / 1000 : *v;
}

CPUCollector::CPUCollector() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, which can be fewer than the host has. When the mask
  // cannot be read the count is 1.
  cores_ = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

CPUCollector NewCPUCollector() { return CPUCollector(); }

double CPUCollector::usageFrom(const CPUStat& now) {
  if (!prevStat_) {
    prevStat_ = now;
    prevTime_ = std::chrono::steady_clock::now();
    return 0;
  }
  // Signed differences: a counter may go backwards (iowait does, and the
  // aggregate shrinks when a CPU goes offline).
  int64_t dtotal = static_cast<int64_t>(Total(now) - Total(*prevStat_));
  int64_t didle =
      static_cast<int64_t>((now.Idle + now.IOWait) - (prevStat_->Idle + prevStat_->IOWait));
  // No time has passed between the samples, so there is nothing to divide by; the older sample
  // stays as the base.
  if (dtotal == 0) return 0;
  prevStat_ = now;
  prevTime_ = std::chrono::steady_clock::now();
  // Tested after the new sample is stored, so the next call compares against the lower counters
  // and recovers.
  if (dtotal < 0) return 0;
  // Idle time may shrink or grow by more than the total; the clamp keeps the result within 0 to
  // 100. With a total up by 200 and idle up by 50, the usage is 75.
  didle = std::clamp<int64_t>(didle, 0, dtotal);
  return static_cast<double>(dtotal - didle) / static_cast<double>(dtotal) * 100;
}

Result<double> CPUCollector::GetUsagePercent() {
  auto text = TRY(ReadFile(paths::kProcStat));
  // A failed read or parse returns before the stored sample changes, so the next success covers
  // the whole gap.
  CPUStat s = TRY(ParseCPUStat(text));
  return usageFrom(s);
}

std::string CPUCollector::GetModel() const {
  auto text = ReadFile(paths::kProcCpuInfo);
  if (!text) return "Unknown";
  return ParseCPUModel(*text).value_or("Unknown");
}

Result<double> CPUCollector::GetFrequencyMHz() const {
  auto text = TRY(ReadFile(paths::kProcCpuInfo));
  return ParseCPUFrequency(text);
}

Result<double> CPUCollector::GetTemperature() const {
  // The first zone in list order that can be read and parsed wins.
  for (const char* path : paths::kThermalZoneTemps) {
    auto text = ReadFile(path);
    if (!text) continue;
    if (auto t = ParseTemperature(*text)) return *t;
  }
  return Fail(Error("temperature not available"));
}

Result<DiskUsage> getDiskUsage(const std::string& mount_point) {
  struct statvfs st {};
  if (::statvfs(mount_point.c_str(), &st) != 0) {
    return Fail(Error::FromErrno("statfs " + mount_point, errno));
  }
  // Block counts are in units of f_frsize; f_bsize stands in when that is 0.
  uint64_t bs = st.f_frsize ? st.f_frsize : st.f_bsize;
  // The cap keeps the unsigned subtraction below from wrapping.
  uint64_t avail = std::min<uint64_t>(st.f_bavail, st.f_blocks);
  return DiskUsage{st.f_blocks * bs, (st.f_blocks - avail) * bs, avail * bs};
}

Result<std::vector<MountInfo>> DiskCollector::GetMounts() const {
  auto text = TRY(ReadFile(paths::kProcMounts));
  return ParseMounts(text);
}

Result<DiskCollector::Metrics> DiskCollector::GetMetrics() const {
  auto mounts = TRY(GetMounts());
  Metrics out;
  for (const auto& m : mounts) {
    auto usage = getDiskUsage(m.MountPoint);
    // A mount that cannot be measured is left out of the list and the totals instead of failing
    // the whole call.
    if (!usage) continue;
    double pct = usage->Total ? static_cast<double>(usage->Used) / usage->Total * 100 : 0;
    out.Mounts.push_back(
        MountUsage{m.Label, m.Device, usage->Total, usage->Used, usage->Free, m.FSType, pct});
    out.Total += usage->Total;
    out.Used += usage->Used;
  }
  return out;
}

Result<LoadAvg> LoadCollector::GetLoadAvg() const {
  auto text = TRY(ReadFile(paths::kProcLoadAvg));
  return ParseLoadAvg(text);
}

Result<MemInfo> MemoryCollector::ReadMemInfo() const {
  auto text = TRY(ReadFile(paths::kProcMemInfo));
  return ParseMemInfo(text);
}

MemoryCollector::Metrics MemoryMetricsFrom(const MemInfo& m) {
  MemoryCollector::Metrics out;
  // Memory the kernel could reclaim for new work is part of Available, so most page cache does not
  // count as used.
  out.Used = m.Total - m.Available;
  out.Available = m.Available;
  out.Cached = m.Cached + m.SReclaimable;
  out.Buffers = m.Buffers;
  out.SwapUsed = m.SwapTotal - m.SwapFree;
  out.SwapTotal = m.SwapTotal;
  out.UsagePercent = m.Total ? static_cast<double>(out.Used) / m.Total * 100 : 0;
  return out;
}

Result<MemoryCollector::Metrics> MemoryCollector::GetMetrics() const {
  MemInfo m = TRY(ReadMemInfo());
  return MemoryMetricsFrom(m);
}

Result<UptimeCollector::Uptime> UptimeCollector::GetUptime() const {
  auto text = TRY(ReadFile(paths::kProcUptime));
  auto [s, human] = TRY(ParseUptime(text));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Boot time is derived from the wall clock, so it shifts when that clock is set, and rounding to
  // whole seconds can move it by one between calls.
  return Uptime{s, human, now - static_cast<int64_t>(s)};
}

}  // namespace tarnhold::monitoring
