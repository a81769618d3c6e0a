/*
 * Checks the facts derived from an nginx binary and its configuration: which features the build
 * has, where the pid file lies and the hash of the binary. The features come from plain lists,
 * while the other two tests work on temporary files they remove at the end.
 */
#include "nginx/initializer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tarnhold::nginx {
namespace {

namespace fs = std::filesystem;

// A module counts with or without its "_module" ending, but only in the exact case. Added modules
// are judged by the last element of their path, trailing slash ignored: /src/ngx_brotli/ counts as
// brotli, /brotli/ngx_echo does not.
TEST(FeatureFlags, RealBuildsAndThirdPartyModules) {
  struct Case {
    const char* name;
    std::vector<std::string> modules, flags;
    bool http2, stream, mail, brotli, lua;
  } cases[] = {
      {"Debian's entries end in _module",
       {"http_v2_module", "stream", "mail"},
       {},
       true,
       true,
       true,
       false,
       false},
      {"exact names", {"http_v2"}, {}, true, false, false, false, false},
      {"case-sensitive", {"HTTP_V2_module", "Stream"}, {}, false, false, false, false, false},
      {"added module paths",
       {},
       {"--add-module=/src/ngx_brotli/", "--add-dynamic-module=../lua-nginx-module"},
       false,
       false,
       false,
       true,
       true},
      {"only the last path element counts",
       {},
       {"--add-module=/brotli/ngx_echo"},
       false,
       false,
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    FeatureFlags f = DeriveFeatureFlags(c.modules, c.flags);
    EXPECT_EQ(f.http2, c.http2) << c.name;
    EXPECT_EQ(f.stream, c.stream) << c.name;
    EXPECT_EQ(f.mail, c.mail) << c.name;
    EXPECT_EQ(f.brotli, c.brotli) << c.name;
    EXPECT_EQ(f.lua, c.lua) << c.name;
  }
}

TEST(PidPath, TheConfigurationsPidWinsOverTheBuildDefault) {
  char tmpl[] = "/tmp/nginx-pidpath-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::vector<std::string> debian = {"--prefix=/usr/share/nginx",
                                           "--pid-path=/run/nginx.pid"};
  // Without a configuration file the build's --pid-path decides. Without that flag too, it is
  // run/nginx.pid under the third argument, or under the default directory when that argument is
  // empty.
  EXPECT_EQ(GetPidPath(dir, debian, ""), "/run/nginx.pid") << "no nginx.conf yet";
  EXPECT_EQ(GetPidPath(dir, {}, ""), "/var/lib/tarnhold-nginx/run/nginx.pid");
  EXPECT_EQ(GetPidPath(dir, {}, "/srv/rt"), "/srv/rt/run/nginx.pid");

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call reads it.
  std::ofstream(dir + "/nginx.conf") << "pid /run/tarnhold-nginx.pid;\nevents {}\n";
  EXPECT_EQ(GetPidPath(dir, debian, ""), "/run/tarnhold-nginx.pid");
  EXPECT_EQ(GetPidPath(dir + "/nginx.conf", debian, ""), "/run/tarnhold-nginx.pid");
  // Opening the stream again truncates the file, so the old directive is gone. A relative pid path
  // is resolved against the --prefix flag.
  std::ofstream(dir + "/nginx.conf") << "pid logs/nginx.pid;\n";
  EXPECT_EQ(GetPidPath(dir, debian, ""), "/usr/share/nginx/logs/nginx.pid");
  fs::remove_all(dir);
}

TEST(BinaryHash, Md5OrEmpty) {
  char path[] = "/tmp/nginx-hash-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ::close(fd);
  // The digest is of the three bytes "abc" alone; a trailing newline in the file would change it.
  EXPECT_EQ(GetBinaryHash(path), "900150983cd24fb0d6963f7d28e17f72");
  ::unlink(path);
  // A file that cannot be read gives an empty hash, not an error.
  EXPECT_EQ(GetBinaryHash(path), "");
}

}  // namespace
}  // namespace tarnhold::nginx
