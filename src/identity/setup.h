// The setup check behind `init`: reads the database keys of the
// configuration file, shows the type and the URL with its password hidden,
// connects through the database checker and reports the server's version.
// It changes nothing, neither in the database nor on disk.
//
// Also home of TrimNewline, the cleaning applied to every line an operator
// types into the commands' dialogues.
//
// Thread safety: a Runner is used by one task at a time; TrimNewline is pure.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tarnhold::identity::setup {

class Runner {
 public:
  // Progress lines go to out, each flushed as it is written.
  explicit Runner(std::FILE* out) : out_(out) {}

  // Errors: "load config: ...", "validate config: ...", "database factory:
  // ...", "database unreachable: ...", "database query failed: ...". The
  // connection is tried for at most 10 seconds of ctx.
  Status Run(const Context& ctx);

 private:
  void print(std::string_view text);

  std::FILE* out_;
};

Runner NewRunner(std::FILE* out);

// Strips "\n" and "\r" from both ends, then white space from both ends.
std::string TrimNewline(std::string_view text);

}  // namespace tarnhold::identity::setup
