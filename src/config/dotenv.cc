/*
 * Turns .env text into ordered key/value entries, then copies them into the process environment.
 * ParseDotenv normalizes line ends and hands the text to a Parser, whose ParseLine splits off a
 * key and passes the value to the single-quoted, double-quoted or unquoted reader; the last two
 * resolve references through ExpandIn and Lookup. Each finished value goes through Store before
 * the next line is read, which lets later lines refer to earlier ones. The first error ends the
 * parse, and nothing reaches the environment unless the whole text parsed.
 */
#include "config/dotenv.h"

#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"

namespace tarnhold::config {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Characters of a name that a "$" reference can use.
bool IsRefChar(char c) { return (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_'; }

bool IsValidKey(std::string_view key) {
  if (key.empty() || !(IsAlpha(key[0]) || key[0] == '_')) return false;
  for (char c : key) {
    if (!(IsAlpha(c) || IsDigit(c) || c == '_' || c == '.')) return false;
  }
  return true;
}

std::string_view TrimLeftBlank(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimBlank(std::string_view s) {
  s = TrimLeftBlank(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Text with every "\r\n" turned into "\n".
std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the "\r" directly before "\n" goes: "a\r\r\n" becomes "a\r\n", and a lone "\r" stays
    // part of the text. Newlines are untouched, so line numbers still match the file.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

class Parser {
 public:
  // Neither argument is copied: the text and the lookup must both outlive the parser.
  Parser(std::string_view text, const EnvLookup& outside) : text_(text), outside_(outside) {}

  Result<std::vector<DotenvEntry>> Run() {
    if (size_t nul = text_.find('\0'); nul != std::string_view::npos) {
      return Fail(LineError(LineOf(nul), "contains a NUL byte"));
    }
    while (pos_ < text_.size()) TRY(ParseLine());
    // Moving entries_ out leaves index_ pointing at nothing, so Run works once per Parser.
    return std::move(entries_);
  }

 private:
  static Error LineError(int line, std::string_view what) {
    return Errorf(Code::kInvalidArgument, "line {}: {}", line, what);
  }

  int LineOf(size_t offset) const {
    int line = 1;
    for (size_t i = 0; i < offset; ++i) line += text_[i] == '\n';
    return line;
  }

  // The rest of the current line, without its newline.
  std::string_view RestOfLine() const {
    size_t eol = text_.find('\n', pos_);
    if (eol == std::string_view::npos) eol = text_.size();
    return text_.substr(pos_, eol - pos_);
  }

  // Moves past the current line and its newline.
  void NextLine() {
    size_t eol = text_.find('\n', pos_);
    pos_ = eol == std::string_view::npos ? text_.size() : eol + 1;
    ++line_;
  }

  Status ParseLine() {
    std::string_view line = RestOfLine();
    std::string_view rest = TrimLeftBlank(line);
    if (TrimBlank(rest).empty() || rest.front() == '#') {
      NextLine();
      return Ok();
    }
    rest = StripExport(rest);

    // The first blank, "=" or ":" ends the key, so "A:B=1" is key A with value "B=1".
    size_t key_len = 0;
    while (key_len < rest.size() && !IsBlank(rest[key_len]) && rest[key_len] != '=' &&
           rest[key_len] != ':') {
      ++key_len;
    }
    std::string_view key = rest.substr(0, key_len);
    std::string_view after_key = TrimLeftBlank(rest.substr(key_len));
    if (after_key.empty() || (after_key.front() != '=' && after_key.front() != ':')) {
      return Fail(LineError(line_, "expected KEY=VALUE or KEY: VALUE"));
    }
    if (!IsValidKey(key)) {
      return Fail(LineError(line_, "invalid variable name"));
    }
    // Unquoted gets after_sep with its leading blanks, because they decide whether a "#" starts a
    // comment: "K= # x" gives an empty value, "K=#x" gives "#x".
    std::string_view after_sep = after_key.substr(1);
    std::string_view value_text = TrimLeftBlank(after_sep);
    std::string value;
    if (!value_text.empty() && value_text.front() == '\'') {
      value = TRY(SingleQuoted(std::string(key), value_text));
    } else if (!value_text.empty() && value_text.front() == '"') {
      // value_text is a view into text_, so the pointer difference is its offset there;
      // DoubleQuoted needs it to read beyond this line.
      pos_ = static_cast<size_t>(value_text.data() - text_.data());
      value = TRY(DoubleQuoted(std::string(key)));
    } else {
      value = Unquoted(after_sep);
    }
    // Both tests are needed: an expansion refused by AppendCapped can leave a short value, while
    // literal text grows without passing that check.
    if (too_long_ || value.size() > kMaxValueBytes) {
      return Fail(LineError(
          line_, fmt::format("value of {} is longer than {} bytes", key, kMaxValueBytes)));
    }
    // Each value is capped, but many lines can each name a large one.
    total_ += value.size();
    // Values replaced by a repeated key still count. 64 values of 65536 bytes reach exactly
    // 4194304 and pass; one more byte fails.
    if (total_ > kMaxTotalBytes) {
      return Fail(
          LineError(line_, fmt::format("values add up to more than {} bytes", kMaxTotalBytes)));
    }
    // After a double-quoted value pos_ is on its closing quote, so this skips the rest of the
    // value's last line. Storing only now means a line that refers to its own key sees the earlier
    // value: with A not set outside, A=1 then A=${A}2 gives "12".
    NextLine();
    Store(std::string(key), std::move(value));
    return Ok();
  }

  // Drops a leading "export" and its blanks when a key follows them.
  static std::string_view StripExport(std::string_view rest) {
    constexpr std::string_view kExport = "export";
    // The word is dropped only as a prefix: "export A=1" gives "A=1", while "export=1" and "export
    // = 1" keep it as the key.
    if (rest.substr(0, kExport.size()) != kExport || rest.size() == kExport.size() ||
        !IsBlank(rest[kExport.size()])) {
      return rest;
    }
    std::string_view after = TrimLeftBlank(rest.substr(kExport.size()));
    if (after.empty() || after.front() == '=' || after.front() == ':') return rest;
    return after;
  }

  // What may follow a closing quote: blanks, then nothing or a comment.
  Status CheckAfterQuote(const std::string& key, std::string_view tail) const {
    tail = TrimLeftBlank(tail);
    if (tail.empty() || tail.front() == '#') return Ok();
    return Fail(LineError(line_, "unexpected text after the closing quote of " + key));
  }

  Result<std::string> SingleQuoted(const std::string& key, std::string_view value_text) const {
    size_t close = value_text.find('\'', 1);
    if (close == std::string_view::npos) {
      return Fail(LineError(line_, "unterminated single-quoted value for " + key));
    }
    TRY(CheckAfterQuote(key, value_text.substr(close + 1)));
    return std::string(value_text.substr(1, close - 1));
  }

  // Reads from the opening quote at pos_ to the closing one, which may sit
  // on a later line; leaves pos_ and line_ on the closing quote's line.
  Result<std::string> DoubleQuoted(const std::string& key) {
    const int open_line = line_;
    std::string out;
    size_t i = pos_ + 1;
    while (i < text_.size()) {
      char c = text_[i];
      if (c == '"') {
        size_t eol = text_.find('\n', i);
        if (eol == std::string_view::npos) eol = text_.size();
        pos_ = i;
        TRY(CheckAfterQuote(key, text_.substr(i + 1, eol - i - 1)));
        return out;
      }
      if (c == '\\' && i + 1 < text_.size()) {
        char e = text_[i + 1];
        switch (e) {
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case '\\':
          case '"':
          case '$':
            out.push_back(e);
            break;
          default:
            out.push_back('\\');
            out.push_back(e);
            // A backslash before a newline does not join lines: both characters stay, and the
            // newline must be counted here because the count further down is skipped.
            if (e == '\n') ++line_;
        }
        i += 2;
        continue;
      }
      if (c == '$') {
        i = ExpandIn(text_, i, &out);
        continue;
      }
      if (c == '\n') ++line_;
      out.push_back(c);
      ++i;
    }
    return Fail(LineError(open_line, "unterminated double-quoted value for " + key));
  }

  // An unquoted value: cut at a "#" that follows a blank, trimmed, expanded.
  std::string Unquoted(std::string_view after_sep) const {
    for (size_t i = 1; i < after_sep.size(); ++i) {
      if (after_sep[i] == '#' && IsBlank(after_sep[i - 1])) {
        after_sep = after_sep.substr(0, i);
        break;
      }
    }
    // Trimming and the comment cut come before expansion, so blanks and "#" that a reference
    // brings in are kept.
    std::string_view raw = TrimBlank(after_sep);
    std::string out;
    for (size_t i = 0; i < raw.size();) {
      if (raw[i] == '$') {
        i = ExpandIn(raw, i, &out);
      } else {
        out.push_back(raw[i++]);
      }
    }
    return out;
  }

  // At s[i] == '$': appends the reference's value, or the "$" itself when no
  // reference starts here, and returns the index after what was consumed.
  size_t ExpandIn(std::string_view s, size_t i, std::string* out) const {
    // The returned index is always past i, which keeps the callers' loops moving. For "${A-b}" the
    // scan stops at "-", so only "$" is appended and the caller copies "{A-b}" as text.
    size_t j = i + 1;
    if (j < s.size() && s[j] == '{') {
      size_t k = j + 1;
      while (k < s.size() && IsRefChar(s[k])) ++k;
      if (k > j + 1 && k < s.size() && s[k] == '}') {
        AppendCapped(out, Lookup(std::string(s.substr(j + 1, k - j - 1))));
        return k + 1;
      }
    } else {
      size_t k = j;
      while (k < s.size() && IsRefChar(s[k])) ++k;
      if (k > j) {
        AppendCapped(out, Lookup(std::string(s.substr(j, k - j))));
        return k;
      }
    }
    out->push_back('$');
    return j;
  }

  // Appends a value to one being built, unless that takes it past the cap
  // (nested references grow a value geometrically); the line then fails.
  void AppendCapped(std::string* out, std::string_view v) const {
    // With a 40000-byte value referenced twice, the second append would make 80000, above 65536,
    // and is skipped; the 40000 bytes left look valid, hence the flag.
    if (out->size() + v.size() > kMaxValueBytes) {
      too_long_ = true;
      return;
    }
    out->append(v);
  }

  std::string Lookup(const std::string& name) const {
    // The outside value wins even when it is empty, matching the setenv call that leaves set
    // variables alone.
    if (outside_) {
      if (std::optional<std::string> v = outside_(name)) return std::move(*v);
    }
    if (auto it = index_.find(name); it != index_.end()) return entries_[it->second].value;
    return "";
  }

  void Store(std::string key, std::string value) {
    if (auto it = index_.find(key); it != index_.end()) {
      entries_[it->second].value = std::move(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.push_back({std::move(key), std::move(value)});
  }

  std::string_view text_;
  const EnvLookup& outside_;
  // pos_ is a byte offset into text_ and line_ the number of the line it is on; DoubleQuoted alone
  // lets line_ run ahead until it finds the closing quote.
  size_t pos_ = 0;
  int line_ = 1;
  mutable bool too_long_ = false;  // set by AppendCapped; fails the line
  size_t total_ = 0;
  std::vector<DotenvEntry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

Result<std::vector<DotenvEntry>> ParseDotenv(std::string_view text, const EnvLookup& outside) {
  std::string normalized = NormalizeLineEnds(text);
  return Parser(normalized, outside).Run();
}

Status LoadDotenvIntoEnv(const std::string& path) {
  std::string text = TRY(ReadRegularFile(path, kMaxConfigFileBytes));
  EnvLookup from_env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  std::vector<DotenvEntry> entries = TRY_CTX(ParseDotenv(text, from_env), "parse {}", path);
  // Parsing has finished here, so a malformed file changes nothing; a failing setenv leaves the
  // earlier pairs set.
  for (const DotenvEntry& e : entries) {
    // overwrite=0: a variable set before the load keeps its value.
    if (::setenv(e.key.c_str(), e.value.c_str(), 0) != 0) {
      return Fail(Error::FromErrno("setenv " + e.key, errno));
    }
  }
  return Ok();
}

}  // namespace tarnhold::config
