// Snapshots of the nginx processes on this host: the master (found through
// its pid file, the fallback pid files, then the process table), its
// workers, its uptime, resident memory and CPU use.
//
// A pid counts only when the process exists and is an nginx master (comm
// "nginx", title "nginx: master process ..."): a stale or garbage pid file
// never makes a stopped nginx look running. Facts come from /proc; the
// pgrep/ps probes remain available for hosts and comparisons that want them
// (each with a 10 s limit).
//
// CPU use is a percentage of one CPU: the master's and its workers' ticks
// between two snapshots of the same master, taken anywhere in the process
// (the previous sample is kept process-wide, keyed by the master's pid and
// start time); 0 for the first snapshot.
//
// Thread safety: a MetricsCollector may be used from several threads; the
// shared CPU sample is guarded internally. The probes never fail: anything
// unreadable gives its zero value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace tarnhold::nginx {

struct NginxMetrics {
  std::chrono::system_clock::time_point Timestamp{};
  bool Running = false;
  int MasterPID = 0;
  int WorkerProcesses = 0;
  int64_t UptimeSeconds = 0;
  std::vector<int> WorkerPIDs;
  int Connections = 0;
  uint64_t RequestsTotal = 0;
  double RequestsPerSec = 0;
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
  int ActiveConnections = 0;
  int IdleConnections = 0;
  std::vector<std::string> UpstreamServers;
  std::string ConfigPath;
  std::string BinaryPath;
  double CPUUsage = 0;  // percent of one CPU since the previous snapshot
  uint64_t MemoryUsage = 0;
  std::string Status;  // "running" or "stopped"
  int ErrorCount = 0;
};

// The pid a pid file holds: its trimmed content as a positive decimal
// integer, else nullopt.
std::optional<int> ParsePidFile(std::string_view content);

// Facts of one process from /proc; nullopt when it is gone or unreadable.
struct ProcStat {
  int pid = 0;
  std::string comm;
  int ppid = 0;
  uint64_t utime = 0;      // clock ticks
  uint64_t stime = 0;      // clock ticks
  uint64_t starttime = 0;  // clock ticks after boot
};
// Parses the text of /proc/<pid>/stat.
std::optional<ProcStat> ParseProcStat(std::string_view text);
// True when pid is a live nginx master process.
bool IsNginxMaster(int pid);

class MetricsCollector {
 public:
  MetricsCollector(std::string binary_path, std::string config_path, std::string status_url,
                   std::string pid_file, tarnhold::Executor& runner);

  NginxMetrics CollectMetrics(const Context& ctx) const;

  // The master: the pid file, the fallback pid files, then a live master
  // in the process table whose title names this collector's executable.
  std::pair<int, bool> GetMasterPID(const Context& ctx) const;
  // The master's workers (children titled "nginx: worker process").
  std::vector<int> GetWorkerPIDs(int master_pid) const;
  int64_t GetUptimeSeconds(int pid) const;
  uint64_t GetProcessMemory(int pid) const;
  // Percent of one CPU used by the master and its workers since the
  // previous snapshot of the same master.
  double GetProcessCPU(int master_pid, const std::vector<int>& workers) const;

  // The program probes (pgrep/ps), kept for comparison with /proc.
  int GetPIDViaPsCommand(const Context& ctx) const;
  std::vector<int> GetWorkerPIDsViaPgrep(const Context& ctx, int master_pid) const;
  int GetWorkerCountFromProcessName(const Context& ctx) const;
  int64_t GetUptimeSecondsViaPs(const Context& ctx, int pid) const;

  void setPidFile(std::string pid_file) { pidFile_ = std::move(pid_file); }
  const std::string& pidFile() const { return pidFile_; }

 private:
  std::string binaryPath_;
  std::string configPath_;
  std::string statusURL_;
  std::string pidFile_;
  tarnhold::Executor* runner_;
};

// The live master named by pid_file or, failing that, one of the fallback
// pid files; 0 when none qualifies. Used by the reloader for the pids it
// reports before and after an action.
int FindMasterFromPidFiles(const std::string& pid_file);

}  // namespace tarnhold::nginx
