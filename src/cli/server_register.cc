/*
 * Records the machine it runs on as the local server node. The node id and the database settings
 * are read first, then the host facts are gathered from system calls, and one transaction checks
 * for a competing local node and writes the row. The flag that comes back from the statement
 * decides whether the closing line says "Registered" or "Updated".
 */
#include "cli/server_register.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/uuid.h"
#include "cli/database.h"
#include "config/load.h"
#include "db/tx.h"

namespace tarnhold::cli {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// Takes the first match in the order getifaddrs lists the interfaces, so on a host with several
// addresses that order decides.
std::string PrimaryIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "127.0.0.1";
  // Frees the list on each return below, including the one inside the loop; the address has been
  // copied into the returned string by then.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, ::freeifaddrs);
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) return text;
  }
  return "127.0.0.1";
}

}  // namespace

Result<HostFacts> ReadHostFacts() {
  HostFacts facts;
  char host[256] = {};
  // gethostname may leave a cut-off name without a terminator; the last byte is held back and
  // stays zero, so the buffer always ends.
  if (::gethostname(host, sizeof host - 1) != 0)
    return Fail(Error::FromErrno("read host name", errno));
  facts.hostname = host;
  facts.ip_address = PrimaryIPv4();
  facts.cpu_cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return Fail(Error::FromErrno("read memory size", errno));
  // Adding half a GiB before the division rounds to the nearest whole one: 15.6 GiB gives 16, 7.4
  // gives 7. The 128-bit product cannot overflow.
  facts.memory_gb = static_cast<int64_t>(
      (static_cast<unsigned __int128>(si.totalram) * si.mem_unit + kGiB / 2) / kGiB);
  struct statvfs fs {};
  if (::statvfs("/", &fs) != 0) return Fail(Error::FromErrno("read disk size", errno));
  facts.disk_gb = static_cast<int64_t>(
      (static_cast<unsigned __int128>(fs.f_blocks) * fs.f_frsize + kGiB / 2) / kGiB);
  return facts;
}

Result<bool> RegisterNode(const Context& ctx, db::Pool& pool, const std::string& node_id,
                          const HostFacts& facts) {
  // The table lock lasts until the transaction ends, so the check and the write must share this
  // one. The lock conflicts with itself and with other writers, while plain reads go on.
  return db::WithTx(ctx, pool, [&](db::Tx& tx) -> Result<bool> {
    // One registration at a time, so two runs cannot both find no other node.
    TRY(tx.Query(ctx, "LOCK TABLE server_nodes IN SHARE ROW EXCLUSIVE MODE"));
    // This node's own id is left out, so a repeated run does not block itself; rows marked deleted
    // do not count either.
    auto other =
        TRY(tx.Query(ctx,
                     "SELECT id::text, hostname FROM server_nodes WHERE is_localhost = true "
                     "AND deleted_at IS NULL AND id <> $1::uuid LIMIT 1",
                     {db::Text(node_id)}));
    if (!other.empty()) {
      return Fail(Errorf("another local server node is registered: {} ({})", other.Get(0, 0),
                         other.Get(0, 1)));
    }
    // The panel's columns (name, status, port, region, tags ...) are never
    // written here; a node the panel had deleted is brought back.
    auto rows = TRY(tx.Query(
        ctx,
        "INSERT INTO server_nodes (id, hostname, ip_address, cpu_cores, memory_gb, disk_gb, "
        "is_localhost, last_heartbeat) VALUES ($1::uuid, $2, $3::inet, $4, $5, $6, true, "
        "(NOW() AT TIME ZONE 'UTC')) ON CONFLICT (id) DO UPDATE SET hostname = EXCLUDED.hostname, "
        "ip_address = EXCLUDED.ip_address, cpu_cores = EXCLUDED.cpu_cores, memory_gb = "
        "EXCLUDED.memory_gb, disk_gb = EXCLUDED.disk_gb, is_localhost = true, last_heartbeat = "
        "EXCLUDED.last_heartbeat, deleted_at = NULL RETURNING (xmax = 0)",
        {db::Text(node_id), db::Text(facts.hostname), db::Text(facts.ip_address),
         db::Int(facts.cpu_cores), db::Int(facts.memory_gb), db::Int(facts.disk_gb)}));
    // xmax is 0 on a freshly inserted row and set on one that the conflict branch updated, so true
    // means inserted.
    return rows.GetBool(0, 0);
  });
}

Status RunServerRegister(const Context& ctx, Console& console) {
  std::string node_id = TRY_CTX(config::LoadNodeID(std::string(paths::kConfigFile)), "load config");
  // Checked before the database is opened, so a malformed id is reported by its setting's name and
  // not as a failed ::uuid cast.
  if (!IsUUID(node_id)) return Fail(Errorf("NODE_ID is not a UUID: {}", Quote(node_id)));
  auto cfg = TRY_CTX(LoadDatabaseConfig(ctx), "load config");
  auto pool = TRY_CTX(db::OpenPool(ctx, cfg.Database.URL), "connect database");
  HostFacts facts = TRY(ReadHostFacts());
  bool inserted = TRY_CTX(RegisterNode(ctx, *pool, node_id, facts), "register server node");
  console.Printf("{} server node {} ({}, {}, {} cores, {} GiB memory, {} GiB disk)\n",
                 inserted ? "Registered" : "Updated", node_id, facts.hostname, facts.ip_address,
                 facts.cpu_cores, facts.memory_gb, facts.disk_gb);
  return Ok();
}

}  // namespace tarnhold::cli
