/*
 * Finds an nginx executable and turns the text of its `-V` report into structured facts. Detection
 * walks a candidate list, tests each path on disk and writes the first hit into the description
 * that runtime_ points at. ParseFullVersion runs the binary through RunWithLimit and hands its
 * standard error to ParseBuildReport, which relies on small hand-written matchers that yield an
 * empty string or nullopt when nothing fits. CleanPath and ExpandEnv prepare custom search paths
 * by text alone, before the disk is consulted.
 */
#include "nginx/detector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "base/format.h"
#include "base/paths.h"
#include "nginx/conf_tokens.h"

namespace tarnhold::nginx {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A directory never qualifies, nor a file nobody may execute: such a file
// would shadow a working nginx later in the list.
bool IsExecutable(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link is judged by its target: one leading to a directory is
  // rejected, one leading to a program can pass.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// The leftmost match of `literal` + \s+ + one or more characters accepted by
// `accept`, returning the group; accept sees the group so far and the next
// character.
template <class Accept>
std::string FindGroup(std::string_view line, std::string_view literal, Accept accept) {
  size_t from = 0;
  while (true) {
    size_t at = line.find(literal, from);
    if (at == std::string_view::npos) return "";
    size_t i = at + literal.size();
    size_t ws = i;
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i > ws) {
      std::string group;
      while (i < line.size() && accept(group, line[i])) group += line[i++];
      if (!group.empty()) return group;
    }
    // A literal with no white space or no accepted character after it is not the end of the
    // search. The scan resumes one byte further on, so a later occurrence in the same line can
    // still match.
    from = at + 1;
  }
}

// pcre\s+(\d+\.\d+)
std::string FindPcreVersion(std::string_view line) {
  size_t from = 0;
  while (true) {
    size_t at = line.find("pcre", from);
    if (at == std::string_view::npos) return "";
    size_t i = at + 4;
    size_t ws = i;
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i > ws) {
      size_t d = i;
      while (i < line.size() && IsDigit(line[i])) ++i;
      // Digits are required on both sides of the dot. "pcre 8.45" gives "8.45" and "pcre 10.42.1"
      // gives "10.42", while "pcre 8." is passed over and the search goes on.
      if (i > d && i + 1 < line.size() && line[i] == '.' && IsDigit(line[i + 1])) {
        ++i;
        while (i < line.size() && IsDigit(line[i])) ++i;
        return std::string(line.substr(d, i - d));
      }
    }
    from = at + 1;
  }
}

// nginx/([^\s]+)
std::string FindVersion(std::string_view text) {
  size_t from = 0;
  while (true) {
    size_t at = text.find("nginx/", from);
    if (at == std::string_view::npos) return "";
    size_t i = at + 6;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    // The version runs up to the next white space: "nginx/1.24.0 (Ubuntu)" gives "1.24.0".
    if (i > start) return std::string(text.substr(start, i - start));
    from = at + 1;
  }
}

// configure arguments:\s*(.+) where the dot stops at a line end. \s* may
// cross line ends and gives characters back when the rest would be empty.
std::optional<std::string> FindConfigureArguments(std::string_view text) {
  constexpr std::string_view kLiteral = "configure arguments:";
  size_t from = 0;
  while (true) {
    size_t at = text.find(kLiteral, from);
    if (at == std::string_view::npos) return std::nullopt;
    size_t s = at + kLiteral.size();
    size_t e = s;
    while (e < text.size() && IsSpace(text[e])) ++e;
    // Tries the first character after the white space, then steps back through the white space
    // itself. k starts at e, which may equal text.size(), hence the bound test before text[k] is
    // read. For a heading followed by " \n" and the end of the text, the end and the line feed are
    // skipped and the single space is returned.
    for (size_t k = e + 1; k-- > s;) {
      if (k < text.size() && text[k] != '\n') {
        size_t end = text.find('\n', k);
        if (end == std::string_view::npos) end = text.size();
        return std::string(text.substr(k, end - k));
      }
    }
    from = at + 1;
  }
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

}  // namespace

