/*
 * Checks what a Site derives from its own fields: the hash of a configuration text, whether a text
 * has drifted from the stored hash, what its stack needs, and where its files belong. Each test
 * fills in just the fields its question depends on.
 */
#include "sites/site.h"

#include <gtest/gtest.h>

namespace tarnhold::sites {
namespace {

TEST(Site, ComputeConfigHashIsLowercaseSha256OfTheText) {
  // These are the standard SHA-256 digests of the empty string and of "abc".
  EXPECT_EQ(Site::ComputeConfigHash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Site::ComputeConfigHash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Bytes after a NUL still count.
  EXPECT_NE(Site::ComputeConfigHash(std::string_view("a\0b", 3)), Site::ComputeConfigHash("a"));
}

TEST(Site, HasDriftComparesTheStoredHash) {
  Site site;
  EXPECT_FALSE(site.HasDrift("server {}")) << "no stored hash";
  site.ConfigHash = Site::ComputeConfigHash("server {}");
  EXPECT_FALSE(site.HasDrift("server {}"));
  // One extra space is drift, because the bytes are hashed without any normalising.
  EXPECT_TRUE(site.HasDrift("server { }"));
  site.ConfigHash = "";
  EXPECT_TRUE(site.HasDrift("")) << "an empty stored hash is a hash, not an absent one";
}

TEST(Site, StackQuestionsAreCaseSensitive) {
  struct Case {
    const char* stack;
    bool php;
    bool port;
  } cases[] = {
      {"php", true, false},     {"PHP", false, false},  {"node", false, true},
      {"proxy", false, true},   {"Node", false, false}, {"static", false, false},
      {"python", false, false}, {"", false, false},
  };
  // Both node and proxy need a port, and only the exact lower-case spelling counts.
  for (const auto& c : cases) {
    Site site;
    site.Stack = c.stack;
    EXPECT_EQ(site.NeedsPHP(), c.php) << c.stack;
    EXPECT_EQ(site.NeedsNodePort(), c.port) << c.stack;
  }
}

TEST(Site, GetVhostPaths) {
  Site site;
  site.Domain = "example.com";
  site.Docroot = "/home/u/site1/public_html";
  site.LogDir = "/home/u/site1/logs";
  // File names come from the domain, while site_dir is the parent of the docroot.
  const std::map<std::string, std::string> want = {
      {"nginx_staging", "/etc/tarnhold/vhosts.d/nginx/example.com.conf"},
      {"nginx_enabled", "/etc/nginx/sites-enabled/example.com.conf"},
      {"apache_staging", "/etc/tarnhold/vhosts.d/apache/example.com.conf"},
      {"apache_enabled", "/etc/apache2/sites-enabled/example.com.conf"},
      {"site_dir", "/home/u/site1"},
      {"docroot", "/home/u/site1/public_html"},
      {"log_dir", "/home/u/site1/logs"},
  };
  EXPECT_EQ(site.GetVhostPaths(), want);

  // The parent is found lexically (DirName), not on the file system.
  site.Docroot = "/home//u/./site1/public_html";
  // The double slash and the dot element must be gone from the result.
  EXPECT_EQ(site.GetVhostPaths().at("site_dir"), "/home/u/site1");
}

}  // namespace
}  // namespace tarnhold::sites
