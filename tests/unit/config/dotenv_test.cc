/*
 * Pins down the dotenv dialect, the wording and line numbers of its errors, and what loading such
 * a file does to the process environment. The parser tests pass text straight to ParseDotenv and
 * compare an ordered list of entries; where references need outside values, FromMap stands in for
 * the environment. The loader tests write files into a TempDir, call LoadDotenvIntoEnv and read
 * variables back. A ScopedEnv has to be created before a test sets variables, since its
 * constructor clears the names it guards.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_files.h"

namespace tarnhold::config {
namespace {

using Entries = std::vector<DotenvEntry>;
using testing::Getenv;
using testing::ScopedEnv;
using testing::TempDir;

// The returned lambda owns the map. A name held with an empty value gives an empty string and an
// absent name gives nullopt, which keeps set-but-empty apart from unset.
EnvLookup FromMap(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ParseDotenv, Dialect) {
  struct Case {
    const char* name;
    // A reference takes the longest name it can: with A=x, `$A-${A}/$A_` gives `x-x/`, because the
    // last one asks for A_, which is unset. A dollar before a lowercase name starts no reference
    // and stays in the value.
    std::string text;
    // Consulted for references only. With HOME_DIR=/env here and HOME_DIR=/file in the text, the
    // entry keeps /file while ${HOME_DIR}/x becomes /env/x.
    std::map<std::string, std::string> outside;
    // Compared as a list, so positions count. For A=1, B=$A, A=2, C=$A the second A replaces the
    // first in place: B was already expanded to 1, C sees 2, and A still comes first.
    Entries want;
  } cases[] = {
      {"pairs and trimming",
       "A=1\n  B =  two words  \nC:3\nD :\t4",
       {},
       {{"A", "1"}, {"B", "two words"}, {"C", "3"}, {"D", "4"}}},
      {"comments and blank lines", "# c\n\n   \n\t# indented\nA=1\n\n", {}, {{"A", "1"}}},
      {"export prefix",
       "export A=1\nexport\t B: 2\nexport=3",
       {},
       {{"A", "1"}, {"B", "2"}, {"export", "3"}}},
      {"key characters", "_A.b9=1", {}, {{"_A.b9", "1"}}},
      {"empty values", "A=\nB=''\nC=\"\"\nD=   ", {}, {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
      {"only the first separator splits",
       "URL=postgres://u:p@h/db?sslmode=disable&a=b\nT: a=b:c",
       {},
       {{"URL", "postgres://u:p@h/db?sslmode=disable&a=b"}, {"T", "a=b:c"}}},
      {"inline comment needs a blank before it",
       "A=foo # c\nB=foo#bar\nC= # only\nD=a\t# tab\nE=#x",
       {},
       {{"A", "foo"}, {"B", "foo#bar"}, {"C", ""}, {"D", "a"}, {"E", "#x"}}},
      {"quotes inside unquoted values stay", "A=a\"b'c\\n", {}, {{"A", "a\"b'c\\n"}}},
      {"single quotes are literal",
       "A='x $B ${B} \\n # y \"q\"'  # c\nB=1",
       {},
       {{"A", "x $B ${B} \\n # y \"q\""}, {"B", "1"}}},
      {"double-quote escapes",
       R"(A="l1\nl2\t\\ \" \$B \q \r" # c)",
       {{"B", "no"}},
       {{"A", "l1\nl2\t\\ \" $B \\q \r"}}},
      {"double quotes keep inner blanks and hashes", "A=\"  a # b  \"", {}, {{"A", "  a # b  "}}},
      {"double quotes span lines",
       "A=\"one\n  two\n\"\nB=3",
       {},
       {{"A", "one\n  two\n"}, {"B", "3"}}},
      {"expansion from earlier keys",
       "A=x\nB=$A-${A}/$A_\nC=\"<$A>\"\nD='$A'",
       {},
       {{"A", "x"}, {"B", "x-x/"}, {"C", "<x>"}, {"D", "$A"}}},
      {"dollars that start no reference stay",
       "A=$lower ${A $ ${} ${a} 5$\nB=\"$\"",
       {},
       {{"A", "$lower ${A $ ${} ${a} 5$"}, {"B", "$"}}},
      {"unknown references are empty", "A=[$NOPE][${NOPE}]", {}, {{"A", "[][]"}}},
      {"set variables win over the file in references",
       "HOME_DIR=/file\nP=${HOME_DIR}/x\nQ=$E.",
       {{"HOME_DIR", "/env"}, {"E", ""}},
       {{"HOME_DIR", "/file"}, {"P", "/env/x"}, {"Q", "."}}},
      {"expanded text is not expanded again", "A=$X", {{"X", "$Y"}, {"Y", "no"}}, {{"A", "$Y"}}},
      {"a later line overrides, keeping the first position",
       "A=1\nB=$A\nA=2\nC=$A",
       {},
       {{"A", "2"}, {"B", "1"}, {"C", "2"}}},
      {"CRLF line ends",
       "A=1\r\nB=\"x\r\ny\"\r\nC='z'\r\n",
       {},
       {{"A", "1"}, {"B", "x\ny"}, {"C", "z"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseDotenv(c.text, FromMap(c.outside));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseDotenv, RejectsBadLinesByNumber) {
  struct Case {
    // The NUL row passes an explicit length of 10, since building a string from the bare literal
    // would stop after `B=x`.
    std::string text;
    const char* want;
  } cases[] = {
      {"A=1\nNO_SEPARATOR\n", "line 2: expected KEY=VALUE or KEY: VALUE"},
      {"export A", "line 1: expected KEY=VALUE or KEY: VALUE"},
      {"A B=1", "line 1: expected KEY=VALUE or KEY: VALUE"},
      {"1A=x", "line 1: invalid variable name"},
      {"\n\nMY-KEY=x", "line 3: invalid variable name"},
      {"=x", "line 1: invalid variable name"},
      {"A='abc", "line 1: unterminated single-quoted value for A"},
      {"A='abc\ndef'", "line 1: unterminated single-quoted value for A"},
      {"A=1\nB=\"abc\nC=2\n", "line 2: unterminated double-quoted value for B"},
      {"A=\"abc\\\"", "line 1: unterminated double-quoted value for A"},
      {"A=\"x\"y", "line 1: unexpected text after the closing quote of A"},
      {"A='x' y", "line 1: unexpected text after the closing quote of A"},
      {"A=\"x\ny\" z", "line 2: unexpected text after the closing quote of A"},
      {"A=\"x\n\ny\"\nBAD\n", "line 4: expected KEY=VALUE or KEY: VALUE"},
      {std::string("A=1\nB=x\0y\n", 10), "line 2: contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto got = ParseDotenv(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
    EXPECT_TRUE(got.error().Is(Code::kInvalidArgument));
  }
}

// Puts the secret where an error might quote it: in an unclosed value, after a closing quote, on a
// line without a separator and in the key itself. So a refused name must not be quoted either.
TEST(ParseDotenv, ErrorsNeverRepeatValues) {
  const std::string secret = "hunter2-s3cret";
  for (const std::string& text : {
           "AGENT_TOKEN='" + secret,
           "AGENT_TOKEN=\"" + secret,
           "REDIS_PASSWORD=\"" + secret + "\"trailing",
           "REDIS_PASSWORD='x' " + secret,
           secret,
           secret + " " + secret,
           "BAD-KEY=" + secret,
           secret + "-x=1",
           "DATABASE_URL=postgres://u:" + secret + "@h/db\n" + secret,
       }) {
    auto got = ParseDotenv(text);
    ASSERT_FALSE(got.has_value()) << text;
    // Looks for a fragment, so a message that repeats just the end of the secret fails too.
    EXPECT_EQ(got.error().Message().find("s3cret"), std::string::npos) << got.error().Message();
  }
}

// An empty variable counts as set, so `filled` is not applied. References follow the same rule:
// ${TH_DOTENV_A}+1 becomes from-env+1, not from-file+1.
TEST(LoadDotenvIntoEnv, SetVariablesWin) {
  ScopedEnv env({"TH_DOTENV_A", "TH_DOTENV_B", "TH_DOTENV_C", "TH_DOTENV_EMPTY"});
  ::setenv("TH_DOTENV_A", "from-env", 1);
  ::setenv("TH_DOTENV_EMPTY", "", 1);
  TempDir dir;
  std::string path = dir.Write(".env",
                               "TH_DOTENV_A=from-file\n"
                               "TH_DOTENV_B=${TH_DOTENV_A}+1\n"
                               "TH_DOTENV_EMPTY=filled\n"
                               "TH_DOTENV_C='c'\n");
  ASSERT_TRUE(LoadDotenvIntoEnv(path).has_value());
  EXPECT_EQ(Getenv("TH_DOTENV_A"), "from-env");
  EXPECT_EQ(Getenv("TH_DOTENV_B"), "from-env+1");
  EXPECT_EQ(Getenv("TH_DOTENV_EMPTY"), "");
  EXPECT_EQ(Getenv("TH_DOTENV_C"), "c");
}

// Nested references grow a value geometrically: each value and their sum
// are capped, and the file must be a small regular file.
TEST(LoadDotenvIntoEnv, StaysBounded) {
  ScopedEnv env({"A", "B", "C", "D", "E", "F", "G"});
  TempDir dir;
  std::string nested = "A=xxxxxxxxxxxxxxxx\n";
  for (char k = 'B'; k <= 'G'; ++k) {
    std::string prev(1, static_cast<char>(k - 1));
    nested += std::string(1, k) + "=\"";
    for (int i = 0; i < 8; ++i) nested += "${" + prev + "}";
    nested += "\"\n";
  }
  std::string many;
  many += "A=\"" + std::string(60000, 'x') + "\"\n";
  for (int i = 0; i < 80; ++i) many += "K" + std::to_string(i) + "=$A\n";
  std::string fifo = dir.path() + "/fifo.env";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = dir.path() + "/zero.env";
  std::filesystem::create_symlink("/dev/zero", zero);
  std::string big(kMaxConfigFileBytes + 1, '#');

  struct Case {
    std::string path, want;
  } cases[] = {
      {dir.Write("nested.env", nested), "line 6: value of F is longer than 65536 bytes"},
      {dir.Write("many.env", many), "line 70: values add up to more than 4194304 bytes"},
      {fifo, "open " + fifo + ": not a regular file"},
      {zero, "open " + zero + ": not a regular file"},
      {dir.Write("big.env", big),
       "read " + dir.path() + "/big.env: file is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Status st = LoadDotenvIntoEnv(c.path);
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_TRUE(st.error().Message().ends_with(c.want)) << st.error().Message();
    // A is a valid first line in nested.env and many.env, so finding it unset shows that nothing
    // is applied before the whole text has passed.
    EXPECT_EQ(Getenv("A"), std::nullopt);
  }
}

TEST(LoadDotenvIntoEnv, FailuresSetNothing) {
  ScopedEnv env({"TH_DOTENV_A"});
  TempDir dir;
  std::string missing = dir.path() + "/none.env";
  Status st = LoadDotenvIntoEnv(missing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "open " + missing + ": No such file or directory");

  std::string path = dir.Write(".env", "TH_DOTENV_A=1\nbroken line\n");
  st = LoadDotenvIntoEnv(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "parse " + path + ": line 2: expected KEY=VALUE or KEY: VALUE");
  // The whole file is checked before anything is set.
  EXPECT_EQ(Getenv("TH_DOTENV_A"), std::nullopt);
}

}  // namespace
}  // namespace tarnhold::config
