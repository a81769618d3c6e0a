/*
 * Renders a template in three passes: Lexer cuts the whole text into tokens, Parser builds a tree
 * of Node from them, and Execute walks the tree, appending to one output string. The lexer has no
 * error return; a lexical error travels as the last token, of type kError, and Parser turns it
 * into a message when it gets there. Line numbers come from the lexer's cursor, ride on the tokens
 * and reach the message through Parser's line_. Execute has no failure path, so a template that
 * parses renders with whatever keys the data holds.
 */
#include "sites/template_text.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/format.h"

namespace tarnhold::sites {
namespace {

constexpr std::string_view kName = "template";
constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

enum class Tok {
  kText,
  kLeftDelim,
  kRightDelim,
  kSpace,
  kField,
  kDot,
  kIdentifier,
  kKeyword,  // if, else, end, range, with, define, template, block, nil, break, continue
  kBool,
  kPipe,
  kOperand,  // strings, numbers, characters, variables, parentheses: parsed, never supported
  kChar,     // any other printable character inside an action
  kEOF,
  kError,
};

struct Token {
  Tok type;
  std::string val;
  int line;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up count as letters, so a UTF-8 letter of several bytes stays inside its word
// without being decoded.
bool IsAlphaNumeric(char c) {
  auto u = static_cast<unsigned char>(c);
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         u >= 0x80;
}

bool IsKeyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {"block", "define", "else", "end",     "if",
                                                "nil",   "range",  "with", "template"};
  for (auto k : kWords)
    if (w == k) return true;
  return false;
}

// Go's %#U: "U+003B ';'" for a printable character, "U+0001" otherwise.
std::string DescribeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return "U+FFFFFFFF";  // Go's eof rune (-1) prints this way
  auto c = static_cast<unsigned char>(s[pos]);
  uint32_t r = c;
  size_t len = 1;
  // The lead byte gives the sequence length and the top bits of the code point; each continuation
  // byte adds six more. For C3 A9, 0xC3 & 0x1F is 3 and (3 << 6) | 0x29 is 0xE9, printed as U+00E9
  // with the character after it.
  if (c >= 0xC0 && c < 0xE0)
    r = c & 0x1F, len = 2;
  else if (c >= 0xE0 && c < 0xF0)
    r = c & 0x0F, len = 3;
  else if (c >= 0xF0 && c < 0xF8)
    r = c & 0x07, len = 4;
  else if (c >= 0x80)
    return "U+FFFD '\xEF\xBF\xBD'";
  if (pos + len > s.size()) return "U+FFFD '\xEF\xBF\xBD'";
  for (size_t i = 1; i < len; ++i) {
    auto cc = static_cast<unsigned char>(s[pos + i]);
    if ((cc & 0xC0) != 0x80) return "U+FFFD '\xEF\xBF\xBD'";
    r = (r << 6) | (cc & 0x3F);
  }
  bool printable = len > 1 ? r >= 0xA0 : (r >= 0x20 && r < 0x7F);
  if (!printable) return fmt::format("U+{:04X}", r);
  return fmt::format("U+{:04X} '{}'", r, s.substr(pos, len));
}

// Splits a template into tokens the way Go's lexer does, including the line
// each token starts on. Lexing stops at the first error, which becomes the
// last token.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // Alternates between text and action until one returns false, by which time kEOF or kError is
  // the last token. The tokens are moved out, so a Lexer runs once.
  std::vector<Token> Run() {
    while (lexText()) {
      if (!lexAction()) break;
    }
    return std::move(out_);
  }

