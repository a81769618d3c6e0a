/*
 * Checks the functions that shape and vet a site's nginx configuration by comparing their results
 * with literal text. Some edit or render text: the managed includes, the ACME location, the start
 * page and the default vhost. Others accept or refuse a host name, path, user name, ownership
 * change or finished vhost, and report a refusal as an error or a reason string. Many tests are
 * tables run through one loop, with the case's name or input added to the failure output. Several
 * expectations hold a whole message, so rewording an error means changing the table too.
 */
#include "sites/nginx_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "sites/site_checks.h"
#include "sites/site_config_handler.h"
#include "sites/template_text.h"
#include "sites/templates.h"

namespace tarnhold::sites {
namespace {

TEST(ManagedIncludes, InsertsBeforeTheBraceThatClosesHttp) {
  struct Case {
    std::string name, text;
    // nullopt means the text already has both includes and needs no rewrite. The first case finds
    // them without the usual indentation, so the match does not depend on leading spaces.
    std::optional<std::string> want;
  };
  const std::string inc = "    include /i/*.conf;";
  const std::string sit = "    include /s/*.conf;";
  // New lines go in after a blank line, right before the brace that closes http, and only the
  // missing ones are added: with /s already there, just the /i line appears. Without an http block
  // the last brace in the text is used, and without any brace a whole http block is appended.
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
  // The generated base must already satisfy the function that patches foreign files. If the two
  // ever spelled an include differently, a fresh configuration would be patched again and load the
  // same files twice.
  EXPECT_EQ(AddManagedIncludes(base, "/i", "/s"), std::nullopt);
}

TEST(AcmeLocation, AddedOnlyWhereMissing) {
  // The webroot is passed without a final slash and the alias gets one. nginx replaces the matched
  // location prefix with the alias, so both have to end in a slash for the token's file name to
  // join correctly.
  EXPECT_EQ(
      ensureAcmeChallengeLocation("server {\n    listen 80;\n}\n", "/w/.well-known/acme-challenge"),
      "server {\n    listen 80;\n"
      "    location /.well-known/acme-challenge/ {\n"
      "        alias /w/.well-known/acme-challenge/;\n"
      "        try_files $uri =404;\n    }\n\n}\n");
  // A mention of the challenge path anywhere in the text counts as present, even outside a
  // location block, and the text comes back unchanged.
  EXPECT_EQ(ensureAcmeChallengeLocation("x .well-known/acme-challenge }", "/w"),
            "x .well-known/acme-challenge }");
  // An empty webroot leaves nothing to serve, so no location is added.
  EXPECT_EQ(ensureAcmeChallengeLocation("server {}", ""), "server {}");
  // rfind with position 0 is a prefix test: it yields 0 only if the result starts with the old
  // text, followed on a new line by the location.
  EXPECT_EQ(ensureAcmeChallengeLocation("no braces", "/w").rfind("no braces\n    location", 0), 0u);
}

TEST(StartPage, EscapesValuesAndReplacesInOnePass) {
  Site site;
  site.Domain = "a.test";
  // The value holds every character that HTML escaping must handle, and a placeholder that the
  // page itself uses.
  site.Docroot = "/srv/<x>&'\"{{DOMAIN}}";
  std::string page = RenderStartPage(site, "15 Dec 2026 15:47 UTC");
  EXPECT_NE(page.find("<title>a.test | tarnhold</title>"), std::string::npos);
  // A second escaping pass would turn &lt; into &amp;lt;, and a second replacing pass would turn
  // the trailing {{DOMAIN}} into a.test. Either would make this search fail.
  EXPECT_NE(page.find("/srv/&lt;x&gt;&amp;&#39;&#34;{{DOMAIN}}"), std::string::npos)
      << "a value is escaped and never expanded again";
  EXPECT_NE(page.find(">STATIC<"), std::string::npos);
  EXPECT_NE(page.find(">HTTP active<"), std::string::npos);
  EXPECT_NE(page.find("15 Dec 2026 15:47 UTC"), std::string::npos);
  EXPECT_EQ(page.find("{{STACK}}"), std::string::npos);
  // The stack is shown in upper case, so "php" has to appear as PHP.
  site.Stack = "php";
  site.SSLEnabled = true;
  page = RenderStartPage(site, "t");
  EXPECT_NE(page.find(">PHP<"), std::string::npos);
  EXPECT_NE(page.find(">HTTPS enabled<"), std::string::npos);
}

TEST(SiteChecks, RefuseValuesThatCouldChangeTheConfiguration) {
  // A wildcard is accepted only as the whole first label. Underscores and single-label names pass
  // as well.
  for (const char* ok : {"a.test", "*.a.test", "xn--bcher-kva.example", "a_b.test", "localhost"})
    EXPECT_TRUE(CheckHostName(ok)) << ok;
  // The two long values test separate limits. The first has a label of 64 characters, one over the
  // DNS maximum of 63. The second has labels of 63, 63, 63 and 62 characters plus three dots, 254
  // in all, so only the limit on the total length can refuse it.
  for (std::string bad : std::vector<std::string>{
           "", "a.test www.victim.test", "a..test", ".a.test", "a.test;", "*.", "a.*.test",
           std::string(64, 'a') + ".test",
           std::string(251, 'a').insert(63, ".").insert(127, ".").insert(191, ".")})
    EXPECT_FALSE(CheckHostName(bad)) << bad;
  // server_name takes a list separated by spaces, so this value would make the site answer for a
  // second host.
  auto err = CheckHostName("a.test www.victim.test");
  EXPECT_EQ(err.error().Message(), "invalid domain \"a.test www.victim.test\": not a host name");

  for (const char* ok : {"/srv/www/a.test/public_html", "/home/u/logs"})
    EXPECT_TRUE(CheckConfigPath("docroot", ok)) << ok;
  // Besides relative, dotted, slash-terminated and empty paths, these hold characters with a
  // meaning in nginx syntax: a semicolon ends a directive, a brace opens a block, a dollar sign
  // starts a variable and a hash starts a comment.
  for (const char* bad :
       {"relative/x", "/srv/../etc", "/srv/x/", "/srv/x; add_header X 1", "/srv/x{", "/srv/$x",
        "/srv/#x", "/srv/\"x", "/srv/'x", "/srv/x\\y", "/srv/x\ny", "/srv/x\ty", ""})
    EXPECT_FALSE(CheckConfigPath("docroot", bad)) << bad;
  EXPECT_EQ(
      CheckConfigPath("log_dir", "/a b").error().Message(),
      "invalid log_dir \"/a b\": contains whitespace, a control character or one of ;{}#$\"'\\");

  for (const char* ok : {"u", "_svc", "site-1"}) EXPECT_TRUE(CheckUserName(ok)) << ok;
  // A leading dash could be read as an option by a command, and a colon separates the fields of
  // the user database.
  for (const char* bad : {"", "-rf", "Root", "a b", "a:b", "../x"})
    EXPECT_FALSE(CheckUserName(bad)) << bad;
}

TEST(SiteChecks, OwnershipAndQuarantineStayInsideTheSite) {
  // root's home (/root) is in every user database.
  struct Case {
    std::string docroot, owner, quarantine;
  };
  // A docroot named public_html gives its parent for both answers. With htdocs the parent is still
  // the ownership target, but only the docroot itself is quarantined. /srv/www and /srv/site stand
  // for themselves instead of rising to /srv, and /root/public_html does not rise to the home
  // directory.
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
  // Single top-level directories, the root itself, and relative or empty paths are refused, since
  // moving one of them would take away far more than a site.
  for (const char* bad : {"/public_html", "public_html", "", "/srv", "/root", "/"}) {
    auto q = QuarantineTarget(bad);
    ASSERT_FALSE(q) << bad;
    EXPECT_TRUE(q.error().Message().starts_with("refusing to quarantine unsafe site path: \""))
        << q.error().Message();
  }
}

// Builds a site record for the tests below. The creation time is a number of minutes after the
// epoch, so small integers are enough to order sites, and the log directory is placed beside the
// docroot: /srv/www/x/public_html goes with /srv/www/x/logs.
Site LiveSite(std::string id, std::string domain, std::optional<std::string> owner,
              std::string docroot, int created_minute = 0) {
  Site s;
  s.ID = std::move(id);
  s.Domain = std::move(domain);
  s.OwnerID = std::move(owner);
  s.Docroot = std::move(docroot);
  s.LogDir = CleanPath(s.Docroot + "/../logs");
  s.CreatedAt = std::chrono::system_clock::time_point(std::chrono::minutes(created_minute));
  return s;
}

TEST(SiteChecks, ANameBelongsToTheSiteThatHeldItFirstWhateverItsCase) {
  // Id "b" and minute 10 sit in the middle, so that other sites can come before or after this one
  // by either measure.
  Site mine = LiveSite("b", "EXAMPLE.test", "u1", "/srv/www/x/public_html", 10);
  mine.Aliases = {"WWW.Mine.test"};
  auto applied = [](Site s) {
    s.LastAppliedAt = s.CreatedAt;
    return s;
  };
  auto with_alias = [](Site s, std::string alias) {
    s.Aliases = {std::move(alias)};
    return s;
  };
  struct Case {
    std::string name;
    Site other;
    std::string want;  // "" = free
  };
  // A site that has been applied keeps the name even if it is newer. Otherwise the earlier
  // creation time wins, and a tie goes to the lower id: at minute 10, "a" beats "b" and "b" beats
  // "c". Letter case is ignored in the comparison, but the message keeps the spelling of the site
  // being checked.
  const Case cases[] = {
      {"older twin", LiveSite("a", "example.test", "u2", "/srv/www/e", 5),
       "domain EXAMPLE.test is already served by another site"},
      {"older site's alias",
       with_alias(LiveSite("a", "z.test", "u2", "/srv/www/z", 5), "Example.TEST"),
       "domain EXAMPLE.test is already served by another site"},
      {"my alias is its domain", LiveSite("a", "www.mine.test", "u2", "/srv/www/w", 5),
       "alias WWW.Mine.test is already served by another site"},
      {"newer but applied", applied(LiveSite("c", "example.test", "u2", "/srv/www/e", 20)),
       "domain EXAMPLE.test is already served by another site"},
      {"newer, never applied: the older row keeps the name",
       LiveSite("c", "example.test", "u2", "/srv/www/e", 20), ""},
      {"same time: the lower id first", LiveSite("a", "example.test", "u2", "/srv/www/e", 10),
       "domain EXAMPLE.test is already served by another site"},
      {"same time, higher id", LiveSite("c", "example.test", "u2", "/srv/www/e", 10), ""},
      {"other name", LiveSite("a", "example.test.org", "u2", "/srv/www/e", 5), ""},
  };
  for (const auto& c : cases) {
    auto st = CheckNamesFree(mine, {c.other});
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(LowerHostName("WwW.Example-1.TEST"), "www.example-1.test");
}

TEST(SiteChecks, OwnershipIsHandedOverOnlyInsideTheAccountsTerritory) {
  const std::vector<std::string> roots = {"/srv/www", "/var/www"};
  Site mine = LiveSite("me", "a.test", "u1", "/srv/www/a.test/public_html");
  // These sites lie below the directory of a.test and differ in their owner: another account, the
  // same account, and none.
  Site addon_other = LiveSite("o", "addon.test", "u2", "/srv/www/a.test/addon/public_html");
  Site addon_mine = LiveSite("m", "mine.test", "u1", "/srv/www/a.test/mine/public_html");
  Site ownerless = LiveSite("n", "n.test", std::nullopt, "/srv/www/a.test/n/public_html");
  Site outer = LiveSite("b", "b.test", "u2", "/srv/www/b.test");
  // a.test2 starts with the same characters as a.test without lying inside it, so a plain string
  // prefix test would wrongly refuse the hand-over.
  Site prefix = LiveSite("p", "p.test", "u2", "/srv/www/a.test2/public_html");
  struct Case {
    std::string target;
    std::vector<Site> others;
    std::string want;  // "" = may be handed over
  };
  // A directory below a site root is accepted but the root itself is not, while the account's home
  // is accepted along with what lies in it. Overlap is tested both ways: the target may neither
  // contain nor lie inside a site of a different owner, and a site without an owner counts as
  // different.
  const Case cases[] = {
      {"/srv/www/a.test", {}, ""},
      {"/home/u1/site", {}, ""},
      {"/home/u1", {}, ""},
      {"/srv/www/a.test", {addon_mine, prefix}, ""},
      {"/srv/www", {}, "/srv/www is outside the site roots and the owner's home"},
      {"/etc", {}, "/etc is outside the site roots and the owner's home"},
      {"/home/other/x", {}, "/home/other/x is outside the site roots and the owner's home"},
      {"/home", {}, "/home is outside the site roots and the owner's home"},
      {"/srv/www/a.test", {addon_other}, "/srv/www/a.test holds the files of live site addon.test"},
      {"/srv/www/a.test", {ownerless}, "/srv/www/a.test holds the files of live site n.test"},
      {"/srv/www/b.test/sub", {outer}, "/srv/www/b.test/sub lies in the files of live site b.test"},
  };
  for (const auto& c : cases) {
    auto why = OwnershipRefusal(c.target, mine, "/home/u1", roots, c.others);
    EXPECT_EQ(why.value_or(""), c.want) << c.target;
  }
}

TEST(RootOpens, NoPathTheMasterOpensLiesInAnAccountsTree) {
  const std::vector<std::string> trees = {"/srv/www", "/home/u"};
  struct Case {
    std::string vhost;
    std::string refused;  // "" = accepted, else a part of the error
  };
  const Case cases[] = {
      // Workers serve the docroot; the master opens only root-owned logs.
      {"server { root /srv/www/a/public_html; location /x { alias /home/u/x/; }\n"
       "access_log /var/log/tarnhold-nginx/sites/a/access.log;\n"
       "# access_log /srv/www/a/logs/access.log;\n"
       "access_log off; error_log syslog:server=unix:/dev/log;\n"
       "access_log /srv/www/$host/access.log; access_log /srv/wwwx/a.log; }",
       ""},
      {"server { access_log /srv/www/a/logs/access.log; }",
       "access_log \"/srv/www/a/logs/access.log\" lies in an account's tree"},
      {"server { error_log \"/home/u/logs/e.log\" warn; }", "error_log \"/home/u/logs/e.log\""},
      {"include /home/u/extra.conf;", "include \"/home/u/extra.conf\""},
      {"server { ssl_certificate_key /srv/www/a/../a/key.pem; }", "ssl_certificate_key"},
      {"proxy_cache_path /srv/www/a/cache levels=1:2 keys_zone=c:1m;", "proxy_cache_path"},
      {"server { access_log ../../srv/www/a/x.log; }", "climbs out of nginx's prefix"},
      {"server { access_log /srv/www; }", "access_log \"/srv/www\""},
  };
  for (const auto& c : cases) {
    auto st = CheckRootOpens(c.vhost, trees);
    if (c.refused.empty()) {
      EXPECT_TRUE(st) << c.vhost << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.vhost;
      EXPECT_NE(st.error().Message().find(c.refused), std::string::npos) << st.error().Message();
    }
  }
}

TEST(RootOpens, TheDefaultVhostNamesRootOwnedLogsOnly) {
  Site site = LiveSite("s", "a.test", "u", "/srv/www/a.test/public_html");
  nginx::NginxRuntime rt;
  // Runs the real chain, from site record to template data to rendered vhost, so a change in
  // either the data or the template is caught.
  TemplateData data = BuildRenderData(site, rt);
  auto text = ExecuteTemplateText(DefaultTemplates().front().Content, data);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("access_log /var/log/tarnhold-nginx/sites/a.test/access.log;"),
            std::string::npos);
  EXPECT_NE(text->find("error_log /var/log/tarnhold-nginx/sites/a.test/error.log;"),
            std::string::npos);
  // The site's own docroot and log directory are passed as account trees, so a template that went
  // back to logging into LogDir would be refused here.
  EXPECT_TRUE(CheckRootOpens(*text, {"/srv/www", site.Docroot, site.LogDir}));
}

}  // namespace
}  // namespace tarnhold::sites