Result<ProcessResult> RunWithLimit(tarnhold::Executor& runner, const Context& ctx,
                                   ProcessOptions opts, std::string_view what,
                                   std::chrono::nanoseconds limit) {
  opts.kill_on_cancel = true;
  Context limited = ctx.WithTimeout(limit);
  auto res = runner.Run(limited, opts);
  // The limit is to blame only while the caller's own context is still live. If ctx has ended too,
  // the runner's error passes through unchanged, so a caller's cancellation is not reported as a
  // timeout of this command.
  if (!res && res.error().Is(Code::kDeadlineExceeded) && !ctx.Done()) {
    return Fail(
        Errorf(Code::kDeadlineExceeded, "{} timed out after {}", what, FormatDuration(limit)));
  }
  return res;
}

namespace control {

// BinaryPath stays empty and Installed false here; a Detector sets both once it has a hit.
NginxRuntime DefaultRuntime() {
  NginxRuntime rt;
  rt.ConfigPath = paths::kNginxConfigDir;
  rt.RuntimePath = paths::kNginxRuntimeDir;
  rt.ModulesPath = paths::kNginxModulesDir;
  rt.ServiceName = "tarnhold-nginx";
  return rt;
}

}  // namespace control

const std::vector<std::string>& StandardSearchPaths() {
  // Built once, on the first call, even when several threads arrive together; the returned
  // reference stays valid until the program ends.
  static const std::vector<std::string> kPaths = {
      std::string(paths::kNginxOwnBinary),
      std::string(paths::kNginxSbinBinary),
      std::string(paths::kNginxBinBinary),
  };
  return kPaths;
}

Result<control::NginxRuntime> Detector::Detect() {
  for (const auto& path : StandardSearchPaths()) {
    if (IsExecutable(path)) {
      runtime_->BinaryPath = path;
      runtime_->Installed = true;
      // The caller gets a copy, while the object behind runtime_ has been updated with the same
      // values.
      return *runtime_;
    }
  }
  return Fail(Error("nginx not found in any standard path", Code::kNotFound));
}

Result<control::NginxRuntime> Detector::DetectWithCustomPaths(
    const std::vector<std::string>& paths) {
  std::vector<std::string> candidates = paths;
  for (const auto& p : StandardSearchPaths()) candidates.push_back(p);
  for (const auto& entry : candidates) {
    // An empty entry would be cleaned to ".", which is a directory and could never qualify.
    if (entry.empty()) continue;
    // Expansion has to come before cleaning, because a variable's value can bring in separators
    // and dots of its own. With HOME=/opt/x/, "$HOME/../nginx" expands to "/opt/x//../nginx" and
    // is then cleaned to "/opt/nginx".
    std::string cleaned = CleanPath(ExpandEnv(entry));
    if (IsExecutable(cleaned)) {
      runtime_->BinaryPath = cleaned;
      runtime_->Installed = true;
      return *runtime_;
    }
  }
  return Fail(Error("nginx not found in provided paths", Code::kNotFound));
}

std::vector<std::string_view> SplitLines(std::string_view text) { return Split(text, '\n'); }

