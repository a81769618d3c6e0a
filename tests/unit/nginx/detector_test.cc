/*
 * Checks how facts about an nginx installation are read from text and from paths. A build report
 * becomes version, library, flag and module fields, a configuration is searched for its pid
 * directive, and paths are expanded, cleaned and tried in order. The parsers are fed plain strings
 * and need no nginx on the machine. Only the path tests reach outside: one sets environment
 * variables, the other probes real files and checks that the detector writes its result into the
 * runtime description it was given.
 */
#include "nginx/detector.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarnhold::nginx {
namespace {

// Debian 12's nginx 1.22, abridged only in the middle of its flag list.
constexpr std::string_view kDebianReport =
    "nginx version: nginx/1.22.1\n"
    "built with OpenSSL 3.0.22 25 Aug 2026 (running with OpenSSL 3.0.19 27 Jan 2026)\n"
    "TLS SNI support enabled\n"
    "configure arguments: --with-cc-opt='-g -O2 -fPIC -D_FORTIFY_SOURCE=2' "
    "--with-ld-opt='-Wl,-z,relro -Wl,-z,now -fPIC' --prefix=/usr/share/nginx "
    "--conf-path=/etc/nginx/nginx.conf --pid-path=/run/nginx.pid --with-compat --with-pcre-jit "
    "--with-http_ssl_module --with-http_v2_module --with-mail=dynamic --with-stream=dynamic\n";

// Feeds the whole report through the parser and expects the raw text back unchanged beside the
// parsed fields.
TEST(BuildReport, ParsesARealReport) {
  VersionInfo info = ParseBuildReport(kDebianReport);
  EXPECT_EQ(info.Version, "1.22.1");
  EXPECT_EQ(info.RawOutput, kDebianReport);
  // "OpenSSL" capitalised only: the lower-case test of the line fails.
  EXPECT_EQ(info.OpenSSLVersion, "");
  // The "built with" line names OpenSSL here, and that must not be taken for a compiler.
  EXPECT_EQ(info.Compiler, "");
  // Spaces inside quotes do not split a flag, so the long cc-opt value is one of the 11. The three
  // path flags give no module; the other eight do, and the library rule puts "pcre" in front,
  // which makes nine modules.
  ASSERT_EQ(info.CompileFlags.size(), 11u);
  EXPECT_EQ(info.CompileFlags[0], "--with-cc-opt='-g -O2 -fPIC -D_FORTIFY_SOURCE=2'");
  EXPECT_EQ(info.CompileFlags[4], "--pid-path=/run/nginx.pid");
  // "pcre" comes from the library rule: the configure line says --with-pcre-jit.
  EXPECT_EQ(info.Modules,
            (std::vector<std::string>{"pcre", "cc-opt", "ld-opt", "compat", "pcre-jit",
                                      "http_ssl_module", "http_v2_module", "mail", "stream"}));
}

// Each text isolates one line rule, and every field is compared so that a line read by the wrong
// rule shows up. "built by" sets no compiler, only "built with gcc" does. The OpenSSL line counts
// once it also holds the lower-case word. A module name loses "--with-" and whatever follows "=",
// so --with-pcre=../pcre gives "pcre", which the library rule has already added and which must not
// appear twice.
TEST(BuildReport, LibraryAndCompilerLines) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string compiler, openssl, pcre, zlib;
    std::vector<std::string> modules;
  } cases[] = {
      {"built by without built with",
       "nginx version: nginx/1.25.0\nbuilt by gcc 12.2.0\n",
       "",
       "",
       "",
       "",
       {}},
      {"built with gcc", "built with gcc 12.2.0 (Debian)\n", "gcc 12.2.0 (Debian)", "", "", "", {}},
      {"lower-case openssl line",
       "built with OpenSSL 3.0.2 15 Mar 2022 openssl\n",
       "",
       "3.0.2",
       "",
       "",
       {}},
      {"library rule then flags, no duplicate pcre",
       "configure arguments: --with-pcre=../pcre --with-pcre-jit\n",
       "",
       "",
       "",
       "",
       {"pcre", "pcre-jit"}},
      {"versions", "pcre 8.45 zlib 1.2.13\n", "", "", "8.45", "1.2.13", {}},
      {"no configure line: flags from lines",
       "  --with-stream\n--with-mail=dynamic \n",
       "",
       "",
       "",
       "",
       {"stream", "mail"}},
  };
  for (const auto& c : cases) {
    VersionInfo info = ParseBuildReport(c.text);
    EXPECT_EQ(info.Compiler, c.compiler) << c.name;
    EXPECT_EQ(info.OpenSSLVersion, c.openssl) << c.name;
    EXPECT_EQ(info.PcreVersion, c.pcre) << c.name;
    EXPECT_EQ(info.ZlibVersion, c.zlib) << c.name;
    EXPECT_EQ(info.Modules, c.modules) << c.name;
  }
}

