// The nginx runtime record and its history rows in PostgreSQL, and the two
// repositories that read and write them: `NodeRepository` (the local server
// node) and `NginxRuntimeRepository` (`nginx_runtimes` and its three history
// tables).
//
// One host, one runtime: the runtime every flow reads and writes is the one
// of the local node (`GetLocalRuntime`). The local node is the
// `server_nodes` row whose id is the agent's NODE_ID when one exists, else
// the row marked is_localhost; when no node row matches at all, the oldest
// runtime row stands in. On a shared panel database this keeps each agent on
// its own node's row.
//
// Each writer updates only its own columns, so concurrent flows never undo
// each other's writes: process fields (`UpdateProcessFields`), validation
// and last-action columns (`UpdateActionOutcome`), and everything the agent
// detects at start-up (`CreateOrUpdateSingleton`). The panel's columns
// (tags, metadata, cluster role, last-known-good, managed_at) are never
// written by these. `Update` rewrites the whole row and exists for callers
// that really own every column.
//
// NULL columns read as zero values. JSONB columns travel as JSON text; "not
// filled" is "{}" (the column default).
//
// Thread safety: the repositories hold only a reference to the querier (the
// shared pool is safe for concurrent use) and may serve concurrent callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace tarnhold::nginx {

using TimePoint = std::chrono::system_clock::time_point;

// A JSON object kept as its JSON text.
inline constexpr std::string_view kEmptyJSONObject = "{}";

struct NginxRuntime {
  std::string ID;
  std::string NodeID;
  std::string RuntimeName;
  std::string RuntimeType;
  std::string Status;  // "running", "stopped" or "unknown"
  bool IsInstalled = false;
  std::string ManagementMode;  // "full" or "unmanaged"
  std::string ConfigMode;      // "full" or "readonly"
  std::string InstallSource;
  std::string DiscoverySource;
  std::string DetectedVersion;
  std::string BinaryHash;
  std::string ConfigureArguments;
  std::string NginxBinaryPath;
  std::string NginxConfigPath;
  std::string NginxPidPath;
  std::string NginxServiceName;
  std::string NginxModulesPath;
  std::string NginxLogsPath;
  std::string NginxTempPath;
  std::string ManagedIncludePath;
  std::string ManagedSitesPath;
  std::string ManagedSSLPath;
  std::string ManagedUpstreamsPath;
  std::string ManagedCachePath;
  std::string BackupPath;
  bool SupportsHTTP2 = false;
  bool SupportsHTTP3 = false;
  bool SupportsStream = false;
  bool SupportsMail = false;
  bool SupportsBrotli = false;
  bool SupportsGeoIP2 = false;
  bool SupportsModSecurity = false;
  bool SupportsLua = false;
  bool SupportsHotReload = false;
  bool StubStatusEnabled = false;
  std::string StubStatusURL;
  bool MetricsEnabled = false;
  std::optional<int64_t> MasterPID;
  std::optional<int32_t> WorkerCount;
  std::optional<int64_t> UptimeSeconds;
  std::optional<std::string> LastValidationStatus;
  std::optional<std::string> LastValidationError;
  std::optional<TimePoint> LastValidationAt;
  std::optional<TimePoint> LastReloadAt;
  std::optional<std::string> LastReloadStatus;
  std::optional<std::string> LastReloadError;
  bool BackupEnabled = false;
  bool RollbackEnabled = false;
  std::optional<TimePoint> LastKnownGoodConfigAt;
  std::optional<std::string> LastKnownGoodBackupPath;
  std::optional<std::string> ClusterRole;
  std::string Tags{kEmptyJSONObject};
  std::string Metadata{kEmptyJSONObject};
  std::optional<TimePoint> DetectedAt;
  std::optional<TimePoint> ManagedAt;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

struct NginxRuntimeMetrics {
  int64_t ID = 0;
  std::string RuntimeID;
  int64_t ActiveConnections = 0;
  int64_t AcceptedConnections = 0;
  int64_t HandledConnections = 0;
  int64_t TotalRequests = 0;
  int64_t ReadingConnections = 0;
  int64_t WritingConnections = 0;
  int64_t WaitingConnections = 0;
  double RequestsPerSecond = 0;
  int64_t BytesInPerSecond = 0;
  int64_t BytesOutPerSecond = 0;
  double CPUPercent = 0;
  int64_t MemoryBytes = 0;
  int64_t OpenFileDescriptors = 0;
  double AvgRequestTimeMS = 0;
  double P95RequestTimeMS = 0;
  double P99RequestTimeMS = 0;
  double ErrorRate = 0;
  double HTTP4xxPerSecond = 0;
  double HTTP5xxPerSecond = 0;
  std::string CollectionSource;
  TimePoint CollectedAt{};
};

struct NginxConfigBackup {
  std::string ID;
  std::string RuntimeID;
  std::string BackupName;
  std::string BackupType;
  std::string BackupPath;
  std::string Checksum;
  std::optional<int32_t> FileCount;
  std::optional<int64_t> TotalSizeBytes;
  std::string CreatedBy;  // cut to 100 characters when stored
  bool RestorePoint = false;
  std::string Metadata{kEmptyJSONObject};
  TimePoint CreatedAt{};
};

struct NginxReloadEvent {
  std::string ID;
  std::string RuntimeID;
  std::string ActionType;
  std::string Status;
  std::string TriggeredBy;  // cut to 100 characters when stored
  std::optional<bool> ConfigTestPassed;
  std::optional<std::string> ValidationOutput;
  std::optional<std::string> ErrorOutput;
  std::optional<int64_t> DurationMS;
  std::string Metadata{kEmptyJSONObject};
  TimePoint CreatedAt{};
};

struct ServerNode {
  std::string ID;
  std::string Hostname;
  std::optional<std::string> DisplayName;
  std::string NodeType;
  std::string Status;
  std::string IPAddress;
  int Port = 0;
  std::string APIKey;  // never read by the agent
  std::optional<std::string> Region;
  std::optional<std::string> Datacenter;
  std::optional<std::string> RackUnit;
  int CPUCores = 0;
  int MemoryGB = 0;
  int DiskGB = 0;
  bool SupportsWeb = false;
  bool SupportsDB = false;
  bool SupportsMail = false;
  bool SupportsDNS = false;
  bool IsLocalhost = false;
  std::string BindAddress;
  std::optional<std::string> ClusterID;
  std::optional<std::string> ParentNodeID;
  std::optional<std::string> JoinToken;  // never read by the agent
  std::vector<std::string> Tags;
  std::optional<std::string> Notes;
  std::string Metadata{kEmptyJSONObject};
  TimePoint FirstSeen{};
  std::optional<TimePoint> LastHeartbeat;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::optional<TimePoint> DeletedAt;
};

class NodeRepository {
 public:
  explicit NodeRepository(db::Querier& db) : db_(db) {}

