/*
 * Runs SiteBackupHandler end to end and judges it by what it leaves behind. The tests create sites
 * and backup rows through the fixture, hand the handler an event, then check the database row, the
 * archive on disk and the working directories. Archives are read back with libarchive and hashed
 * with OpenSSL, so the recorded size and checksum are compared with a separate reading of the
 * file. One scratch database with one owner and one runtime serves the whole suite, and sites stay
 * apart through fresh UUIDs. The tests chown, mount and write under system paths, so they skip
 * without TARNHOLD_SANDBOX and a Postgres server.
 */
#include "files/site_backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/uuid.h"
#include "daemon/event.h"
#include "migrations/migration.h"
#include "migrations/registry.h"
#include "sites/site_repository.h"
#include "support/pg_fixture.h"

namespace tarnhold::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// One archive entry as its tar header states it, with the contents in memory, so ownership and
// modes can be checked without extracting. perm has no file type bits but keeps the set-id bits,
// as in 04750.
struct Member {
  std::string name;
  int type;
  int perm;
  int64_t uid, gid, mtime;
  std::string data;
};

// Returns the entries in archive order, which the full-backup test relies on when it compares the
// list of names. Reading stops at the first header result other than ARCHIVE_OK.
std::vector<Member> ReadTarGz(const std::string& path) {
  std::vector<Member> out;
  archive* a = archive_read_new();
  // Only gzip and tar are enabled, so an archive in a format such as zip would not read back as
  // members.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 65536), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The entry belongs to the reader and is reused for the next header, so the name and numbers
    // are copied out here.
    Member m{archive_entry_pathname(e),
             static_cast<int>(archive_entry_filetype(e)),
             static_cast<int>(archive_entry_perm(e)),
             archive_entry_uid(e),
             archive_entry_gid(e),
             archive_entry_mtime(e),
             {}};
    char buf[65536];
    la_ssize_t n;
    // A return of 0 ends the entry and a negative one is an error; both end the loop. A
    // 300000-byte member takes five reads that give data: four full buffers of 65536, then 37856
    // bytes.
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      m.data.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(m));
  }
  archive_read_free(a);
  return out;
}

// Matches the exact name and gives null when there is none. The pointer leads into ms, so it lasts
// only as long as the vector; when the argument is a temporary, use the result within the same
// expression.
const Member* Find(const std::vector<Member>& ms, const std::string& name) {
  for (auto& m : ms)
    if (m.name == name) return &m;
  return nullptr;
}

// Stream buffer iterators take the bytes raw, without skipping whitespace. A file that cannot be
// opened gives an empty string.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Gives 64 lowercase hex digits for the 32-byte digest, the form the checksum column is compared
// in. Each byte is padded to two digits: 0x0a must become 0a, not a.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// An mtime of 0 keeps the time of writing. Parent directories made here keep the process's own
// owner and default mode, so a test that cares about those sets them itself. A failed ASSERT
// returns only from this helper: the test is marked failed, but its body goes on.
void WriteFile(const std::string& path, const std::string& data, mode_t mode, uid_t uid = 0,
               gid_t gid = 0, time_t mtime = 0) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the data is on file before
  // owner, mode and time are set. A later flush would move the mtime again.
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);  // after chown, which clears set-id bits
  if (mtime != 0) {
    // The first element is the access time, the second the modification time.
    struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
}