 private:
  void emit(Tok t, std::string val, int line) { out_.push_back({t, std::move(val), line}); }
  void error(std::string msg) { emit(Tok::kError, std::move(msg), line_); }
  // Every move of the cursor goes through here, because newlines are counted here; stepping pos_
  // over a newline directly would shift the line of all later tokens.
  void advance(size_t n) {
    for (size_t i = 0; i < n && pos_ < in_.size(); ++i, ++pos_)
      if (in_[pos_] == '\n') ++line_;
  }
  bool at(std::string_view s) const { return in_.substr(pos_).starts_with(s); }
  bool hasLeftTrim() const {
    return pos_ + 1 < in_.size() && in_[pos_] == '-' && IsSpace(in_[pos_ + 1]);
  }
  // A right delimiter at the cursor, possibly with its " -" trim marker.
  std::optional<bool> atRightDelim() const {
    if (pos_ + 1 < in_.size() && IsSpace(in_[pos_]) && in_[pos_ + 1] == '-' &&
        in_.substr(pos_ + 2).starts_with(kRightDelim))
      return true;
    if (at(kRightDelim)) return false;
    return std::nullopt;
  }
  // What may follow a word, field or variable. The end of input counts too, so `{{ .Key` is
  // reported as an unclosed action and not as a bad character.
  bool atTerminator() const {
    if (pos_ >= in_.size()) return true;
    char c = in_[pos_];
    return IsSpace(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(' ||
           c == kRightDelim[0];
  }

  // Text up to the next "{{"; false at the end of the input.
  bool lexText() {
    size_t x = in_.find(kLeftDelim, pos_);
    size_t end = x == std::string_view::npos ? in_.size() : x;
    std::string_view text = in_.substr(pos_, end - pos_);
    if (x != std::string_view::npos) {
      size_t after = x + kLeftDelim.size();
      // The trim marker belongs to the action, but the text before it has to be trimmed here,
      // before it is emitted. Only the emitted text shrinks: the advance below still covers the
      // full stretch, so trimmed newlines are counted.
      if (after + 1 < in_.size() && in_[after] == '-' && IsSpace(in_[after + 1])) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
    }
    int line = line_;
    if (!text.empty()) emit(Tok::kText, std::string(text), line);
    advance(end - pos_);
    if (x == std::string_view::npos) {
      emit(Tok::kEOF, "", line_);
      return false;
    }
    return true;
  }

  void skipRightDelim(bool trim) {
    advance((trim ? 2 : 0) + kRightDelim.size());
    if (trim)
      while (pos_ < in_.size() && IsSpace(in_[pos_])) advance(1);
  }

  // One action (or comment), from "{{" through "}}"; false after an error.
  bool lexAction() {
    int delim_line = line_;
    advance(kLeftDelim.size());
    bool trim = hasLeftTrim();
    if (in_.substr(pos_ + (trim ? 2 : 0)).starts_with(kLeftComment)) {
      advance((trim ? 2 : 0) + kLeftComment.size());
      size_t x = in_.find(kRightComment, pos_);
      if (x == std::string_view::npos) {
        line_ = delim_line;
        error("unclosed comment");
        return false;
      }
      advance(x + kRightComment.size() - pos_);
      auto rd = atRightDelim();
      if (!rd) {
        line_ = delim_line;
        error("comment ends before closing delimiter");
        return false;
      }
      skipRightDelim(*rd);
      return true;
    }
    emit(Tok::kLeftDelim, std::string(kLeftDelim), delim_line);
    if (trim) advance(2);
    int paren_depth = 0;
    for (;;) {
      int line = line_;
      // Tested before anything else, since the space and dash of " -}}" would otherwise be read as
      // a kSpace and an operand.
      if (auto rd = atRightDelim()) {
        if (paren_depth != 0) {
          error("unclosed left paren");
          return false;
        }
        emit(Tok::kRightDelim, std::string(kRightDelim), line);
        skipRightDelim(*rd);
        return true;
      }
      if (pos_ >= in_.size()) {
        error("unclosed action");
        return false;
      }
      char c = in_[pos_];
      size_t start = pos_;
      if (IsSpace(c)) {
        size_t n = 0;
        while (pos_ + n < in_.size() && IsSpace(in_[pos_ + n])) ++n;
        // A lone space before "-}}" belongs to the trim marker.
        size_t last = pos_ + n - 1;
        if (last + 1 < in_.size() && in_[last + 1] == '-' &&
            in_.substr(last + 2).starts_with(kRightDelim)) {
          if (n == 1) continue;
          // With three spaces in `.Key   -}}`, n drops to 2: two become the kSpace token and the
          // third stays for atRightDelim on the next pass.
          n -= 1;
        }
        advance(n);
        emit(Tok::kSpace, std::string(in_.substr(start, n)), line);
        continue;
      }
      // A dot before a digit, as in .5, falls through to the number branch. A dot before a
      // terminator stands alone; otherwise a field starts. As a dot also ends a word, `.A.B` gives
      // two kField tokens, .A and .B.
      if (c == '.' && !(pos_ + 1 < in_.size() && in_[pos_ + 1] >= '0' && in_[pos_ + 1] <= '9')) {
        advance(1);
        if (atTerminator()) {
          emit(Tok::kDot, ".", line);
          continue;
        }
        if (!lexWord()) return false;
        emit(Tok::kField, std::string(in_.substr(start, pos_ - start)), line);
        continue;
      }
      if (c == '$') {
        advance(1);
        if (!atTerminator() && !lexWord()) return false;
        emit(Tok::kOperand, std::string(in_.substr(start, pos_ - start)), line);
        continue;
      }
      if (c == '"' || c == '`' || c == '\'') {
        if (!lexQuoted(c)) return false;
        emit(Tok::kOperand, std::string(in_.substr(start, pos_ - start)), line);
        continue;
      }
      if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
        advance(1);
        while (pos_ < in_.size() && (IsAlphaNumeric(in_[pos_]) || in_[pos_] == '.' ||
                                     in_[pos_] == '+' || in_[pos_] == '-'))
          advance(1);
        emit(Tok::kOperand, std::string(in_.substr(start, pos_ - start)), line);
        continue;
      }
      if (IsAlphaNumeric(c)) {
        if (!lexWord()) return false;
        std::string word(in_.substr(start, pos_ - start));
        Tok t = IsKeyword(word)                       ? Tok::kKeyword
                : (word == "true" || word == "false") ? Tok::kBool
                                                      : Tok::kIdentifier;
        emit(t, std::move(word), line);
        continue;
      }
      if (c == ':') {
        advance(1);
        if (pos_ >= in_.size() || in_[pos_] != '=') {
          error("expected :=");
          return false;
        }
        advance(1);
        emit(Tok::kOperand, ":=", line);
        continue;
      }
      // Depth is counted per action. Parser supports no parentheses, yet an unbalanced one needs
      // its own message: for `{{ (.Key }}`, unsupported finds the "unclosed left paren" token and
      // reports that instead of refusing the parenthesis.
      if (c == '(' || c == ')') {
        paren_depth += c == '(' ? 1 : -1;
        if (paren_depth < 0) {
          error("unexpected right paren " + DescribeRune(in_, pos_));
          return false;
        }
        advance(1);
        emit(Tok::kOperand, std::string(1, c), line);
        continue;
      }
      if (c == '|') {
        advance(1);
        emit(Tok::kPipe, "|", line);
        continue;
      }
      if (c >= 0x20 && c < 0x7F) {
        advance(1);
        emit(Tok::kChar, std::string(1, c), line);
        continue;
      }
      error("unrecognized character in action: " + DescribeRune(in_, pos_));
      return false;
    }
  }

  // Letters, digits and underscores, which must end at a terminator.
  bool lexWord() {
    while (pos_ < in_.size() && IsAlphaNumeric(in_[pos_])) advance(1);
    // `.my-key` stops at the dash and gives "bad character U+002D '-'", so a key cannot contain
    // one.
    if (!atTerminator()) {
      error("bad character " + DescribeRune(in_, pos_));
      return false;
    }
    return true;
  }

  bool lexQuoted(char q) {
    advance(1);
    for (;;) {
      if (pos_ >= in_.size() || (q != '`' && in_[pos_] == '\n')) {
        error(q == '"'   ? "unterminated quoted string"
              : q == '`' ? "unterminated raw quoted string"
                         : "unterminated character constant");
        return false;
      }
      char c = in_[pos_];
      advance(1);
      // The escaped character is skipped unread, so an escaped quote does not close the string. A
      // newline is left for the next pass, which reports the string as unterminated.
      if (c == '\\' && q != '`' && pos_ < in_.size() && in_[pos_] != '\n') {
        advance(1);
        continue;
      }
      if (c == q) return true;
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> out_;
};

// For kIf, text is the condition's key and the two lists are its branches; the other kinds leave
// the lists empty. A value-initialised Node is an empty kText: the parse functions return it on
// failure or at a stop word, and their callers drop it.
struct Node {
  enum Kind { kText, kField, kIf } kind;
  std::string text;  // the text, or the field's key
  std::vector<Node> then_list, else_list;
};

struct ParseError {
  std::string message;
};

// A recursive-descent parser over the tokens, with Go's messages and line
// numbers: an error names the line of the token the parser stood on.
class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

  Result<std::vector<Node>> Parse() {
    std::vector<Node> root;
    while (peek().type != Tok::kEOF) {
      std::string_view stop;
      bool else_if = false;
      Node n = textOrAction(&stop, &else_if);
      // No if is open at the top level, so an `{{end}}` or `{{else}}` that comes back here has no
      // partner. The quadrupled braces in the format print as double ones: "unexpected {{end}}".
      if (!stop.empty()) fail(fmt::format("unexpected {{{{{}}}}}", stop));
      if (err_) break;
      root.push_back(std::move(n));
    }
    if (err_) return Fail(Error(err_->message, Code::kInvalidArgument));
    return root;
  }

 private:
  // At the end this keeps returning the last token, which relies on a list that is not empty and
  // ends in kEOF or kError, as Lexer::Run leaves it. Both next and peek also move line_, the line
  // fail prints, so an extra peek can change the line reported.
  const Token& next() {
    const Token& t = toks_[std::min(i_, toks_.size() - 1)];
    if (i_ < toks_.size()) ++i_;
    line_ = t.line;
    return t;
  }
  const Token& peek() {
    const Token& t = toks_[std::min(i_, toks_.size() - 1)];
    line_ = t.line;
    return t;
  }
  const Token& nextNonSpace() {
    while (peek().type == Tok::kSpace) next();
    return next();
  }
  const Token& peekNonSpace() {
    while (peek().type == Tok::kSpace) next();
    return peek();
  }

  // Records the first error; later calls keep it. Callers return at once.
  void fail(std::string msg) {
    if (!err_) err_ = ParseError{fmt::format("template: {}:{}: {}", kName, line_, msg)};
  }

  static std::string Describe(const Token& t) {
    switch (t.type) {
      case Tok::kEOF:
        return "EOF";
      case Tok::kError:
        return t.val;
      case Tok::kKeyword:
      case Tok::kDot:
        return "<" + t.val + ">";
      default:
        if (t.val.size() > 10) return Quote(t.val.substr(0, 10)) + "...";
        return Quote(t.val);
    }
  }

  void unexpected(const Token& t, std::string_view context) {
    if (t.type == Tok::kError) {
      std::string extra;
      if (action_line_ != 0 && action_line_ != t.line) {
        extra = fmt::format(" in action started at {}:{}", kName, action_line_);
        if (t.val.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
      }
      return fail(t.val + extra);
    }
    fail(fmt::format("unexpected {} in {}", Describe(t), context));
  }

  // Go parses every construct it knows before it complains, so a lexical
  // error later in the same action wins over our refusal.
  void unsupported(const Token& t, std::string_view context) {
    // Looks ahead to the end of this action without moving i_. In `{{ foo "bar }}` this reports
    // the unterminated string, not that foo is undefined.
    for (size_t j = i_; j < toks_.size() && toks_[j].type != Tok::kRightDelim; ++j) {
      if (toks_[j].type == Tok::kError) {
        line_ = toks_[j].line;
        return unexpected(toks_[j], context);
      }
    }
    if (t.type == Tok::kIdentifier)
      return fail(fmt::format("function {} not defined", Quote(t.val)));
    fail(fmt::format("{} in {} is not supported (only .Key, if, else and end)", Describe(t),
                     context));
  }

  // A node; for "{{end}}" or "{{else}}" it sets *stop to "end" or "else"
  // (and, for "else if", *else_if).
  Node textOrAction(std::string_view* stop, bool* else_if = nullptr) {
    const Token& t = nextNonSpace();
    if (t.type == Tok::kText) return Node{Node::kText, t.val, {}, {}};
    if (t.type != Tok::kLeftDelim) {
      unexpected(t, "input");
      return {};
    }
    // Saved because the body of an if is parsed inside that if's own action: after a nested
    // action, errors must name the enclosing one again.
    int saved = action_line_;
    action_line_ = t.line;
    Node n = action(stop, else_if);
    action_line_ = saved;
    return n;
  }

  Node action(std::string_view* stop, bool* else_if) {
    const Token& t = nextNonSpace();
    if (t.type == Tok::kKeyword) {
      if (t.val == "if") return ifControl();
      if (t.val == "else") {
        // Only a caller that passes else_if accepts `{{else if}}`, and ifControl then reads the
        // condition. Without it the word reaches expectRightDelim and fails as "unexpected <if> in
        // else".
        if (peekNonSpace().type == Tok::kKeyword && peek().val == "if" && else_if) {
          next();
          *else_if = true;
        } else {
          expectRightDelim("else");
        }
        *stop = "else";
        return {};
      }
      if (t.val == "end") {
        expectRightDelim("end");
        *stop = "end";
        return {};
      }
      if (t.val != "nil") {
        unsupported(t, "action");
        return {};
      }
    }
    // Gives the token back, because pipeline reads it again as its first. The word nil comes this
    // way too and is refused there as a value.
    --i_;
    return Node{Node::kField, pipeline("command"), {}, {}};
  }

  void expectRightDelim(std::string_view context) {
    const Token& t = nextNonSpace();
    if (t.type != Tok::kRightDelim) unexpected(t, context);
  }

  // The one field of an action or an if, up to and including "}}".
  std::string pipeline(std::string_view context) {
    const Token& t = nextNonSpace();
    switch (t.type) {
      case Tok::kRightDelim:
        fail(fmt::format("missing value for {}", context));
        return {};
      case Tok::kField:
        break;
      case Tok::kDot:
      case Tok::kIdentifier:
      case Tok::kBool:
      case Tok::kOperand:
      case Tok::kKeyword:
        unsupported(t, context);
        return {};
      default:
        unexpected(t, context);
        return {};
    }
    std::string key = t.val.substr(1);
    const Token& after = next();
    // `.A.B` arrives as two fields with no space between them and is refused, so a key never holds
    // a dot and lookups stay one level deep.
    if (after.type == Tok::kField) {
      unsupported(after, context);
      return {};
    }
    const Token& u = after.type == Tok::kSpace ? nextNonSpace() : after;
    switch (u.type) {
      case Tok::kRightDelim:
        return key;
      case Tok::kField:
      case Tok::kDot:
      case Tok::kIdentifier:
      case Tok::kBool:
      case Tok::kOperand:
      case Tok::kKeyword:
      case Tok::kPipe:
        unsupported(u, context);
        return {};
      default:
        unexpected(u, "operand");
        return {};
    }
  }

  Node ifControl() {
    Node n{Node::kIf, pipeline("if"), {}, {}};
    if (err_) return n;
    std::string_view stop;
    bool else_if = false;
    n.then_list = itemList(&stop, &else_if);
    if (err_ || stop == "end") return n;
    if (else_if) {
      // An else-if becomes an if nested in else_list, and the nested call consumes the one
      // `{{end}}` they share; reading another here would take the enclosing block's. `{{if
      // .A}}a{{else if .B}}b{{end}}` becomes: if A, text a, else (if B, text b).
      n.else_list.push_back(ifControl());
      return n;
    }
    n.else_list = itemList(&stop, nullptr);
    if (!err_ && stop != "end") fail("expected end; found {{else}}");
    return n;
  }

  // Nodes up to "{{end}}" or "{{else}}", which *stop names.
  std::vector<Node> itemList(std::string_view* stop, bool* else_if) {
    std::vector<Node> list;
    *stop = {};
    // A final kError does not stop this loop, because textOrAction has to report it. Reaching kEOF
    // means the block was never closed.
    while (peekNonSpace().type != Tok::kEOF) {
      Node n = textOrAction(stop, else_if);
      if (err_ || !stop->empty()) return list;
      list.push_back(std::move(n));
    }
    fail("unexpected EOF");
    return list;
  }

  std::vector<Token> toks_;
  size_t i_ = 0;
  int line_ = 1;
  int action_line_ = 0;
  std::optional<ParseError> err_;
};

// An absent key is false and a text is true when not empty, so the texts "false" and "0" count as
// true; a real switch has to be passed as a bool.
bool Truth(const TemplateData& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end()) return false;
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  return !std::get<std::string>(it->second).empty();
}

// Output is appended and never parsed again, so braces inside a value come out as they are.
// Recursion follows the nesting of ifs, and an else-if chain adds one level per link.
void Execute(const std::vector<Node>& nodes, const TemplateData& data, std::string& out) {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::kText:
        out += n.text;
        break;
      case Node::kField: {
        auto it = data.find(n.text);
        if (it == data.end()) {
          out += "<no value>";
        } else if (auto* b = std::get_if<bool>(&it->second)) {
          out += *b ? "true" : "false";
        } else {
          out += std::get<std::string>(it->second);
        }
        break;
      }
      case Node::kIf:
        Execute(Truth(data, n.text) ? n.then_list : n.else_list, data, out);
        break;
    }
  }
}

}  // namespace

// The template is parsed in full before anything is rendered, so an error returns no partial text.
// The reserve is a first guess; out grows if the values need more.
Result<std::string> ExecuteTemplateText(std::string_view text, const TemplateData& data) {
  Parser parser(Lexer(text).Run());
  auto nodes = TRY(parser.Parse());
  std::string out;
  out.reserve(text.size() + 256);
  Execute(nodes, data, out);
  return out;
}

}  // namespace tarnhold::sites