std::vector<std::string> SplitConfigureArguments(std::string_view args) {
  std::vector<std::string> tokens;
  std::string current;
  bool in_quotes = false;
  for (char c : args) {
    // Only the space character separates tokens, and a run of spaces produces no empty ones. For
    // example, --with-cc-opt='-g -O2' --with-stream yields two tokens, the first still holding its
    // quotes and its inner space.
    if (c == ' ' && !in_quotes) {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before it collects the
      // next token.
      current.clear();
      continue;
    }
    if (c == '"' || c == '\'') in_quotes = !in_quotes;
    current += c;
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

VersionInfo ParseBuildReport(std::string_view text) {
  VersionInfo info;
  info.RawOutput = std::string(text);
  info.Version = FindVersion(text);

  const auto lines = SplitLines(text);
  if (auto args = FindConfigureArguments(text)) {
    info.CompileFlags = SplitConfigureArguments(*args);
  } else {
    // Without the heading, each trimmed line starting with "--" is taken whole as one flag and is
    // not split at spaces.
    for (auto line : lines) {
      line = TrimSpace(line);
      if (line.starts_with("--")) info.CompileFlags.emplace_back(line);
    }
  }

  for (auto raw : lines) {
    const std::string_view line = TrimSpace(raw);
    if (line.find("openssl") != std::string_view::npos) {
      auto v = FindGroup(line, "OpenSSL", [](const std::string&, char c) {
        return IsDigit(c) || c == '.' || (c >= 'a' && c <= 'z');
      });
      if (!v.empty()) info.OpenSSLVersion = v;
      if (line.find("--with-openssl") != std::string_view::npos) info.Modules.push_back("openssl");
    }
    if (line.find("pcre") != std::string_view::npos) {
      auto v = FindPcreVersion(line);
      if (!v.empty()) info.PcreVersion = v;
      if (line.find("--with-pcre") != std::string_view::npos) info.Modules.push_back("pcre");
    }
    if (line.find("zlib") != std::string_view::npos) {
      auto v = FindGroup(line, "zlib",
                         [](const std::string&, char c) { return IsDigit(c) || c == '.'; });
      if (!v.empty()) info.ZlibVersion = v;
      if (line.find("--with-zlib") != std::string_view::npos) info.Modules.push_back("zlib");
    }
    if (line.find("gcc") != std::string_view::npos ||
        line.find("clang") != std::string_view::npos) {
      auto v = FindGroup(line, "built with", [](const std::string&, char) { return true; });
      if (!v.empty()) info.Compiler = v;
    }
  }

  for (const auto& flag : info.CompileFlags) {
    // Turns "--with-" options into module names: the seven characters of the prefix go, then
    // everything from "=" on. "--with-mail=dynamic" becomes "mail" and "--with-http_v2_module"
    // becomes "http_v2_module". The line scan above may have added a name already, so duplicates
    // are checked.
    if (!flag.starts_with("--with-")) continue;
    std::string name = flag.substr(7);
    name = name.substr(0, name.find('='));
    if (!Contains(info.Modules, name)) info.Modules.push_back(name);
  }
  return info;
}

Parser::Outcome Parser::ParseFullVersion(const Context& ctx) const {
  Outcome out;
  ProcessOptions opts;
  opts.argv = {binaryPath_, "-V"};
  auto res = RunWithLimit(*runner_, ctx, opts, "nginx -V", kNginxCommandTimeout);
  std::string captured;
  // When the program could not be run or was cut short, the captured text stays empty and the
  // parsed info is blank. When it ran but failed, both the error and whatever it wrote are
  // returned.
  if (!res) {
    out.error = res.error();
  } else {
    captured = res->err;
    if (!res->Success()) out.error = Errorf("{}", res->Describe());
  }
  out.info = ParseBuildReport(captured);
  return out;
}

std::optional<std::string> ReadPidDirective(std::string_view conf) {
  std::optional<std::string> found;
  ForEachStatement(conf, [&](const ConfStatement& st) {
    // A later directive replaces an earlier one, so the last top-level `pid` with exactly one
    // argument counts.
    if (st.end == ';' && st.depth == 0 && st.words.size() == 2 && st.words[0] == "pid")
      found = st.words[1];
  });
  // A last directive with a quoted empty value is reported as no directive at all, even if an
  // earlier one named a file.
  if (found && found->empty()) return std::nullopt;
  return found;
}

// Works on the text only and never looks at links, so "/a/link/.." becomes "/a" wherever the link
// leads. "/a/./b//../c/" becomes "/a/c", and both "" and "a/.." become ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." cancels the element before it. With nothing to cancel it vanishes in a rooted path
      // ("/../x" becomes "/x") but is kept in a relative one ("../../x" stays as it is).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string ExpandEnv(std::string_view s) {
  auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // A "$" at the very end of the text has no name after it and is copied literally.
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    std::string name;
    size_t next;
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      // With no closing brace only the "$" is copied here; the rest follows as ordinary text, so
      // "${A" comes out unchanged.
      if (close == std::string_view::npos) {
        out += s[i++];
        continue;
      }
      name = std::string(s.substr(i + 2, close - i - 2));
      next = close + 1;
    } else {
      // The longest run of letters, digits and underscores is the name: "$NGX2" looks up NGX2,
      // whereas "${NGX}2" looks up NGX and appends a 2.
      size_t j = i + 1;
      while (j < s.size() && is_name(s[j])) ++j;
      if (j == i + 1) {
        out += s[i++];
        continue;
      }
      name = std::string(s.substr(i + 1, j - i - 1));
      next = j;
    }
    // The value is appended as it is and not scanned again, so a "$" inside it stays literal.
    if (const char* v = std::getenv(name.c_str())) out += v;
    i = next;
  }
  return out;
}

}  // namespace tarnhold::nginx