// Runs the handler against a real database and the sandbox's
// /var/lib/tarnhold/backups; document roots live under /srv.
class SiteBackupHandlerTest : public ::testing::Test {
 protected:
  // Runs once before the first test. When the sandbox or Postgres is missing it returns quietly
  // with scratch_ null, and SetUp then skips each test.
  static void SetUpTestSuite() {
    if (!testing::HavePostgres() || std::getenv("TARNHOLD_SANDBOX") == nullptr) return;
    scratch_ = testing::MigratedScratchDatabase();
    if (!scratch_) return;
    Context ctx = Context::Background().WithTimeout(120s);
    // One statement makes all the shared rows: the node's id feeds the runtime. The final SELECT
    // reads the RETURNING output, because the tables themselves would not show the new rows to the
    // same statement. Column 0 is the user id, column 1 the runtime id.
    auto rows = scratch_->pool().Query(
        ctx,
        "WITH u AS (INSERT INTO user_account (username, password_hash, plan) VALUES ('owner', 'x', "
        "'free') RETURNING id), n AS (INSERT INTO server_nodes (hostname, ip_address) VALUES "
        "('node1', '127.0.0.1') RETURNING id), r AS (INSERT INTO nginx_runtimes (node_id) SELECT "
        "id FROM n RETURNING id) SELECT (SELECT id FROM u), (SELECT id FROM r)");
    ASSERT_TRUE(rows) << rows.error().Message();
    owner_ = std::string(rows->Get(0, 0));
    runtime_ = std::string(rows->Get(0, 1));
  }
  // scratch_ is static and would otherwise live until the program exits. The reset does nothing if
  // no database was made.
  static void TearDownTestSuite() { scratch_.reset(); }

  // The two skips mirror the early returns of SetUpTestSuite, so the assertion after them fails
  // only when a database was expected but could not be made.
  void SetUp() override {
    if (std::getenv("TARNHOLD_SANDBOX") == nullptr)
      GTEST_SKIP() << "writes /var/lib/tarnhold: run inside scripts/sandbox.sh";
    if (!testing::HavePostgres()) GTEST_SKIP() << "TARNHOLD_TEST_PG not set";
    ASSERT_NE(scratch_, nullptr);
  }

  db::Pool& pool() { return scratch_->pool(); }

  // Domain, document root and log directory all come from the first eight characters of a new
  // UUID, which keeps sites from sharing paths. The document root is made on disk, under the root
  // that Run allows; tests that need it missing or replaced change it afterwards.
  sites::Site NewSite(bool active = true) {
    sites::Site s;
    s.ID = NewUUID();
    s.Domain = s.ID.substr(0, 8) + ".example";
    s.OwnerID = owner_;
    s.Stack = sites::kSiteStackStatic;
    s.PHPVersion = "0.0";
    s.Docroot = "/srv/backup-test/" + s.Domain + "/public_html";
    s.LogDir = "/srv/backup-test/" + s.Domain + "/logs";
    s.Aliases = {"www." + s.Domain};
    s.IsActive = active;
    fs::create_directories(s.Docroot);
    EXPECT_TRUE(sites::SiteRepository(pool()).CreateSite(ctx_, s));
    return s;
  }

  // Only site_id is given, so the other columns take their defaults; a row no run has touched
  // reads back as "pending". On failure the test is marked failed and the id is empty.
  std::string NewBackupRow(const std::string& site_id) {
    auto rows = pool().Query(ctx_, "INSERT INTO site_backups (site_id) VALUES ($1) RETURNING id",
                             {db::Text(site_id)});
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? std::string(rows->Get(0, 0)) : "";
  }

  // Adds both halves of a vhost, the file and the row that points to it. A site without this call
  // has no managed-site row at all, which the handler treats differently from an empty file.
  void AddVhost(const sites::Site& s, const std::string& text) {
    std::string path = "/etc/tarnhold-nginx/sites-enabled/" + s.Domain + ".conf";
    WriteFile(path, text, 0644);
    ASSERT_TRUE(
        pool().Exec(ctx_,
                    "INSERT INTO nginx_managed_sites (runtime_id, site_id, domain, "
                    "config_path) VALUES ($1, $2, $3, $4)",
                    {db::Text(runtime_), db::Text(s.ID), db::Text(s.Domain), db::Text(path)}));
  }

  // An optional is empty where the column is NULL, so a path that was never recorded differs from
  // an empty one. The size stays as text, the way the query returns it.
  struct Row {
    std::string status;
    std::optional<std::string> file_path, checksum, error;
    std::optional<std::string> size;
    bool completed_at;
  };
  // Columns are read by position, and the order differs from that of the fields: file_size is
  // column 2 but fills the last optional. Change the SELECT list and the indexes together.
  Row GetRow(const std::string& id) {
    auto rows = pool().Query(ctx_,
                             "SELECT status, file_path, file_size, checksum, error_message, "
                             "completed_at IS NOT NULL FROM site_backups WHERE id = $1",
                             {db::Text(id)});
    // EXPECT is used because ASSERT returns without a value and would not compile in a function
    // that returns a Row.
    EXPECT_TRUE(rows && rows->size() == 1);
    return Row{std::string(rows->Get(0, 0)), rows->GetOpt(0, 1), rows->GetOpt(0, 3),
               rows->GetOpt(0, 4),           rows->GetOpt(0, 2), rows->Get(0, 5) == "t"};
  }