  // The local node: the live row whose id is node_id when there is one,
  // else a live row marked is_localhost. nullopt when neither exists.
  Result<std::optional<ServerNode>> GetLocalNode(const Context& ctx, std::string_view node_id = "");

 private:
  db::Querier& db_;
};

// The outcome of one test/reload/restart, written to the runtime row.
struct ActionOutcome {
  bool config_test_passed = false;
  // First error line of a failed test; nullopt clears the column.
  std::optional<std::string> validation_error;
  // The last-action columns: left alone when `reload_status` is nullopt
  // (a plain validation).
  std::optional<std::string> reload_status;
  std::optional<std::string> reload_error;
  TimePoint at{};
};

// The process columns of the runtime row; zero stores NULL.
struct ProcessFields {
  std::string status;  // "running" or "stopped"
  int64_t master_pid = 0;
  int32_t worker_count = 0;
  int64_t uptime_seconds = 0;
};

class NginxRuntimeRepository {
 public:
  // node_id: the agent's NODE_ID (may be empty: the is_localhost node is
  // then the local one).
  explicit NginxRuntimeRepository(db::Querier& db, std::string node_id = "")
      : db_(db), node_id_(std::move(node_id)) {}

  // The runtime of this host (see the header comment): the local node's
  // row, or the oldest row when no node row matches. Every flow that reads
  // "the" runtime calls this.
  Result<std::optional<NginxRuntime>> GetLocalRuntime(const Context& ctx);

  // The oldest row (created_at, then id).
  Result<std::optional<NginxRuntime>> GetSingleton(const Context& ctx);
  Result<std::optional<NginxRuntime>> GetByID(const Context& ctx, std::string_view id);
  Result<std::optional<NginxRuntime>> GetByNodeID(const Context& ctx, std::string_view node_id);

  // Start-up's write. With a local runtime row: keeps its id, node and
  // creation time and rewrites every column detection owns (not the
  // panel's, not last_reload_*). Without one: inserts a row for the local
  // node, failing with "no local server node registered — run
  // 'tarnhold-agent server register' first" when there is none.
  Result<NginxRuntime> CreateOrUpdateSingleton(const Context& ctx, NginxRuntime record);
  Result<NginxRuntime> CreateOrUpdate(const Context& ctx, NginxRuntime record) {
    return CreateOrUpdateSingleton(ctx, std::move(record));
  }

  // Rewrites every updatable column from the record (see the header).
  Result<NginxRuntime> Update(const Context& ctx, NginxRuntime record);
  // Column-scoped writes; an id that matches no row is kNotFound.
  Status UpdateProcessFields(const Context& ctx, std::string_view id, const ProcessFields& p);
  Status UpdateActionOutcome(const Context& ctx, std::string_view id, const ActionOutcome& o);

  Result<NginxRuntimeMetrics> StoreMetrics(const Context& ctx, NginxRuntimeMetrics sample);
  Result<std::optional<NginxRuntimeMetrics>> GetLatestMetrics(const Context& ctx,
                                                              std::string_view runtime_id);
  Result<NginxConfigBackup> StoreBackup(const Context& ctx, NginxConfigBackup backup);
  Result<NginxReloadEvent> StoreReloadEvent(const Context& ctx, NginxReloadEvent event);
  Status DeleteByNodeID(const Context& ctx, std::string_view node_id);

  const std::string& node_id() const { return node_id_; }

 private:
  Result<std::optional<NginxRuntime>> queryOne(const Context& ctx, std::string_view tail,
                                               const db::Params& params);
  Result<NginxRuntime> insertRuntime(const Context& ctx, NginxRuntime record);
  Result<NginxRuntime> updateDetected(const Context& ctx, NginxRuntime record);
  Result<std::string> resolveLocalNodeID(const Context& ctx);

  db::Querier& db_;
  std::string node_id_;
};

}  // namespace tarnhold::nginx
