// The operator's console: every prompt, progress line and answer of the
// operator commands goes through one Console. Output is written as it is
// printed (a prompt without a line break is on screen before the operator
// types); typed lines come through one buffered reader, passwords byte by
// byte from the terminal with echo switched off.
//
// Thread safety: runs on the main thread of an operator command. While a
// password is being read, SIGINT, SIGTERM, SIGHUP and SIGQUIT restore the
// terminal's echo before the signal takes its usual course.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/error.h"

namespace tarnhold::cli {

class Console {
 public:
  // Standard input and standard output.
  Console() : Console(STDIN_FILENO, STDOUT_FILENO) {}
  // Other descriptors (tests); the console does not own them.
  Console(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}

  void Print(std::string_view text);
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

  // One line including its "\n". End of input before a line break fails
  // with "EOF".
  Result<std::string> ReadLine();
  // One line without its line break, or what was typed before the end of
  // input; empty when reading fails.
  std::string ReadAnswer();
  // One line typed with echo off, without its line end. The input must be a
  // terminal; otherwise the terminal query's error comes back as is
  // ("inappropriate ioctl for device").
  Result<std::string> ReadPassword();
  // The new-password dialogue: `prompt`, the password, `retype_prompt`, the
  // password again, each answer followed by a line break on the console.
  // Refuses, before asking again, a password of fewer than min_chars UTF-8
  // characters ("password must be at least 8 characters") or of more than
  // max_bytes bytes ("password must be at most 72 bytes"), and two that
  // differ ("passwords do not match").
  Result<std::string> ReadNewPassword(std::string_view prompt, std::string_view retype_prompt,
                                      size_t min_chars, size_t max_bytes);

 private:
  // Appends one more chunk of input to the buffer; false at the end of
  // input, with err set on a read error.
  bool fill(int* err);

  int in_;
  int out_;
  std::string buffer_;
};

// The cleaning applied to every line an operator types: strips "\n" and
// "\r" from both ends, then white space from both ends.
std::string TrimNewline(std::string_view text);

// Overwrites a secret before its memory is released, unless Keep was called.
class Wiped {
 public:
  explicit Wiped(std::string& s) : s_(&s) {}
  ~Wiped();
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  // The secret goes on to its caller intact.
  void Keep() { s_ = nullptr; }

 private:
  std::string* s_;
};

}  // namespace tarnhold::cli