  // Each call builds a new handler and a new event ID. Running the same backup_id twice therefore
  // acts as a second delivery that can be recognised only by the backup, and threads calling this
  // share no handler.
  Status Run(const std::string& site_id, const std::string& backup_id) {
    daemon::Event ev;
    ev.Type = "site.backup.requested";
    ev.ID = NewUUID();
    ev.Payload = {{"site_id", site_id}, {"backup_id", backup_id}};
    return SiteBackupHandler(pool(), {"/srv/backup-test"}).Handle(ev);
  }

  // The working directory is named after the backup id. Tests expect it to be gone after success
  // and failure alike.
  static std::string TempDirOf(const std::string& backup_id) {
    return std::string(paths::kBackupTempDir) + "/" + backup_id;
  }

  // The 60 seconds start when the test's fixture object is built and cover the fixture's own
  // queries. The handler is not given this context.
  Context ctx_ = Context::Background().WithTimeout(60s);
  static inline std::unique_ptr<testing::ScratchDatabase> scratch_;
  static inline std::string owner_, runtime_;
};

// Owners, modes and times in the archive must be those of the files on disk, so the files get
// values that a process running as root would not produce by default.
TEST_F(SiteBackupHandlerTest, FullBackupStreamsOriginalHeadersAndRecordsTheArchive) {
  sites::Site site = NewSite();
  const std::string& root = site.Docroot;
  WriteFile(root + "/index.html", "<h1>hi</h1>\n", 0644, 1234, 2345, 1600000000);
  WriteFile(root + "/sub/run.sh", "#!/bin/sh\necho hi\n", 04750, 1234, 2345, 1600000100);
  WriteFile(root + "/sub/a b.txt", std::string(300000, 'z'), 0600, 1234, 2345);
  // WriteFile made sub only as a parent directory, so its owner and mode are set here. As with
  // files, chown comes before chmod.
  ASSERT_EQ(::chown((root + "/sub").c_str(), 1234, 2345), 0);
  ASSERT_EQ(::chmod((root + "/sub").c_str(), 0710), 0);
  ASSERT_EQ(::chown(root.c_str(), 1234, 2345), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  // Left out: links in or out of the site, a FIFO (which must not hang it).
  fs::create_symlink("/etc/shadow", root + "/shadow");
  // Following this link would archive the contents of sub a second time under another name.
  fs::create_directory_symlink(root + "/sub", root + "/sub-link");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  AddVhost(site, "server { listen 80; }\n");

  // Two certificates: the newer first; NULL auto_renew reads as false.
  std::string cert = "/etc/tarnhold/ssl/" + site.Domain + ".crt";
  // These four bytes and mode 0640 are the source of the size 4 and "-rw-r-----" expected in the
  // SSL metadata below.
  WriteFile(cert, "CERT", 0640);
  // Both the certificate path and /nowhere.key are stored with a space at each end, while the
  // checks below expect them trimmed.
  auto inserted = pool().Exec(
      ctx_,
      "INSERT INTO ssl_certificates (site_id, primary_domain, domains, status, certificate_path, "
      "private_key_path, auto_renew, created_at, issued_at) VALUES "
      "($1, $2::text, ARRAY[$2::text], 'active', $3, NULL, NULL, '2024-01-02 03:04:05.25', NULL), "
      "($1, $2::text, ARRAY[$2::text, 'www.' || $2::text], 'expired', '/nowhere.crt', ' "
      "/nowhere.key ', "
      "true, "
      "'2023-01-01 00:00:00', '2023-01-01 00:00:00')",
      {db::Text(site.ID), db::Text(site.Domain), db::Text(" " + cert + " ")});
  ASSERT_TRUE(inserted) << inserted.error().Message();

  std::string backup = NewBackupRow(site.ID);
  auto st = Run(site.ID, backup);
  ASSERT_TRUE(st) << st.error().Message();

  Row row = GetRow(backup);
  EXPECT_EQ(row.status, "completed");
  EXPECT_FALSE(row.error);
  EXPECT_TRUE(row.completed_at);
  ASSERT_TRUE(row.file_path);
  std::string dir = std::string(paths::kBackupSitesDir) + "/" + site.ID;
  EXPECT_EQ(fs::path(*row.file_path).parent_path(), dir);
  EXPECT_TRUE(fs::path(*row.file_path).filename().string().starts_with("backup_"));
  std::string bytes = FileBytes(*row.file_path);
  EXPECT_EQ(row.size, std::to_string(bytes.size()));
  // The checksum covers the finished compressed file, not the contents before compression.
  EXPECT_EQ(row.checksum, Sha256Hex(bytes));
  struct stat ast {};
  ASSERT_EQ(::stat(row.file_path->c_str(), &ast), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one would fail
  // the comparison.
  EXPECT_EQ(ast.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(dir.c_str(), &ast), 0);
  EXPECT_EQ(ast.st_mode & 07777, 0750u);
  EXPECT_FALSE(fs::exists(TempDirOf(backup)));

  auto members = ReadTarGz(*row.file_path);
  std::vector<std::string> names;
  for (auto& m : members) names.push_back(m.name);
  // The order is part of the check: names are sorted and a directory comes before its contents. "a
  // b.txt" was written after run.sh yet precedes it. Comparing the whole list also shows that
  // shadow, sub-link and pipe were left out.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "nginx", "nginx/metadata.json", "nginx/vhost.conf", "site_files",
                       "site_files/index.html", "site_files/sub", "site_files/sub/a b.txt",
                       "site_files/sub/run.sh", "site_metadata.json", "ssl_metadata.json"}));

  struct Want {
    const char* name;
    int perm;
    int64_t uid, gid, mtime;  // mtime 0: not checked
  };
  // The first four entries come from the document root and keep its owners and modes. The last two
  // are made by the handler and carry uid and gid 0.
  for (const Want& w : std::vector<Want>{{"site_files", 0755, 1234, 2345, 0},
                                         {"site_files/sub", 0710, 1234, 2345, 0},
                                         {"site_files/index.html", 0644, 1234, 2345, 1600000000},
                                         {"site_files/sub/run.sh", 04750, 1234, 2345, 1600000100},
                                         {"nginx", 0750, 0, 0, 0},
                                         {"site_metadata.json", 0640, 0, 0, 0}}) {
    const Member* m = Find(members, w.name);
    ASSERT_NE(m, nullptr) << w.name;
    EXPECT_EQ(m->perm, w.perm) << w.name;
    EXPECT_EQ(m->uid, w.uid) << w.name;
    EXPECT_EQ(m->gid, w.gid) << w.name;
    if (w.mtime) {
      EXPECT_EQ(m->mtime, w.mtime) << w.name;
    }
  }
  EXPECT_EQ(Find(members, "site_files/sub/a b.txt")->data, std::string(300000, 'z'));
  EXPECT_EQ(Find(members, "nginx/vhost.conf")->data, "server { listen 80; }\n");
  EXPECT_EQ(
      Find(members, "nginx/metadata.json")->data,
      "{\n  \"config_path\": \"/etc/tarnhold-nginx/sites-enabled/" + site.Domain + ".conf\"\n}\n");

  json meta = json::parse(Find(members, "site_metadata.json")->data);
  // Parsing and dumping again must give the same bytes. Since this json type keeps its keys
  // sorted, that fixes the sorted key order, the two-space indent and the final newline.
  EXPECT_EQ(Find(members, "site_metadata.json")->data, meta.dump(2) + "\n");
  EXPECT_EQ(meta["id"], site.ID);
  EXPECT_EQ(meta["aliases"], json::array({"www." + site.Domain}));
  EXPECT_EQ(meta["node_port"], nullptr);
  EXPECT_EQ(meta["docroot"], site.Docroot);
  EXPECT_TRUE(meta["generated_at"].get<std::string>().ends_with("Z"));

  json ssl = json::parse(Find(members, "ssl_metadata.json")->data);
  // A path that is not set still yields an object, with exactly these three keys and no mode.
  EXPECT_EQ(ssl["cert_path"], (json{{"path", ""}, {"exists", false}, {"size", 0}}));
  ASSERT_EQ(ssl["certificates"].size(), 2u);
  const json& newer = ssl["certificates"][0];
  EXPECT_EQ(newer["status"], "active");
  EXPECT_EQ(newer["auto_renew"], false);
  // The timestamp gains a T and a Z and keeps its fraction as .25 without padding; the older
  // certificate's whole second gets no fraction.
  EXPECT_EQ(newer["created_at"], "2024-01-02T03:04:05.25Z");
  EXPECT_EQ(newer["issued_at"], nullptr);
  EXPECT_EQ(newer["certificate_path"]["path"], cert);
  EXPECT_EQ(newer["certificate_path"]["exists"], true);
  EXPECT_EQ(newer["certificate_path"]["size"], 4);
  EXPECT_EQ(newer["certificate_path"]["mode"], "-rw-r-----");
  EXPECT_EQ(newer["private_key_path"], (json{{"path", ""}, {"exists", false}, {"size", 0}}));
  const json& older = ssl["certificates"][1];
  EXPECT_EQ(older["auto_renew"], true);
  EXPECT_EQ(older["domains"].size(), 2u);
  EXPECT_EQ(older["private_key_path"]["path"], "/nowhere.key");
  EXPECT_EQ(older["issued_at"], "2023-01-01T00:00:00Z");
}

