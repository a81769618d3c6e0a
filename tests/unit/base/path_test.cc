#include "base/path.h"

#include <gtest/gtest.h>

namespace tarnhold {
namespace {

TEST(CleanPath, IsLexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"//a//b/", "/a/b"},     {"a/./b/.", "a/b"},
      {"/a/../b", "/b"}, {"/../../a", "/a"},   {"../a/../..", "../.."}, {"a/..", "."},
      {"./", "."},       {"a/b/../../c", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(DirName, IsTheCleanedPartBeforeTheLastSlash) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/home/u/site1/public_html/", "/home/u/site1/public_html"},
      {"/home//u/./site1/public_html", "/home/u/site1"},
      {"/home/u/../v/public_html", "/home/v"},
      {"/public_html", "/"},
      {"/", "/"},
      {"public_html", "."},
      {"", "."},
      {"a/b", "a"},
      {"../a/b", "../a"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirName(c.in), c.want) << c.in;
}

TEST(CheckPathElement, AcceptsOnlyASingleElement) {
  struct Case {
    std::string domain;
    bool ok;
  } cases[] = {
      {"example.com", true},
      {"xn--bcher-kva.example", true},
      {"..example.com", true},
      {"...", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"/", false},
      {"example.com/", false},
      {std::string("exa\0mple.com", 12), false},
  };
  for (const auto& c : cases) {
    Status st = CheckPathElement(c.domain);
    EXPECT_EQ(st.has_value(), c.ok) << c.domain;
    if (!st) {
      EXPECT_TRUE(st.error().Is(Code::kInvalidArgument));
    }
  }
  EXPECT_EQ(CheckPathElement("../x").error().Message(),
            "invalid domain \"../x\": not a single path element");
  EXPECT_EQ(CheckPathElement(std::string("a\0b", 3)).error().Message(),
            "invalid domain \"a\\x00b\": not a single path element");
  EXPECT_EQ(CheckPathElement("a/b", "username").error().Message(),
            "invalid username \"a/b\": not a single path element");
}

TEST(JoinUnder, StaysStrictlyBelowTheRoot) {
  struct Case {
    std::string root;
    std::string element;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"/var/lib/tarnhold/trash", "example.com", "/var/lib/tarnhold/trash/example.com"},
      {"/home/u/", "site1//public_html/./index.php", "/home/u/site1/public_html/index.php"},
      {"/home//u/.", "a/", "/home/u/a"},
      {"/", "etc", "/etc"},
      {"/home/u", "..hidden/x..", "/home/u/..hidden/x.."},
      // Every escape, and the root itself, is refused.
      {"/home/u", "", nullptr},
      {"/home/u", ".", nullptr},
      {"/home/u", "./", nullptr},
      {"/home/u", "..", nullptr},
      {"/home/u", "../v", nullptr},
      {"/home/u", "a/../b", nullptr},  // would stay inside, still refused
      {"/home/u", "a/..", nullptr},
      {"/home/u", "/etc/passwd", nullptr},
      {"/home/u", "//etc", nullptr},
      {"/home/u", std::string("a\0/../../etc", 12), nullptr},
      {"/", "", nullptr},
      {"/", "..", nullptr},
      {"", "a", nullptr},
      {"home/u", "a", nullptr},
  };
  for (const auto& c : cases) {
    auto r = JoinUnder(c.root, c.element);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.root << " + " << c.element << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.root << " + " << c.element << " gave " << *r;
      EXPECT_TRUE(r.error().Is(Code::kInvalidArgument));
    }
  }
  EXPECT_EQ(JoinUnder("/home/u", "../v").error().Message(),
            "invalid path \"../v\" under \"/home/u\": contains \"..\"");
  EXPECT_EQ(JoinUnder("/home/u", "/etc").error().Message(),
            "invalid path \"/etc\" under \"/home/u\": absolute");
}

}  // namespace
}  // namespace tarnhold
