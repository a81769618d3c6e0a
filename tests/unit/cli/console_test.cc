// The operator console over pipes, and the drop-all confirmation that reads
// through it.
#include "cli/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/format.h"
#include "cli/migration_cmd.h"

namespace tarnhold::cli {
namespace {

// A console whose input is `typed` (then the end of input) and whose
// output is collected.
class PipedConsole {
 public:
  explicit PipedConsole(const std::string& typed) {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC | O_NONBLOCK), 0);
    EXPECT_EQ(::write(in_[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::close(in_[1]);
    console_ = std::make_unique<Console>(in_[0], out_[1]);
  }
  ~PipedConsole() {
    ::close(in_[0]);
    ::close(out_[0]);
    ::close(out_[1]);
  }
  Console& console() { return *console_; }
  std::string Output() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::unique_ptr<Console> console_;
};

// ReadLine wants a whole line; ReadAnswer also takes what was typed before
// the end of input. Both share one buffer, so nothing typed is lost between
// them.
TEST(ConsoleTest, LinesAndAnswersShareOneBuffer) {
  PipedConsole p("first\nsecond\r\nthird");
  Console& c = p.console();
  EXPECT_EQ(c.ReadLine().value(), "first\n");
  EXPECT_EQ(c.ReadAnswer(), "second\r");
  auto partial = c.ReadLine();
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().Message(), "EOF");
  EXPECT_EQ(c.ReadAnswer(), "third");
  EXPECT_EQ(c.ReadAnswer(), "");
  c.Print("prompt: ");
  c.Printf("{} {}\n", "two", 2);
  EXPECT_EQ(p.Output(), "prompt: two 2\n");
}

TEST(ConsoleTest, PasswordsNeedATerminal) {
  PipedConsole p("secret-pass\n");
  auto pw = p.console().ReadPassword();
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().Message(), "inappropriate ioctl for device");
  auto dialogue = p.console().ReadNewPassword("New password: ", "Retype: ", 8, 72);
  ASSERT_FALSE(dialogue);
  EXPECT_EQ(p.Output(), "New password: ");
}

TEST(TrimNewline, CleansTypedLines) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"admin\n", "admin"},
      {"admin\r\n", "admin"},
      {"  admin  \n", "admin"},
      {"\r\n\tadmin\t\r\n", "admin"},
      {"\n\n", ""},
      {"   \n", ""},
      {"", ""},
      {"two words\n", "two words"},
      {"in\nside\n", "in\nside"},
      {"y", "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimNewline(c.in), c.want) << '"' << c.in << '"';
}

// Anything but the exact word (white space around it aside) aborts before
// the configuration is read, the end of input included.
TEST(MigrationCommandsTest, DropAllAbortsUnlessTheExactWordIsTyped) {
  const std::string prompt =
      "⚠️  WARNING: This will DESTROY all data in the database.\n"
      "Type 'destroy-all-data' to confirm: ";
  const char* answers[] = {"yes\n", "", "\n", "Destroy-All-Data\n", "destroy-all-data-now\n"};
  for (const char* answer : answers) {
    SCOPED_TRACE(Quote(answer));
    PipedConsole p(answer);
    auto st = RunDropAll(Context::Background(), false, p.console());
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(p.Output(), prompt + "Aborted.\n");
  }
}

}  // namespace
}  // namespace tarnhold::cli