// A missing row and an empty vhost file end differently: the first is noted as an error in
// nginx/metadata.json, the second leaves out the nginx directory altogether. Neither stops the
// backup.
TEST_F(SiteBackupHandlerTest, NginxMembersFollowWhatTheVhostLookupFound) {
  sites::Site no_row = NewSite();
  sites::Site empty = NewSite();
  AddVhost(empty, "");
  for (auto* s : {&no_row, &empty}) {
    std::string backup = NewBackupRow(s->ID);
    ASSERT_TRUE(Run(s->ID, backup));
    Row row = GetRow(backup);
    ASSERT_EQ(row.status, "completed");
    auto members = ReadTarGz(*row.file_path);
    if (s == &no_row) {
      ASSERT_NE(Find(members, "nginx/metadata.json"), nullptr);
      EXPECT_EQ(Find(members, "nginx/metadata.json")->data,
                "{\n  \"error\": \"no rows in result set\"\n}\n");
      EXPECT_EQ(Find(members, "nginx/vhost.conf"), nullptr);
    } else {
      EXPECT_EQ(Find(members, "nginx"), nullptr);
      EXPECT_EQ(Find(members, "nginx/metadata.json"), nullptr);
    }
    EXPECT_NE(Find(members, "site_files"), nullptr);
  }
}

