#include "sites/nginx_files.h"

#include <gtest/gtest.h>

#include <vector>

#include "sites/site_checks.h"

namespace tarnhold::sites {
namespace {

TEST(ManagedIncludes, InsertsBeforeTheBraceThatClosesHttp) {
  struct Case {
    std::string name, text;
    std::optional<std::string> want;
  };
  const std::string inc = "    include /i/*.conf;";
  const std::string sit = "    include /s/*.conf;";
  const Case cases[] = {
      {"both present", "http {\ninclude /i/*.conf;\ninclude /s/*.conf;\n}\n", std::nullopt},
      {"only sites present", "http {\n    include /s/*.conf;\n}\n",
       "http {\n    include /s/*.conf;\n\n" + inc + "\n}\n"},
      // A later top-level block, and braces inside comments and quotes,
      // must not move the insertion point.
      {"http then stream",
       "http { # }\n    log_format x '}';\n    return 200 \"}\";\n}\nstream {\n}\n",
       "http { # }\n    log_format x '}';\n    return 200 \"}\";\n\n" + inc + "\n" + sit +
           "\n}\nstream {\n}\n"},
      {"nested server in http", "events {}\nhttp {\n server { listen 80; }\n}\n",
       "events {}\nhttp {\n server { listen 80; }\n\n" + inc + "\n" + sit + "\n}\n"},
      {"no http block: last brace", "events {\n}\n", "events {\n\n" + inc + "\n" + sit + "\n}\n"},
      {"no brace at all", "worker_processes 1;\n",
       "worker_processes 1;\n\nhttp {\n" + inc + "\n" + sit + "\n}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddManagedIncludes(c.text, "/i", "/s"), c.want) << c.name;
  }
}

TEST(ManagedIncludes, BaseConfigurationCarriesBothIncludes) {
  std::string base = BaseConfiguration("/i", "/s");
  EXPECT_TRUE(
      base.starts_with("worker_processes auto;\npid /var/lib/tarnhold-nginx/run/nginx.pid;\n"));
  EXPECT_NE(base.find("return 200 \"tarnhold NGINX Working\\n\";"), std::string::npos);
  EXPECT_TRUE(base.ends_with("    include /i/*.conf;\n    include /s/*.conf;\n}\n"));
  EXPECT_EQ(AddManagedIncludes(base, "/i", "/s"), std::nullopt);
}

TEST(AcmeLocation, AddedOnlyWhereMissing) {
  EXPECT_EQ(
      ensureAcmeChallengeLocation("server {\n    listen 80;\n}\n", "/w/.well-known/acme-challenge"),
      "server {\n    listen 80;\n"
      "    location /.well-known/acme-challenge/ {\n"
      "        alias /w/.well-known/acme-challenge/;\n"
      "        try_files $uri =404;\n    }\n\n}\n");
  EXPECT_EQ(ensureAcmeChallengeLocation("x .well-known/acme-challenge }", "/w"),
            "x .well-known/acme-challenge }");
  EXPECT_EQ(ensureAcmeChallengeLocation("server {}", ""), "server {}");
  EXPECT_EQ(ensureAcmeChallengeLocation("no braces", "/w").rfind("no braces\n    location", 0), 0u);
}

TEST(StartPage, EscapesValuesAndReplacesInOnePass) {
  Site site;
  site.Domain = "a.test";
  site.Docroot = "/srv/<x>&'\"{{DOMAIN}}";
  std::string page = RenderStartPage(site, "15 Dec 2026 15:47 UTC");
  EXPECT_NE(page.find("<title>a.test | tarnhold</title>"), std::string::npos);
  EXPECT_NE(page.find("/srv/&lt;x&gt;&amp;&#39;&#34;{{DOMAIN}}"), std::string::npos)
      << "a value is escaped and never expanded again";
  EXPECT_NE(page.find(">STATIC<"), std::string::npos);
  EXPECT_NE(page.find(">HTTP active<"), std::string::npos);
  EXPECT_NE(page.find("15 Dec 2026 15:47 UTC"), std::string::npos);
  EXPECT_EQ(page.find("{{STACK}}"), std::string::npos);
  site.Stack = "php";
  site.SSLEnabled = true;
  page = RenderStartPage(site, "t");
  EXPECT_NE(page.find(">PHP<"), std::string::npos);
  EXPECT_NE(page.find(">HTTPS enabled<"), std::string::npos);
}

TEST(SiteChecks, RefuseValuesThatCouldChangeTheConfiguration) {
  for (const char* ok : {"a.test", "*.a.test", "xn--bcher-kva.example", "a_b.test", "localhost"})
    EXPECT_TRUE(CheckHostName(ok)) << ok;
  for (std::string bad : std::vector<std::string>{
           "", "a.test www.victim.test", "a..test", ".a.test", "a.test;", "*.", "a.*.test",
           std::string(64, 'a') + ".test",
           std::string(251, 'a').insert(63, ".").insert(127, ".").insert(191, ".")})
    EXPECT_FALSE(CheckHostName(bad)) << bad;
  auto err = CheckHostName("a.test www.victim.test");
  EXPECT_EQ(err.error().Message(), "invalid domain \"a.test www.victim.test\": not a host name");

  for (const char* ok : {"/srv/www/a.test/public_html", "/home/u/logs"})
    EXPECT_TRUE(CheckConfigPath("docroot", ok)) << ok;
  for (const char* bad :
       {"relative/x", "/srv/../etc", "/srv/x/", "/srv/x; add_header X 1", "/srv/x{", "/srv/$x",
        "/srv/#x", "/srv/\"x", "/srv/'x", "/srv/x\\y", "/srv/x\ny", "/srv/x\ty", ""})
    EXPECT_FALSE(CheckConfigPath("docroot", bad)) << bad;
  EXPECT_EQ(
      CheckConfigPath("log_dir", "/a b").error().Message(),
      "invalid log_dir \"/a b\": contains whitespace, a control character or one of ;{}#$\"'\\");

  for (const char* ok : {"u", "_svc", "site-1"}) EXPECT_TRUE(CheckUserName(ok)) << ok;
  for (const char* bad : {"", "-rf", "Root", "a b", "a:b", "../x"})
    EXPECT_FALSE(CheckUserName(bad)) << bad;
}

TEST(SiteChecks, OwnershipAndQuarantineStayInsideTheSite) {
  // root's home (/root) is in every user database.
  struct Case {
    std::string docroot, owner, quarantine;
  };
  const Case cases[] = {
      {"/srv/www/a.test/public_html", "/srv/www/a.test", "/srv/www/a.test"},
      {"/srv/www/a.test/htdocs", "/srv/www/a.test", "/srv/www/a.test/htdocs"},
      {"/srv/www", "/srv/www", "/srv/www"},
      {"/srv/site", "/srv/site", "/srv/site"},
      {"/root/public_html", "/root/public_html", "/root/public_html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OwnershipTarget(c.docroot), c.owner) << c.docroot;
    auto q = QuarantineTarget(c.docroot);
    ASSERT_TRUE(q) << c.docroot << ": " << q.error().Message();
    EXPECT_EQ(*q, c.quarantine) << c.docroot;
  }
  for (const char* bad : {"/public_html", "public_html", "", "/srv", "/root", "/"}) {
    auto q = QuarantineTarget(bad);
    ASSERT_FALSE(q) << bad;
    EXPECT_TRUE(q.error().Message().starts_with("refusing to quarantine unsafe site path: \""))
        << q.error().Message();
  }
}

}  // namespace
}  // namespace tarnhold::sites
