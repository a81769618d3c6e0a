/*
 * Maps runtime, metrics, backup, reload-event and server-node records to PostgreSQL rows and back.
 * One table of column names and binders drives the runtime SQL: the SELECT list, the INSERT and
 * the UPDATEs are built from it, and rows are then read back by position. Start-up's write first
 * looks up the local node's runtime, then updates the detected columns of that row or inserts a
 * new one. The narrower writers use fixed statements that touch only a few columns. The record
 * writers return the caller's record, refreshed with values the database hands back.
 */
#include "nginx/runtime.h"

#include <algorithm>
#include <functional>

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/uuid.h"
#include "db/row_reader.h"

namespace tarnhold::nginx {
namespace {

using Bind = std::function<db::Param(const NginxRuntime&)>;

// Ties a column name to the code that turns the matching record field into a query parameter. The
// SQL text and its parameters come from the same entry, so a name cannot be paired with another
// column's value.
struct Column {
  std::string_view name;
  Bind bind;
};

// clang-format off
#define TEXT(col, field) \
  Column { #col, [](const NginxRuntime& r) { return db::Text(r.field); } }
// The # operator turns the column argument into its string name, so BOOL(is_installed,
// IsInstalled) yields the name "is_installed" and a lambda that binds r.IsInstalled.
#define BOOL(col, field) \
  Column { #col, [](const NginxRuntime& r) { return db::Bool(r.field); } }
// The optional binders send NULL for nullopt, so an update with an unset field clears the column
// instead of leaving its old value.
#define OPT_TEXT(col, field) \
  Column { #col, [](const NginxRuntime& r) { return db::OptionalText(r.field); } }
#define OPT_INT(col, field) \
  Column { #col, [](const NginxRuntime& r) { return db::OptionalInt(r.field); } }
#define OPT_TIME(col, field) \
  Column { #col, [](const NginxRuntime& r) { return db::OptionalTime(r.field); } }
// clang-format on

// Every column of nginx_runtimes in table order, with how to bind it.
const std::vector<Column>& RuntimeColumns() {
  // Built once, on the first call, and shared afterwards; the initialisation of a local static is
  // thread-safe. The order is a contract with ScanRuntime, which reads the selected values by
  // position. A new column has to go in at the same place in both, or each later field would
  // receive its neighbour's value.
  static const std::vector<Column> kColumns = {
      TEXT(id, ID),
      TEXT(node_id, NodeID),
      TEXT(runtime_name, RuntimeName),
      TEXT(runtime_type, RuntimeType),
      TEXT(status, Status),
      BOOL(is_installed, IsInstalled),
      TEXT(management_mode, ManagementMode),
      TEXT(config_mode, ConfigMode),
      TEXT(install_source, InstallSource),
      TEXT(discovery_source, DiscoverySource),
      TEXT(detected_version, DetectedVersion),
      TEXT(binary_hash, BinaryHash),
      TEXT(configure_arguments, ConfigureArguments),
      TEXT(nginx_binary_path, NginxBinaryPath),
      TEXT(nginx_config_path, NginxConfigPath),
      TEXT(nginx_pid_path, NginxPidPath),
      TEXT(nginx_service_name, NginxServiceName),
      TEXT(nginx_modules_path, NginxModulesPath),
      TEXT(nginx_logs_path, NginxLogsPath),
      TEXT(nginx_temp_path, NginxTempPath),
      TEXT(managed_include_path, ManagedIncludePath),
      TEXT(managed_sites_path, ManagedSitesPath),
      TEXT(managed_ssl_path, ManagedSSLPath),
      TEXT(managed_upstreams_path, ManagedUpstreamsPath),
      TEXT(managed_cache_path, ManagedCachePath),
      TEXT(backup_path, BackupPath),
      BOOL(supports_http2, SupportsHTTP2),
      BOOL(supports_http3, SupportsHTTP3),
      BOOL(supports_stream, SupportsStream),
      BOOL(supports_mail, SupportsMail),
      BOOL(supports_brotli, SupportsBrotli),
      BOOL(supports_geoip2, SupportsGeoIP2),
      BOOL(supports_modsecurity, SupportsModSecurity),
      BOOL(supports_lua, SupportsLua),
      BOOL(supports_hot_reload, SupportsHotReload),
      BOOL(stub_status_enabled, StubStatusEnabled),
      TEXT(stub_status_url, StubStatusURL),
      BOOL(metrics_enabled, MetricsEnabled),
      OPT_INT(master_pid, MasterPID),
      OPT_INT(worker_count, WorkerCount),
      OPT_INT(uptime_seconds, UptimeSeconds),
      OPT_TEXT(last_validation_status, LastValidationStatus),
      OPT_TEXT(last_validation_error, LastValidationError),
      OPT_TIME(last_validation_at, LastValidationAt),
      OPT_TIME(last_reload_at, LastReloadAt),
      OPT_TEXT(last_reload_status, LastReloadStatus),
      OPT_TEXT(last_reload_error, LastReloadError),
      BOOL(backup_enabled, BackupEnabled),
      BOOL(rollback_enabled, RollbackEnabled),
      OPT_TIME(last_known_good_config_at, LastKnownGoodConfigAt),
      OPT_TEXT(last_known_good_backup_path, LastKnownGoodBackupPath),
      OPT_TEXT(cluster_role, ClusterRole),
      TEXT(tags, Tags),
      TEXT(metadata, Metadata),
      OPT_TIME(detected_at, DetectedAt),
      OPT_TIME(managed_at, ManagedAt),
      Column{"created_at", [](const NginxRuntime& r) { return db::Time(r.CreatedAt); }},
      Column{"updated_at", [](const NginxRuntime& r) { return db::Time(r.UpdatedAt); }},
  };
  return kColumns;
}

#undef TEXT
#undef BOOL
#undef OPT_TEXT
#undef OPT_INT
#undef OPT_TIME

// A linear search by exact name. The returned reference points into the static table, so it stays
// valid for as long as the program runs.
const Column& ColumnNamed(std::string_view name) {
  for (const auto& c : RuntimeColumns())
    if (c.name == name) return c;
  // The names looked up come from the constant lists below and not from input, so a miss cannot be
  // caused by data. A name added to one of those lists must also be in RuntimeColumns, or the
  // first statement built from that list ends the process.
  std::abort();  // a misspelt column list is a programming error
}

// Gives "id, node_id, runtime_name, ..." in table order. Naming the columns instead of using *
// keeps the positions that ScanRuntime relies on independent of the physical order in the
// database.
std::string RuntimeColumnList() {
  std::vector<std::string_view> names;
  for (const auto& c : RuntimeColumns()) names.push_back(c.name);
  return fmt::format("{}", fmt::join(names, ", "));
}

// The columns that start-up writes from what it detected. Left alone: the
// identity, node and creation time, the panel's columns and the outcome of
// the last action.
// clang-format off
constexpr std::string_view kDetectedColumns[] = {
    "runtime_name", "runtime_type", "status", "is_installed", "management_mode", "config_mode",
    "install_source", "discovery_source", "detected_version", "binary_hash",
    "configure_arguments", "nginx_binary_path", "nginx_config_path", "nginx_pid_path",
    "nginx_service_name", "nginx_modules_path", "nginx_logs_path", "nginx_temp_path",
    "managed_include_path", "managed_sites_path", "managed_ssl_path", "managed_upstreams_path",
    "managed_cache_path", "backup_path", "supports_http2", "supports_http3", "supports_stream",
    "supports_mail", "supports_brotli", "supports_geoip2", "supports_modsecurity", "supports_lua",
    "supports_hot_reload", "stub_status_enabled", "stub_status_url", "metrics_enabled",
    "master_pid", "worker_count", "uptime_seconds", "last_validation_status",
    "last_validation_error", "last_validation_at", "backup_enabled", "rollback_enabled",
    "detected_at", "updated_at"};
// clang-format on

// The whole-row update's columns.
// clang-format off
constexpr std::string_view kUpdateColumns[] = {
    "runtime_name", "status", "is_installed", "management_mode", "config_mode",
    "detected_version", "binary_hash", "configure_arguments", "nginx_binary_path",
    "nginx_config_path", "nginx_pid_path", "nginx_service_name", "nginx_modules_path",
    "nginx_logs_path", "nginx_temp_path", "managed_include_path", "managed_sites_path",
    "managed_ssl_path", "managed_upstreams_path", "managed_cache_path", "backup_path",
    "supports_http2", "supports_http3", "supports_stream", "supports_mail", "supports_brotli",
    "supports_geoip2", "supports_modsecurity", "supports_lua", "supports_hot_reload",
    "stub_status_enabled", "stub_status_url", "metrics_enabled", "master_pid", "worker_count",
    "uptime_seconds", "last_validation_status", "last_validation_error", "last_validation_at",
    "last_reload_at", "last_reload_status", "last_reload_error", "backup_enabled",
    "rollback_enabled", "last_known_good_config_at", "last_known_good_backup_path",
    "cluster_role", "tags", "metadata", "managed_at", "updated_at"};
// clang-format on

// The insert's columns; the rest take their defaults.
// clang-format off
constexpr std::string_view kInsertColumns[] = {
    "id", "node_id", "runtime_name", "runtime_type", "status", "is_installed", "management_mode",
    "config_mode", "install_source", "discovery_source", "detected_version", "binary_hash",
    "configure_arguments", "nginx_binary_path", "nginx_config_path", "nginx_pid_path",
    "nginx_service_name", "nginx_modules_path", "nginx_logs_path", "nginx_temp_path",
    "managed_include_path", "managed_sites_path", "managed_ssl_path", "managed_upstreams_path",
    "managed_cache_path", "backup_path", "supports_http2", "supports_http3", "supports_stream",
    "supports_mail", "supports_brotli", "supports_geoip2", "supports_modsecurity", "supports_lua",
    "supports_hot_reload", "stub_status_enabled", "stub_status_url", "metrics_enabled",
    "master_pid", "worker_count", "uptime_seconds", "last_validation_status",
    "last_validation_error", "last_validation_at", "backup_enabled", "rollback_enabled",
    "detected_at", "managed_at", "created_at", "updated_at"};
// clang-format on

// "UPDATE nginx_runtimes SET a = $2, b = $3 ... WHERE id = $1" with the
// parameters bound from the record.
template <size_t N>
std::pair<std::string, db::Params> BuildUpdate(const NginxRuntime& r,
                                               const std::string_view (&cols)[N]) {
  // The id goes in first and so takes $1, which the WHERE clause uses. That is why the assigned
  // columns start at $2.
  db::Params params{db::Text(r.ID)};
  std::string set;
  for (size_t i = 0; i < N; ++i) {
    const Column& c = ColumnNamed(cols[i]);
    if (i > 0) set += ", ";
    // Parameters for these two columns are bound as text, and the cast makes PostgreSQL parse them
    // as JSON. Of the lists passed to this function, only kUpdateColumns contains them.
    const bool json = c.name == "tags" || c.name == "metadata";
    // The index starts at 0 and $1 is taken, hence i + 2. The columns {"status", "tags"} would
    // give "status = $2, tags = $3::jsonb", with the parameters id, status, tags in that order.
    // The push on the next line has to stay in step with this number.
    set += fmt::format("{} = ${}{}", c.name, i + 2, json ? "::jsonb" : "");
    params.push_back(c.bind(r));
  }
  // RETURNING makes the update produce a row only when the id matched. ReadStamps depends on that
  // to tell a missing row from a successful write.
  return {fmt::format("UPDATE nginx_runtimes SET {} WHERE id = $1 "
                      "RETURNING id, created_at, updated_at",
                      set),
          std::move(params)};
}

// Each call on the reader takes the next column, so the statements below must keep the order of
// RuntimeColumns. Moving two text fields would still compile and run, but would swap their values.
// A value that fails to convert ends the scan with an error, and no half-filled record is
// returned.
Result<NginxRuntime> ScanRuntime(const db::Rows& rows, int row) {
  db::RowReader in(rows, row);
  NginxRuntime r;
  r.ID = in.Text();
  r.NodeID = in.Text();
  r.RuntimeName = in.Text();
  r.RuntimeType = in.Text();
  r.Status = in.Text();
  r.IsInstalled = TRY(in.BoolOr(false));
  r.ManagementMode = in.Text();
  r.ConfigMode = in.Text();
  r.InstallSource = in.Text();
  r.DiscoverySource = in.Text();
  r.DetectedVersion = in.Text();
  r.BinaryHash = in.Text();
  r.ConfigureArguments = in.Text();
  r.NginxBinaryPath = in.Text();
  r.NginxConfigPath = in.Text();
  r.NginxPidPath = in.Text();
  r.NginxServiceName = in.Text();
  r.NginxModulesPath = in.Text();
  r.NginxLogsPath = in.Text();
  r.NginxTempPath = in.Text();
  r.ManagedIncludePath = in.Text();
  r.ManagedSitesPath = in.Text();
  r.ManagedSSLPath = in.Text();
  r.ManagedUpstreamsPath = in.Text();
  r.ManagedCachePath = in.Text();
  r.BackupPath = in.Text();
  // The pointers stand in select order, from supports_http2 to stub_status_enabled. That run is
  // unbroken in the table, and stub_status_url, a text column, ends it.
  for (bool* flag : {&r.SupportsHTTP2, &r.SupportsHTTP3, &r.SupportsStream, &r.SupportsMail,
                     &r.SupportsBrotli, &r.SupportsGeoIP2, &r.SupportsModSecurity, &r.SupportsLua,
                     &r.SupportsHotReload, &r.StubStatusEnabled}) {
    *flag = TRY(in.BoolOr(false));
  }
  r.StubStatusURL = in.Text();
  r.MetricsEnabled = TRY(in.BoolOr(false));
  r.MasterPID = TRY(in.OptInt());
  r.WorkerCount = TRY(in.OptInt<int32_t>());
  r.UptimeSeconds = TRY(in.OptInt());
  r.LastValidationStatus = in.OptText();
  r.LastValidationError = in.OptText();
  r.LastValidationAt = TRY(in.OptTime());
  r.LastReloadAt = TRY(in.OptTime());
  r.LastReloadStatus = in.OptText();
  r.LastReloadError = in.OptText();
  r.BackupEnabled = TRY(in.BoolOr(false));
  r.RollbackEnabled = TRY(in.BoolOr(false));
  r.LastKnownGoodConfigAt = TRY(in.OptTime());
  r.LastKnownGoodBackupPath = in.OptText();
  r.ClusterRole = in.OptText();
  // A NULL here becomes "{}" and not an empty string, so the field still holds valid JSON when it
  // is written back through Update.
  r.Tags = in.TextOr(kEmptyJSONObject);
  r.Metadata = in.TextOr(kEmptyJSONObject);
  r.DetectedAt = TRY(in.OptTime());
  r.ManagedAt = TRY(in.OptTime());
  r.CreatedAt = TRY(in.Time());
  r.UpdatedAt = TRY(in.Time());
  TRY(in.Done());
  return r;
}

// Reads back "RETURNING id, created_at, updated_at".
Status ReadStamps(const db::Rows& rows, NginxRuntime& r) {
  // An UPDATE whose id matches nothing is no SQL error; it just returns no rows. This turns that
  // case into kNotFound, so a lost write is not reported as a success.
  if (rows.empty()) return Fail(Error("no rows in result set", Code::kNotFound));
  r.ID = std::string(rows.Get(0, 0));
  // The stamps are taken from the stored row because PostgreSQL keeps microseconds while the
  // system clock may be finer. The returned record therefore agrees with a later read.
  r.CreatedAt = TRY(rows.GetTime(0, 1));
  r.UpdatedAt = TRY(rows.GetTime(0, 2));
  return Ok();
}

// The history tables keep who asked in VARCHAR(100): a longer text is cut
// (at a character boundary) rather than losing the row.
std::string CutTo100(std::string_view s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // In UTF-8 a continuation byte has the form 10xxxxxx, so any byte that fails this test starts
    // a new character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The start of the 101st character is the cut point. With 101 two-byte characters this is
      // reached at i = 200, and the first 200 bytes, 100 whole characters, are returned.
      if (chars == 100) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

// An id the caller left unset gets a new random one.
void EnsureID(std::string& id) {
  if (id.empty() || id == "00000000-0000-0000-0000-000000000000") id = NewUUID();
}

// Empty text is not valid JSON and would make the ::jsonb cast in the inserts fail, so it is
// replaced by an empty object.
db::Param JsonParam(const std::string& text) {
  return db::Text(text.empty() ? std::string(kEmptyJSONObject) : text);
}

// The order is shared with ScanNode, which reads by position. host() gives the address as text
// without a netmask. The API key and join token are not selected, so those fields of ServerNode
// stay at their defaults, as do RackUnit and DeletedAt.
constexpr std::string_view kNodeColumns =
    "id, hostname, display_name, node_type, status, host(ip_address), port, region, datacenter, "
    "cpu_cores, memory_gb, disk_gb, supports_web, supports_db, supports_mail, supports_dns, "
    "is_localhost, bind_address, cluster_id, parent_node_id, tags, notes, metadata, first_seen, "
    "last_heartbeat, created_at, updated_at";

// Follows kNodeColumns one value at a time. NULL numbers become 0 and NULL flags become false,
// while the optional fields keep NULL apart from an empty value.
Result<ServerNode> ScanNode(const db::Rows& rows, int row) {
  db::RowReader in(rows, row);
  ServerNode n;
  n.ID = in.Text();
  n.Hostname = in.Text();
  n.DisplayName = in.OptText();
  n.NodeType = in.Text();
  n.Status = in.Text();
  n.IPAddress = in.Text();
  n.Port = static_cast<int>(TRY(in.IntOr(0)));
  n.Region = in.OptText();
  n.Datacenter = in.OptText();
  n.CPUCores = static_cast<int>(TRY(in.IntOr(0)));
  n.MemoryGB = static_cast<int>(TRY(in.IntOr(0)));
  n.DiskGB = static_cast<int>(TRY(in.IntOr(0)));
  n.SupportsWeb = TRY(in.BoolOr(false));
  n.SupportsDB = TRY(in.BoolOr(false));
  n.SupportsMail = TRY(in.BoolOr(false));
  n.SupportsDNS = TRY(in.BoolOr(false));
  n.IsLocalhost = TRY(in.BoolOr(false));
  n.BindAddress = in.Text();
  n.ClusterID = in.OptText();
  n.ParentNodeID = in.OptText();
  // Tags on a node are a list of strings, unlike the tags of a runtime, which are kept as JSON
  // text.
  n.Tags = TRY(in.TextArrayOr());
  n.Notes = in.OptText();
  n.Metadata = in.TextOr(kEmptyJSONObject);
  n.FirstSeen = TRY(in.Time());
  n.LastHeartbeat = TRY(in.OptTime());
  n.CreatedAt = TRY(in.Time());
  n.UpdatedAt = TRY(in.Time());
  TRY(in.Done());
  return n;
}

}  // namespace

Result<std::optional<ServerNode>> NodeRepository::GetLocalNode(const Context& ctx,
                                                               std::string_view node_id) {
  // The row named by NODE_ID first, then the is_localhost one.
  const db::Param id = IsUUID(node_id) ? db::Text(node_id) : db::Null();
  // Sorting true before false puts the row with the requested id ahead of an is_localhost row,
  // even when the latter is older. IS TRUE turns the NULL from an unset id into false. Age and
  // then id settle what remains, so several is_localhost rows always give the same answer.
  auto rows = TRY(
      db_.Query(ctx,
                fmt::format("SELECT {} FROM server_nodes WHERE deleted_at IS NULL AND "
                            "(id = $1::uuid OR is_localhost = true) "
                            "ORDER BY (id = $1::uuid) IS TRUE DESC, created_at ASC, id ASC LIMIT 1",
                            kNodeColumns),
                {id}));
  if (rows.empty()) return std::nullopt;
  return TRY(ScanNode(rows, 0));
}

// Shared by the runtime lookups. The tail is pasted into the SQL as it is, so it has to be fixed
// text, with values passed through params. Only the first row is read, so a tail that can match
// several rows needs its own ORDER BY.
Result<std::optional<NginxRuntime>> NginxRuntimeRepository::queryOne(const Context& ctx,
                                                                     std::string_view tail,
                                                                     const db::Params& params) {
  auto rows = TRY(db_.Query(
      ctx, fmt::format("SELECT {} FROM nginx_runtimes {}", RuntimeColumnList(), tail), params));
  if (rows.empty()) return std::nullopt;
  return TRY(ScanRuntime(rows, 0));
}

Result<std::optional<NginxRuntime>> NginxRuntimeRepository::GetSingleton(const Context& ctx) {
  return queryOne(ctx, "ORDER BY created_at ASC, id ASC LIMIT 1", {});
}

Result<std::optional<NginxRuntime>> NginxRuntimeRepository::GetByID(const Context& ctx,
                                                                    std::string_view id) {
  // An id that is not a UUID is answered as "no such row" without a query, so callers get nullopt
  // and not a database error.
  if (!IsUUID(id)) return std::nullopt;
  return queryOne(ctx, "WHERE id = $1", {db::Text(id)});
}

Result<std::optional<NginxRuntime>> NginxRuntimeRepository::GetByNodeID(const Context& ctx,
                                                                        std::string_view node_id) {
  if (!IsUUID(node_id)) return std::nullopt;
  // If a node has several runtime rows, the oldest wins, with the id as tie-break, so repeated
  // calls settle on the same row.
  return queryOne(ctx, "WHERE node_id = $1 ORDER BY created_at ASC, id ASC LIMIT 1",
                  {db::Text(node_id)});
}

Result<std::optional<NginxRuntime>> NginxRuntimeRepository::GetLocalRuntime(const Context& ctx) {
  NodeRepository nodes(db_);
  auto node = TRY(nodes.GetLocalNode(ctx, node_id_));
  // Once a node is found, its answer is final, even when it has no runtime yet. Falling through to
  // GetSingleton in that case could return another node's row, which start-up would then
  // overwrite.
  if (node) return GetByNodeID(ctx, node->ID);
  return GetSingleton(ctx);
}

// Supplies the node id for a new runtime row. Its caller gets here only after GetLocalRuntime
// found nothing, which means either a node without a runtime, or no node and no runtime rows at
// all. The second case fails here, as a new row has no node to belong to.
Result<std::string> NginxRuntimeRepository::resolveLocalNodeID(const Context& ctx) {
  NodeRepository nodes(db_);
  auto node = nodes.GetLocalNode(ctx, node_id_);
  // There are two levels to check: the outer one says whether the lookup itself failed, the inner
  // optional whether a node was found. The lookup error is wrapped to say which step failed.
  if (!node) return Fail(Wrap(node.error(), "lookup local node"));
  if (!*node) {
    return Fail(Error(
        "no local server node registered \xE2\x80\x94 run 'tarnhold-agent server register' first",
        Code::kFailedPrecondition));
  }
  return (*node)->ID;
}

Result<NginxRuntime> NginxRuntimeRepository::CreateOrUpdateSingleton(const Context& ctx,
                                                                     NginxRuntime record) {
  // A runtime row can turn up here even when no node is registered, because GetLocalRuntime falls
  // back to the oldest one. The update then goes ahead, and a missing node matters only for the
  // insert.
  auto existing = TRY(GetLocalRuntime(ctx));
  if (existing) {
    // The id must be copied before the update, since BuildUpdate binds it as $1 in the WHERE
    // clause. The node id is not among the detected columns, so it is copied only to make the
    // returned record match the row.
    record.ID = existing->ID;
    record.NodeID = existing->NodeID;
    record.CreatedAt = existing->CreatedAt;
    return updateDetected(ctx, std::move(record));
  }
  record.NodeID = TRY(resolveLocalNodeID(ctx));
  return insertRuntime(ctx, std::move(record));
}

Result<NginxRuntime> NginxRuntimeRepository::insertRuntime(const Context& ctx,
                                                           NginxRuntime record) {
  EnsureID(record.ID);
  // Both stamps get the same instant, so a new row shows equal creation and update times. They
  // must be set before the loop below, which binds them as parameters.
  record.CreatedAt = record.UpdatedAt = std::chrono::system_clock::now();
  std::vector<std::string_view> names;
  std::vector<std::string> placeholders;
  db::Params params;
  // managed_at is in this list but not in kDetectedColumns. The first insert therefore stores it,
  // and later start-ups leave the stored value alone.
  for (auto name : kInsertColumns) {
    const Column& c = ColumnNamed(name);
    names.push_back(name);
    // The number is taken before the value is pushed, so the first column sees an empty list and
    // gets $1. Names, placeholders and parameters grow together and stay aligned.
    placeholders.push_back(fmt::format("${}", params.size() + 1));
    params.push_back(c.bind(record));
  }
  auto rows = TRY(db_.Query(ctx,
                            fmt::format("INSERT INTO nginx_runtimes ({}) VALUES ({}) "
                                        "RETURNING id, created_at, updated_at",
                                        fmt::join(names, ", "), fmt::join(placeholders, ", ")),
                            params));
  TRY(ReadStamps(rows, record));
  return record;
}

Result<NginxRuntime> NginxRuntimeRepository::updateDetected(const Context& ctx,
                                                            NginxRuntime record) {
  // Must come before BuildUpdate, which copies the field's value into the parameters; set later,
  // the old time would be stored.
  record.UpdatedAt = std::chrono::system_clock::now();
  auto [sql, params] = BuildUpdate(record, kDetectedColumns);
  auto rows = TRY(db_.Query(ctx, sql, params));
  TRY(ReadStamps(rows, record));
  // Only the id and the two stamps were read back. Columns outside kDetectedColumns, such as tags
  // or last_reload_status, hold what the caller passed in and not what the row contains.
  return record;
}

// Fields left at their defaults overwrite stored values, so callers should start from a record
// they have read. The node id, runtime_type, install_source, discovery_source and detected_at are
// not in kUpdateColumns: the row keeps its own values for them, whatever the record says.
Result<NginxRuntime> NginxRuntimeRepository::Update(const Context& ctx, NginxRuntime record) {
  record.UpdatedAt = std::chrono::system_clock::now();
  auto [sql, params] = BuildUpdate(record, kUpdateColumns);
  auto rows = TRY(db_.Query(ctx, sql, params));
  TRY(ReadStamps(rows, record));
  return record;
}

Status NginxRuntimeRepository::UpdateProcessFields(const Context& ctx, std::string_view id,
                                                   const ProcessFields& p) {
  // A count or pid of 0 means there is nothing to report, so it is stored as NULL. For a stopped
  // process with all three at 0, master_pid, worker_count and uptime_seconds are cleared together.
  auto zero_null = [](int64_t v) { return v != 0 ? db::Int(v) : db::Null(); };
  auto n = TRY(db_.Exec(
      ctx,
      "UPDATE nginx_runtimes SET status = $2, master_pid = $3, "
      "worker_count = $4, uptime_seconds = $5, updated_at = $6 WHERE id = $1",
      {db::Text(id), db::Text(p.status), zero_null(p.master_pid), zero_null(p.worker_count),
       zero_null(p.uptime_seconds), db::Time(std::chrono::system_clock::now())}));
  if (n == 0) return Fail(Error("no rows in result set", Code::kNotFound));
  return Ok();
}

Status NginxRuntimeRepository::UpdateActionOutcome(const Context& ctx, std::string_view id,
                                                   const ActionOutcome& o) {
  // $4 is used for every time column in the statement, so the validation, the reload and
  // updated_at carry exactly the same instant.
  std::string sql =
      "UPDATE nginx_runtimes SET last_validation_status = $2, last_validation_error = $3, "
      "last_validation_at = $4, updated_at = $4";
  db::Params params{db::Text(id), db::Text(o.config_test_passed ? "valid" : "invalid"),
                    db::OptionalText(o.validation_error), db::Time(o.at)};
  // The extra SQL and its two parameters must be added together. A plain validation sends four
  // parameters and a reload six, and PostgreSQL rejects a count that differs from the
  // placeholders. A reload without an error text clears the error of an earlier one.
  if (o.reload_status) {
    sql += ", last_reload_at = $4, last_reload_status = $5, last_reload_error = $6";
    params.push_back(db::Text(*o.reload_status));
    params.push_back(db::OptionalText(o.reload_error));
  }
  sql += " WHERE id = $1";
  auto n = TRY(db_.Exec(ctx, sql, params));
  if (n == 0) return Fail(Error("no rows in result set", Code::kNotFound));
  return Ok();
}

Result<NginxRuntimeMetrics> NginxRuntimeRepository::StoreMetrics(const Context& ctx,
                                                                 NginxRuntimeMetrics s) {
  // The values are matched to the columns by position only, $1 to $22, so a new metric needs its
  // column, placeholder and value added at the same place. Floating-point values travel as the
  // shortest text that reads back to the same double, for example 0.1 as "0.1".
  auto rows = db_.Query(
      ctx,
      "INSERT INTO nginx_runtime_metrics (runtime_id, active_connections, accepted_connections, "
      "handled_connections, total_requests, reading_connections, writing_connections, "
      "waiting_connections, requests_per_second, bytes_in_per_second, bytes_out_per_second, "
      "cpu_percent, memory_bytes, open_file_descriptors, avg_request_time_ms, "
      "p95_request_time_ms, p99_request_time_ms, error_rate, http_4xx_per_second, "
      "http_5xx_per_second, collection_source, collected_at) VALUES ($1, $2, $3, $4, $5, $6, "
      "$7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22) "
      "RETURNING id",
      {db::Text(s.RuntimeID),
       db::Int(s.ActiveConnections),
       db::Int(s.AcceptedConnections),
       db::Int(s.HandledConnections),
       db::Int(s.TotalRequests),
       db::Int(s.ReadingConnections),
       db::Int(s.WritingConnections),
       db::Int(s.WaitingConnections),
       db::Text(fmt::format("{}", s.RequestsPerSecond)),
       db::Int(s.BytesInPerSecond),
       db::Int(s.BytesOutPerSecond),
       db::Text(fmt::format("{}", s.CPUPercent)),
       db::Int(s.MemoryBytes),
       db::Int(s.OpenFileDescriptors),
       db::Text(fmt::format("{}", s.AvgRequestTimeMS)),
       db::Text(fmt::format("{}", s.P95RequestTimeMS)),
       db::Text(fmt::format("{}", s.P99RequestTimeMS)),
       db::Text(fmt::format("{}", s.ErrorRate)),
       db::Text(fmt::format("{}", s.HTTP4xxPerSecond)),
       db::Text(fmt::format("{}", s.HTTP5xxPerSecond)),
       db::Text(s.CollectionSource),
       db::Time(s.CollectedAt)});
  if (!rows) return Fail(rows.error());
  // The database assigns the id of a sample, and it is copied into the returned record.
  if (!rows->empty()) s.ID = TRY(rows->GetInt(0, 0));
  return s;
}

Result<std::optional<NginxRuntimeMetrics>> NginxRuntimeRepository::GetLatestMetrics(
    const Context& ctx, std::string_view runtime_id) {
  // Both a malformed id and a runtime without samples give nullopt. When two samples share a
  // collection time, the higher id is taken as the newer one.
  if (!IsUUID(runtime_id)) return std::nullopt;
  auto rows = TRY(db_.Query(
      ctx,
      "SELECT id, runtime_id, active_connections, accepted_connections, handled_connections, "
      "total_requests, reading_connections, writing_connections, waiting_connections, "
      "requests_per_second, bytes_in_per_second, bytes_out_per_second, cpu_percent, "
      "memory_bytes, open_file_descriptors, avg_request_time_ms, p95_request_time_ms, "
      "p99_request_time_ms, error_rate, http_4xx_per_second, http_5xx_per_second, "
      "collection_source, collected_at FROM nginx_runtime_metrics WHERE runtime_id = $1 "
      "ORDER BY collected_at DESC, id DESC LIMIT 1",
      {db::Text(runtime_id)}));
  if (rows.empty()) return std::nullopt;
  NginxRuntimeMetrics m;
  db::RowReader in(rows, 0);
  m.ID = TRY(in.IntOr(0));
  m.RuntimeID = in.Text();
  // The pointers follow the SELECT list, so their order matters. A NULL counter reads as 0 and
  // cannot be told apart from a measured zero.
  for (int64_t* v :
       {&m.ActiveConnections, &m.AcceptedConnections, &m.HandledConnections, &m.TotalRequests,
        &m.ReadingConnections, &m.WritingConnections, &m.WaitingConnections}) {
    *v = TRY(in.IntOr(0));
  }
  m.RequestsPerSecond = TRY(in.DoubleOr(0));
  m.BytesInPerSecond = TRY(in.IntOr(0));
  m.BytesOutPerSecond = TRY(in.IntOr(0));
  m.CPUPercent = TRY(in.DoubleOr(0));
  m.MemoryBytes = TRY(in.IntOr(0));
  m.OpenFileDescriptors = TRY(in.IntOr(0));
  for (double* v : {&m.AvgRequestTimeMS, &m.P95RequestTimeMS, &m.P99RequestTimeMS, &m.ErrorRate,
                    &m.HTTP4xxPerSecond, &m.HTTP5xxPerSecond}) {
    *v = TRY(in.DoubleOr(0));
  }
  m.CollectionSource = in.Text();
  m.CollectedAt = TRY(in.Time());
  TRY(in.Done());
  return m;
}

Result<NginxConfigBackup> NginxRuntimeRepository::StoreBackup(const Context& ctx,
                                                              NginxConfigBackup b) {
  // An id set by the caller is kept, so a backup can be given its id before the row is stored. The
  // creation time is always replaced by the current time.
  EnsureID(b.ID);
  b.CreatedAt = std::chrono::system_clock::now();
  // The creator's name is cut only in the bound parameter. The returned record still holds the
  // full text, which can be longer than what a later read of the row gives.
  auto rows = db_.Query(
      ctx,
      "INSERT INTO nginx_config_backups (id, runtime_id, backup_name, backup_type, backup_path, "
      "checksum, file_count, total_size_bytes, created_by, restore_point, metadata, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11::jsonb, $12) RETURNING id, created_at",
      {db::Text(b.ID), db::Text(b.RuntimeID), db::Text(b.BackupName), db::Text(b.BackupType),
       db::Text(b.BackupPath), db::Text(b.Checksum), db::OptionalInt(b.FileCount),
       db::OptionalInt(b.TotalSizeBytes), db::Text(CutTo100(b.CreatedBy)), db::Bool(b.RestorePoint),
       JsonParam(b.Metadata), db::Time(b.CreatedAt)});
  if (!rows) return Fail(rows.error());
  // Column 0 is the id, which the record already has, so only the stored creation time in column 1
  // is read.
  if (!rows->empty()) b.CreatedAt = TRY(rows->GetTime(0, 1));
  return b;
}

Result<NginxReloadEvent> NginxRuntimeRepository::StoreReloadEvent(const Context& ctx,
                                                                  NginxReloadEvent e) {
  EnsureID(e.ID);
  e.CreatedAt = std::chrono::system_clock::now();
  // config_test_passed has three states: true, false, and NULL when the caller gave no result. As
  // with backups, the text saying who triggered the event is shortened only in the stored row.
  auto rows = db_.Query(
      ctx,
      "INSERT INTO nginx_reload_events (id, runtime_id, action_type, status, triggered_by, "
      "config_test_passed, validation_output, error_output, duration_ms, metadata, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10::jsonb, $11) RETURNING id, created_at",
      {db::Text(e.ID), db::Text(e.RuntimeID), db::Text(e.ActionType), db::Text(e.Status),
       db::Text(CutTo100(e.TriggeredBy)), db::Optional(e.ConfigTestPassed, db::Bool),
       db::OptionalText(e.ValidationOutput), db::OptionalText(e.ErrorOutput),
       db::OptionalInt(e.DurationMS), JsonParam(e.Metadata), db::Time(e.CreatedAt)});
  if (!rows) return Fail(rows.error());
  if (!rows->empty()) e.CreatedAt = TRY(rows->GetTime(0, 1));
  return e;
}

Status NginxRuntimeRepository::DeleteByNodeID(const Context& ctx, std::string_view node_id) {
  // Deleting is repeatable: a malformed id, a node without a runtime and a second call all
  // succeed. The number of deleted rows is not reported, and only a database failure comes back as
  // an error.
  if (!IsUUID(node_id)) return Ok();
  TRY(db_.Exec(ctx, "DELETE FROM nginx_runtimes WHERE node_id = $1", {db::Text(node_id)}));
  return Ok();
}

}  // namespace tarnhold::nginx