TEST_F(SiteBackupHandlerTest, FailuresAreRecordedAndLeaveNoWorkingDirectory) {
  sites::Site inactive = NewSite(false);
  sites::Site no_docroot = NewSite();
  fs::remove_all(no_docroot.Docroot);
  sites::Site file_docroot = NewSite();
  fs::remove_all(file_docroot.Docroot);
  WriteFile(file_docroot.Docroot, "not a dir", 0644);
  sites::Site ok = NewSite();
  // Outside the site roots (and the owner has no account here).
  sites::Site outside = NewSite();
  // /etc is a real directory, so only the check against the home and site roots can refuse it.
  ASSERT_TRUE(
      pool().Exec(ctx_, "UPDATE sites SET docroot = '/etc' WHERE id = $1", {db::Text(outside.ID)}));
  // The account owns the docroot's parent and swaps the docroot for a link.
  sites::Site linked = NewSite();
  std::string parent = fs::path(linked.Docroot).parent_path();
  ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
  fs::remove_all(linked.Docroot);
  // The path still reads as lying under the allowed root, so the refusal has to come when it is
  // opened. Following the link would archive /etc.
  fs::create_directory_symlink("/etc", linked.Docroot);

  struct Case {
    std::string site_id;
    std::string want;  // the message starts with this
  };
  // The wanted text is a prefix because some messages end with details from the system.
  // "not-a-uuid" has 10 characters, which is the length its message reports; "backup-1" further
  // down has 8.
  for (const Case& c : std::vector<Case>{
           {"not-a-uuid", "invalid site_id: invalid UUID length: 10"},
           {NewUUID(), "site not found"},
           {inactive.ID, "site is inactive"},
           {no_docroot.ID, "collect site files: resolve source: "},
           {file_docroot.ID, "collect site files: source is not a directory"},
           {outside.ID, "docroot /etc is outside the owner's home and the site roots"},
           {linked.ID, "collect site files: resolve source: open " + linked.Docroot +
                           ": path escapes allowed root"},
       }) {
    SCOPED_TRACE(c.want);
    // The row belongs to the healthy site in each case, since two of the cases name no existing
    // site. The failure must reach the row through backup_id alone.
    std::string backup = NewBackupRow(ok.ID);
    auto st = Run(c.site_id, backup);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
    Row row = GetRow(backup);
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error, st.error().Message());
    EXPECT_FALSE(row.file_path);
    EXPECT_FALSE(fs::exists(TempDirOf(backup)));
  }

  // A backup id that is not a UUID: the row cannot be found, the run fails.
  auto st = Run(ok.ID, "backup-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid backup_id: invalid UUID length: 8");

  // A payload that does not parse touches nothing.
  std::string backup = NewBackupRow(ok.ID);
  daemon::Event ev;
  // The refused type stops the event before the row is touched, so the status stays "pending"
  // instead of becoming "failed" as in the cases above.
  ev.Payload = {{"site_id", ok.ID}, {"backup_id", backup}, {"backup_type", "incremental"}};
  auto parsed = SiteBackupHandler(pool(), {"/srv/backup-test"}).Handle(ev);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message(), "unsupported backup type");
  EXPECT_EQ(GetRow(backup).status, "pending");
}

