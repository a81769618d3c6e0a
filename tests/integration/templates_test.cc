/*
 * Exercises Initializer and RenderTemplateWithRecovery against a scratch PostgreSQL database and a
 * temporary directory. The suite shares the database, while each test empties the templates table
 * and gets its own directory, so rows and files start out blank together. The tests follow a
 * template from first registration through loss of its file to its return from the built-in
 * defaults, and check the errors when no default matches.
 */
#include "sites/templates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/fd.h"
#include "base/fs.h"
#include "base/path.h"
#include "migrations/migration.h"
#include "migrations/registry.h"
#include "support/pg_fixture.h"

namespace tarnhold::sites {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TemplatesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::HavePostgres()) return;
    scratch_ = testing::MigratedScratchDatabase();
    if (!scratch_) return;
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override {
    if (!scratch_) GTEST_SKIP() << "needs PostgreSQL";
    ASSERT_TRUE(scratch_->pool().Exec(ctx_, "DELETE FROM templates"));
    char tmpl[] = "/tmp/templates-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The condition is spliced into the query as it stands. A failed query gives -1, which no
  // expected count can equal.
  int64_t Count(const std::string& where) {
    auto rows = scratch_->pool().Query(ctx_, "SELECT count(*) FROM templates WHERE " + where);
    return rows ? *rows->GetInt(0, 0) : -1;
  }

  static inline std::unique_ptr<testing::ScratchDatabase> scratch_;
  const Context ctx_ = Context::Background().WithTimeout(30s);
  std::string dir_;
};

TEST_F(TemplatesTest, InitializeRegistersTheDefaultOnceAndVerifyRestoresItsFile) {
  Initializer init(scratch_->pool(), dir_ + "/templates");
  ASSERT_TRUE(init.Initialize(ctx_));
  const std::string file = dir_ + "/templates/nginx_vhost/default-vhost.tarnt";
  EXPECT_EQ(*ReadFile(file), DefaultTemplates()[0].Content);
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Count("slug = 'default-nginx-vhost' AND enabled AND is_system AND template_path = '" +
                  file + "'"),
            1);

  // A second run neither inserts nor rewrites.
  ASSERT_TRUE(tarnhold::fs::WriteFileAtomic(file, "edited", 0644));
  ASSERT_TRUE(init.Initialize(ctx_));
  EXPECT_EQ(Count("true"), 1);
  // The marker text would be gone if the second run had written the default again.
  EXPECT_EQ(*ReadFile(file), "edited");

  // Only the file goes; the row stays and still names the path to restore.
  fs::remove(file);
  ASSERT_TRUE(init.VerifyAndRestore(ctx_));
  EXPECT_EQ(*ReadFile(file), DefaultTemplates()[0].Content);
}

TEST_F(TemplatesTest, MissingFilesWithoutADefaultCannotBeRestored) {
  Initializer init(scratch_->pool(), dir_);
  ASSERT_TRUE(scratch_->pool().Exec(
      ctx_,
      "INSERT INTO templates (name, slug, type, template_path, enabled) VALUES "
      "('off', 'custom-off', 'nginx_vhost', '/nonexistent/off.tarnt', false)"));
  EXPECT_TRUE(init.VerifyAndRestore(ctx_)) << "a disabled template is ignored";
  ASSERT_TRUE(
      scratch_->pool().Exec(ctx_,
                            "INSERT INTO templates (name, slug, type, template_path) VALUES "
                            "('x', 'custom-x', 'nginx_vhost', '/nonexistent/x.tarnt')"));
  // The disabled row is still in the table, so the error must name custom-x, the enabled one.
  auto st = init.VerifyAndRestore(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "template custom-x not found in defaults, cannot restore");

  // Recovery looks for a default by the last path component, and none is called x.tarnt.
  auto missing = RenderTemplateWithRecovery(ctx_, dir_ + "/gone/x.tarnt", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "template file missing at " + dir_ +
                                           "/gone/x.tarnt and restore failed: no default template "
                                           "found with filename x.tarnt");
  // The directory doesn't exist, but default-vhost.tarnt matches a default by filename, so the
  // file is restored and then rendered with Domain filled in.
  auto restored = RenderTemplateWithRecovery(ctx_, dir_ + "/elsewhere/default-vhost.tarnt",
                                             {{"Domain", std::string("a.test")}});
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_NE(restored->find("server_name a.test;"), std::string::npos);
}

}  // namespace
}  // namespace tarnhold::sites
