#include "daemon/event.h"

#include <algorithm>
#include <vector>

#include "base/format.h"

namespace tarnhold::daemon {

namespace {

using json = nlohmann::json;

// Deeper documents are refused: nothing the panel sends nests like that, and
// a bound keeps every later walk over the payload within the stack.
constexpr size_t kMaxDepth = 10000;

// Builds the document while parsing, turning every number into a double.
// The parse itself is iterative, so hostile nesting cannot exhaust the
// stack here either.
class DomBuilder {
 public:
  explicit DomBuilder(json& root) : root_(root) {}

  bool null() { return place(nullptr) != nullptr; }
  bool boolean(bool v) { return place(v) != nullptr; }
  bool number_integer(json::number_integer_t v) { return place(static_cast<double>(v)) != nullptr; }
  bool number_unsigned(json::number_unsigned_t v) {
    return place(static_cast<double>(v)) != nullptr;
  }
  bool number_float(json::number_float_t v, const json::string_t&) { return place(v) != nullptr; }
  bool string(json::string_t& v) { return place(std::move(v)) != nullptr; }
  bool binary(json::binary_t& v) { return place(json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& k) {
    pending_ = &(*open_.back())[k];  // a repeated key: the last value wins
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
    error_ = describe(ex);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  json* place(json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json* parent = open_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  bool open(json container) {
    if (open_.size() >= kMaxDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  // The parser's text without its exception tag and without the excerpt of
  // the input it read last (the input may carry secrets).
  static std::string describe(const json::exception& ex) {
    std::string_view text = ex.what();
    if (!text.empty() && text.front() == '[') {
      if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    if (size_t last = text.find("; last read:"); last != std::string_view::npos) {
      text = text.substr(0, last);
    }
    return std::string(text);
  }

  json& root_;
  std::vector<json*> open_;
  json* pending_ = nullptr;
  std::string error_;
};

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member for an envelope key: the exact spelling first, otherwise a
// differently cased one (the last in key order when there are several).
json* Member(json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) found = &it.value();
  }
  return found;
}

Error KindError(std::string_view key, std::string_view want, const json& got) {
  return Errorf(Code::kInvalidArgument, "{}: expected a JSON {}, got {}", key, want,
                got.type_name());
}

// A string member; absent or null leaves the field as it is.
Status DecodeString(json& obj, std::string_view key, std::string* out) {
  json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(KindError(key, "string", *v));
  *out = std::move(v->get_ref<std::string&>());
  return Ok();
}

Status DecodeOptionalString(json& obj, std::string_view key, std::optional<std::string>* out) {
  json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(KindError(key, "string", *v));
  *out = std::move(v->get_ref<std::string&>());
  return Ok();
}

Status DecodeTimestamp(json& obj, std::string_view key,
                       std::optional<std::chrono::system_clock::time_point>* out) {
  json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(KindError(key, "string", *v));
  *out = TRY_CTX(ParseRFC3339(v->get_ref<const std::string&>()), "{}", key);
  return Ok();
}

// An object member; absent or null leaves the field an empty object.
Status DecodeObject(json& obj, std::string_view key, json* out) {
  json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_object()) return Fail(KindError(key, "object", *v));
  *out = std::move(*v);
  return Ok();
}

bool ContainsFoldAscii(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (EqualFoldAscii(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// Key names whose values never reach a log line, matched without regard to
// case anywhere in the decoded name ("db_pass", "apiKey", "Authorization").
bool NamesSecret(std::string_view key) {
  for (std::string_view word : {"pass", "secret", "token", "key", "credential", "auth"}) {
    if (ContainsFoldAscii(key, word)) return true;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A JSON string's body with its escapes decoded, for matching key names:
// "pass\u0077ord" is the key password. Escapes beyond ASCII become '?'.
std::string DecodeKey(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out.push_back(body[i]);
      continue;
    }
    char e = body[++i];
    if (e != 'u') {
      out.push_back(e);  // \" \\ \/ and the letter of \n, \t ... (no key word has them)
      continue;
    }
    int cp = 0;
    size_t k = 0;
    for (; k < 4 && i + 1 + k < body.size(); ++k) {
      int d = HexDigit(body[i + 1 + k]);
      if (d < 0) break;
      cp = cp * 16 + d;
    }
    i += k;
    out.push_back(k == 4 && cp < 0x80 ? static_cast<char>(cp) : '?');
  }
  return out;
}

// End of the JSON string starting at raw[open] (the opening quote): the index
// of its closing quote, or raw.size() when it is never closed.
size_t StringEnd(std::string_view raw, size_t open) {
  for (size_t i = open + 1; i < raw.size(); ++i) {
    if (raw[i] == '\\') {
      ++i;
    } else if (raw[i] == '"') {
      return i;
    }
  }
  return raw.size();
}

size_t SkipSpace(std::string_view raw, size_t i) {
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r'))
    ++i;
  return i;
}

// One past the end of the JSON value starting at raw[start], of any kind:
// a string, an object or array (brackets balanced, strings skipped), or a
// bare word up to the next delimiter. Text cut off inside the value ends it.
size_t ValueEnd(std::string_view raw, size_t start) {
  char c = raw[start];
  if (c == '"') return std::min(StringEnd(raw, start) + 1, raw.size());
  if (c == '{' || c == '[') {
    size_t depth = 0;
    for (size_t i = start; i < raw.size(); ++i) {
      if (raw[i] == '"') {
        i = StringEnd(raw, i);
      } else if (raw[i] == '{' || raw[i] == '[') {
        ++depth;
      } else if ((raw[i] == '}' || raw[i] == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return raw.size();
  }
  size_t i = start;
  while (i < raw.size() && raw[i] != ',' && raw[i] != '}' && raw[i] != ']' && raw[i] != ' ' &&
         raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r')
    ++i;
  return i;
}

}  // namespace

std::string RedactSecrets(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] != '"') {
      out.push_back(raw[i++]);
      continue;
    }
    size_t end = StringEnd(raw, i);
    std::string_view key = raw.substr(i + 1, end - i - 1);
    out.append(raw.substr(i, end + 1 - i));
    i = end + 1;
    if (i >= raw.size()) continue;
    size_t colon = SkipSpace(raw, i);
    if (colon >= raw.size() || raw[colon] != ':' || !NamesSecret(DecodeKey(key))) continue;
    size_t value = SkipSpace(raw, colon + 1);
    if (value >= raw.size()) continue;
    out.append(raw.substr(i, value - i));
    out.append("\"[REDACTED]\"");
    i = ValueEnd(raw, value);
  }
  return out;
}

Result<Event> DecodeEvent(std::string_view text) {
  json root;
  DomBuilder builder(root);
  bool ok = false;
  try {
    ok = json::sax_parse(text, &builder);
  } catch (const std::exception& ex) {
    return Fail(Errorf(Code::kInvalidArgument, "decode: {}", ex.what()));
  }
  if (!ok) return Fail(Error(builder.error(), Code::kInvalidArgument));
  if (!root.is_object()) {
    return Fail(Errorf(Code::kInvalidArgument, "expected a JSON object, got {}", root.type_name()));
  }

  Event ev;
  TRY(DecodeString(root, "type", &ev.Type));
  TRY(DecodeString(root, "id", &ev.ID));
  TRY(DecodeTimestamp(root, "timestamp", &ev.Timestamp));
  TRY(DecodeString(root, "source_id", &ev.SourceID));
  TRY(DecodeString(root, "node_id", &ev.NodeID));
  TRY(DecodeOptionalString(root, "user_id", &ev.UserID));
  TRY(DecodeObject(root, "payload", &ev.Payload));
  TRY(DecodeObject(root, "metadata", &ev.Metadata));
  return ev;
}

}  // namespace tarnhold::daemon