TEST_F(SiteBackupHandlerTest, ConcurrentRunsNeverReplaceOrShareArchives) {
  sites::Site site = NewSite();
  WriteFile(site.Docroot + "/big.bin", std::string(4 << 20, 'q'), 0644);
  std::string dir = std::string(paths::kBackupSitesDir) + "/" + site.ID;

  // Two backups of one site at once (same second, same name): both kept.
  // One backup id delivered twice: the runs take turns, and the second finds
  // the first one's outcome recorded: one archive per backup.
  std::string a = NewBackupRow(site.ID), b = NewBackupRow(site.ID);
  std::vector<std::string> ids = {a, b, a};
  std::vector<Status> results(ids.size());
  std::vector<std::thread> runs;
  // i is captured by value because the loop moves on while the threads run. results already has
  // its full size, so each thread writes its own element and nothing is reallocated under it.
  for (size_t i = 0; i < ids.size(); ++i)
    runs.emplace_back([&, i] { results[i] = Run(site.ID, ids[i]); });
  // All threads are joined before the first ASSERT. An early return with a thread still joinable
  // would end the whole program.
  for (auto& t : runs) t.join();
  for (auto& r : results) ASSERT_TRUE(r) << r.error().Message();

  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(dir)) files.push_back(e.path().string());
  // Three runs leave two files. The listing includes dot files, so a leftover marker or partial
  // archive would raise the count.
  EXPECT_EQ(files.size(), 2u);
  for (const std::string& id : {a, b}) {
    Row row = GetRow(id);
    EXPECT_EQ(row.status, "completed");
    ASSERT_TRUE(row.file_path);
    EXPECT_EQ(row.checksum, Sha256Hex(FileBytes(*row.file_path)));
    EXPECT_EQ(Find(ReadTarGz(*row.file_path), "site_files/big.bin")->data.size(), size_t{4} << 20);
    EXPECT_FALSE(fs::exists(TempDirOf(id)));
  }
  EXPECT_NE(GetRow(a).file_path, GetRow(b).file_path);
}