TEST(BuildReport, EmptyReportGivesEmptyFields) {
  VersionInfo info = ParseBuildReport("");
  EXPECT_EQ(info.Version, "");
  EXPECT_TRUE(info.CompileFlags.empty());
  EXPECT_TRUE(info.Modules.empty());
  EXPECT_EQ(info.RawOutput, "");
}

// Quotes stay in the token, and one left open runs to the end of the text. With the shared flag,
// --a="x 'y" z' opens at the first quote, closes at the second, opens again at the third and
// closes at the fourth, so the space before z does not split it.
TEST(BuildReport, ConfigureArgumentsTokens) {
  struct Case {
    std::string_view args;
    std::vector<std::string> tokens;
  } cases[] = {
      {"--prefix=/opt/n --with-cc-opt='-O2 -g' --with-stream",
       {"--prefix=/opt/n", "--with-cc-opt='-O2 -g'", "--with-stream"}},
      // Both quote characters share one flag.
      {"--a=\"x 'y\" z' --b", {"--a=\"x 'y\" z'", "--b"}},
      {"  --a   --b  ", {"--a", "--b"}},
      {"--unterminated='a b", {"--unterminated='a b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitConfigureArguments(c.args), c.tokens) << c.args;
}

// The last top-level directive wins, and quotes around its value are removed. A directive without
// a value or without its semicolon gives no result, the same as an absent one.
TEST(PidDirective, ReadsOnlyTheTopLevelDirective) {
  struct Case {
    std::string_view conf;
    std::optional<std::string> pid;
  } cases[] = {
      {"user www-data;\npid /run/tarnhold-nginx.pid;\nevents {}\n", "/run/tarnhold-nginx.pid"},
      {"pid \"/run/quoted file.pid\";", "/run/quoted file.pid"},
      {"# pid /run/commented.pid;\nevents { }\n", std::nullopt},
      {"http { pid /run/nested.pid; }", std::nullopt},
      {"pid /run/a.pid; pid /run/b.pid;", "/run/b.pid"},
      {"pid;", std::nullopt},
      {"pid /run/x.pid", std::nullopt},  // no terminating semicolon
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadPidDirective(c.conf), c.pid) << c.conf;
}

TEST(Paths, ExpandAndClean) {
  ::setenv("TARNHOLD_TEST_HOME", "/home/op", 1);
  ::unsetenv("TARNHOLD_TEST_UNSET");
  // Expansion leaves the double slash as it is; cleaning then folds it into one.
  EXPECT_EQ(CleanPath(ExpandEnv("$TARNHOLD_TEST_HOME/bin//nginx")), "/home/op/bin/nginx");
  // Here "." is dropped, "x/.." cancels out and the trailing slash goes.
  EXPECT_EQ(CleanPath(ExpandEnv("${TARNHOLD_TEST_HOME}/./x/../nginx/")), "/home/op/nginx");
  // An unset variable expands to nothing and is no error, which leaves an empty path element.
  EXPECT_EQ(ExpandEnv("/a/$TARNHOLD_TEST_UNSET/b"), "/a//b");
  // Nothing lies above the root, so extra ".." elements vanish there. In the relative path below,
  // the first ".." cancels "a" and the second must stay.
  EXPECT_EQ(CleanPath("/../.."), "/");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
}

// The candidates before the shell fail in different ways: an empty string, a file without execute
// permission and a directory. The last is accepted and stored in its cleaned form, /bin/sh for
// //bin/./sh.
TEST(Detector, CustomPathsComeFirstAndSkipNonExecutables) {
  // The detector works on this object itself, not on a copy, so it must outlive the detector.
  control::NginxRuntime rt = control::DefaultRuntime();
  Detector d(rt);
  // /bin/sh is executable everywhere; /etc/hostname-like files are not.
  auto found = d.DetectWithCustomPaths({"", "/etc/passwd", "/", "//bin/./sh"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->BinaryPath, "/bin/sh");
  EXPECT_TRUE(found->Installed);
  EXPECT_EQ(rt.BinaryPath, "/bin/sh") << "the detector fills the description it holds";
}

}  // namespace
}  // namespace tarnhold::nginx
