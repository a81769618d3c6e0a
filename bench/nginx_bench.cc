// nginx control against the bare commands, on the sandbox's real nginx
// (run through bench/nginx_run.sh):
//   - a process snapshot from /proc beside the pgrep/ps probes;
//   - "validate" (Manager::ValidateConfig) and "reload" (test + reload through
//     systemctl) at 1, 1000 and 5000 generated vhosts beside bare `nginx -t`
//     and `systemctl reload`;
//   - a configuration copy of the 1000-vhost tree beside `cp -a`.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "nginx/manager.h"
#include "nginx/metrics.h"

namespace {

namespace fs = std::filesystem;
using tarnhold::Context;
using namespace tarnhold::nginx;

const std::string kConf = "/etc/tarnhold-nginx";
// Must stay below kConf: strings at namespace scope in one source file are initialized in order of
// definition.
const std::string kSites = kConf + "/sites-enabled";
// The one process runner of the bench program.
tarnhold::ProcessRunner g_runner;

// Aborts when the command cannot be run or does not succeed, so a failing command never yields a
// timing. Each call uses a temporary runner, separate from g_runner.
void Run(std::vector<std::string> argv) {
  tarnhold::ProcessOptions opts;
  opts.argv = std::move(argv);
  auto r = tarnhold::ProcessRunner().Run(Context::Background(), opts);
  if (!r || !r->Success()) std::abort();
}

// Replaces the generated vhosts with n of them and reloads so that nginx
// runs with them.
void GenerateVhosts(int n) {
  // Remembers the installed count across all benchmarks, so repeated calls with the same n cost
  // nothing. The start value -1 matches no real count, which makes the first call always generate.
  static int current = -1;
  if (current == n) return;
  fs::create_directories(kSites);
  // Clearing the directory first matters when the count shrinks: going from 5000 to 1 would
  // otherwise leave 4999 old sites.
  for (auto& e : fs::directory_iterator(kSites)) fs::remove(e.path());
  fs::create_directories("/var/www/bench");
  for (int i = 0; i < n; ++i) {
    std::ofstream(kSites + "/site" + std::to_string(i) + ".conf")
        << "server {\n    listen 127.0.0.1:80;\n    server_name site" << i
        << ".example.test www.site" << i
        << ".example.test;\n    root /var/www/bench;\n"
           "    location / { try_files $uri $uri/ =404; }\n"
           "    location ~ \\.php$ { return 403; }\n}\n";
  }
  Run({"systemctl", "reload", "tarnhold-nginx"});
  // Reached only after a successful reload, since Run aborts otherwise.
  current = n;
}

// Starts from the default runtime and overrides the binary and pid file, so that the manager
// addresses the bench's nginx instance.
Manager BenchManager() {
  control::NginxRuntime rt = control::DefaultRuntime();
  rt.BinaryPath = "/usr/sbin/nginx";
  rt.Installed = true;
  Manager m = NewManagerWithRuntime(rt, g_runner);
  m.SetCustomPidFile("/run/tarnhold-nginx.pid");
  return m;
}

void BM_SnapshotProc(benchmark::State& state) {
  Manager m = BenchManager();
  for (auto _ : state) {
    NginxMetrics s = m.GetMetrics(Context::Background());
    // The running nginx must have exactly two workers; any other count aborts, here and in the
    // pgrep/ps variant.
    if (!s.Running || s.WorkerProcesses != 2) std::abort();
  }
  // A constant written by hand, not a measurement.
  state.counters["launches"] = 0;
}
BENCHMARK(BM_SnapshotProc)->Unit(benchmark::kMicrosecond);

void BM_SnapshotPgrepPs(benchmark::State& state) {
  MetricsCollector c("/usr/sbin/nginx", kConf, "", "/nonexistent.pid", g_runner);
  const Context ctx = Context::Background();
  for (auto _ : state) {
    // This pid feeds the worker and uptime probes, so the order is fixed; it is checked for zero
    // only after all probes have run.
    int pid = c.GetPIDViaPsCommand(ctx);
    auto workers = c.GetWorkerPIDsViaPgrep(ctx, pid);
    int count = c.GetWorkerCountFromProcessName(ctx);
    benchmark::DoNotOptimize(c.GetUptimeSecondsViaPs(ctx, pid));
    if (pid == 0 || count != 2) std::abort();
    benchmark::DoNotOptimize(workers);
  }
  // One for each of the four probe calls in the loop; adjust it when adding or removing one.
  state.counters["launches"] = 4;
}
BENCHMARK(BM_SnapshotPgrepPs)->Unit(benchmark::kMicrosecond);

void BM_Validate(benchmark::State& state) {
  // Runs ahead of the timed loop, so writing the vhosts and reloading stay out of the result, as
  // in the benchmarks below.
  GenerateVhosts(static_cast<int>(state.range(0)));
  Manager m = BenchManager();
  for (auto _ : state) {
    if (!m.ValidateConfig(Context::Background()).Valid) std::abort();
  }
}
void BM_BareNginxTest(benchmark::State& state) {
  GenerateVhosts(static_cast<int>(state.range(0)));
  for (auto _ : state) Run({"/usr/sbin/nginx", "-t", "-q", "-c", kConf + "/nginx.conf"});
}
void BM_TestAndReload(benchmark::State& state) {
  GenerateVhosts(static_cast<int>(state.range(0)));
  Manager m = BenchManager();
  for (auto _ : state) {
    if (!m.ValidateConfig(Context::Background()).Valid) std::abort();
    // Timed together with the validation above, to match the two commands of BM_BareTestAndReload.
    if (!m.ReloadConfig(Context::Background()).Success) std::abort();
  }
}
void BM_BareTestAndReload(benchmark::State& state) {
  GenerateVhosts(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Run({"/usr/sbin/nginx", "-t", "-q", "-c", kConf + "/nginx.conf"});
    Run({"systemctl", "reload", "tarnhold-nginx"});
  }
}
// Each benchmark steps through 1, 1000 and 5000 vhosts, so every registered run changes the count
// and regenerates the tree. Three iterations keep the large sizes affordable.
#define VHOSTS(b) \
  BENCHMARK(b)->Arg(1)->Arg(1000)->Arg(5000)->Iterations(3)->Unit(benchmark::kMillisecond)
VHOSTS(BM_Validate);
VHOSTS(BM_BareNginxTest);
VHOSTS(BM_TestAndReload);
VHOSTS(BM_BareTestAndReload);

void BM_Backup(benchmark::State& state) {
  // BM_BareCpA asks for the same count, so when it runs right after this one the tree is reused.
  GenerateVhosts(1000);
  BackupManager b(kConf, "/var/backups/bench");
  for (auto _ : state) {
    if (!b.BackupConfig().Success) std::abort();
    // Deleting the copy is left out of the time and keeps copies from piling up on disk.
    state.PauseTiming();
    fs::remove_all("/var/backups/bench");
    state.ResumeTiming();
  }
}
void BM_BareCpA(benchmark::State& state) {
  GenerateVhosts(1000);
  for (auto _ : state) {
    // The target must not exist beforehand: cp would then copy into it, as
    // bench-cp/tarnhold-nginx, instead of creating it. The parent /var/backups must exist, because
    // cp does not create it.
    Run({"cp", "-a", kConf, "/var/backups/bench-cp"});
    state.PauseTiming();
    fs::remove_all("/var/backups/bench-cp");
    state.ResumeTiming();
  }
}
// A fixed count also bounds the untimed deletions, which the library's own choice of iterations
// would not take into account.
BENCHMARK(BM_Backup)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCpA)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