TEST_F(SiteBackupHandlerTest, AFullDiskFailsTheBackupAndPublishesNothing) {
  sites::Site site = NewSite();
  // 2 MiB of pseudo-random bytes hardly compress, so the archive stays far larger than the 512k
  // file system mounted below.
  std::string noise(2 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    // An xorshift step: the fixed seed gives the same bytes on each run, and it must not be zero,
    // because zero only ever produces zero. The low byte of each state becomes one character.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  WriteFile(site.Docroot + "/random.bin", noise, 0644);
  // A small file system under the backup root: the archive cannot fit.
  std::string root(paths::kBackupRoot);
  fs::create_directories(root);
  ASSERT_EQ(std::system(("mount -t tmpfs -o size=512k tmpfs " + root).c_str()), 0);
  // The destructor unmounts even when a failed ASSERT returns early; otherwise later tests would
  // write into the tiny file system.
  struct Unmount {
    std::string path;
    ~Unmount() { (void)std::system(("umount " + path).c_str()); }
  } unmount{root};

  std::string backup = NewBackupRow(site.ID);
  auto st = Run(site.ID, backup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "create archive: write: No space left on device");
  Row row = GetRow(backup);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, st.error().Message());
  EXPECT_FALSE(fs::exists(TempDirOf(backup)));
  std::string dir = std::string(paths::kBackupSitesDir) + "/" + site.ID;
  // The site's directory may or may not have been created before the failure; either way it must
  // hold no file. This is checked while the small file system is still mounted.
  EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir));
}

TEST_F(SiteBackupHandlerTest, TheOutcomeIsRecordedAfterTheWorksDeadlineIsSpent) {
  sites::Site site = NewSite();
  // Enough to outlast a 100 ms deadline: 32 MiB that gzip cannot shrink.
  std::string noise(32 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  WriteFile(site.Docroot + "/noise.bin", noise, 0644);
  std::string backup = NewBackupRow(site.ID);
  // The event is built by hand because Run has no way to pass the 100 ms deadline.
  daemon::Event ev;
  ev.Type = "site.backup.requested";
  ev.ID = NewUUID();
  ev.Payload = {{"site_id", site.ID}, {"backup_id", backup}};
  auto start = std::chrono::steady_clock::now();
  auto st = SiteBackupHandler(pool(), {"/srv/backup-test"}, 100ms).Handle(ev);
  // Had the call taken less time, the deadline would not have passed and the checks below would
  // say nothing about recording after it.
  ASSERT_GT(std::chrono::steady_clock::now() - start, 100ms);
  // Whether the work beat its deadline or not, the row holds its outcome.
  Row row = GetRow(backup);
  if (st) {
    EXPECT_EQ(row.status, "completed");
    EXPECT_TRUE(row.file_path);
  } else {
    // The error must be in the row although the time for the work has run out, so recording cannot
    // depend on that same deadline.
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error, st.error().Message());
  }
}

TEST_F(SiteBackupHandlerTest, AReplayRecordsThePublishedArchiveInsteadOfMakingAnother) {
  sites::Site site = NewSite();
  WriteFile(site.Docroot + "/index.html", "hi", 0644);
  std::string dir = std::string(paths::kBackupSitesDir) + "/" + site.ID;
  std::string backup = NewBackupRow(site.ID);
  ASSERT_TRUE(Run(site.ID, backup));
  Row first = GetRow(backup);
  ASSERT_TRUE(first.file_path);

  // As a run killed between publishing and recording leaves it: the row
  // still "processing", the archive published, its marker beside it.
  struct stat st {};
  ASSERT_EQ(::stat(first.file_path->c_str(), &st), 0);
  // The marker names the archive by device, inode, size and checksum. All four are taken from the
  // real file and the first row, so they match what is on disk.
  WriteFile(dir + "/." + backup + ".published",
            json{{"dev", st.st_dev},
                 {"ino", st.st_ino},
                 {"size", std::stoull(*first.size)},
                 {"checksum", *first.checksum}}
                .dump(),
            0600);
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE site_backups SET status = 'processing', file_path = NULL, "
                          "checksum = NULL, completed_at = NULL WHERE id = $1",
                          {db::Text(backup)}));
  ASSERT_TRUE(Run(site.ID, backup));
  Row again = GetRow(backup);
  EXPECT_EQ(again.status, "completed");
  EXPECT_EQ(again.file_path, first.file_path);
  EXPECT_EQ(again.checksum, first.checksum);
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
  // The exact list shows three things at once: the archive kept its name, no second one was made,
  // and the marker is gone.
  EXPECT_EQ(files, std::vector<std::string>{fs::path(*first.file_path).filename()});

  // Recorded now: a further delivery is done at once.
  ASSERT_TRUE(Run(site.ID, backup));
  EXPECT_EQ(fs::directory_iterator(dir)->path(), *first.file_path);
}

TEST_F(SiteBackupHandlerTest, AnUnreachableDatabaseRetriesLaterAndRecordsNothing) {
  sites::Site site = NewSite();
  std::string backup = NewBackupRow(site.ID);
  int port = 0;
  {
    // A loopback port nothing listens on.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0, so bind picks a free one and getsockname reads it back. Once the
    // socket is closed, connections to that port are refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  // Creating the pool succeeds with no server behind it, so the failure appears only when the
  // handler uses it.
  auto dead = db::Pool::Create(fmt::format("postgres://x@127.0.0.1:{}/x?connect_timeout=2", port));
  ASSERT_TRUE(dead);
  daemon::Event ev;
  ev.Type = "site.backup.requested";
  ev.ID = NewUUID();
  ev.Payload = {{"site_id", site.ID}, {"backup_id", backup}};
  auto st = SiteBackupHandler(**dead, {"/srv/backup-test"}).Handle(ev);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsRetryLater(st.error())) << st.error().Message();
  // This reads through the working pool. The row stays "pending", so a later delivery can still do
  // the work, as the second run below shows.
  EXPECT_EQ(GetRow(backup).status, "pending");
  std::string dir = std::string(paths::kBackupSitesDir) + "/" + site.ID;
  EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir));
  ASSERT_TRUE(Run(site.ID, backup));
  EXPECT_EQ(GetRow(backup).status, "completed");
}

TEST_F(SiteBackupHandlerTest, AFileThatChangesSizeWhileReadFailsTheBackup) {
  // Kernel files whose size is not their length: a sysfs attribute reads
  // shorter than its 4096 bytes (shrinks), a /proc file longer than its 0
  // (grows). Bind-mounted into the document root, each is a regular file
  // whose bytes change under the reader.
  for (const char* source : {"/sys/kernel/uevent_seqnum", "/proc/uptime"}) {
    SCOPED_TRACE(source);
    sites::Site site = NewSite();
    // A sound file that sorts ahead of the changing one. The failure must leave nothing published
    // even when other files can be read.
    WriteFile(site.Docroot + "/a.txt", "fine", 0644);
    std::string changing = site.Docroot + "/changing.txt";
    // A bind mount over a file needs an existing file as its target.
    WriteFile(changing, "", 0644);
    ASSERT_EQ(std::system(fmt::format("mount --bind {} {}", source, changing).c_str()), 0);
    // Unmounts at the end of each pass, so the two sources never overlap, and also when an ASSERT
    // leaves the test early.
    struct Unmount {
      std::string path;
      ~Unmount() { (void)std::system(("umount " + path).c_str()); }
    } unmount{changing};

    std::string backup = NewBackupRow(site.ID);
    auto st = Run(site.ID, backup);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "collect site files: read " + changing + ": file changed while it was archived");
    Row row = GetRow(backup);
    EXPECT_EQ(row.status, "failed");
    EXPECT_FALSE(row.file_path);
    std::string dir = std::string(paths::kBackupSitesDir) + "/" + site.ID;
    EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir));
    EXPECT_FALSE(fs::exists(TempDirOf(backup)));
  }
}

// The call takes no backup id and removes the parent of all working directories, not just the
// stale entry. It therefore belongs before runs begin, not alongside them.
TEST_F(SiteBackupHandlerTest, StaleWorkingDirectoriesAreClearedAtStart) {
  std::string stale = TempDirOf(NewUUID()) + "/payload";
  fs::create_directories(stale);
  WriteFile(stale + "/half.tar.gz", "partial", 0600);
  ASSERT_TRUE(ClearBackupTempDir());
  EXPECT_FALSE(fs::exists(paths::kBackupTempDir));
  ASSERT_TRUE(ClearBackupTempDir());  // nothing there is fine
}

}  // namespace
}  // namespace tarnhold::files
